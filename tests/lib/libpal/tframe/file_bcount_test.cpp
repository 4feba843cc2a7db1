#include "libpal/tframe/file_bcount.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "lib/libpal/tframe/tframe_test_util.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "support/test_util.h"

namespace {

std::string counters_text(file_bcount_ctx* ctx) {
  std::string s(256 * 17 + 1, '\0');
  file_bcount_get_ctx(ctx, s.data(), s.size());
  return s.c_str();
}

// collections.Counter over the ranges, in the counters text form.
std::string python_counts(const std::string& path, const std::string& ranges) {
  return run_python("import collections\nd=open('" + path +
                    "','rb').read()\nc=collections.Counter()\n"
                    "for o,n in [" +
                    ranges +
                    "]: c.update(d[o:o+n])\n"
                    "print(','.join('%x'%c[v] for v in range(256)))\n");
}

}  // namespace

// Both modes, block sizes that do and do not divide the ranges, a range
// running past the file's end and a later range longer than the first.
TEST(FileBcount, CountsAgainstPythonCounter) {
  temp_dir d;
  const std::string path = d.path + "/in";
  // Skewed data so that the counters differ from value to value.
  run_python("import random\nr=random.Random(7)\nopen('" + d.path +
             "/in','wb').write(bytes(min(255,int(r.expovariate(0.05))) for _ in range(1500007)))\n");
  const std::string want = python_counts(path, "(0,400000),(400000,1100007),(1000000,900000)");
  for (bool threaded : {false, true}) {
    for (int bs : {4096, 65536, 100003}) {
      os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
      errp_rec errp{};
      file_bcount_param p{};
      p.user = f;
      p.bs = bs;
      p.threaded = threaded;
      file_bcount_ctx* ctx = file_bcount_open(&p, &errp);
      ASSERT_NE(ctx, nullptr);
      ASSERT_EQ(file_bcount_cal(ctx, 0, 400000), 0);
      if (threaded) {
        // Longer than the first range: the ring of pieces is reused, so the
        // memory held does not follow the range (shown on a context of its own).
        file_bcount_ctx* other = file_bcount_open(&p, &errp);
        ASSERT_EQ(file_bcount_cal(other, 0, 4096), 0);
        EXPECT_EQ(file_bcount_cal(other, 0, 400000), 0);
        EXPECT_EQ(other->last_len, 400000);
        file_bcount_close(other);
        ASSERT_EQ(file_bcount_cal(ctx, 400000, 400000), 0);
        ASSERT_EQ(file_bcount_cal(ctx, 800000, 400000), 0);
        ASSERT_EQ(file_bcount_cal(ctx, 1200000, 300007), 0);
      } else {
        // Longer than the first range: the pipe is drained and reused.
        ASSERT_EQ(file_bcount_cal(ctx, 400000, 1100007), 0) << errp_str(&errp);
      }
      if (threaded) {
        ASSERT_EQ(file_bcount_cal(ctx, 1000000, 400000), 0);
        ASSERT_EQ(file_bcount_cal(ctx, 1400000, 400000), 0);  // ends early at the file's end
      } else {
        ASSERT_EQ(file_bcount_cal(ctx, 1000000, 900000), 0);
      }
      EXPECT_EQ(counters_text(ctx) + "\n", want) << threaded << " " << bs;
      file_bcount_close(ctx);
      os_file_close(f);
    }
  }
}

TEST(FileBcount, ResumeAndDoubling) {
  uint8_t data[33];
  memset(data, 0x41, sizeof(data));
  uint64_t c[256] = {};
  file_bcount_count(c, data, sizeof(data));
  EXPECT_EQ(c[0x41], 33u);

  temp_dir d;
  const std::string path = d.path + "/in";
  run_shell("head -c 300000 /dev/urandom > '" + path + "'");
  os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
  errp_rec errp{};
  file_bcount_param p{};
  p.user = f;
  p.bs = 8192;
  file_bcount_ctx* a = file_bcount_open(&p, &errp);
  ASSERT_EQ(file_bcount_cal(a, 0, 300000), 0);
  const std::string once = counters_text(a);
  p.saved = once.c_str();
  file_bcount_ctx* b = file_bcount_open(&p, &errp);
  ASSERT_EQ(file_bcount_cal(b, 0, 300000), 0);
  for (int v = 0; v < 256; v++) EXPECT_EQ(b->counters[v], 2 * a->counters[v]);
  file_bcount_close(b);
  // 255 and 257 values are ignored.
  const std::string short_text = once.substr(0, once.rfind(','));
  const std::string long_text = once + ",1";
  for (const std::string& t : {short_text, long_text}) {
    p.saved = t.c_str();
    b = file_bcount_open(&p, &errp);
    EXPECT_EQ(b->counters[0] + b->counters[255], 0u);
    file_bcount_close(b);
    EXPECT_EQ(file_bcount_str_2_table(t.c_str()), nullptr);
  }
  file_bcount_close(a);
  os_file_close(f);
}

