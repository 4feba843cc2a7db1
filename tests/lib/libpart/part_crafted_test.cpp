// Blank devices, type names, volume windows and crafted tables whose links or
// sizes would make an unbounded walk.
#include <cstring>

#include "part_fixture.h"

namespace {

// Runs python on the image file with `f` open for update and struct imported.
void patch(const std::string& path, const std::string& code) {
  run_python("import struct\nf = open('" + path + "', 'r+b')\n" + code + "\nf.close()\nprint('ok')");
}

// Sets a big-endian Amiga block's checksum (word 2) so its words sum to 0.
const char* kAmigaSum =
    "def fix(sector):\n"
    "    f.seek(sector * 512); b = bytearray(f.read(512))\n"
    "    n = min(struct.unpack_from('>I', b, 4)[0], 128)\n"
    "    struct.pack_into('>I', b, 8, 0)\n"
    "    s = sum(struct.unpack_from('>%dI' % n, b, 0)) & 0xFFFFFFFF\n"
    "    struct.pack_into('>I', b, 8, (-s) & 0xFFFFFFFF)\n"
    "    f.seek(sector * 512); f.write(b)\n";

}  // namespace

TEST_F(PartTest, BlankDiskIsOneVolume) {
  const std::string p = img("blank.img", "1M");
  ASSERT_EQ(list(p, 512), 0) << err_;
  ASSERT_EQ(list_.count, 1u);
  EXPECT_EQ(list_.type, PART_NONE);
  EXPECT_STREQ(list_.type_name, "volume");
  EXPECT_STREQ(part_at(&list_, 0)->name, "disk or volume");
  EXPECT_EQ(part_at(&list_, 0)->start, 0u);
  EXPECT_EQ(part_at(&list_, 0)->count, 2048u);
}

TEST_F(PartTest, MemoryDiskIsNeverParsed) {
  const std::string p = img("kmem.img", "8M");
  run_shell("printf 'label: dos\\n2048,2048,83\\n' | sfdisk -q '" + p + "' 2>&1");
  ASSERT_EQ(list(p, 512, 1), 0) << err_;
  ASSERT_EQ(list_.count, 1u);
  EXPECT_EQ(part_at(&list_, 0)->count, 16384u);
}

TEST_F(PartTest, DeviceSmallerThanOneSector) {
  const std::string p = img("tiny.img", "100");
  EXPECT_EQ(list(p, 512), -1);
  EXPECT_STREQ(err_, "invalid image file size");
}

TEST_F(PartTest, VolumeWindowAndIndexRange) {
  const std::string p = img("mbr.img", "8M");
  run_shell("printf 'label: dos\\n2048,2048,83\\n4096,,7\\n' | sfdisk -q '" + p + "' 2>&1");
  ASSERT_EQ(list(p, 512), 0) << err_;
  int64_t start = 0, size = 0;
  ASSERT_EQ(libpart_list_vol(&list_, 2, &start, &size, err_), 0);
  EXPECT_EQ(start, 4096 * 512);
  EXPECT_EQ(size, (16384 - 4096) * 512);
  for (int bad : {0, 3, -1}) {
    EXPECT_EQ(libpart_list_vol(&list_, bad, &start, &size, err_), -1);
    EXPECT_EQ(std::string(err_), "vol_idx=" + std::to_string(bad) + " valid values: 1-2");
  }
}

