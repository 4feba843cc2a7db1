// Opening, header checks, append rules and damaged images.
#include <fcntl.h>

#include <cstring>

#include "libpal/memory/memory.h"
#include "zqz_fixture.h"

using namespace zqz_test;

namespace {

// Helpers for the open tests: whole files as strings, hand-made headers, and an open that reports
// only its error number.
class zqz_open_test : public scratch {
 protected:
  // Reads the whole file into a string, byte for byte.
  std::string bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Replaces the file's contents with data.
  void put(const std::string& file, const std::string& data) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
  }
  // A little-endian header with the given fields.
  static std::string header(const char* magic, uint32_t block, int64_t length, uint32_t granule,
                            int64_t table = 0) {
    // The header is 64 bytes. This sets the magic at 0, the word at 8 (1 here; other tests set 0
    // for pack type "none"), block length at 12, disk length at 24, granule at 32 and table offset
    // at 40. Every other byte stays zero.
    std::string h(64, '\0');
    std::memcpy(h.data(), magic, 4);
    mem_set_u32(0, h.data(), 8, 1);
    mem_set_u32(0, h.data(), 12, block);
    mem_set_u64(0, h.data(), 24, static_cast<uint64_t>(length));
    mem_set_u32(0, h.data(), 32, granule);
    mem_set_u64(0, h.data(), 40, static_cast<uint64_t>(table));
    return h;
  }
  // Returns 0 when the open succeeds, closing the handle at once; otherwise it returns the error
  // number. err_ keeps the error so a test can also read its message.
  int open_verr(const std::string& file, uint32_t flags = OS_FILE_RDONLY) {
    err_ = errp_rec{};
    zqz_handle* h = zqz_open(file.c_str(), flags, &err_);
    if (h) {
      zqz_close(h);
      return 0;
    }
    return err_.verrno;
  }
  errp_rec err_{};
};

// An empty file opened for writing is a new image with pack type 1 and sector size 512. Closing it
// without writes leaves 0 bytes and no side file.
TEST_F(zqz_open_test, EmptyFileIsANewImageAndStaysEmptyWithoutWrites) {
  const std::string img = path("n.zqz");
  put(img, "");
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR, &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zqz_is_new(h), 1);
  EXPECT_EQ(zqz_get_pack_type(h), 1u);
  EXPECT_EQ(zqz_get_sector_size(h), 512u);
  EXPECT_EQ(zqz_close(h), 0);
  EXPECT_EQ(bytes(img), "");
  EXPECT_FALSE(std::filesystem::exists(img + "_off"));
}

TEST_F(zqz_open_test, HeaderChecks) {
  struct hcase {
    std::string data;
    int verrno;
  };
  // A file shorter than 64 bytes gives VERR_BAD_FILE_HEAD even with a wrong magic, and the magic
  // compare is case sensitive. Block length 0x7FFFFFF passes, 0x8000000 fails, and granule 0
  // passes. Length 8192 in blocks of 4096 needs two records, at least 16 bytes, but only 8 follow
  // the header. 4097 also needs two; 4096 needs one and fits.
  const hcase cases[] = {
      {"ZQZ1", VERR_BAD_FILE_HEAD},
      {std::string(63, 'x'), VERR_BAD_FILE_HEAD},
      {header("ZQZ2", 4096, 0, 0), VERR_INVALID_MAGIC},
      {header("zqz1", 4096, 0, 0), VERR_INVALID_MAGIC},
      {header("ZQZ1", 0, 0, 0), VERR_BAD_FILE_HEAD},
      {header("ZQZ1", 0x40000001, 0, 0), VERR_BAD_FILE_HEAD},
      // No writer makes blocks of 128 MiB or more: such a header would only
      // size the reader's buffers.
      {header("ZQZ1", 0x40000000, 0, 0x40000000), VERR_BAD_FILE_HEAD},
      {header("ZQZ1", 0x8000000, 0, 0x8000000), VERR_BAD_FILE_HEAD},
      {header("ZQZ1", 0x7FFFFFF, 0, 0), 0},
      // A granule below the block length gives the index no step.
      {header("ZQZ1", 0x4000000, 0, 0x2000000), VERR_BAD_FILE_HEAD},
      {header("ZQZ1", 0x4000000, 0, 0x4000000), 0},
      {header("ZQZ1", 4096, 0, 0), 0},
      // Every block needs a record of at least 8 bytes: a length the file
      // cannot hold is refused before anything is sized after it.
      {header("ZQZ1", 1, (int64_t{1} << 28) - 2, 1), VERR_BAD_FILE_HEAD},
      {header("ZQZ1", 4096, 8192, 0) + std::string(8, '\0'), VERR_BAD_FILE_HEAD},
      {header("ZQZ1", 4096, 4097, 0) + std::string(8, '\0'), VERR_BAD_FILE_HEAD},
      {header("ZQZ1", 4096, 4096, 0) + std::string(8, '\0'), 0},
  };
  for (const auto& c : cases) {
    put(path("h.zqz"), c.data);
    EXPECT_EQ(open_verr(path("h.zqz")), c.verrno) << c.data.substr(0, 4) << " " << c.data.size();
  }
  // The granule case again, with stderr captured; the log names 0x2000000 and 0x4000000 in
  // decimal.
  put(path("h.zqz"), header("ZQZ1", 0x4000000, 0, 0x2000000));
  stderr_capture cap;
  open_verr(path("h.zqz"));
  EXPECT_NE(cap.text().find("granule=33554432 < block_len=67108864 error"), std::string::npos);
}

