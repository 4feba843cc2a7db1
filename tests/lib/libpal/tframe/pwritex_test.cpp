#include "libpal/tframe/pwritex.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/libpal/tframe/tframe_test_util.h"
#include "libpal/os/os_file.h"
#include "support/test_util.h"

namespace {

// Records every write and writes into memory; `limit` > 0 makes each write
// stop after that many bytes, fail_at >= 0 fails the write at that offset.
struct mem_target {
  std::vector<uint8_t> data;
  std::vector<std::pair<int64_t, size_t>> calls;
  size_t limit = 0;
  int64_t fail_at = -1;
  int errors = 0;
  size_t stop_after = 0;  // > 0: takes nothing after that many writes
  static ssize_t write(void* t, const void* buf, size_t len, void*, int64_t off) {
    auto* m = static_cast<mem_target*>(t);
    m->calls.emplace_back(off, len);
    if (off == m->fail_at) return -1;
    if (m->stop_after > 0 && m->calls.size() > m->stop_after) return 0;
    if (m->limit > 0 && len > m->limit) len = m->limit;
    if (m->data.size() < off + len) m->data.resize(off + len);
    memcpy(m->data.data() + off, buf, len);
    return static_cast<ssize_t>(len);
  }
  static void vperror(void* t, errp_rec* errp) {
    static_cast<mem_target*>(t)->errors++;
    ERRP_SET(errp, VERR_INVALID_MAGIC, "write failed");
  }
};

using call = std::pair<int64_t, size_t>;

}  // namespace

TEST(Pwritex, PiecesOfTheBufferSize) {
  mem_target t;
  pwritex_ctx ctx{};
  ctx.write = mem_target::write;
  ctx.vperror = mem_target::vperror;
  ASSERT_EQ(pwritex_init(&ctx, &t, 0, 1 << 20), 0);
  EXPECT_EQ(pwritex_exec(&ctx, 5 << 19, 4096), 5 << 19);
  ASSERT_EQ(t.calls.size(), 3u);
  EXPECT_EQ(t.calls[0], call(4096, 1 << 20));
  EXPECT_EQ(t.calls[1], call(4096 + (1 << 20), 1 << 20));
  EXPECT_EQ(t.calls[2], call(4096 + (2 << 20), 1 << 19));
  EXPECT_EQ(pwritex_exec(&ctx, 0, 0), 0);
  pwritex_exit(&ctx);
}

// A block of any size is filled from one piece of at most 1 MiB, so a
// target that stops taking data (a device told to stop) is not held by one
// long write; the bytes are those of the whole block.
TEST(Pwritex, LargeBlocksAreWrittenInPiecesOfOneMiB) {
  struct fill_case {
    int32_t bufsize;
    size_t stop_after;  // pieces the target takes before it takes nothing (0: all)
    int64_t len;
    int64_t want;
  };
  const fill_case cases[] = {{256 << 20, 0, (7 << 19) + 100, (7 << 19) + 100}, {1 << 30, 2, 1 << 30, 2 << 20}};
  for (const auto& c : cases) {
    mem_target t;
    t.stop_after = c.stop_after;
    pwritex_ctx ctx{};
    ctx.write = mem_target::write;
    ctx.vperror = mem_target::vperror;
    ASSERT_EQ(pwritex_init(&ctx, &t, 0xAA, c.bufsize), 0);
    EXPECT_EQ(ctx.bufsize, 1 << 20);
    EXPECT_EQ(pwritex_exec(&ctx, c.len, 512), c.want);
    ASSERT_EQ(t.calls.size(), static_cast<size_t>((c.want + (1 << 20) - 1) >> 20) + (c.stop_after ? 1 : 0));
    for (size_t i = 0; i < t.calls.size(); i++) {
      const int64_t at = (int64_t{1} << 20) * static_cast<int64_t>(i);
      EXPECT_EQ(t.calls[i], call(512 + at, static_cast<size_t>(std::min<int64_t>(1 << 20, c.len - at))));
    }
    ASSERT_EQ(t.data.size(), static_cast<size_t>(512 + c.want));
    EXPECT_EQ(std::count(t.data.begin() + 512, t.data.end(), 0xAA), c.want);
    pwritex_exit(&ctx);
  }
}

TEST(Pwritex, ShortWriteEndsWithoutError) {
  mem_target t;
  t.limit = 50;
  pwritex_ctx ctx{};
  ctx.write = mem_target::write;
  ctx.vperror = mem_target::vperror;
  ASSERT_EQ(pwritex_init(&ctx, &t, 7, 100), 0);
  EXPECT_EQ(pwritex_exec(&ctx, 1000, 0), 50);
  EXPECT_EQ(t.errors, 0);
  pwritex_exit(&ctx);
}

TEST(Pwritex, FailedWriteReportsThroughVperror) {
  mem_target t;
  t.fail_at = 200;
  pwritex_ctx ctx{};
  ctx.write = mem_target::write;
  ctx.vperror = mem_target::vperror;
  ASSERT_EQ(pwritex_init(&ctx, &t, 7, 100), 0);
  EXPECT_EQ(pwritex_exec(&ctx, 1000, 0), -1);
  EXPECT_EQ(t.errors, 1);
  EXPECT_EQ(ctx.errp.verrno, VERR_INVALID_MAGIC);
  pwritex_exit(&ctx);
}

