// The VDI reader against images made by qemu-img and against hand-made
// headers for the cases qemu-img does not make.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libpal/tframe/tframe_test_util.h"
#include "libblock/bd.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libvdi/libvdi.h"

namespace {

std::string read_file(const std::string& path) { return run_shell("cat '" + path + "'"); }

// All of the disk through the reader, in pieces of `step` bytes.
std::string read_all(vdi_handle* h, size_t step) {
  std::string out;
  std::vector<char> buf(step);
  for (int64_t at = 0; at < vdi_size(h);) {  // bounded by the disk size
    // The last piece is whatever remains, for example 4608 bytes after three 1 MiB pieces of a 3
    // MiB + 4608 disk.
    const size_t n = static_cast<size_t>(std::min<int64_t>(step, vdi_size(h) - at));
    // Each piece is sought to explicitly, so a wrong position fails here even when the reads
    // themselves succeed.
    EXPECT_EQ(vdi_seek(h, at, 0), at);
    // A failed read returns a marker that cannot equal the wanted bytes, so the caller's
    // comparison fails instead of stopping here.
    if (vdi_read(h, buf.data(), n) != static_cast<ssize_t>(n)) return "(read failed)";
    out.append(buf.data(), n);
    at += static_cast<int64_t>(n);
  }
  return out;
}

// A VDI header: one block map after it, data blocks after the map.
std::vector<uint8_t> make_head(uint32_t type, uint64_t disk, uint32_t block, uint32_t blocks, uint32_t allocated) {
  // The other header fields stay zero, among them the link and parent UUIDs at 424 and 440 that
  // the refusal cases set.
  std::vector<uint8_t> h(512, 0);
  std::memcpy(h.data(), "<<< hand-made VDI >>>\n", 22);
  mem_set_u32(0, h.data(), 64, VDI_SIGNATURE);
  mem_set_u32(0, h.data(), 68, 0x00010001);
  mem_set_u32(0, h.data(), 72, 0x190);
  mem_set_u32(0, h.data(), 76, type);
  mem_set_u32(0, h.data(), 340, 512);
  mem_set_u32(0, h.data(), 360, 512);
  // The data offset is the map's start at byte 512 plus 4 bytes per block, rounded up to a whole
  // sector: 1 block gives (512 + 4 + 511) / 512 * 512 = 1024, and 5120 blocks give 20992.
  const uint32_t data = (512 + blocks * 4 + 511) / 512 * 512;
  mem_set_u32(0, h.data(), 344, data);
  mem_set_u64(0, h.data(), 368, disk);
  mem_set_u32(0, h.data(), 376, block);
  mem_set_u32(0, h.data(), 384, blocks);
  mem_set_u32(0, h.data(), 388, allocated);
  return h;
}

class VdiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { bd_init(); }

  // A raw disk of `size` bytes: random, zero and text stretches.
  std::string make_raw(int64_t size) {
    const std::string raw = dir.path + "/src.raw";
    // The generator is seeded with 5, so each run makes the same bytes; each pick adds 300000
    // random bytes, 1200000 zeros or 280000 bytes of text, and the result is cut to size.
    run_python("import random\nr=random.Random(5)\nb=bytearray()\n"
               "while len(b) < " + std::to_string(size) + ":\n"
               "  k=r.randrange(3)\n"
               "  b+= r.randbytes(300000) if k==0 else bytes(1200000) if k==1 else b'sector '*40000\n"
               "open('" + raw + "','wb').write(b[:" + std::to_string(size) + "])\n");
    return raw;
  }

  // Writes the header, the map (entries) and `blocks` data blocks of bytes i+1.
  std::string write_image(const std::vector<uint8_t>& head, const std::vector<uint32_t>& map, uint32_t data_blocks,
                          uint32_t block_size, const std::string& name = "hand.vdi") {
    std::vector<uint8_t> img(head);
    // Data blocks go at the offset the header names; the zero padding up to it leaves every map
    // entry past those given at zero.
    const uint32_t data = mem_get_u32(1, head.data(), 344);
    img.resize(std::max<size_t>(img.size(), data), 0);
    for (size_t i = 0; i < map.size(); ++i) mem_set_u32(0, img.data(), 512 + i * 4, map[i]);
    // Data block b is filled with byte b + 1, so a read shows which data block a map entry led to:
    // entry 0 reads as 1 and entry 1 reads as 2.
    for (uint32_t b = 0; b < data_blocks; ++b) img.insert(img.end(), block_size, static_cast<uint8_t>(b + 1));
    const std::string path = dir.path + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(img.data(), 1, img.size(), f);
    fclose(f);
    return path;
  }

  temp_dir dir;
  errp_rec err{};
};

