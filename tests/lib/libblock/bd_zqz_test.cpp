/*
 * Tests the zqz packed-image driver of libblock: which names its probe takes, images written
 * through the block layer and read back by the fixture's reference decoder and by the driver,
 * packed record copies between images, when pack transport turns on, and how new outputs, control
 * calls and damaged images behave. Each test builds files under the scratch fixture's path(),
 * opens them through bd_open2s and compares contents with cmp through the shell. bd_init runs once
 * for the suite, before any test opens a device.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/libzqz/zqz_fixture.h"
#include "libblock/bd.h"

namespace {

using zqz_test::data_kind;

// Flags for an output that may not exist yet; kRead below opens an existing one read-only, and
// both carry BD_OPEN_PROBE.
constexpr uint32_t kNew = OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE;
constexpr uint32_t kRead = OS_FILE_RDONLY | BD_OPEN_PROBE;

class BdZqzTest : public zqz_test::scratch {
 protected:
  static void SetUpTestSuite() { bd_init(); }

  // Resets err first, so that errp_str(&err) after a failed open shows only this open's reason.
  bd_dev* open(const std::string& name, uint32_t flags) {
    err = errp_rec{};
    return bd_open2s(name.c_str(), flags, nullptr, &err);
  }

  // The whole device, read in pieces that do not line up with its blocks.
  void read_all(bd_dev* dev, const std::string& out) {
    // The 5000-byte buffer is no multiple of 512 or of any block length used here, so reads
    // straddle block edges. The loop advances by what each read returns. A failing ASSERT_GT
    // returns from read_all only, and the test's later comparison then fails.
    std::ofstream f(out, std::ios::binary);
    std::vector<char> buf(5000);
    const int64_t size = bd_size(dev);
    for (int64_t off = 0; off < size;) {
      const ssize_t n = bd_pread(dev, buf.data(), buf.size(), off);
      ASSERT_GT(n, 0) << bd_get_last_error(dev);
      f.write(buf.data(), n);
      off += n;
    }
  }

  // cmp prints nothing and exits 0 only on equal files, so the echo runs only then; a difference
  // or a missing file gives other output.
  static bool same(const std::string& a, const std::string& b) {
    return run_shell("cmp '" + a + "' '" + b + "' && echo same") == "same\n";
  }

  // Zero-initialised, so a failed call hands back zeros while the EXPECT records the failure.
  bd_pack_info info_of(bd_dev* dev) {
    bd_pack_info info{};
    EXPECT_EQ(bd_get_pack_info(dev, &info), 0);
    return info;
  }

  errp_rec err{};
};

TEST_F(BdZqzTest, ProbeTakesLocalImageNamesOnly) {
  const struct {
    std::string name;
    int result;
  } cases[] = {
      {"/data/disk.ZQZ", 0},           {"file:///data/disk.zqz", 0},   {"disk.zqz", 0},
      {"/data/disk.zqz.bak", -1},      {"http://h/data/disk.zqz", -1}, {"/data/disk.img", -1},
      {"zqp://h:1/data/disk.zqz", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bd_drv_zqz.bdrv_probe(c.name.c_str(), 1, nullptr), c.result);
  }
  EXPECT_STREQ(bd_find_drv("/data/disk.zqz", kRead)->name, "zqz");
}

TEST_F(BdZqzTest, WrittenThroughTheLayerReadByReferenceAndDriver) {
  // Cases: exactly three blocks, three blocks plus a 1000-byte partial block, and one block
  // shorter than kBlock.
  constexpr uint32_t kBlock = 65536;
  const struct {
    uint64_t size;
    data_kind kind;
  } cases[] = {
      {3 * kBlock, data_kind::mixed},
      {3 * kBlock + 1000, data_kind::random},
      {1000, data_kind::compressible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string raw = path("raw"), img = path("img.zqz"), back = path("back");
    // Removed so that kNew creates a fresh image instead of meeting the previous case's file.
    std::filesystem::remove(img);
    write_raw(raw, c.size, c.kind);
    bd_dev* out = open(img, kNew);
    ASSERT_NE(out, nullptr) << errp_str(&err);
    EXPECT_STREQ(bd_get_type_name(out), "zqz");
    EXPECT_EQ(bd_is_packed_image(out), 1);
    // A new output takes data only after its sector size and block length are set; see
    // NewOutputTakesTheLengthOfItsWrites.
    ASSERT_EQ(bd_set_new_output_pack_info(out, 512, kBlock), 0) << bd_get_last_error(out);
    std::vector<uint8_t> buf(kBlock);
    for (uint64_t off = 0; off < c.size; off += kBlock) {
      // The last piece is short when the size is no multiple of kBlock: for 3*65536+1000 the
      // pieces are 65536 three times, then 1000.
      const size_t n = std::min<uint64_t>(kBlock, c.size - off);
      zqz_test::fill(c.kind, off, buf.data(), n);
      ASSERT_EQ(bd_pwrite(out, buf.data(), n, static_cast<int64_t>(off)), static_cast<ssize_t>(n))
          << bd_get_last_error(out);
    }
    EXPECT_EQ(bd_size(out), static_cast<int64_t>(c.size));
    // BLOCK_FINISH comes before close; afterwards no "_off" side file may be left next to the
    // image.
    EXPECT_EQ(bd_ioctl(out, BLOCK_FINISH, nullptr, 0), 0) << bd_get_last_error(out);
    EXPECT_EQ(bd_close(out), 0);
    EXPECT_FALSE(std::filesystem::exists(img + "_off"));

    // Ceiling division: 3*65536+1000 gives 4 records, 1000 gives 1.
    const uint64_t records = (c.size + kBlock - 1) / kBlock;
    EXPECT_EQ(ref("decode " + img + " " + back), "records " + std::to_string(records) + " table 0\n");
    EXPECT_TRUE(same(raw, back));

    bd_dev* in = open("file://" + img, kRead);
    ASSERT_NE(in, nullptr) << errp_str(&err);
    EXPECT_EQ(bd_size(in), static_cast<int64_t>(c.size));
    read_all(in, back);
    EXPECT_TRUE(same(raw, back));
    bd_close(in);
  }
}

TEST_F(BdZqzTest, PackedCopyKeepsTheContent) {
  constexpr uint32_t kBlock = 32768;
  // 5*32768+777 = 164617 bytes: six records, the last holding 777 bytes.
  constexpr uint64_t kSize = 5 * kBlock + 777;
  const std::string a = path("a.zqz"), b = path("b.zqz");
  write_image(a, kBlock, kSize, data_kind::mixed, true);
  bd_dev* in = open(a, kRead);
  bd_dev* out = open(b, kNew);
  ASSERT_TRUE(in && out) << errp_str(&err);
  // Enabled starts at 0 and the block length at 1 MiB; a packed pair must come back enabled with
  // the input image's 32768.
  bd_pack_param param{0, 512, 1 << 20};
  ASSERT_EQ(bd_set_best_pack_mode(in, out, &param), 0);
  EXPECT_EQ(param.enabled, 1);
  EXPECT_EQ(param.block_len, static_cast<int32_t>(kBlock));
  EXPECT_TRUE(in->readz_on && out->writez_on);

  std::vector<uint8_t> buf(2 * kBlock);
  int64_t off = 0;
  uint32_t packed_total = 0;
  // Sixteen rounds are more than the six records; the loop ends when preadz returns 0 at the end.
  // Each round hands the packed record (zlen bytes) and its plain length n straight to pwritez at
  // the same offset.
  for (int i = 0; i < 16; ++i) {
    uint32_t zlen = 0;
    const ssize_t n = bd_preadz(in, buf.data(), kBlock, &zlen, off);  // buf holds twice that
    ASSERT_GE(n, 0) << bd_get_last_error(in);
    if (n == 0) break;
    packed_total += zlen;
    ASSERT_EQ(bd_pwritez(out, buf.data(), static_cast<size_t>(n), zlen, off), n) << bd_get_last_error(out);
    off += n;
  }
  EXPECT_EQ(off, static_cast<int64_t>(kSize));
  EXPECT_LT(packed_total, kSize);  // records travelled packed
  EXPECT_EQ(bd_ioctl(out, BLOCK_FINISH, nullptr, 0), 0);
  bd_close(out);
  bd_close(in);

  const std::string raw = path("raw"), back_a = path("back_a"), back_b = path("back_b");
  // The comparison relies on write_raw producing the same bytes that write_image packed for the
  // same size and kind.
  write_raw(raw, kSize, data_kind::mixed);
  for (const auto& [img, back] : {std::pair{a, back_a}, std::pair{b, back_b}}) {
    bd_dev* dev = open(img, kRead);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    read_all(dev, back);
    bd_close(dev);
  }
  EXPECT_TRUE(same(back_a, back_b));
  EXPECT_TRUE(same(raw, back_b));
  ref("decode " + b + " " + path("ref_b"));
  EXPECT_TRUE(same(raw, path("ref_b")));
}

TEST_F(BdZqzTest, PackTransportOnlyWhenEverythingAgrees) {
  constexpr uint32_t kBlock = 65536;
  const std::string in_img = path("in.zqz"), plain = path("plain.img");
  write_image(in_img, kBlock, 2 * kBlock, data_kind::compressible, true);
  write_raw(plain, 4096, data_kind::random);
  const struct {
    const char* what;
    uint32_t block, pack;
    const char* query;  // of the output
    int enabled;
  } cases[] = {
      {"all agree", kBlock, ZCOMP_LZ4, "", 1},
      {"other packer", kBlock, ZCOMP_NONE, "", 0},
      {"other block length", 2 * kBlock, ZCOMP_LZ4, "", 0},
      {"other sector size", kBlock, ZCOMP_LZ4, "?sector_size=4096", 0},
  };
  // Each case writes a one-block output image that differs from the input in at most one of
  // packer, block length or sector size (the latter through the query). Transport may turn on only
  // in the case where nothing differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out_img = path("out.zqz");
    std::filesystem::remove(out_img);
    write_image(out_img, c.block, c.block, data_kind::random, false, c.pack);
    bd_dev* in = open(in_img, kRead);
    bd_dev* out = open(out_img + c.query, OS_FILE_RDWR | BD_OPEN_PROBE);
    ASSERT_TRUE(in && out) << errp_str(&err);
    bd_pack_param param{0, 512, 4096};
    ASSERT_EQ(bd_set_best_pack_mode(in, out, &param), 0);
    EXPECT_EQ(param.enabled, c.enabled);
    EXPECT_EQ(in->readz_on, c.enabled);
    EXPECT_EQ(out->writez_on, c.enabled);
    // Plain data must then arrive in the output's own blocks.
    EXPECT_EQ(param.block_len, static_cast<int32_t>(c.block));
    // Clearing turns both devices' flags off again, whatever the negotiation set.
    bd_clear_pack_mode(in, out);
    EXPECT_FALSE(in->readz_on || out->writez_on);
    bd_close(out);
    bd_close(in);
  }

  // Without an image on either side both packers are 0: off.
  bd_dev* p1 = open(plain, kRead);
  bd_dev* p2 = open(plain, OS_FILE_RDWR | BD_OPEN_PROBE);
  // Enabled starts at 1 to show the call sets it back to 0 when neither side is an image.
  bd_pack_param param{1, 512, 4096};
  ASSERT_EQ(bd_set_best_pack_mode(p1, p2, &param), 0);
  EXPECT_EQ(param.enabled, 0);
  bd_close(p2);

  // An image into a plain file: off, blocks of the image's length.
  bd_dev* in = open(in_img, kRead);
  // p2 is reused for a new plain output after the earlier one was closed.
  p2 = open(path("copy.img"), OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE);
  ASSERT_EQ(bd_set_best_pack_mode(in, p2, &param), 0);
  EXPECT_EQ(param.enabled, 0);
  EXPECT_EQ(param.block_len, static_cast<int32_t>(kBlock));
  bd_close(in);
  // An empty image has no blocks to hand on: the copy keeps its length.
  run_shell("touch '" + path("empty.zqz") + "'");
  in = open(path("empty.zqz"), kRead);
  ASSERT_NE(in, nullptr) << errp_str(&err);
  param = bd_pack_param{0, 512, 4096};
  ASSERT_EQ(bd_set_best_pack_mode(in, p2, &param), 0);
  EXPECT_EQ(param.enabled, 0);
  EXPECT_EQ(param.block_len, 4096);
  bd_close(p2);
  bd_close(in);

  // A plain file into a new image: off, and the image is ready to be
  // written in the copy's blocks and sectors.
  bd_dev* out = open(path("new.zqz"), kNew);
  // The new image takes the sector size 4096 and block length 8192 from param, so the 8192-byte
  // write right after succeeds.
  param = bd_pack_param{0, 4096, 8192};
  ASSERT_EQ(bd_set_best_pack_mode(p1, out, &param), 0);
  EXPECT_EQ(param.enabled, 0);
  const bd_pack_info info = info_of(out);
  EXPECT_EQ(info.is_new, 1);
  EXPECT_EQ(info.block_len, 8192);
  EXPECT_EQ(info.sector_size, 4096);
  std::vector<uint8_t> buf(8192, 7);
  EXPECT_EQ(bd_pwrite(out, buf.data(), buf.size(), 0), 8192) << bd_get_last_error(out);
  bd_close(out);
  bd_close(p1);
}

TEST_F(BdZqzTest, PackTransportNeverPassesASectorCipher) {
  constexpr uint32_t kBlock = 65536;
  const std::string key = "?alg=aes&key=00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string in_img = path("in.zqz");
  write_image(in_img, kBlock, 4 * kBlock, data_kind::compressible, true);
  const struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"encrypted output", in_img, path("o1.zqz") + key},
      {"encrypted input", in_img + key, path("o2.zqz")},
      {"both encrypted", in_img + key, path("o3.zqz") + key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bd_dev* in = open(c.in, kRead);
    ASSERT_NE(in, nullptr) << errp_str(&err);
    bd_dev* out = open(c.out, kNew);
    ASSERT_NE(out, nullptr) << errp_str(&err);
    // Enabled starts at 1; a cipher on either side must force it to 0 and leave both flags off.
    bd_pack_param param{1, 512, 4096};
    ASSERT_EQ(bd_set_best_pack_mode(in, out, &param), 0);
    EXPECT_EQ(param.enabled, 0);
    EXPECT_FALSE(in->readz_on || out->writez_on);
    bd_close(out);
    bd_close(in);
  }
}

TEST_F(BdZqzTest, NewOutputTakesTheLengthOfItsWrites) {
  bd_dev* out = open(path("w.zqz"), kNew);
  ASSERT_NE(out, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(12288, 3);
  // Before its block length is known a new image takes no data.
  EXPECT_EQ(bd_pwrite(out, buf.data(), buf.size(), 0), -1);
  ASSERT_EQ(bd_set_new_output_pack_info(out, 512, 12288), 0);
  EXPECT_EQ(info_of(out).block_len, 12288);
  EXPECT_EQ(bd_pwrite(out, buf.data(), buf.size(), 0), 12288) << bd_get_last_error(out);
  // Offset -1 writes at the current end: the size goes from 12288 to 24576.
  EXPECT_EQ(bd_pwrite(out, buf.data(), buf.size(), -1), 12288) << bd_get_last_error(out);
  EXPECT_EQ(bd_size(out), 24576);
  bd_close(out);
  // Any other device is left alone.
  bd_dev* kmem = open("dev://kmem_disk?size=1M", OS_FILE_RDONLY);
  ASSERT_NE(kmem, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_set_new_output_pack_info(kmem, 512, 4096), 0);
  bd_close(kmem);
}

TEST_F(BdZqzTest, ControlCalls) {
  bd_dev* out = open(path("c.zqz"), kNew);
  ASSERT_NE(out, nullptr) << errp_str(&err);
  // A block length of 0x8000000 is refused and leaves sector_size at 512; with 0x100000 the same
  // call succeeds and applies the 4096-byte sector size.
  bd_pack_info info{1, ZCOMP_LZ4, 4096, 0x8000000};
  EXPECT_EQ(bd_set_pack_info(out, &info), -1);
  EXPECT_EQ(out->sector_size, 512);
  info.block_len = 0x100000;
  EXPECT_EQ(bd_set_pack_info(out, &info), 0);
  EXPECT_EQ(out->sector_size, 4096);
  EXPECT_EQ(bd_get_pack_type(out), ZCOMP_LZ4);

  std::vector<uint8_t> buf(0x100000, 9);
  // One full 1 MiB block, so the reported position equals the block length.
  ASSERT_EQ(bd_pwrite(out, buf.data(), buf.size(), 0), 0x100000);
  bd_dev_info dev{};
  ASSERT_EQ(bd_ioctl(out, GET_DEV_INFO, &dev, sizeof(dev)), 0);
  EXPECT_STREQ(dev.dev_type, "zqz");
  EXPECT_EQ(dev.cls, 2);  // can still grow
  EXPECT_EQ(dev.position, 0x100000);
  // A 100-byte append at -1, shorter than the block length.
  ASSERT_EQ(bd_pwrite(out, buf.data(), 100, -1), 100);
  ASSERT_EQ(bd_ioctl(out, GET_DEV_INFO, &dev, sizeof(dev)), 0);
  EXPECT_EQ(dev.cls, 5);  // a short last block closes it
  EXPECT_EQ(bd_sync(out), 0);

  // Chained reads are not the driver's: the answer of every driver to a
  // code it does not serve.
  EXPECT_EQ(out->drv->bdrv_ioctl(out, out->handle, BLOCK_CPREAD, nullptr, 0), -37);
  EXPECT_STREQ(bd_get_last_error(out), "Not supported.");
  // Truncation of the image is refused with -1.
  EXPECT_EQ(bd_truncate(out, 5), -1);
  bd_close(out);
}

TEST_F(BdZqzTest, DamagedImageDoesNotOpen) {
  const std::string img = path("bad.zqz");
  write_image(img, 4096, 8192, data_kind::random, true);
  // A negative length field.
  run_shell("printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of='" + img +
            "' bs=1 seek=24 conv=notrunc status=none");
  // The open fails outright and returns no device.
  EXPECT_EQ(open(img, kRead), nullptr);
}

}  // namespace
