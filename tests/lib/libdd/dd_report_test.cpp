#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "libdd/dd_ctx.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_parts.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/md5.h"
#include "libpal/tframe/file_hash.h"
#include "support/test_util.h"

namespace {

struct ctx_holder {
  dd_ctx* ctx = dd_new();
  ~ctx_holder() { dd_close(ctx); }
};

TEST(DdReport, CopyRecordsAndBytesLine) {
  ctx_holder h;
  dd_ctx* c = h.ctx;
  c->mode = DD_MODE_COPY;
  c->ibs = 2097152;
  c->bytes = 5242880;
  c->rec_in_full = 2;
  c->rec_in_part = 1;
  c->rec_out_full = 2;
  c->rec_out_part = 1;
  c->need_bytes = -1;
  c->start_ms = static_cast<int64_t>(os_time_ms());
  testing::internal::CaptureStderr();
  EXPECT_EQ(dd_print_report(c, 0), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("2+1 records in\n2+1 records out\n5242880 bytes (5.0M) copied, [", 0), 0u) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos);  // no progress line before
}

TEST(DdReport, ShortCopyIsFlagged) {
  ctx_holder h;
  dd_ctx* c = h.ctx;
  c->bytes = 1000;
  c->in_bytes = 1000;  // the input bytes consumed are what a short copy lacks
  c->need_bytes = 4096;
  c->in_show = os_strdup("in.bin");  // freed with the run
  testing::internal::CaptureStderr();
  dd_print_report(c, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: the input [in.bin] ended early: 3096 of the 4096 bytes to copy were not read\n"),
            std::string::npos)
      << err;
}

TEST(DdReport, FailedRunThatMovedNothingPrintsNothing) {
  ctx_holder h;
  testing::internal::CaptureStderr();
  dd_print_report(h.ctx, DD_ERR_READ);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DdReport, HashDigestsInTheirOrder) {
  ctx_holder h;
  dd_ctx* c = h.ctx;
  c->mode = DD_MODE_HASH;
  c->hash = static_cast<dd_hash_rec*>(os_calloc(1, sizeof(dd_hash_rec)));
  c->hash->param.algo = HASH_MD5 | HASH_SHA1;
  std::string md5 = run_python("import hashlib;print(hashlib.md5(b'abc').hexdigest(),end='')");
  std::string sha1 = run_python("import hashlib;print(hashlib.sha1(b'abc').hexdigest(),end='')");
  for (size_t i = 0; i < 16; i++)
    c->hash->digests[i] = static_cast<uint8_t>(std::stoi(md5.substr(2 * i, 2), nullptr, 16));
  for (size_t i = 0; i < 20; i++)
    c->hash->digests[32 + i] = static_cast<uint8_t>(std::stoi(sha1.substr(2 * i, 2), nullptr, 16));
  testing::internal::CaptureStdout();
  dd_hash_print(c);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "MD5: " + md5 + "\nSHA1: " + sha1 + "\n");
}

// A sync run's progress line shows the size text of its bytes beside that of
// the bytes it copied, and blanks out only what the line before it left.
TEST(DdReport, SyncProgressLineSizesAndPadding) {
  ctx_holder h;
  dd_ctx* c = h.ctx;
  c->mode = DD_MODE_SYNC;
  c->ibs = 1048576;
  c->rec_in_full = 3;
  c->bytes = 3145728;
  c->diff = new (os_calloc(1, sizeof(dd_diff_rec))) dd_diff_rec{};
  const auto line = [&](int64_t synced) {
    c->sync_bytes = synced;
    os_msleep(1100);  // lines come at most once a second
    testing::internal::CaptureStderr();
    EXPECT_EQ(dd_print_progress(c, 10, -1, -1), 0);
    return testing::internal::GetCapturedStderr();
  };
  const auto blanks = [](const std::string& s) { return s.size() - (s.find_last_not_of(' ') + 1); };
  testing::internal::CaptureStderr();
  dd_print_progress(c, 10, -1, -1);  // the first call of a process only starts the clock
  testing::internal::GetCapturedStderr();

  const std::string longest = line(131941395333120);
  const std::string shortest = line(1);
  const std::string middle = line(1572864);
  for (const std::string* s : {&longest, &shortest, &middle}) {
    EXPECT_EQ(s->rfind("\r3145728 bytes (3.0M), ", 0), 0u) << *s;
    EXPECT_NE(s->find(", 30%"), std::string::npos) << *s;
  }
  EXPECT_NE(longest.find(" sync_bytes=131941395333120 (120.0T)"), std::string::npos) << longest;
  EXPECT_NE(shortest.find(" sync_bytes=1 (1)"), std::string::npos) << shortest;
  EXPECT_NE(middle.find(" sync_bytes=1572864 (1.5M)"), std::string::npos) << middle;
  // Each line is as long as the one it overwrites, or longer.
  EXPECT_EQ(shortest.size(), longest.size() - blanks(longest));
  EXPECT_EQ(blanks(middle), 0u) << "[" << middle << "]";
  EXPECT_GT(middle.size(), shortest.size() - blanks(shortest));
}

// Mid-run nothing is final: the interim report of each mode shows its counts
// and no digest, byte-value table or diff verdict.
TEST(DdReport, InterimReportShowsCountsOnly) {
  struct mode_case {
    int32_t mode;
    const char* word;
  };
  const mode_case cases[] = {{DD_MODE_COPY, "copied"},
                             {DD_MODE_HASH, "hash"},
                             {DD_MODE_BCOUNT, "bcount"},
                             {DD_MODE_DIFF_BIN, "diff_bin"}};
  for (const mode_case& mc : cases) {
    ctx_holder h;
    dd_ctx* c = h.ctx;
    c->mode = mc.mode;
    c->running = 1;
    c->bytes = 4096;
    c->need_bytes = 1 << 20;  // far from reached: no "Unread completed" yet
    c->flags = DD_STATUS_MD5;
    c->md5 = static_cast<pl_md5_ctx*>(os_calloc(1, sizeof(pl_md5_ctx)));
    pl_md5_init(c->md5);
    c->hash = static_cast<dd_hash_rec*>(os_calloc(1, sizeof(dd_hash_rec)));
    c->hash->param.algo = HASH_MD5 | HASH_SHA256;
    c->bcount = static_cast<dd_bcount_rec*>(os_calloc(1, sizeof(dd_bcount_rec)));
    c->start_ms = static_cast<int64_t>(os_time_ms());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dd_print_interim(c), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << mc.word;
    EXPECT_NE(err.find(std::string("4096 bytes (4.0K) ") + mc.word + ", ["), std::string::npos) << err;
    EXPECT_EQ(err.find("MD5"), std::string::npos) << err;
    EXPECT_EQ(err.find("Unread completed"), std::string::npos) << err;
    // Only the counts: the two records lines of a copy, and the bytes line.
    EXPECT_EQ(err.find("records in") != std::string::npos, mc.mode == DD_MODE_COPY) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), mc.mode == DD_MODE_COPY ? 3 : 1) << err;
  }
}

TEST(DdReport, InterimReportUnderStatusNoneIsSilent) {
  ctx_holder h;
  dd_ctx* c = h.ctx;
  c->running = 1;
  c->bytes = 4096;
  c->flags = DD_STATUS_NONE;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dd_print_interim(c), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