// The table against python's own formatting of the same counters.
TEST(FileBcount, TableAndStatistics) {
  temp_dir d;
  const std::string path = d.path + "/in";
  run_shell("printf 'hello world \\177\\000\\000' > '" + path + "'");
  file_bcount_stat st{};
  ASSERT_EQ(file_bcount_file_stat(path.c_str(), 4, &st), 0);
  EXPECT_EQ(st.total, 15u);
  EXPECT_EQ(st.counters['l'], 3u);
  EXPECT_DOUBLE_EQ(st.pct_max, 3.0 / 15 * 100);
  EXPECT_DOUBLE_EQ(st.pct_max_nonzero, 3.0 / 15 * 100);
  EXPECT_DOUBLE_EQ(st.pct_min, 0.0);
  char* table = file_bcount_table(st.counters, st.total);
  ASSERT_NE(table, nullptr);
  const std::string want =
      run_python("import collections,sys\nd=open('" + path +
                 "','rb').read()\nc=collections.Counter(d)\n"
                 "sys.stdout.write('Hex\\tDec\\tChr\\tNo\\t%\\n')\n"
                 "for v in range(256): sys.stdout.write('%02X\\t%d\\t%s\\t%d\\t%0.2f%%\\n'%(v,v,chr(v) if "
                 "32<=v<=126 else "
                 "'.',c[v],c[v]/len(d)*100))\n");
  EXPECT_EQ(std::string(table), want);
  EXPECT_NE(std::string(table).find("20\t32\t \t2\t13.33%\n"), std::string::npos);
  EXPECT_NE(std::string(table).find("7F\t127\t.\t1\t6.67%\n"), std::string::npos);
  os_free(table);
  EXPECT_EQ(file_bcount_file_stat((d.path + "/missing").c_str(), 4, &st), -1);
}

namespace {
ssize_t zero_read(void*, void*, size_t, int64_t) { return 0; }
ssize_t fail_read(void*, void*, size_t, int64_t) { return -1; }
void describe(void*, errp_rec* errp) { ERRP_SET(errp, VERR_INVALID_MAGIC, "device gone"); }
}  // namespace

TEST(FileBcount, ReadFailures) {
  for (bool threaded : {false, true}) {
    errp_rec errp{};
    file_bcount_param p{};
    p.bs = 4096;
    p.threaded = threaded;
    p.vperror = describe;
    p.pread = zero_read;
    file_bcount_ctx* ctx = file_bcount_open(&p, &errp);
    EXPECT_EQ(file_bcount_cal(ctx, 0, 100), -1);
    EXPECT_EQ(errp.verrno, VERR_EOF);
    file_bcount_close(ctx);
    p.pread = fail_read;
    ctx = file_bcount_open(&p, &errp);
    EXPECT_EQ(file_bcount_cal(ctx, 0, 100), -1);
    EXPECT_EQ(errp.verrno, VERR_INVALID_MAGIC);
    file_bcount_close(ctx);
  }
}

// An input that ends inside a range and hands out its bytes in small
// pieces, as a pipe does: after a short block the range is complete and
// every byte was counted; with no byte left on a block boundary the range
// fails with -110.
TEST(FileBcount, InputThatEndsInsideARange) {
  const int32_t bs = 65536;
  for (const int64_t end : {int64_t{3 * bs}, int64_t{3 * bs + 100}}) {
    for (bool threaded : {false, true}) {
      cut_input in{end, 1000};
      errp_rec errp{};
      file_bcount_param p{};
      p.user = &in;
      p.pread = cut_input::read;
      p.vperror = describe;
      p.bs = bs;
      p.threaded = threaded;
      file_bcount_ctx* ctx = file_bcount_open(&p, &errp);
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(file_bcount_cal(ctx, 0, 5 * bs), end % bs != 0 ? 0 : -1) << end << " threaded " << threaded;
      if (end % bs == 0) {
        EXPECT_EQ(errp.verrno, VERR_EOF);
      }
      EXPECT_EQ(ctx->last_len, end);
      uint64_t total = 0;
      for (uint64_t v : ctx->counters) total += v;
      EXPECT_EQ(total, static_cast<uint64_t>(end)) << end << " threaded " << threaded;
      // Byte value 7 (offsets 1, 252, 503, ...) as Python counts it.
      const std::string want =
          run_python("print(sum(1 for i in range(" + std::to_string(end) + ") if i*7%251==7))\n");
      EXPECT_EQ(std::to_string(ctx->counters[7]) + "\n", want);
      file_bcount_close(ctx);
    }
  }
}