// The header claims a block of 0x02000400 bytes, but the file is 64 + 4 + 400 + 4 = 472 bytes. A
// record is a length word, the data, then the length word again.
TEST_F(zqz_open_test, ReaderBuffersFollowTheFileAndTheDiskNotTheHeader) {
  // 472 bytes: a header of block length 0x02000400 and pack type "none",
  // and one record of the 400 bytes of the disk.
  std::string img = header("ZQZ1", 0x02000400, 400, 0);
  mem_set_u32(0, img.data(), 8, 0);
  std::string word(4, '\0');
  mem_set_u32(0, word.data(), 0, 400);
  std::string disk(400, '\0');
  // Neighbouring bytes differ by 7, so a read from a wrong offset cannot compare equal.
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<char>(i * 7 + 1);
  img += word + disk + word;
  put(path("s.zqz"), img);
  errp_rec err{};
  zqz_handle* h = zqz_open(path("s.zqz").c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  std::string back(400, '\0');
  ASSERT_EQ(zqz_pread(h, 0, back.data(), back.size()), 400);
  EXPECT_EQ(back, disk);
  ASSERT_EQ(zqz_pread(h, 10, back.data(), 100), 100);
  EXPECT_EQ(back.substr(0, 100), disk.substr(10, 100));
  // Buffer sizes are bounded by the 472-byte file and the 400-byte disk, not by the header's block
  // length.
  EXPECT_LE(h->zbuf_len, img.size());
  EXPECT_LE(h->block_buf_len, disk.size());
  zqz_close(h);
}

TEST_F(zqz_open_test, BlockLengthOnlyOnNewImagesAndBelow128MiB) {
  errp_rec err{};
  zqz_handle* h = zqz_open(path("b.zqz").c_str(), OS_FILE_RDWR | OS_FILE_CREATE, &err);
  ASSERT_NE(h, nullptr);
  // 0x8000000 is 128 MiB, the first length refused. The length may be set again until the first
  // write.
  EXPECT_EQ(zqz_set_block_len(h, 0x8000000), -1);
  EXPECT_EQ(zqz_set_block_len(h, 0x7FFFFFF), 0);
  EXPECT_EQ(zqz_set_block_len(h, 4096), 0);
  EXPECT_EQ(zqz_pwrite(h, 0, "abc", 3), 3);
  EXPECT_EQ(zqz_set_block_len(h, 8192), -1) << "records are cut already";
  zqz_close(h);
  // The reopened image already has records, so its block length is fixed.
  h = zqz_open(path("b.zqz").c_str(), OS_FILE_RDWR, &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zqz_set_block_len(h, 4096), -1);
  zqz_close(h);
}

TEST_F(zqz_open_test, AppendRules) {
  const std::string img = path("a.zqz");
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_CREATE, &err);
  ASSERT_NE(h, nullptr);
  // Writing before a block length is set fails, and no side file appears.
  EXPECT_EQ(zqz_pwrite(h, -1, "abcd", 4), -1);
  EXPECT_EQ(err.verrno, VERR_INVALID_PARAMETER) << "block length not set";
  EXPECT_FALSE(std::filesystem::exists(img + "_off"));
  ASSERT_EQ(zqz_set_block_len(h, 1024), 0);
  const auto blk = make(data_kind::random, 0, 1024);
  EXPECT_EQ(zqz_pwrite(h, 0, blk.data(), 1024), 1024);
  // Writes go only at the tail; offset 5 lies inside the first block.
  EXPECT_EQ(zqz_pwrite(h, 5, blk.data(), 1024), -1);
  EXPECT_STREQ(errp_str(&err), "Only supports tail write data");
  // A write longer than one block is refused.
  EXPECT_EQ(zqz_pwrite(h, -1, blk.data(), 1025), -1);
  EXPECT_EQ(err.verrno, VERR_INVALID_PARAMETER);
  EXPECT_EQ(zqz_get_class(h), 2);
  // A write shorter than the block ends growth. The class goes from 2 to 5, the header length
  // becomes 1024 + 100 = 1124 at once, and later writes fail with VERR_WRITE_PROTECT.
  EXPECT_EQ(zqz_pwrite(h, 1024, blk.data(), 100), 100);
  EXPECT_EQ(zqz_get_class(h), 5);
  EXPECT_EQ(mem_get_u64(1, bytes(img).data(), 24), 1124u) << "stored at once";
  EXPECT_EQ(zqz_pwrite(h, -1, blk.data(), 10), -1);
  EXPECT_EQ(err.verrno, VERR_WRITE_PROTECT);
  EXPECT_EQ(zqz_sync(h), 1) << "an image closed for growth still syncs";
  EXPECT_EQ(zqz_close(h), 0);
  // The decode sees one whole record and one of 100 bytes.
  EXPECT_EQ(ref("decode " + img + " " + path("a.raw")), "records 2 table 0\n");
}

