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

// A GPT whose entry array is larger than any real table is refused at once,
// even when the device is big enough to hold it; one at the limit is read.
TEST_F(PartTest, GptEntryArrayIsBounded) {
  struct gpt_case {
    uint32_t count;  // entries of 128 bytes
    int rc;
    const char* err;
  };
  const gpt_case cases[] = {
      {8192, 0, ""},  // 1 MiB of entries
      {8193, -1, "GPT of 8193 entries of 128 bytes exceeds the 1048576-byte limit"},
      {(64u << 20) / 128 - 64, -1, "GPT of 524224 entries of 128 bytes exceeds"},  // up to the device end
  };
  for (const gpt_case& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string p = img("gpt.img", "64M");
    // A protective MBR, a header with valid checksums, one named partition.
    patch(p, "import zlib\n"
             "count = " + std::to_string(c.count) + "\n"
             "mbr = bytearray(512); struct.pack_into('<4xB3xII', mbr, 446, 0xEE, 1, 0xFFFFFFFF)\n"
             "mbr[510:512] = b'\\x55\\xaa'\n"
             "e = bytearray(128); e[0:16] = bytes(range(1, 17)); e[16:32] = bytes(range(16))\n"
             "struct.pack_into('<QQ', e, 32, 4096, 6143); e[56:62] = 'big'.encode('utf-16-le')\n"
             "array = bytes(e) + bytes(128 * (count - 1))\n"
             "h = bytearray(92); h[0:8] = b'EFI PART'\n"
             "struct.pack_into('<IIIxxxxQQQQ16sQIII', h, 8, 0x10000, 92, 0, 1, 131071, 3000, 131000,\n"
             "                 bytes(16), 2, count, 128, zlib.crc32(array))\n"
             "struct.pack_into('<I', h, 16, zlib.crc32(h))\n"
             "f.write(mbr); f.write(bytes(h)); f.seek(1024); f.write(array)\n");
    EXPECT_EQ(list(p, 512), c.rc) << err_;
    if (c.rc == 0) {
      EXPECT_EQ(vols(), (vol_vec{{4096, 2048}}));
      EXPECT_STREQ(part_at(&list_, 0)->name, "big");
    } else {
      EXPECT_NE(strstr(err_, c.err), nullptr) << err_;
    }
    run_shell("rm -f '" + p + "'");
  }
}

// Amiga partition sizes are three 32-bit factors: they are multiplied in 64
// bits, and a partition that does not fit the device is refused rather than
// wrapped onto other sectors.
TEST_F(PartTest, AmigaSizesDoNotWrap) {
  struct amiga_case {
    const char* what;
    uint32_t surfaces, per_track, low, high;
    int rc;
    uint64_t start, count;
  };
  const amiga_case cases[] = {
      // 16 x 0x10000001 is 16 in 32 bits: sectors 160..335 of this device.
      {"product wraps", 16, 0x10000001, 10, 20, -1, 0, 0},
      {"high below low", 1, 16, 20, 10, -1, 0, 0},
      {"beyond the end", 1, 16, 0x20000000, 0x20000001, -1, 0, 0},
      // Starts 2 TiB in, which only 64 bits reach.
      {"start above 2^32 sectors", 1, 16, 0x10000001, 0x10000001, 0, 0x100000010ull, 16},
  };
  for (const amiga_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = img("amiga.img", "3T");
    patch(p, std::string(kAmigaSum) +
                 "def block(sector, tag, words):\n"
                 "    b = bytearray(512); b[0:4] = tag; struct.pack_into('>I', b, 4, 128)\n"
                 "    for off, v in words.items(): struct.pack_into('>I', b, off, v)\n"
                 "    f.seek(sector * 512); f.write(b); fix(sector)\n"
                 "block(0, b'RDSK', {28: 1})\n"
                 "block(1, b'PART', {16: 0xFFFFFFFF, 140: " + std::to_string(c.surfaces) +
                 ", 148: " + std::to_string(c.per_track) + ", 164: " + std::to_string(c.low) +
                 ", 168: " + std::to_string(c.high) + "})\n");
    EXPECT_EQ(list(p, 512), c.rc) << err_;
    if (c.rc == 0) {
      EXPECT_EQ(list_.type, PART_AMIGA);
      EXPECT_EQ(vols(), (vol_vec{{c.start, c.count}}));
    } else {
      EXPECT_NE(strstr(err_, "Amiga partition block 1 (cylinders"), nullptr) << err_;
      EXPECT_NE(strstr(err_, "lies beyond the device end"), nullptr) << err_;
    }
    run_shell("rm -f '" + p + "'");
  }
}