TEST_F(PartTest, TypeNames) {
  EXPECT_STREQ(dos_type_name(0x07), "HPFS, NTFS");
  EXPECT_STREQ(dos_type_name(0x13), "unknown type or empty");
  EXPECT_STREQ(dos_type_name(0xF6), "Storage Dimensions SpeedStor");
  EXPECT_STREQ(dos_type_name(0xFF), "Xenix bad-block table");
  const char* names[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH", "UNKOWN"};
  for (uint32_t t = 0; t < 7; t++) EXPECT_STREQ(libpart_type_name(t), names[t]);
}

TEST_F(PartTest, ExtendedRecordLinkingToItselfIsReadOnce) {
  const std::string p = img("loop.img", "8M");
  run_shell("printf 'label: dos\\n2048,2048,83\\n4096,,5\\n4098,1000,83\\n' | sfdisk -q '" + p + "' 2>&1");
  // The EBR at 4096 gets a second entry: an extended link to itself.
  patch(p,
        "f.seek(4096 * 512 + 446 + 16); f.write(struct.pack('<8xII', 0, 0)); "
        "f.seek(4096 * 512 + 446 + 16 + 4); f.write(b'\\x05')");
  stderr_capture cap;
  ASSERT_EQ(list(p, 512), 0) << err_;
  EXPECT_EQ(vols(), (vol_vec{{2048, 2048}, {4098, 1000}}));
}

TEST_F(PartTest, LongExtendedChainStopsAfter127Records) {
  const std::string p = img("chain.img", "8M");
  // 200 extended boot records, one sector apart, each holding a one-sector
  // logical volume and a link to the next.
  patch(p,
        "def put(sector, entries):\n"
        "    b = bytearray(512)\n"
        "    for i, (t, s, n) in enumerate(entries): struct.pack_into('<4xB3xII', b, 446 + 16 * i, t, s, n)\n"
        "    b[510:512] = b'\\x55\\xaa'; f.seek(sector * 512); f.write(b)\n"
        "put(0, [(5, 100, 1000)])\n"
        "for k in range(200):\n"
        "    put(100 + 2 * k, [(0x83, 1, 1), (5, 2 * (k + 1), 2)] if k < 199 else [(0x83, 1, 1)])\n");
  ASSERT_EQ(list(p, 512), 0) << err_;
  ASSERT_EQ(list_.count, 127u);
  EXPECT_EQ(part_at(&list_, 126)->start, 100u + 2 * 126 + 1);
}

TEST_F(PartTest, AmigaListThatLoopsFails) {
  const std::string p = img("amiga.img", "8M");
  run_shell("parted -s '" + p +
            "' mklabel amiga mkpart primary 3MiB 4MiB mkpart primary 4MiB 5MiB >/dev/null 2>&1");
  ASSERT_EQ(list(p, 512), 0) << err_;
  ASSERT_EQ(list_.count, 2u);
  // The second partition block links back to the first.
  patch(p, std::string(kAmigaSum) +
               "f.seek(0); r = f.read(512); s = [i for i in range(16) if (f.seek(i * 512) or True) and "
               "f.read(4) == b'RDSK'][0]\n"
               "f.seek(s * 512 + 28); first = struct.unpack('>I', f.read(4))[0]\n"
               "f.seek(first * 512 + 16); second = struct.unpack('>I', f.read(4))[0]\n"
               "f.seek(second * 512 + 16); f.write(struct.pack('>I', first)); fix(second)\n");
  EXPECT_EQ(list(p, 512), -1);
  EXPECT_NE(strstr(err_, "Amiga partition list loops back to block"), nullptr) << err_;
  EXPECT_EQ(list_.count, 0u);
}

TEST_F(PartTest, GptWithUntrustedEntrySizeOrCountFails) {
  struct gpt_case {
    const char* what;
    const char* code;
    const char* err;
  };
  const gpt_case cases[] = {
      {"size 0", "f.seek(512 + 84); f.write(struct.pack('<I', 0))", "GPT entry size 0 does not fit"},
      {"size above sector", "f.seek(512 + 84); f.write(struct.pack('<I', 1024))", "GPT entry size 1024"},
      {"size not dividing", "f.seek(512 + 84); f.write(struct.pack('<I', 384))", "GPT entry size 384"},
      {"huge count", "f.seek(512 + 80); f.write(struct.pack('<I', 0xFFFFFFFF))", "GPT of 4294967295 entries"},
      {"array beyond end", "f.seek(512 + 72); f.write(struct.pack('<Q', 1 << 40))",
       "lies beyond the device end"},
  };
  for (const gpt_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = img("gpt.img", "4M");
    run_shell("sgdisk -n 1:2048:+1M '" + p + "' >/dev/null 2>&1");
    patch(p, c.code);
    EXPECT_EQ(list(p, 512), -1);
    EXPECT_NE(strstr(err_, c.err), nullptr) << err_;
    run_shell("rm -f '" + p + "'");
  }
}

TEST_F(PartTest, ApplePartitionMapCountBeyondDeviceEnds) {
  const std::string p = img("mac.img", "4M");
  run_shell("parted -s '" + p + "' mklabel mac mkpart primary 1MiB 2MiB >/dev/null 2>&1");
  const vol_vec want = parted_vols(p);
  // Every map entry claims a map of 2^32-1 blocks.
  patch(p,
        "for i in range(1, 64):\n"
        "    f.seek(i * 512); m = f.read(2)\n"
        "    if m == b'PM': f.seek(i * 512 + 4); f.write(struct.pack('>I', 0xFFFFFFFF))\n");
  ASSERT_EQ(list(p, 512), 0) << err_;
  EXPECT_EQ(list_.type, PART_APPLE);
  EXPECT_GE(list_.count, want.size());
}