TEST_F(zqz_open_test, AlignedRecordReadsAndRangeReads) {
  const std::string img = path("r.zqz");
  // Blocks of 1000 and a disk of 5500 give six records, the last of 500 bytes; false leaves the
  // image unfinished.
  write_image(img, 1000, 5500, data_kind::random, false);
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> buf(2000);
  uint32_t zlen = 0;
  // Record reads need a block-aligned offset, and 1500 is not one.
  EXPECT_EQ(zqz_preadz_imp(h, 1500, buf.data(), 2000, &zlen, 1), -1);
  EXPECT_EQ(err.verrno, VERR_INVALID_PARAMETER);
  EXPECT_EQ(zqz_preadz(h, 5000, buf.data(), 2000, &zlen), 500) << "short last block";
  EXPECT_EQ(zqz_preadz(h, 1000, buf.data(), 1000, &zlen), 1000) << "the buffer holds twice the length asked";
  EXPECT_GT(zlen, 1000u) << "random data packs larger than its block";
  EXPECT_EQ(zqz_preadz(h, 1000, buf.data(), 4, &zlen), -1) << "packed record does not fit 8 bytes";
  EXPECT_EQ(zqz_preadz(h, 5500, buf.data(), 2000, &zlen), 0);
  buf.resize(2100);
  // Bytes 1500 to 3599 lie in blocks 1, 2 and 3 (1000-1999, 2000-2999, 3000-3999).
  EXPECT_EQ(zqz_pread(h, 1500, buf.data(), 2100), 2100) << "three blocks, in and out mid-block";
  EXPECT_EQ(buf, make(data_kind::random, 1500, 2100));
  // Reads past the end are cut: offset 5499 gives the last byte and 6000 gives 0.
  EXPECT_EQ(zqz_pread(h, 5499, buf.data(), 10), 1);
  EXPECT_EQ(zqz_pread(h, 6000, buf.data(), 10), 0);
  // Truncate returns 0 yet sets VERR_NOT_IMPLEMENTED in the error record.
  EXPECT_EQ(zqz_truncate(h, 10), 0);
  EXPECT_EQ(err.verrno, VERR_NOT_IMPLEMENTED);
  zqz_close(h);
}