TEST(Pwritex, RefusesFillOutsideRange) {
  pwritex_ctx ctx{};
  EXPECT_EQ(pwritex_init(&ctx, nullptr, 257, 100), -1);
  EXPECT_EQ(ctx.errp.verrno, VERR_INVALID_PARAMETER);
  EXPECT_EQ(pwritex_init(&ctx, nullptr, -1, 100), -1);
  EXPECT_EQ(pwritex_init(&ctx, nullptr, 0, 0), -1);
}

// Every byte value 00..FF over its own range of a file, with buffer sizes
// that do and do not divide the ranges; python writes the same ranges into
// a copy of the original and cmp compares.
TEST(Pwritex, EveryByteValueAgainstPython) {
  temp_dir d;
  const std::string out = d.path + "/out", ref = d.path + "/ref";
  run_shell("head -c 200000 /dev/urandom > '" + out + "' && cp '" + out + "' '" + ref + "'");
  os_file* f = os_file_open(out.c_str(), OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  pwritex_ctx ctx{};
  std::string py = "f=open('" + ref + "','r+b')\n";
  for (int v = 0; v < 256; v++) {
    const int64_t off = v * 700 + (v % 3);
    const int64_t len = 300 + 13 * (v % 29) + (v == 255 ? 30000 : 0);  // the last one runs past the end
    ASSERT_EQ(pwritex_init(&ctx, f, v, 64 + 37 * (v % 7)), 0);
    ASSERT_EQ(pwritex_exec(&ctx, len, off), len) << v;
    py += "f.seek(" + std::to_string(off) + "); f.write(bytes([" + std::to_string(v) + "])*" +
          std::to_string(len) + ")\n";
  }
  pwritex_exit(&ctx);
  os_file_close(f);
  run_python(py + "f.close()\n");
  EXPECT_EQ(run_shell("cmp '" + out + "' '" + ref + "' && echo same"), "same\n");
}

// Random fill changes exactly the range, with data that differs between
// two fills; the bytes around it are those of the original (head -c).
TEST(Pwritex, RandomFillOverARange) {
  temp_dir d;
  const std::string out = d.path + "/out", orig = d.path + "/orig";
  run_shell("head -c 1000000 /dev/zero > '" + orig + "' && cp '" + orig + "' '" + out + "'");
  os_file* f = os_file_open(out.c_str(), OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  pwritex_ctx ctx{};
  ASSERT_EQ(pwritex_init(&ctx, f, PWRITEX_FILL_RANDOM, 65536), 0);
  ASSERT_EQ(pwritex_exec(&ctx, 300001, 123457), 300001);
  const std::string first = run_shell("tail -c +123458 '" + out + "' | head -c 300001 | sha256sum");
  ASSERT_EQ(pwritex_exec(&ctx, 300001, 123457), 300001);
  const std::string second = run_shell("tail -c +123458 '" + out + "' | head -c 300001 | sha256sum");
  EXPECT_NE(first, second);
  pwritex_exit(&ctx);
  os_file_close(f);
  const std::string py = "a=open('" + out + "','rb').read(); b=open('" + orig +
                         "','rb').read()\n"
                         "r=a[123457:123457+300001]\n"
                         "print(len(a)==len(b), a[:123457]==b[:123457], a[123457+300001:]==b[123457+300001:],"
                         " r.count(0) < 5000, len(set(r))==256)\n";
  EXPECT_EQ(run_python(py), "True True True True True\n");
}

TEST(Pwritex, FileWriteErrorFillsTheRecord) {
  temp_dir d;
  const std::string path = d.path + "/ro";
  run_shell("head -c 100 /dev/zero > '" + path + "'");
  os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  pwritex_ctx ctx{};
  ASSERT_EQ(pwritex_init(&ctx, f, 1, 16), 0);
  EXPECT_EQ(pwritex_exec(&ctx, 32, 0), -1);
  EXPECT_NE(ctx.errp.verrno, 0);
  EXPECT_NE(ctx.errp.msg[0], '\0');
  pwritex_exit(&ctx);
  os_file_close(f);
}

// The one-shot form keeps its buffer: a longer write of an unchanged value
// after a shorter one of another value still writes that value throughout.
TEST(Pwritex, OneShotReusesItsBuffer) {
  mem_target t;
  pwritex_ctx cache{};
  cache.write = mem_target::write;
  cache.vperror = mem_target::vperror;
  EXPECT_EQ(pwritex_write(&cache, &t, 0, 100, 0), 100);
  EXPECT_EQ(pwritex_write(&cache, &t, 9, 50, 0), 50);
  EXPECT_EQ(pwritex_write(&cache, &t, 9, 100, 100), 100);
  EXPECT_EQ(cache.bufsize, 100);
  for (int i = 100; i < 200; i++) ASSERT_EQ(t.data[i], 9) << i;
  EXPECT_EQ(pwritex_write(&cache, &t, 3, 150, 200), 150);
  EXPECT_EQ(cache.bufsize, 150);
  for (int i = 200; i < 350; i++) ASSERT_EQ(t.data[i], 3) << i;
  pwritex_exit(&cache);
}
