// Blocks packed ahead by another thread: a write stores what its own bytes
// pack to, whatever was packed ahead, checked by the independent reader.
#include <thread>

#include "zqz_fixture.h"

using namespace zqz_test;

namespace {

constexpr uint32_t kBlock = 1 << 20;  // large enough to be packed in pieces

// One step of a writer: pack a block ahead, change a buffer, or write it.
enum class op { ahead, write, flip, ahead_short };

struct step {
  op what;
  int buf;    // which of the test's buffers
  int block;  // for ahead/write: the disk block its bytes are made from
};

struct ahead_case {
  const char* name;
  std::vector<step> steps;
};

class zqz_ahead : public scratch, public testing::WithParamInterface<ahead_case> {};

// A new image packed with lz4 in kBlock blocks, or null.
zqz_handle* new_image(const std::string& img, errp_rec* err) {
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_CREATE, err);
  if (h && (zqz_set_pack_type(h, ZCOMP_LZ4) != 0 || zqz_set_block_len(h, kBlock) != 0)) {
    zqz_close(h);
    return nullptr;
  }
  return h;
}

// Runs the steps on a new image, writing the expected disk beside it, then
// decodes the image with the reference reader and compares.
TEST_P(zqz_ahead, WritesStoreTheirOwnBytes) {
  const auto& c = GetParam();
  const std::string img = path("d.zqz");
  errp_rec err{};
  zqz_handle* h = new_image(img, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  // Nothing to pack ahead for before the first write made the lanes.
  std::vector<uint8_t> first = make(data_kind::mixed, 0, kBlock);
  EXPECT_EQ(zqz_pack_ahead(h, first.data(), kBlock), 0);
  ASSERT_EQ(zqz_pwrite(h, -1, first.data(), kBlock), static_cast<int>(kBlock));
  std::vector<uint8_t> disk(first);
  std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(kBlock));
  for (const step& s : c.steps) {
    std::vector<uint8_t>& b = bufs[static_cast<size_t>(s.buf)];
    switch (s.what) {
      case op::ahead:
        fill(data_kind::mixed, uint64_t{kBlock} * static_cast<uint64_t>(s.block), b.data(), kBlock);
        EXPECT_EQ(zqz_pack_ahead(h, b.data(), kBlock), 1);
        break;
      case op::ahead_short:  // not a whole block: not taken
        EXPECT_EQ(zqz_pack_ahead(h, b.data(), kBlock - 4096), 0);
        break;
      case op::flip:  // the copy changes the block after it was read (conv=swab, a cipher)
        for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
        break;
      case op::write:
        ASSERT_EQ(zqz_pwrite(h, -1, b.data(), kBlock), static_cast<int>(kBlock)) << errp_str(&err);
        disk.insert(disk.end(), b.begin(), b.end());
        break;
    }
  }
  EXPECT_EQ(zqz_woff_cache_write_to_file(h), 0) << errp_str(&err);
  EXPECT_EQ(zqz_close(h), 0);
  {
    std::ofstream out(path("want.raw"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
  }
  ref("decode " + img + " " + path("got.raw"));
  EXPECT_EQ(run_shell("cmp " + path("want.raw") + " " + path("got.raw") + " && echo same"), "same\n");
}

// Buffers 0 to 2; a write of a buffer that was not packed ahead (or was
// changed since) must pack it itself.
INSTANTIATE_TEST_SUITE_P(
    cases, zqz_ahead,
    testing::Values(
        ahead_case{"ahead_then_write", {{op::ahead, 0, 1}, {op::write, 0, 1}, {op::ahead, 1, 2}, {op::write, 1, 2}}},
        ahead_case{"two_ahead_before_writes",
                   {{op::ahead, 0, 1}, {op::ahead, 1, 2}, {op::write, 0, 1}, {op::write, 1, 2}}},
        ahead_case{"changed_after_packing", {{op::ahead, 0, 1}, {op::flip, 0, 0}, {op::write, 0, 1}}},
        // Another block with the same length: the block packed ahead is
        // thrown away, not stored.
        ahead_case{"other_block_written", {{op::ahead, 0, 1}, {op::ahead, 2, 5}, {op::write, 2, 5}, {op::write, 0, 1}}},
        ahead_case{"never_written", {{op::ahead, 0, 7}, {op::ahead, 1, 2}, {op::write, 1, 2}}},
        ahead_case{"short_block_not_taken", {{op::ahead, 0, 1}, {op::ahead, 1, 2}, {op::ahead_short, 2, 3},
                                             {op::write, 0, 1}, {op::write, 1, 2}, {op::ahead, 2, 3}, {op::write, 2, 3}}},
        ahead_case{"same_bytes_twice", {{op::ahead, 0, 4}, {op::write, 0, 4}, {op::write, 0, 4}}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(zqz_ahead_lanes, AThirdBlockAheadIsNotTakenWhileTwoWait) {
  temp_dir tmp("zqz_ahead");
  const std::string img = tmp.path + "/d.zqz";
  errp_rec err{};
  zqz_handle* h = new_image(img, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  std::vector<uint8_t> b = make(data_kind::compressible, 0, kBlock);
  ASSERT_EQ(zqz_pwrite(h, -1, b.data(), kBlock), static_cast<int>(kBlock));
  EXPECT_EQ(zqz_pack_ahead(h, b.data(), kBlock), 1);
  EXPECT_EQ(zqz_pack_ahead(h, b.data(), kBlock), 1);
  EXPECT_EQ(zqz_pack_ahead(h, b.data(), kBlock), 0);
  EXPECT_EQ(zqz_close(h), 0);  // closing with blocks packed ahead and not written
}

// The copy's shape: a second thread packs block i + 1 while block i is
// written, one hand-over per block.
TEST(zqz_ahead_threads, PackingBesideTheWriterKeepsEveryByte) {
  temp_dir tmp("zqz_ahead");
  const std::string img = tmp.path + "/d.zqz";
  errp_rec err{};
  zqz_handle* h = new_image(img, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  constexpr int kBlocks = 24;
  std::vector<uint8_t> cur = make(data_kind::mixed, 0, kBlock), next(kBlock);
  for (int i = 0; i < kBlocks; i++) {
    std::thread ahead;
    if (i + 1 < kBlocks)
      ahead = std::thread([&, i] {
        fill(data_kind::mixed, uint64_t{kBlock} * static_cast<uint64_t>(i + 1), next.data(), kBlock);
        zqz_pack_ahead(h, next.data(), kBlock);
      });
    const int wrote = zqz_pwrite(h, -1, cur.data(), kBlock);
    if (ahead.joinable()) ahead.join();
    ASSERT_EQ(wrote, static_cast<int>(kBlock)) << errp_str(&err);
    cur.swap(next);
  }
  EXPECT_EQ(zqz_woff_cache_write_to_file(h), 0);
  EXPECT_EQ(zqz_close(h), 0);
  const std::string want = tmp.path + "/want.raw";
  {
    std::ofstream out(want, std::ios::binary);
    for (int i = 0; i < kBlocks; i++) {
      const auto b = make(data_kind::mixed, uint64_t{kBlock} * static_cast<uint64_t>(i), kBlock);
      out.write(reinterpret_cast<const char*>(b.data()), kBlock);
    }
  }
  const std::string got = tmp.path + "/got.raw";
  run_shell(std::string(ZQ_PYTHON) + " " + test_data_path("lib/libzqz/zqz_ref.py") + " decode " + img + " " + got);
  EXPECT_EQ(run_shell("cmp " + want + " " + got + " && echo same"), "same\n");
}

}  // namespace