// Builds an image by hand of "none" records of 16 bytes; record i holds
// bytes 'a' + i, except those given as raw words.
std::string none_image(int records, int bad, uint32_t bad_zlen) {
  // The image has block 16, a length of 16 per record, the pack word left 0 and granule 0. A good
  // record is 4 + 16 + 4 = 24 bytes, so record i starts at 64 + 24 * i while every record before
  // it is good. bad = -1 makes every record good.
  std::string img(64, '\0');
  std::memcpy(img.data(), "ZQZ1", 4);
  mem_set_u32(0, img.data(), 12, 16);
  mem_set_u64(0, img.data(), 24, 16ull * records);
  for (int i = 0; i < records; i++) {
    std::string rec(8, '\0');
    const uint32_t z = i == bad ? bad_zlen : 16;
    mem_set_u32(0, rec.data(), 0, z);
    // The bad record's data is its length rounded up to 4: 0 bytes for 0, 32 for 32.
    std::string data =
        i == bad ? std::string((z + 3) & ~3u, 'X') : std::string(16, static_cast<char>('a' + i));
    rec.insert(4, data);
    mem_set_u32(0, rec.data(), rec.size() - 4, z);
    img += rec;
  }
  return img;
}

TEST_F(zqz_open_test, BadBlockRecordFailsThatBlockOnly) {
  const std::string img = path("bad.zqz");
  // Record 1 has length 0; records 2 and 3 hold 'c' and 'd'.
  put(img, none_image(4, 1, 0));
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr);
  char buf[16];
  EXPECT_EQ(zqz_pread(h, 16, buf, 16), -1);
  EXPECT_EQ(err.verrno, VERR_DEV_IO_ERROR);
  EXPECT_EQ(zqz_pread(h, 32, buf, 16), 16) << "direct read steps over the bad record";
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(zqz_pread(h, 48, buf, 16), 16) << "so does the walk";
  EXPECT_EQ(buf[0], 'd');
  zqz_close(h);
  // A fresh handle has read no records, so it must walk from record 0 past the bad one.
  h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  EXPECT_EQ(zqz_pread(h, 48, buf, 16), 16) << "walk from the first record";
  EXPECT_EQ(buf[0], 'd');
  zqz_close(h);
}

TEST_F(zqz_open_test, DamagedImagesFailCleanly) {
  errp_rec err{};
  char buf[64];
  // A "none" record longer than its block would overflow the block buffer.
  put(path("big.zqz"), none_image(3, 1, 32));
  zqz_handle* h = zqz_open(path("big.zqz").c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zqz_pread(h, 16, buf, 16), -1);
  EXPECT_EQ(err.verrno, VERR_DEV_IO_ERROR);
  // A read of part of the same block fails too.
  EXPECT_EQ(zqz_pread(h, 20, buf, 4), -1);
  zqz_close(h);
  // Length word beyond twice the block, and one past the end of the file.
  for (uint32_t z : {33u, 0x7FFFFFFu}) {
    std::string img = none_image(3, 1, 16);
    // 64 + 24 is the leading word of record 1, just after the 24-byte record 0. 33 exceeds twice
    // the block of 16.
    mem_set_u32(0, img.data(), 64 + 24, z);
    put(path("len.zqz"), img);
    h = zqz_open(path("len.zqz").c_str(), OS_FILE_RDONLY, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zqz_pread(h, 16, buf, 16), -1) << z;
    EXPECT_EQ(err.verrno, VERR_BAD_FILE_DATA) << z;
    EXPECT_EQ(zqz_pread(h, 40, buf, 8), -1) << "the walk refuses it too";
    zqz_close(h);
  }
  // Three good records make 64 + 3 * 24 = 136 bytes. Cutting 10 leaves record 2 with 10 of its 16
  // data bytes, and the 48-byte read spans all three blocks.
  std::string img = none_image(3, -1, 0);
  img.resize(img.size() - 10);  // last record cut short
  put(path("cut.zqz"), img);
  h = zqz_open(path("cut.zqz").c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zqz_pread(h, 0, buf, 48), -1);
  EXPECT_EQ(err.verrno, VERR_DEV_IO_ERROR);
  zqz_close(h);
  // Truncated header.
  put(path("head.zqz"), none_image(1, -1, 0).substr(0, 40));
  EXPECT_EQ(open_verr(path("head.zqz")), VERR_BAD_FILE_HEAD);
}

