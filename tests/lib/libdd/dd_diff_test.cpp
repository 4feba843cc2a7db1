/*
 * Tests the diff side of the dd library: how streaming hash flags map to per-piece ones, how
 * piece-digest lists are split and matched by position, how the percentage is worked out, the
 * verdict and report built from the recorder, the progress text, a real side-by-side compare of
 * two files, and how read errors are classed. Tests that touch ctx->diff first build it with
 * dd_diff_new through make_diff, and each dd_ctx is owned by ctx_holder so dd_close runs on every
 * exit path.
 */
#include "libdd/dd_diff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_hash.h"
#include "support/test_util.h"

namespace {

using strings = std::vector<std::string>;

// Each streaming bit turns into its per-piece bit. A bit that is already per-piece, such as
// HASH_PSHA1, passes through unchanged, and zero stays zero.
TEST(DdDiff, StreamingWordsStandForTheirPerPieceForms) {
  EXPECT_EQ(dd_diff_piece_algos(HASH_MD5), uint32_t{HASH_PMD5});
  EXPECT_EQ(dd_diff_piece_algos(HASH_XXH3 | HASH_PSHA1), uint32_t{HASH_PXXH3 | HASH_PSHA1});
  EXPECT_EQ(dd_diff_piece_algos(HASH_SHA256 | HASH_SHA512 | HASH_SM3 | HASH_SHA1),
            uint32_t{HASH_PSHA256 | HASH_PSHA512 | HASH_PSM3 | HASH_PSHA1});
  EXPECT_EQ(dd_diff_piece_algos(0), 0u);
}

TEST(DdDiff, SplitListsAppendPiecesInOrder) {
  strings v;
  // Successive calls append to the same vector. The count argument must equal the number of
  // '|'-separated pieces in the list.
  EXPECT_TRUE(dd_diff_split_plist("pxxh3 aa|bb|cc", 3, &v));
  EXPECT_TRUE(dd_diff_split_plist("pxxh3 dd", 1, &v));
  EXPECT_EQ(v, (strings{"aa", "bb", "cc", "dd"}));
  // Two algorithms: each piece carries both digests.
  strings w;
  // With one line per algorithm, piece i of each line is joined by a comma in line order: piece 0
  // becomes "01" plus "0a", giving "01,0a".
  EXPECT_TRUE(dd_diff_split_plist("pmd5 01|02\npxxh3 0a|0b", 2, &w));
  EXPECT_EQ(w, (strings{"01,0a", "02,0b"}));
}

TEST(DdDiff, SplitRefusesListsThatDoNotFit) {
  // Refused cases: too few or too many pieces, an empty list, a name with no pieces, an empty
  // piece between bars, and a second algorithm with fewer pieces than the first.
  const struct {
    const char* list;
    size_t expect;
  } bad[] = {{"pxxh3 aa|bb", 3}, {"pxxh3 aa|bb|cc", 2}, {"", 1},
             {"pxxh3", 1},       {"pxxh3 aa||cc", 3},   {"pmd5 01|02\npxxh3 0a", 2}};
  for (const auto& b : bad) {
    strings v;
    EXPECT_FALSE(dd_diff_split_plist(b.list, b.expect, &v)) << b.list;
  }
}

TEST(DdDiff, MarkComparesPositionByPosition) {
  std::vector<uint8_t> d;
  // The same digests in another order are different pieces.
  EXPECT_EQ(dd_diff_mark_pieces({"a", "b", "c"}, {"a", "c", "b"}, 3, &d), 2u);
  EXPECT_EQ(d, (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(dd_diff_mark_pieces({"a", "b"}, {"a", "b"}, 2, &d), 0u);
  EXPECT_EQ(d, (std::vector<uint8_t>{0, 0}));
  // Lists that cannot be matched make the whole step differ.
  EXPECT_EQ(dd_diff_mark_pieces({"a"}, {"a", "b"}, 2, &d), 2u);
  EXPECT_EQ(d, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(dd_diff_mark_pieces({}, {}, 3, &d), 3u);
}

TEST(DdDiff, PercentOfWhatWasCompared) {
  // The result is differing over compared times 100, so 1 of 4 is 25. Zero compared gives 0 rather
  // than a division by zero.
  EXPECT_DOUBLE_EQ(dd_diff_percent(1, 4), 25.0);
  EXPECT_DOUBLE_EQ(dd_diff_percent(20, 20), 100.0);
  EXPECT_DOUBLE_EQ(dd_diff_percent(3, 0), 0.0);
}

// Owns one dd_ctx from dd_new and hands it to dd_close when it leaves scope.
struct ctx_holder {
  dd_ctx* ctx = dd_new();
  ~ctx_holder() { dd_close(ctx); }
};

// Sets up a diff step with four 64 KiB pieces per read. The context's mode is set to the same
// value as the option's so both agree, and the return value is dd_diff_new's, which the tests
// expect to be 0.
int make_diff(dd_ctx* c, int mode, int unit, int max) {
  dd_opt opt{};
  dd_opt_init(&opt);
  opt.mode = mode;
  opt.diff_unit = unit;
  opt.diff_max_count = max;
  opt.bs_count = 4;
  opt.mbs = 65536;
  opt.ibs = 65536;
  c->mode = mode;
  return dd_diff_new(c, &opt);
}

TEST(DdDiff, VerdictFromTheRecorder) {
  ctx_holder h;
  ASSERT_EQ(make_diff(h.ctx, DD_MODE_DIFF_BIN, MDIFF_BYTE_MODE, 8), 0);
  // A fresh recorder gives 0 and the size flag gives DD_ERR_DIFF_SIZE. After one differing byte
  // ('c' against 'X' at base 16), the verdict is DD_ERR_DIFF even though the size flag was set
  // earlier.
  EXPECT_EQ(dd_diff_verdict(h.ctx), 0);
  dd_diff_sizes_differ(h.ctx);
  EXPECT_EQ(dd_diff_verdict(h.ctx), DD_ERR_DIFF_SIZE);
  const char a[] = "abcd", b[] = "abXd";
  EXPECT_EQ(mem_diff_cmp(h.ctx->diff->recorder, 16, a, 4, b, 4), 0);
  EXPECT_EQ(dd_diff_verdict(h.ctx), DD_ERR_DIFF);
}

TEST(DdDiff, ReportLinesAndShare) {
  ctx_holder h;
  ASSERT_EQ(make_diff(h.ctx, DD_MODE_DIFF_HASH, MDIFF_BS_MODE, 1), 0);
  // In this mode the read size becomes bs_count times mbs: 4 × 65536.
  EXPECT_EQ(h.ctx->ibs, 4 * 65536);
  dd_diff_rec* d = h.ctx->diff;
  d->pieces_compared = 8;
  // Two differing blocks out of 8 compared pieces give 25.000%. With diff_max_count 1 only the
  // first offset, 0x30000, is listed, hence "1 Show, 2 (2)".
  mem_diff_add_bs(d->recorder, 0x30000, 65536);
  mem_diff_add_bs(d->recorder, 0x50000, 65536);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dd_diff_report(h.ctx), DD_ERR_DIFF);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "diff_same=[NO not same!!!]\nOffsets:\n0x30000\n1 Show, 2 (2) difference(s) found, 25.000%\n");
}

TEST(DdDiff, ProgressTailByMode) {
  ctx_holder h;
  ASSERT_EQ(make_diff(h.ctx, DD_MODE_SYNC, 0, 8), 0);
  // In sync mode the tail shows the byte counter raw and in short form, so 2048 is shown as 2.0K.
  // dd_sync_bytes returns the same counter.
  h.ctx->sync_bytes = 2048;
  char tail[64];
  dd_diff_progress_text(h.ctx, tail, sizeof(tail));
  EXPECT_STREQ(tail, " sync_bytes=2048 (2.0K)");
  EXPECT_EQ(dd_sync_bytes(h.ctx), 2048);
}

// Walks the recorder's list in order and collects the offset of each block record.
std::vector<uint64_t> bs_records(const mem_diff* diff) {
  std::vector<uint64_t> out;
  lbuf_iter it{};
  lbuf_iter_init(mem_diff_get_list(diff), &it);
  while (void* r = lbuf_iter_next(&it)) out.push_back(static_cast<mem_diff_bs_rec*>(r)->offset);
  return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

// The pieces read side by side: block records of hash pieces that are and
// are not multiples of the read pieces, a range that starts past the
// file's start and ends in a partial piece, and an output that ends inside
// the range.
TEST(DdDiff, CompareRecordsEveryDifferingHashPieceOfARange) {
  // 1500007 is not a multiple of any of the three piece sizes, so the last piece is always
  // partial.
  temp_dir dir;
  const size_t size = 1500007;
  std::vector<uint8_t> a(size);
  std::mt19937 rng(5);
  for (auto& v : a) v = static_cast<uint8_t>(rng());
  for (int32_t mbs : {65536, 100000, 300000}) {
    std::vector<uint8_t> b = a;
    // Offset 5 lies in the first piece, which the compare skips. For 64 KiB pieces, 262143 and
    // 262144 fall on either side of a piece boundary, and size - 1 falls in the partial last
    // piece.
    for (size_t off : {size_t{5}, size_t{262143}, size_t{262144}, size_t{700001}, size - 1}) b[off] ^= 1;
    write_file(dir.path + "/a", a);
    write_file(dir.path + "/b", b);
    // The short output holds only the first 1000000 bytes of b.
    write_file(dir.path + "/short", std::vector<uint8_t>(b.begin(), b.begin() + 1000000));
    ctx_holder h;
    dd_opt opt{};
    dd_opt_init(&opt);
    opt.mode = h.ctx->mode = DD_MODE_DIFF_HASH;
    opt.diff_unit = MDIFF_BS_MODE;
    opt.diff_max_count = 100;
    opt.bs_count = 4;
    opt.mbs = mbs;
    opt.ibs = mbs;
    ASSERT_EQ(dd_diff_new(h.ctx, &opt), 0);
    errp_rec err{};
    h.ctx->in_dev = bd_open2s((dir.path + "/a").c_str(), OS_FILE_RDONLY, nullptr, &err);
    h.ctx->out_dev = bd_open2s((dir.path + "/b").c_str(), OS_FILE_RDONLY, nullptr, &err);
    ASSERT_NE(h.ctx->in_dev, nullptr);
    ASSERT_NE(h.ctx->out_dev, nullptr);
    // From the second hash piece to the end of the file.
    const int64_t from = mbs;
    // Input and output both start at `from` and the length runs to the end of the file.
    EXPECT_EQ(dd_diff_compare(h.ctx, from, from, static_cast<int64_t>(size) - from), 0);
    std::vector<uint64_t> want;
    // The expected offsets come from a direct comparison of each mbs-sized piece starting at
    // `from`, with the last one cut to what is left.
    for (size_t at = static_cast<size_t>(from); at < size; at += static_cast<size_t>(mbs)) {
      const size_t n = std::min(size - at, static_cast<size_t>(mbs));
      if (!std::equal(a.begin() + at, a.begin() + at + n, b.begin() + at)) want.push_back(at);
    }
    EXPECT_EQ(bs_records(h.ctx->diff->recorder), want) << mbs;
    // An output that ends early: the step fails as a read error.
    bd_close(h.ctx->out_dev);
    h.ctx->out_dev = bd_open2s((dir.path + "/short").c_str(), OS_FILE_RDONLY, nullptr, &err);
    ASSERT_NE(h.ctx->out_dev, nullptr);
    // Comparing the full size against a 1000000-byte output runs past its end, and that is classed
    // as a read error.
    EXPECT_EQ(dd_diff_compare(h.ctx, 0, 0, static_cast<int64_t>(size)), DD_ERR_READ);
  }
}

TEST(DdDiff, UnreadableDataFailsTheStepAsARetriedReadError) {
  const struct {
    int verrno;
    int32_t url;
    bool noerror, hashed;
    int want;
  } cases[] = {
      // Device I/O and CRC errors are read errors, on any device and in any kind of step.
      {VERR_DEV_IO_ERROR, URL_TYPE_FILE, false, false, DD_ERR_READ},
      {VERR_DEV_CRC_ERROR, URL_TYPE_FILE, false, false, DD_ERR_READ},
      {VERR_DEV_IO_ERROR, URL_TYPE_FILE, false, true, DD_ERR_READ},
      {VERR_DEV_CRC_ERROR, URL_TYPE_ZQP, false, true, DD_ERR_READ},
      // Other hash errors keep their class.
      {VERR_EOF, URL_TYPE_FILE, false, true, DD_ERR_END},
      {VERR_EOF, URL_TYPE_FILE, false, false, DD_ERR_READ},
      {VERR_FILE_NOT_FOUND, URL_TYPE_ZQP, false, false, DD_ERR_FAIL},
      {VERR_DEV_NO_SUCH_DEVICE, URL_TYPE_ZQP, false, true, DD_ERR_FAIL},
      {-5, URL_TYPE_ZQP, false, false, DD_ERR_READ},
      // conv=noerror keeps its own classes.
      {VERR_DEV_IO_ERROR, URL_TYPE_FILE, true, false, DD_ERR_FAIL},
      {VERR_DEV_IO_ERROR, URL_TYPE_ZQP, true, false, DD_ERR_READ},
      {VERR_NOT_IMPLEMENTED, URL_TYPE_ZQP, true, false, DD_ERR_FAIL},
  };
  ctx_holder h;
  // A zero-filled device is set as the input, and only its err.verrno changes from case to case.
  bd_dev dev{};
  h.ctx->in_dev = &dev;
  for (const auto& c : cases) {
    dev.err.verrno = c.verrno;
    h.ctx->in_url_type = c.url;
    // The conv=noerror bit is the only flag set, so each case sees exactly the flags the table
    // gives.
    h.ctx->flags = c.noerror ? static_cast<uint32_t>(DD_CONV_NOERROR) : 0u;
    EXPECT_EQ(dd_cmp_read_errno(h.ctx, &dev, c.hashed), c.want)
        << c.verrno << " url=" << c.url << " noerror=" << c.noerror << " hashed=" << c.hashed;
  }
  // Cleared before the holder's dd_close runs, since dev lives on the stack and was not opened
  // with bd_open2s.
  h.ctx->in_dev = nullptr;
}

}  // namespace