// The kernel against a plain loop: every length up to a few steps of the
// kernel, from every alignment, on random bytes, one repeated byte (each
// increment then waits on the one before in a single table) and two
// alternating bytes.
TEST(FileBcount, KernelAgainstAPlainLoop) {
  std::vector<uint8_t> data(4096 + 64);
  uint32_t x = 12345;
  for (auto& b : data) x ^= x << 13, x ^= x >> 17, x ^= x << 5, b = static_cast<uint8_t>(x);
  std::vector<uint8_t> equal(data.size(), 0xab), two(data.size());
  for (size_t i = 0; i < two.size(); i++) two[i] = i % 2 ? 0x00 : 0xff;
  for (const auto* in : {&data, &equal, &two}) {
    for (size_t at = 0; at < 16; at++) {
      for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 100, 4096}) {
        uint64_t got[256] = {}, want[256] = {};
        file_bcount_count(got, in->data() + at, len);
        for (size_t i = 0; i < len; i++) want[(*in)[at + i]]++;
        for (int v = 0; v < 256; v++)
          ASSERT_EQ(got[v], want[v]) << "at " << at << " len " << len << " v " << v;
      }
    }
  }
}

// Whole files counted in ranges that are no multiple of the pieces, each
// mode against collections.Counter: all one byte value, pseudo-random bytes
// and long runs of a few values.
TEST(FileBcount, WholeFilesAgainstPythonCounter) {
  temp_dir d;
  const std::string path = d.path + "/in";
  const struct {
    const char* name;
    const char* make;  // python expression of the file's bytes
  } cases[] = {
      {"equal", "bytes([0xab]) * (2 * 2097152 + 12345)"},
      {"random", "random.Random(3).randbytes(5 * 1048576 + 7)"},
      {"runs", "b''.join(bytes([v]) * (v * 4099 + 1) for v in (0, 255, 7, 0, 128))"},
  };
  for (const auto& c : cases) {
    const std::string want =
        run_python(std::string("import collections,random\nd=") + c.make + "\nopen('" + path +
                   "','wb').write(d)\nc=collections.Counter(d)\n"
                   "print(','.join('%x'%c[v] for v in range(256)))\n");
    const int64_t size = std::stoll(run_shell("stat -c %s '" + path + "'"));
    for (bool threaded : {false, true}) {
      os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
      errp_rec errp{};
      file_bcount_param p{};
      p.user = f;
      p.threaded = threaded;
      file_bcount_ctx* ctx = file_bcount_open(&p, &errp);
      ASSERT_NE(ctx, nullptr);
      const uint32_t range = 3000017;
      for (int64_t off = 0; off < size; off += range)
        ASSERT_EQ(file_bcount_cal(ctx, off, range), 0) << c.name;
      EXPECT_EQ(counters_text(ctx) + "\n", want) << c.name << " threaded " << threaded;
      file_bcount_close(ctx);
      os_file_close(f);
    }
  }
}

// The counters are 64 bits wide in the kernel's sums and through a resumed
// count: values past 2^32 go on counting instead of wrapping.
TEST(FileBcount, CountsPastThirtyTwoBits) {
  uint64_t c[256] = {};
  c[0x41] = (uint64_t{1} << 32) - 3;
  c[0] = UINT32_MAX;
  std::vector<uint8_t> data(33, 0x41);
  file_bcount_count(c, data.data(), data.size());
  EXPECT_EQ(c[0x41], (uint64_t{1} << 32) + 30);
  EXPECT_EQ(c[0], UINT32_MAX);

  temp_dir d;
  const std::string path = d.path + "/in";
  run_shell("printf '\\000\\000\\000\\001\\001' > '" + path + "'");
  std::string saved = "ffffffff,fffffffffffffff0";
  for (int v = 2; v < 256; v++) saved += ",0";
  os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
  errp_rec errp{};
  file_bcount_param p{};
  p.user = f;
  p.saved = saved.c_str();
  file_bcount_ctx* ctx = file_bcount_open(&p, &errp);
  ASSERT_EQ(file_bcount_cal(ctx, 0, 5), 0);
  EXPECT_EQ(counters_text(ctx).substr(0, 27), "100000002,fffffffffffffff2,");
  file_bcount_close(ctx);
  os_file_close(f);
}