TEST_F(zqz_open_test, DamagedTableFailsTheReadOnlyOpenAndSaysWhy) {
  const std::string img = path("t.zqz");
  write_raw(path("t.raw"), 200000, data_kind::mixed);
  // The reference writer packs 200000 bytes in blocks of 4096 with a granule of four blocks and a
  // table at the finish.
  ref("encode " + path("t.raw") + " " + img + " le 4096 16384 1 table");
  ASSERT_EQ(open_verr(img), 0);
  const std::string good = bytes(img);
  struct dcase {
    size_t at_from_end;
    const char* log;
  };
  // Each case damages the table at the file's end in one of three ways. It flips a bit in the last
  // byte, or in the fifth from the end, or replaces the 8 bytes ending 4 before the end with the 8
  // before them. Each read-only open must fail with VERR_NO_MEMORY, name the offset table, and log
  // which check failed.
  for (const dcase& d : {dcase{1, "off_cache tlen="}, dcase{5, "is not inside the data"},
                         dcase{0, "is not a record offset"}}) {
    std::string bad = good;
    if (d.at_from_end)
      bad[bad.size() - d.at_from_end] ^= 0x40;
    else  // the last entry repeats the one before it
      bad.replace(bad.size() - 12, 8, bad.substr(bad.size() - 20, 8));
    put(img, bad);
    stderr_capture cap;
    EXPECT_EQ(open_verr(img), VERR_NO_MEMORY);
    EXPECT_NE(std::string(errp_str(&err_)).find("offset table"), std::string::npos);
    EXPECT_NE(cap.text().find(d.log), std::string::npos) << cap.text();
  }
}

TEST_F(zqz_open_test, CloseReportsAFailedFinalHeaderWrite) {
  const std::string img = path("c.zqz");
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_CREATE, &err);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zqz_set_block_len(h, 512), 0);
  ASSERT_EQ(zqz_pwrite(h, -1, make(data_kind::random, 0, 512).data(), 512), 512);
  // This puts a read-only descriptor of the same file under the handle's descriptor. The header
  // write at close then fails and close returns -1.
  const int ro = open(img.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  ASSERT_GE(dup2(ro, os_file_get_fd(h->file)), 0);
  close(ro);
  EXPECT_EQ(zqz_close(h), -1);
}

// A side file of another image is never replaced or removed: a writer
// keeps this image's index in memory and writes it as the offset table.
TEST_F(zqz_open_test, SideFileOfAnotherImage) {
  const std::string img = path("s.zqz");
  const uint32_t block = 4096;
  // A granule of one block: every record after the first is in the index.
  write_image(img, block, 3 * block, data_kind::random, false);
  std::string head = bytes(img).substr(0, 64);
  // The header's granule becomes one block.
  mem_set_u32(0, head.data(), 32, block);
  // Opening with in and out rewrites the header in place without truncating the records.
  std::fstream(img, std::ios::binary | std::ios::in | std::ios::out).write(head.data(), 64);
  std::filesystem::remove(img + "_off");
  // A side file that does not belong to this image.
  put(img + "_off", std::string(16, 'G'));
  EXPECT_EQ(open_verr(img, OS_FILE_RDONLY), 0) << "ignored when reading";
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  // The image was left unfinished by write_image with false.
  EXPECT_EQ(zqz_is_unfinished(h), 1);
  std::vector<uint8_t> buf(block);
  fill(data_kind::random, 3 * block, buf.data(), block);
  EXPECT_EQ(zqz_pwrite(h, -1, buf.data(), block), static_cast<int>(block)) << errp_str(&err);
  EXPECT_EQ(zqz_woff_cache_write_to_file(h), 0) << errp_str(&err);
  EXPECT_EQ(zqz_close(h), 0);
  // The foreign side file is left byte for byte.
  EXPECT_EQ(bytes(img + "_off"), std::string(16, 'G'));
  write_raw(path("raw"), 4 * block, data_kind::random);
  // Four records; with a granule of one block, records 1 to 3 each get a table entry.
  EXPECT_EQ(ref("decode " + img + " " + path("out")), "records 4 table 3\n");
  EXPECT_EQ(bytes(path("out")), bytes(path("raw")));
  h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  // After the finish the image reads as finished, though the foreign side file remains.
  EXPECT_EQ(zqz_is_unfinished(h), 0);
  zqz_close(h);
}