TEST_F(VdiTest, QemuImagesReadBackEqual) {
  struct Case {
    const char* opts;
    int64_t size;
  };
  // Sizes that are and are not whole 1 MiB blocks; dynamic and fixed.
  for (const Case& c : {Case{"", 3 * 1048576 + 4608}, Case{"-o static=on", 3 * 1048576 + 4608},
                        Case{"", 2 * 1048576}, Case{"-o static=on", 512}}) {
    SCOPED_TRACE(std::string(c.opts) + " size " + std::to_string(c.size));
    const std::string raw = make_raw(c.size);
    const std::string img = dir.path + "/q.vdi";
    // The old image is removed first so that convert writes a new one.
    run_shell("rm -f '" + img + "'; qemu-img convert -O vdi " + std::string(c.opts) + " '" + raw + "' '" + img + "'");
    vdi_handle* h = vdi_open(img.c_str(), OS_FILE_RDONLY, &err);
    ASSERT_NE(h, nullptr) << errp_str(&err);
    EXPECT_EQ(vdi_size(h), c.size);
    const std::string want = read_file(raw);
    EXPECT_TRUE(read_all(h, 1 << 20) == want);
    // The 4608-byte pieces do not divide 1 MiB, so many of them straddle a block boundary.
    EXPECT_TRUE(read_all(h, 4096 + 512) == want);
    EXPECT_EQ(vdi_close(h), 0);
    // And through the block layer, with a read crossing the end.
    bd_dev* dev = bd_open2s(img.c_str(), OS_FILE_RDONLY | BD_OPEN_PROBE, nullptr, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_STREQ(dev->drv->name, "vdi");
    std::vector<char> buf(65536);
    // The 65536-byte read runs past the end and must return only the bytes before it: for 2 MiB,
    // at is 2093056 and 4096 bytes come back; for 512, at is 0 and 512 come back.
    const int64_t at = std::max<int64_t>(0, c.size - 4096);
    ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), at), c.size - at);
    EXPECT_TRUE(std::string(buf.data(), static_cast<size_t>(c.size - at)) == want.substr(static_cast<size_t>(at)));
    bd_close(dev);
  }
}

