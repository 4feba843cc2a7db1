// Tables written by parted, sfdisk, sgdisk and fdisk list the volumes those
// tools print.
#include <cstring>

#include "part_fixture.h"

TEST_F(PartTest, MbrWithLogicalVolumesMatchesSfdisk) {
  const std::string p = img("mbr.img", "8M");
  run_shell(
      "printf 'label: "
      "dos\\n2048,2048,83\\n4096,2048,7\\n6144,,5\\n6146,1000,82\\n8192,1000,c\\n10240,,83\\n' | "
      "sfdisk -q '" +
      p + "' 2>&1");
  ASSERT_EQ(list(p, 512), 0) << err_;
  EXPECT_EQ(list_.type, PART_MBR);
  EXPECT_STREQ(list_.type_name, "MBR");
  const vol_vec want = sfdisk_vols(p);
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(vols(), want);  // primaries in slot order, then logicals in chain order
  EXPECT_STREQ(part_at(&list_, 0)->name, "Linux (EXT2fs/xiafs)");
  EXPECT_STREQ(part_at(&list_, 1)->name, "HPFS, NTFS");
  EXPECT_STREQ(part_at(&list_, 2)->name, "Linux Swap partition");
  EXPECT_STREQ(part_at(&list_, 3)->name, "32-bit FAT, EXT INT 13");
  EXPECT_EQ(list_.size, 8 << 20);
  EXPECT_EQ(list_.sector_size, 512u);
}

TEST_F(PartTest, GptFromSgdiskMatchesSfdiskWithNames) {
  const std::string p = img("gpt.img", "6M");
  run_shell("sgdisk -n 1:2048:+1M -c 1:boot -n 2:0:+1M -c 2:'données' -n 3:0:0 -c 3:rest '" + p +
            "' >/dev/null 2>&1");
  ASSERT_EQ(list(p, 512), 0) << err_;
  EXPECT_STREQ(list_.type_name, "GPT");
  const vol_vec want = sfdisk_vols(p);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(vols(), want);
  EXPECT_STREQ(part_at(&list_, 0)->name, "boot");
  EXPECT_STREQ(part_at(&list_, 1)->name, "données");
  EXPECT_STREQ(part_at(&list_, 2)->name, "rest");
}

TEST_F(PartTest, PartedLabelsMatchParted) {
  struct label_case {
    const char* label;
    uint32_t type;
  };
  const label_case cases[] = {
      {"msdos", PART_MBR}, {"gpt", PART_GPT}, {"mac", PART_APPLE}, {"amiga", PART_AMIGA}, {"dvh", PART_SGI}};
  for (const label_case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = img(std::string(c.label) + ".img", "8M");
    run_shell(std::string("parted -s '") + p + "' mklabel " + c.label +
              " mkpart primary 3MiB 4MiB mkpart primary 4MiB 6MiB mkpart primary 6MiB 7MiB >/dev/null 2>&1");
    ASSERT_EQ(list(p, 512), 0) << err_;
    EXPECT_EQ(list_.type, c.type);
    const vol_vec want = parted_vols(p);
    ASSERT_GE(want.size(), 3u);
    vol_vec got;
    for (uint32_t i = 0; i < list_.count; i++) {
      // parted hides the free-space entries of an Apple map.
      if (c.type == PART_APPLE && strcmp(part_at(&list_, i)->name, "Extra") == 0) continue;
      got.emplace_back(part_at(&list_, i)->start, part_at(&list_, i)->count);
    }
    EXPECT_EQ(sorted(got), sorted(want));
  }
}

TEST_F(PartTest, FourKiBSectorTablesMatchFdisk) {
  // fdisk -b writes tables for 4096-byte logical sectors into plain files.
  struct label_case {
    const char* name;
    const char* script;
    uint32_t type;
  };
  const label_case cases[] = {
      {"dos4k.img",
       "o\\nn\\np\\n1\\n256\\n+1M\\nn\\ne\\n2\\n1024\\n\\nn\\nl\\n2000\\n+1M\\nn\\nl\\n\\n\\nw\\n", PART_MBR},
      {"gpt4k.img", "g\\nn\\n1\\n256\\n+1M\\nn\\n2\\n1024\\n+2M\\nw\\n", PART_GPT}};
  for (const label_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = img(c.name, "64M");
    run_shell(std::string("printf '") + c.script + "' | fdisk -b 4096 '" + p + "' >/dev/null 2>&1");
    const vol_vec want = parse(
        run_shell("fdisk -b 4096 -l -o Start,Sectors '" + p + "' | awk 'f {print $1, $2} /^ *Start/ {f=1}'"));
    ASSERT_GE(want.size(), 2u);
    ASSERT_EQ(list(p, 4096), 0) << err_;
    EXPECT_EQ(list_.type, c.type);
    vol_vec got = vols();
    if (c.type == PART_MBR) {
      // fdisk prints the extended container too; it is no volume.
      const vol_vec typed =
          parse(run_shell("fdisk -b 4096 -l -o Start,Sectors,Type '" + p +
                          "' | awk 'f && $3 != \"Extended\" {print $1, $2} /^ *Start/ {f=1}'"));
      EXPECT_EQ(got, typed);
      EXPECT_EQ(got.size(), want.size() - 1);
    } else {
      EXPECT_EQ(got, want);
      // The same table on a device of 512-byte sectors: every LBA times 8.
      ASSERT_EQ(list(p, 512), 0) << err_;
      vol_vec scaled;
      for (auto [s, n] : want) scaled.emplace_back(s * 8, n * 8);
      EXPECT_EQ(vols(), scaled);
    }
  }
}

// sgdisk can grow the entry array beyond the usual 128 entries; such tables,
// up to 1 MiB of entries, list what sfdisk lists, high entry numbers included.
TEST_F(PartTest, GptWithGrownEntryArrayMatchesSfdisk) {
  for (const int entries : {1024, 8192}) {
    SCOPED_TRACE(entries);
    const std::string p = img("big.img", "16M");
    run_shell("sgdisk --resize-table=" + std::to_string(entries) + " -n 1:4096:+1M -n " +
              std::to_string(entries - 3) + ":0:+2M -c " + std::to_string(entries - 3) + ":last '" + p +
              "' >/dev/null 2>&1");
    ASSERT_EQ(list(p, 512), 0) << err_;
    const vol_vec want = sfdisk_vols(p);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(vols(), want);
    EXPECT_STREQ(part_at(&list_, 1)->name, "last");
    run_shell("rm -f '" + p + "'");
  }
}