// The side file tells a stopped writer's image from a finished one; an
// open that writes nothing leaves none behind, and a side file that could
// not be removed at the finish is emptied, which counts as none.
TEST_F(zqz_open_test, UnfinishedImagesAreKnown) {
  const std::string img = path("u.zqz");
  write_image(img, 4096, 3 * 4096, data_kind::random, false);
  // Opens img with flags and returns zqz_is_unfinished, or -1 when the open fails.
  auto unfinished = [&](uint32_t flags) {
    errp_rec err{};
    zqz_handle* h = zqz_open(img.c_str(), flags, &err);
    EXPECT_NE(h, nullptr) << errp_str(&err);
    const int u = h ? zqz_is_unfinished(h) : -1;
    zqz_close(h);
    return u;
  };
  EXPECT_EQ(unfinished(OS_FILE_RDONLY), 1);
  EXPECT_EQ(unfinished(OS_FILE_RDWR), 1);
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR, &err);
  ASSERT_NE(h, nullptr);
  // Finishing through a writable open marks the image finished and removes its side file.
  EXPECT_EQ(zqz_woff_cache_write_to_file(h), 0) << errp_str(&err);
  EXPECT_EQ(zqz_is_unfinished(h), 0);
  zqz_close(h);
  EXPECT_FALSE(std::filesystem::exists(img + "_off"));
  EXPECT_EQ(unfinished(OS_FILE_RDWR), 0);
  EXPECT_FALSE(std::filesystem::exists(img + "_off")) << "an open that appends nothing makes no side file";
  EXPECT_EQ(unfinished(OS_FILE_RDONLY), 0);
  // A side file of 0 bytes.
  put(img + "_off", "");
  EXPECT_EQ(unfinished(OS_FILE_RDONLY), 0) << "an emptied side file is none";
}

// The header alone tells an image its writer did not finish, whatever
// became of the side file; so does a file of 0 bytes that is read.
TEST_F(zqz_open_test, UnfinishedImagesAreKnownWithoutTheirSideFile) {
  const std::string img = path("w.zqz");
  // 3 * 4096 + 100 gives four records, the last of 100 bytes. With the side file removed, only the
  // header tells.
  write_image(img, 4096, 3 * 4096 + 100, data_kind::random, false);
  std::filesystem::remove(img + "_off");
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  EXPECT_EQ(zqz_is_unfinished(h), 1);
  EXPECT_EQ(zqz_size(h), 3 * 4096 + 100);
  zqz_close(h);
  h = zqz_open(img.c_str(), OS_FILE_RDWR, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  EXPECT_EQ(zqz_woff_cache_write_to_file(h), 0) << errp_str(&err);
  zqz_close(h);
  // Bytes 20 to 23 of the header hold the word the finish clears.
  EXPECT_EQ(bytes(img).substr(20, 4), std::string(4, '\0')) << "the finish clears the word";
  h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  EXPECT_EQ(zqz_is_unfinished(h), 0);
  zqz_close(h);

  // An empty file opened read-only counts as unfinished, with size 0.
  const std::string empty = path("e.zqz");
  put(empty, "");
  h = zqz_open(empty.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  EXPECT_EQ(zqz_is_unfinished(h), 1);
  EXPECT_EQ(zqz_size(h), 0);
  zqz_close(h);
}

}  // namespace