TEST_F(VdiTest, FreeBlocksReadAsZerosAboveFourGiB) {
  // 5 GiB in 1 MiB blocks; only block 4200 (above 4 GiB) and block 1 hold data.
  const uint32_t blocks = 5120, bs = 1 << 20;
  std::vector<uint32_t> map(blocks, VDI_BLOCK_FREE);
  // Block 4200 starts at 4200 MiB, past 4 GiB, so its disk offset does not fit in 32 bits; it maps
  // to data block 0 and reads as byte 1.
  map[4200] = 0;
  map[1] = 1;
  // Block 2 is marked zero rather than free, and both kinds must read as zeros.
  map[2] = VDI_BLOCK_ZERO;
  const std::string img = write_image(make_head(VDI_TYPE_NORMAL, uint64_t{blocks} * bs, bs, blocks, 2), map, 2, bs);
  vdi_handle* h = vdi_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(3 * bs);
  // The 3 MiB read starts 100 bytes into free block 4199, runs through blocks 4200 and 4201, and
  // ends 100 bytes into block 4202, so it crosses three block boundaries at unaligned offsets.
  const int64_t at = int64_t{4199} * bs + 100;
  ASSERT_EQ(vdi_seek(h, at, 0), at);
  ASSERT_EQ(vdi_read(h, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  for (size_t i = 0; i < buf.size(); ++i) {
    const int64_t pos = at + static_cast<int64_t>(i);
    const uint8_t want = pos / bs == 4200 ? 1 : 0;
    ASSERT_EQ(buf[i], want) << "at " << pos;
  }
  ASSERT_EQ(vdi_seek(h, 0, 0), 0);
  ASSERT_EQ(vdi_read(h, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  EXPECT_EQ(buf[0], 0);
  // Block 1 maps to data block 1, which holds byte 2.
  EXPECT_EQ(buf[bs], 2);
  EXPECT_EQ(buf[2 * bs], 0);
  // Positions outside the disk are refused and leave the position.
  EXPECT_EQ(vdi_seek(h, int64_t{blocks} * bs, 0), -1);
  // Whence 2 counts from the end, so -1 gives the last byte; from there, a relative seek of 1
  // would reach the end itself, which is refused.
  EXPECT_EQ(vdi_seek(h, -1, 2), int64_t{blocks} * bs - 1);
  EXPECT_EQ(vdi_seek(h, 1, 1), -1);
  EXPECT_EQ(vdi_close(h), 0);
}

TEST_F(VdiTest, InconsistentHeadersAreRefusedAtOpenNamingTheField) {
  const uint32_t mib = VDI_BLOCK_SIZE;
  struct Case {
    const char* what;
    std::vector<uint8_t> head;
    int verrno;
    const char* said;  // in the message, after the image's name
    int64_t cut = -1;  // file cut to this many bytes
  };
  // Builds a valid one-block header with a single 32-bit field overwritten.
  auto with = [&](size_t off, uint32_t value) {
    std::vector<uint8_t> h = make_head(VDI_TYPE_NORMAL, mib, mib, 1, 0);
    mem_set_u32(0, h.data(), off, value);
    return h;
  };
  std::vector<uint8_t> bad_magic = make_head(VDI_TYPE_NORMAL, mib, mib, 1, 0);
  // Flips one bit of the signature's first byte.
  bad_magic[64] ^= 1;
  const Case cases[] = {
      {"magic", bad_magic, VERR_BAD_FILE_HEAD, "lacks the VDI signature (0xBEDA107F at byte 64)"},
      {"version 1.0", with(68, 0x00010000), VERR_BAD_FILE_HEAD, "version 1.0 (at byte 68)"},
      {"undo image", make_head(3, mib, mib, 1, 0), VERR_NOT_SUPPORTED, "of type 3 (at byte 76)"},
      {"differencing image", make_head(4, mib, mib, 1, 0), VERR_NOT_SUPPORTED, "of type 4 (at byte 76)"},
      {"map offset inside a sector", with(340, 0x255), VERR_BAD_FILE_HEAD, "block map offset (at byte 340) is 0x255"},
      {"data offset inside a sector", with(344, 0x401), VERR_BAD_FILE_HEAD, "data offset (at byte 344) is 0x401"},
      {"sectors of 4096 bytes", with(360, 4096), VERR_BAD_FILE_HEAD, "sector size (at byte 360) is 4096"},
      {"block size 0", make_head(VDI_TYPE_NORMAL, mib, 0, 1, 0), VERR_BAD_FILE_HEAD, "block size (at byte 376) is 0"},
      {"blocks of 4 KiB", make_head(VDI_TYPE_NORMAL, 4096, 4096, 1, 0), VERR_BAD_FILE_HEAD,
       "block size (at byte 376) is 4096 bytes"},
      {"disk larger than its map", make_head(VDI_TYPE_NORMAL, mib + 1, mib, 1, 0), VERR_BAD_FILE_HEAD,
       "does not cover its disk size (1048577 bytes"},
      {"linked image", with(424, 1), VERR_NOT_SUPPORTED, "a link UUID at byte 424"},
      {"parent image", with(440, 1), VERR_NOT_SUPPORTED, "a parent UUID at byte 440"},
      {"map beyond the file", make_head(VDI_TYPE_NORMAL, uint64_t{4096} * mib, mib, 4096, 0), VERR_BAD_FILE_HEAD,
       "block map (4096 entries at offset 512) lies beyond the end", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = write_image(c.head, {VDI_BLOCK_FREE}, 0, mib);
    // truncate -s cuts to an absolute size; in the last case that is 4096 bytes, while its
    // 4096-entry map runs from 512 to 16896.
    if (c.cut >= 0) run_shell("truncate -s " + std::to_string(c.cut) + " '" + img + "'");
    // The record is cleared each time so that a message left by an earlier case cannot satisfy the
    // checks.
    err = errp_rec{};
    vdi_handle* h = vdi_open(img.c_str(), OS_FILE_RDONLY, &err);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err.verrno, c.verrno) << errp_str(&err);
    // The message names the image path in brackets, followed by the reason.
    EXPECT_NE(std::string(errp_str(&err)).find("[" + img + "]: "), std::string::npos) << errp_str(&err);
    EXPECT_NE(std::string(errp_str(&err)).find(c.said), std::string::npos) << errp_str(&err);
    if (h) vdi_close(h);
  }
  // A header shorter than 512 bytes.
  const std::string shortf = dir.path + "/short.vdi";
  // This writes 300 zero bytes, fewer than the 512 a header takes.
  run_shell("head -c 300 /dev/zero > '" + shortf + "'");
  err = errp_rec{};
  EXPECT_EQ(vdi_open(shortf.c_str(), OS_FILE_RDONLY, &err), nullptr);
  EXPECT_EQ(err.verrno, VERR_BAD_FILE_HEAD);
  EXPECT_NE(std::string(errp_str(&err)).find("the image file is cut: it holds 300 bytes"), std::string::npos)
      << errp_str(&err);
}

TEST_F(VdiTest, DamagedBlockFailsItsReadInsteadOfReadingOtherBytes) {
  const uint32_t bs = VDI_BLOCK_SIZE;
  struct Case {
    const char* what;
    std::vector<uint32_t> map;
    uint32_t allocated;
    int64_t cut;  // bytes cut off the file's end
    const char* said;
  };
  // The first block reads; the second does not.
  const Case cases[] = {
      {"second block half cut off", {0, 1}, 2, 2048, "VDI image truncated: block data at "},
      {"second block's entry past the allocated ones", {0, 2, 1}, 2, 0,
       "VDI image malformed: block 1's map entry names data block 2, but the image holds 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // There is one map entry per block, and as many data blocks are written as there are entries.
    const auto blocks = static_cast<uint32_t>(c.map.size());
    const std::string img = write_image(make_head(VDI_TYPE_NORMAL, uint64_t{blocks} * bs, bs, blocks, c.allocated),
                                        c.map, blocks, bs);
    // truncate -s - shrinks by the amount, so cutting 2048 bytes leaves the second data block half
    // there; the other case cuts nothing, because block 1 names data block 2, which is in the file
    // but beyond the 2 allocated.
    if (c.cut > 0) run_shell("truncate -s -" + std::to_string(c.cut) + " '" + img + "'");
    err = errp_rec{};
    vdi_handle* h = vdi_open(img.c_str(), OS_FILE_RDONLY, &err);
    ASSERT_NE(h, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(bs);
    ASSERT_EQ(vdi_read(h, buf.data(), bs), static_cast<ssize_t>(bs));
    EXPECT_EQ(buf[0], 1);
    // The first read left the position at bs, so this read is block 1's.
    EXPECT_EQ(vdi_read(h, buf.data(), bs), -1);
    EXPECT_EQ(err.verrno, VERR_BAD_FILE_DATA) << errp_str(&err);
    EXPECT_NE(std::string(errp_str(&err)).find(c.said), std::string::npos) << errp_str(&err);
    vdi_close(h);
  }
}

TEST_F(VdiTest, DriverIsReadOnly) {
  const uint32_t bs = VDI_BLOCK_SIZE;
  // This is one fixed-type block of byte 1, named with an upper-case extension.
  const std::string img = write_image(make_head(VDI_TYPE_FIXED, bs, bs, 1, 1), {0}, 1, bs, "ro.VDI");
  bd_dev* dev = bd_open2s(img.c_str(), OS_FILE_RDWR | BD_OPEN_PROBE, nullptr, &err);
  EXPECT_EQ(dev, nullptr);
  EXPECT_STREQ(errp_str(&err), "oflag=0x8004 Only read-only open files are supported");
  dev = bd_open2s(img.c_str(), OS_FILE_RDONLY | BD_OPEN_PROBE, nullptr, &err);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_size(dev), bs);
  std::vector<char> buf(512, 'x');
  // The device refuses writes and reports why through its last error, not through err.
  EXPECT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 0), -1);
  EXPECT_STREQ(bd_get_last_error(dev), "Not supported.");
  bd_dev_info info{};
  ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_STREQ(info.dev_type, "vdi");
  int32_t pack = -1;
  ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &pack, sizeof(pack)), 0);
  EXPECT_EQ(pack, 0);
  EXPECT_LT(bd_ioctl(dev, BLOCK_TRUNCATE, nullptr, 0), 0);
  bd_close(dev);
}

TEST_F(VdiTest, WrittenBlocksAreAppendedAndKeptInTheMap) {
  const int64_t mib = 1 << 20;
  const std::string img = dir.path + "/w.vdi";
  // Creates a 3 MiB image with nothing written, for the reader to write into.
  run_shell("qemu-img create -q -f vdi '" + img + "' 3M");
  vdi_handle* h = vdi_open(img.c_str(), OS_FILE_RDWR, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  // Block 2 is written before block 0, so the two data blocks are added in the reverse of disk
  // order, and only the map can put them back in place.
  ASSERT_EQ(vdi_seek(h, 2 * mib + 10, 0), 2 * mib + 10);
  ASSERT_EQ(vdi_write(h, "abc", 3), 3);
  ASSERT_EQ(vdi_seek(h, 10, 0), 10);
  ASSERT_EQ(vdi_write(h, "xy", 2), 2);
  ASSERT_EQ(vdi_close(h), 0);
  // qemu-img reads the changed image as the disk we expect.
  const std::string out = dir.path + "/w.raw";
  run_shell("qemu-img convert -f vdi -O raw '" + img + "' '" + out + "'");
  std::string want(3 * mib, '\0');
  want.replace(2 * mib + 10, 3, "abc");
  want.replace(10, 2, "xy");
  EXPECT_TRUE(read_file(out) == want);
  // qemu-img check must report no errors in the map and blocks the reader left.
  EXPECT_NE(run_shell("qemu-img check -f vdi '" + img + "' 2>&1").find("No errors"), std::string::npos);
}

}  // namespace
