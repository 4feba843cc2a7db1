// Round trips through the library, checked by an independent reader, and
// images of an independent writer read through the library.
#include <cstring>

#include "zqz_fixture.h"

using namespace zqz_test;

namespace {

// One parameter set for the library round trip: block length and disk size in bytes, the data
// pattern, and the pack type given to write_image. The last field is the summary line the
// reference reader must print, without its newline, which the test adds.
struct round_trip_case {
  const char* name;
  uint32_t block;
  uint64_t size;
  data_kind kind;
  uint32_t pack;
  const char* records_table;  // what the reference reader reports
};

// Reads the whole image back in pieces of varying size, across block
// boundaries, and compares with the disk.
void expect_reads_back(const std::string& img, uint64_t size, data_kind kind) {
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  ASSERT_EQ(zqz_size(h), static_cast<int64_t>(size));
  // Both buffers take 5 MiB, the largest piece, so every read fits.
  std::vector<uint8_t> got(5 << 20);
  std::vector<uint8_t> want_data(got.size());
  // Piece sizes cycle by i % 5. With size 10007 the pieces are 1, then 4095, then 70000, which the
  // disk end cuts to 10007 - 4096 = 5911; the third read returns 5911 and the loop ends.
  const size_t pieces[] = {1, 4095, 70000, 3 << 20, 5 << 20};
  uint64_t off = 0;
  for (int i = 0; off < size; i++) {
    const size_t want = pieces[i % 5];
    // Offset -1 reads on from where the previous read ended. The comparison with the pattern at
    // off depends on that.
    const ssize_t n = zqz_pread(h, -1, got.data(), want);
    ASSERT_EQ(n, static_cast<ssize_t>(std::min<uint64_t>(want, size - off)))
        << "at " << off << errp_str(&err);
    fill(kind, off, want_data.data(), static_cast<size_t>(n));
    ASSERT_EQ(std::memcmp(got.data(), want_data.data(), static_cast<size_t>(n)), 0) << "at " << off;
    off += static_cast<uint64_t>(n);
  }
  // A read at the disk end returns 0, not an error.
  EXPECT_EQ(zqz_pread(h, -1, got.data(), 10), 0);
  EXPECT_EQ(zqz_close(h), 0);
}

class zqz_round_trip : public scratch, public testing::WithParamInterface<round_trip_case> {};

TEST_P(zqz_round_trip, LibraryWritesReferenceAndLibraryRead) {
  const auto& c = GetParam();
  const std::string img = path("d.zqz");
  // The true argument finishes the image, which the side-file check below relies on. The open
  // tests pass false to leave images unfinished.
  write_image(img, c.block, c.size, c.kind, true, c.pack);
  EXPECT_FALSE(std::filesystem::exists(img + "_off")) << "finish removes the side file";
  write_raw(path("d.raw"), c.size, c.kind);
  EXPECT_EQ(ref("decode " + img + " " + path("out.raw")), std::string(c.records_table) + "\n");
  // cmp prints nothing when the files match, so the echo is the only output.
  EXPECT_EQ(run_shell("cmp " + path("d.raw") + " " + path("out.raw") + " && echo same"), "same\n");
  expect_reads_back(img, c.size, c.kind);
}

// Each record count is the disk size divided by the block, rounded up. That gives 16, then 17 (the
// last of 1234 bytes), then 11 (ten of 1000 bytes and one of 7), then 88 (87 of 3 MiB and one of
// 777 bytes).
INSTANTIATE_TEST_SUITE_P(
    cases, zqz_round_trip,
    testing::Values(round_trip_case{"random_whole_blocks", 64 << 10, 1 << 20, data_kind::random, ZCOMP_LZ4,
                                    "records 16 table 0"},
                    round_trip_case{"compressible_short_tail", 64 << 10, (1 << 20) + 1234,
                                    data_kind::compressible, ZCOMP_LZ4, "records 17 table 0"},
                    round_trip_case{"none_packer_odd_block", 1000, 10007, data_kind::random, ZCOMP_NONE,
                                    "records 11 table 0"},
                    // 3 MiB does not divide the 128 MiB granule: entries step
                    // by 126 MiB, so 261 MiB has two of them.
                    round_trip_case{"three_granules_3mib_blocks", 3 << 20, (261ull << 20) + 777,
                                    data_kind::mixed, ZCOMP_LZ4, "records 88 table 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// These are the arguments of the reference writer's encode command, in order: byte order, block
// length, granule, pack type and finish mode ("table", "side" or "none"). size is the disk written
// beforehand.
struct foreign_case {
  const char* order;
  uint32_t block;
  uint32_t granule;
  uint32_t pack;
  const char* finish;
  uint64_t size;
};

class zqz_foreign : public scratch, public testing::WithParamInterface<foreign_case> {};

TEST_P(zqz_foreign, ReferenceWritesLibraryReads) {
  const auto& c = GetParam();
  const std::string img = path("f.zqz");
  write_raw(path("f.raw"), c.size, data_kind::mixed);
  ref("encode " + path("f.raw") + " " + img + " " + c.order + " " + std::to_string(c.block) + " " +
      std::to_string(c.granule) + " " + std::to_string(c.pack) + " " + c.finish);
  expect_reads_back(img, c.size, data_kind::mixed);
  // Random offsets, backwards, so that every read searches.
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  std::vector<uint8_t> got(10000);
  // Offsets fall by 7/10 with integer division, from size - 10000 down to 1; for 300001 they run
  // 290001, 203000, 142100 and so on. Offset 0 is left to expect_reads_back.
  for (uint64_t off = c.size - got.size(); off > 0; off = off * 7 / 10) {
    ASSERT_EQ(zqz_pread(h, static_cast<int64_t>(off), got.data(), got.size()), 10000) << off;
    EXPECT_EQ(got, make(data_kind::mixed, off, got.size())) << off;
  }
  zqz_close(h);
}

// Sizes mix whole and partial last blocks: 3 MiB is 768 blocks of 4096, and 300001 is 60 blocks of
// 5000 plus one of 1 byte.
INSTANTIATE_TEST_SUITE_P(cases, zqz_foreign,
                         testing::Values(foreign_case{"be", 4096, 16384, 1, "table", 3 << 20},
                                         foreign_case{"le", 4096, 16384, 1, "table", (3 << 20) + 99},
                                         foreign_case{"be", 12288, 16384, 1, "side", (2 << 20) + 5},
                                         foreign_case{"le", 5000, 0, 0, "none", 300001},
                                         // Step 12288 packs more entries into
                                         // an image than length / granule.
                                         foreign_case{"le", 12288, 16384, 1, "table", 1228800}));

}  // namespace
