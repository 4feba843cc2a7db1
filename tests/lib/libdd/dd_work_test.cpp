#include <gtest/gtest.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "libdd/dd_ctx.h"
#include "libpal/env/os_flag.h"
#include "libpal/env/os_time.h"
#include "support/test_util.h"

namespace {

struct run {
  dd_opt opt;
  dd_ctx* ctx = dd_new();
  run() { dd_opt_init(&opt); }
  ~run() {
    dd_close(ctx);
    dd_opt_free(&opt);
  }
};

TEST(DdWork, RefusesBadBlockSizesBeforeAnything) {
  for (const char* word : {"ibs=0", "obs=0"}) {
    run r;
    ASSERT_EQ(dd_opt_set_arg(&r.opt, word), 0);
    stderr_capture cap;
    EXPECT_EQ(dd_work(r.ctx, &r.opt), 1) << word;
    EXPECT_EQ(r.ctx->thread, nullptr);
  }
}

TEST(DdWork, RefusesDiffPiecesThatDoNotDivideTheBlock) {
  struct {
    const char* a;
    const char* b;
  } cases[] = {{"sync_mode=auto", "mbs=0"}, {"diff_mode=bs", "ibs=100000"}};
  for (const auto& c : cases) {
    run r;
    ASSERT_EQ(dd_opt_set_arg(&r.opt, c.a), 0);
    ASSERT_EQ(dd_opt_set_arg(&r.opt, c.b), 0);
    EXPECT_EQ(dd_work(r.ctx, &r.opt), 1) << c.b;
  }
}

// A step (bs x bs_count, or mbs x bs_count) larger than a block size
// holds, or an offset beyond 63 bits, is refused before the worker starts,
// naming the words; no product wraps.
TEST(DdWork, RefusesStepsAndOffsetsTooLargeNamingTheWords) {
  struct {
    std::initializer_list<const char*> words;
    const char* line;
  } cases[] = {
      {{"hash_mode=md5", "bs=128M"}, "error: bs=134217728 x bs_count=32 = 4294967296 bytes a step"},
      {{"hash_mode=md5", "bs=64M"}, "error: bs=67108864 x bs_count=32 = 2147483648 bytes a step"},
      {{"hash_mode=pmd5", "bs=1G"}, "error: bs=1073741824 x bs_count=32"},
      {{"hash_mode=md5", "bs=1M", "bs_count=4096"}, "error: bs=1048576 x bs_count=4096"},
      {{"bcount_mode=u8", "bs=128M"}, "error: bs=134217728 x bs_count=32"},
      {{"clear_mode=0", "bs=1G", "bs_count=4"}, "error: bs=1073741824 x bs_count=4"},
      {{"sync_mode=auto", "bs=1M", "mbs=1M", "bs_count=4096"}, "error: mbs=1048576 x bs_count=4096"},
      {{"skip=100T"}, "error: skip=109951162777600 blocks of 2097152 bytes: too large for a 64-bit offset"},
      {{"seek=8P", "bs=2M"}, "error: seek=9007199254740992 blocks of 2097152 bytes"},
      {{"count=8P", "bs=2M"}, "error: count=9007199254740992 blocks of 2097152 bytes"},
      {{"hash_mode=md5", "bs=1M", "skip=8T"}, "error: skip=8796093022208 blocks of 33554432 bytes"},
      {{"offset=8P", "conv=off_blocks"}, "error: skip=9007199254740992 blocks of 2097152 bytes"},
  };
  for (const auto& c : cases) {
    run r;
    for (const char* w : c.words) ASSERT_EQ(dd_opt_set_arg(&r.opt, w), 0) << w;
    stderr_capture cap;
    EXPECT_EQ(dd_work(r.ctx, &r.opt), 1) << c.line;
    EXPECT_EQ(r.ctx->thread, nullptr) << c.line;
    const std::string err = cap.text();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(err.find("in_file="), std::string::npos) << err;
  }
}

TEST(DdWork, LargestStepsAndOffsetsStillRun) {
  struct {
    std::initializer_list<const char*> words;
    int32_t ibs;
  } cases[] = {
      {{"hash_mode=md5", "bs=64M", "bs_count=31"}, 31 * 67108864},
      {{"hash_mode=md5", "bs=2147483647", "bs_count=1"}, 2147483647},
      {{"bcount_mode=u8", "bs=1M", "bs_count=0"}, 1048576},
      {{"offset=9223372036854775807"}, 2097152},  // bytes: no product
  };
  for (const auto& c : cases) {
    run r;
    for (const char* w : c.words) ASSERT_EQ(dd_opt_set_arg(&r.opt, w), 0) << w;
    ASSERT_EQ(dd_opt_set_arg(&r.opt, "if=/nonexistent/zq_in"), 0);
    ASSERT_EQ(dd_opt_set_arg(&r.opt, "of=/nonexistent/zq_out"), 0);
    ASSERT_EQ(dd_opt_set_arg(&r.opt, "status=none"), 0);
    stderr_capture cap;
    ASSERT_EQ(dd_work(r.ctx, &r.opt), 0) << cap.text();
    EXPECT_EQ(r.ctx->ibs, c.ibs);
    dd_wait_stop(r.ctx);
  }
}

TEST(DdWork, SetUpCopiesAndScalesTheOptions) {
  // The run frees what the set-up made when it ends: its input is a FIFO
  // that no one writes, where it waits for the stop.
  temp_dir dir("zq_ddwork");
  ASSERT_FALSE(dir.path.empty());
  const std::string fifo = dir.path + "/in", in = "if=" + fifo;
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  run r;
  for (const char* w : {"hash_mode=md5", "bs=1M", "conv=off_blocks", "offset=10", "status=none", in.c_str()})
    ASSERT_EQ(dd_opt_set_arg(&r.opt, w), 0);
  ASSERT_EQ(dd_work(r.ctx, &r.opt), 0);
  EXPECT_EQ(r.ctx->mode, DD_MODE_HASH);
  EXPECT_EQ(r.ctx->ibs, 32 * 1048576);  // 32 blocks hashed per step
  EXPECT_EQ(r.ctx->hash->param.bs, 1048576u);      // the given ibs: one digest piece
  EXPECT_EQ(r.ctx->flags.load() & (DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES), 0u);  // off_blocks: offsets in blocks
  EXPECT_EQ(r.ctx->seek, 10);
  dd_stop(r.ctx);
  dd_wait_stop(r.ctx);
}

TEST(DdWork, RetrySettings) {
  struct {
    const char* a;
    const char* b;
    int64_t timeout_ms;
    int32_t delay, limit;
  } cases[] = {
      // The open step gives a limit of 0 the value 1 in every retry mode.
      // A zero-minute window is the one-minute default, and keeps its pause.
      {"retry_timeout_minutes=0", "retry_delay_seconds=0", 60000, 5, 1},
      {"retry_timeout_minutes=0", "retry_delay_seconds=600", 60000, 60, 1},
      {"retry_timeout_minutes=2", "retry_delay_seconds=7", 120000, 7, 1},
      {"retry_timeout_minutes=1", "retry_delay_seconds=600", 60000, 60, 1},
      {"retry_open=0", "retry_delay_seconds=0", 0, 1, 1},
      {"retry_open=2", "retry_delay_seconds=3", 0, 3, 2},
  };
  for (const auto& c : cases) {
    run r;
    ASSERT_EQ(dd_opt_set_arg(&r.opt, c.a), 0);
    ASSERT_EQ(dd_opt_set_arg(&r.opt, c.b), 0);
    ASSERT_EQ(dd_opt_set_arg(&r.opt, "status=none"), 0);
    ASSERT_EQ(dd_work(r.ctx, &r.opt), 0);
    dd_wait_stop(r.ctx);
    EXPECT_EQ(r.ctx->retry_timeout_ms, c.timeout_ms) << c.a;
    EXPECT_EQ(r.ctx->retry_delay_seconds, c.delay) << c.a;
    EXPECT_EQ(r.ctx->retry_count_limit, c.limit) << c.a;
  }
}

TEST(DdWork, StopDuringCoolDownRestEndsAsStopped) {
  run r;
  r.ctx->cool_work_ms = 1;
  r.ctx->cool_rest_ms = 3600000;
  r.ctx->work_start_ms = static_cast<int64_t>(os_time_ms()) - 10;
  dd_stop(r.ctx);
  EXPECT_EQ(dd_cool_down(r.ctx), -8);
  EXPECT_EQ(os_flag_get(&r.ctx->in_abort), 1);
  EXPECT_EQ(os_flag_get(&r.ctx->out_abort), 1);
}

TEST(DdWork, CoolDownIdleWhileTheWorkPeriodRuns) {
  run r;
  r.ctx->cool_work_ms = 3600000;
  r.ctx->cool_rest_ms = 3600000;
  r.ctx->work_start_ms = static_cast<int64_t>(os_time_ms());
  EXPECT_EQ(dd_cool_down(r.ctx), 0);
}

TEST(DdWork, CloseNowMayRunTwice) {
  run r;
  ASSERT_EQ(dd_opt_set_arg(&r.opt, "diff_mode=bin"), 0);
  ASSERT_EQ(dd_opt_set_arg(&r.opt, "status=none"), 0);
  ASSERT_EQ(dd_work(r.ctx, &r.opt), 0);
  dd_wait_stop(r.ctx);
  EXPECT_EQ(dd_close_now(r.ctx), 0);
  EXPECT_EQ(r.ctx->rbuf, nullptr);
  EXPECT_EQ(r.ctx->diff, nullptr);
  EXPECT_EQ(r.ctx->in_show, nullptr);
}

}  // namespace
