#include "libdd/dd_opt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "libpal/memory/mem_diff.h"
#include "support/test_util.h"

namespace {

struct opts {
  dd_opt o;
  opts() { dd_opt_init(&o); }
  ~opts() { dd_opt_free(&o); }
  int set(std::initializer_list<const char*> words) {
    for (const char* w : words) {
      if (dd_opt_set_arg(&o, w) != 0) return -1;
    }
    return 0;
  }
};

TEST(DdOpt, Defaults) {
  opts t;
  EXPECT_EQ(t.o.mode, DD_MODE_COPY);
  EXPECT_EQ(t.o.flags, DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE);
  EXPECT_EQ(t.o.ibs, 2097152);
  EXPECT_EQ(t.o.obs, 2097152);
  EXPECT_EQ(t.o.retry_mode, 1);
  EXPECT_EQ(t.o.retry_delay_seconds, 5);
  EXPECT_EQ(t.o.retry_timeout_minutes, 1);
  EXPECT_EQ(t.o.disable_os_hibernate, 1);
  EXPECT_EQ(t.o.if_name, nullptr);
  EXPECT_EQ(t.o.count, 0);
}

TEST(DdOpt, SizesAndNames) {
  opts t;
  ASSERT_EQ(t.set({"bs=1M", "ibs=4k", "mbs=64k", "count=3", "seek=1G", "skip=10", "if=a", "of=b", "proxy=p",
                   "proxy_url=http://x"}),
            0);
  EXPECT_EQ(t.o.ibs, 4096);
  EXPECT_EQ(t.o.obs, 1048576);
  EXPECT_EQ(t.o.mbs, 65536);
  EXPECT_EQ(t.o.count, 3);
  EXPECT_NE(t.o.flags & DD_FLAG_COUNT, 0u);
  EXPECT_EQ(t.o.seek, 1073741824);
  EXPECT_EQ(t.o.skip, 10);
  EXPECT_STREQ(t.o.if_name, "a");
  EXPECT_STREQ(t.o.of_name, "b");
  EXPECT_STREQ(t.o.proxy, "p");
  EXPECT_STREQ(t.o.proxy_url, "http://x");
  // 64-bit sizes keep every bit; block sizes keep the low 32.
  ASSERT_EQ(t.set({"skip=8G", "bs=4G"}), 0);
  EXPECT_EQ(t.o.skip, 8589934592LL);
  EXPECT_EQ(t.o.ibs, 0);
}

TEST(DdOpt, OffsetSetsBothInBytes) {
  opts t;
  ASSERT_EQ(t.set({"offset=10"}), 0);
  EXPECT_EQ(t.o.seek, 10);
  EXPECT_EQ(t.o.skip, 10);
  EXPECT_EQ(t.o.flags & (DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES), DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES);
}

TEST(DdOpt, CommaLists) {
  struct {
    const char* word;
    uint32_t flags;
  } cases[] = {
      {"conv=notrunc,sync,noerror,fsync,swab", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_CONV_NOTRUNC | DD_CONV_SYNC | DD_CONV_NOERROR | DD_CONV_FSYNC | DD_CONV_SWAB},
      {"conv=resume,bad_read,off_blocks,cal_one_task,cal_force_local", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_CONV_RESUME | DD_CONV_BAD_READ | DD_CONV_OFF_BLOCKS | DD_CONV_CAL_ONE_TASK | DD_CONV_CAL_FORCE_LOCAL},
      {"iflag=skip_bytes,direct,vss", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_IFLAG_SKIP_BYTES | DD_IFLAG_DIRECT | DD_IFLAG_VSS},
      {"iflag=file,direct", DD_FLAG_OUTPUT_IMAGE | DD_IFLAG_DIRECT},
      {"oflag=seek_bytes,direct", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_OFLAG_SEEK_BYTES | DD_OFLAG_DIRECT},
      {"oflag=file", DD_FLAG_INPUT_IMAGE},
      {"status=none,noxfer,md5,sha1", DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE | DD_STATUS_NONE | DD_STATUS_NOXFER | DD_STATUS_MD5 | DD_STATUS_SHA1},
  };
  for (const auto& c : cases) {
    opts t;
    ASSERT_EQ(t.set({c.word}), 0) << c.word;
    EXPECT_EQ(t.o.flags, c.flags) << c.word;
  }
}

TEST(DdOpt, ListLeavesItsTextUnchanged) {
  const char* words[] = {"a", "b", nullptr};
  char text[] = "b,a";
  EXPECT_EQ(parse_comma_flags(text, words, "x"), 3u);
  EXPECT_STREQ(text, "b,a");
}

TEST(DdOptDeathTest, UnknownListWordEndsWithStatus1) {
  EXPECT_EXIT(
      {
        opts t;
        t.set({"iflag=bogus"});
      },
      testing::ExitedWithCode(1), "error: invalid arg \\[bogus\\] in \\[iflag\\]");
}

TEST(DdOpt, IntegerKeys) {
  opts t;
  ASSERT_EQ(t.set({"retry_open=3", "bad_skip_sectors=16", "bad_retry_count=2", "retry_delay_seconds=7",
                   "disable_os_hibernate=256", "disable_pack_transport=1", "bad_fill_str=BAD"}),
            0);
  EXPECT_EQ(t.o.retry_open, 3);
  EXPECT_EQ(t.o.retry_mode, 2);
  EXPECT_EQ(t.o.bad_skip_sectors, 16);
  EXPECT_EQ(t.o.bad_retry_count, 2);
  EXPECT_EQ(t.o.retry_delay_seconds, 7);
  EXPECT_EQ(t.o.disable_os_hibernate, 0);  // low byte
  EXPECT_EQ(t.o.disable_pack_transport, 1);
  EXPECT_STREQ(t.o.bad_fill_str, "BAD");
  ASSERT_EQ(t.set({"retry_timeout_minutes=9"}), 0);
  EXPECT_EQ(t.o.retry_mode, 1);
  EXPECT_EQ(t.o.retry_timeout_minutes, 9);
  ASSERT_EQ(t.set({"bs_count=0", "diff_max_count=-3"}), 0);
  EXPECT_EQ(t.o.bs_count, 1);
  EXPECT_EQ(t.o.diff_max_count, 0);
  // Over 32 characters the pattern stays empty.
  ASSERT_EQ(t.set({"bad_fill_str=123456789012345678901234567890123"}), 0);
  EXPECT_STREQ(t.o.bad_fill_str, "");
}

TEST(DdOpt, CoolDown) {
  opts t;
  ASSERT_EQ(t.set({"cool_down=5-1"}), 0);
  EXPECT_EQ(t.o.cool_work_ms, 300000);
  EXPECT_EQ(t.o.cool_rest_ms, 60000);
  ASSERT_EQ(t.set({"cool_down=50000_40000"}), 0);  // beyond 32-bit products
  EXPECT_EQ(t.o.cool_work_ms, 3000000000LL);
  EXPECT_EQ(t.o.cool_rest_ms, 2400000000LL);
  for (const char* bad :
       {"cool_down=5", "cool_down=99999999999999999999-1", "cool_down=1-200000000000000000"}) {
    EXPECT_EQ(t.set({bad}), -1) << bad;
  }
}

TEST(DdOpt, ClearMode) {
  struct {
    const char* word;
    int rc;
    int32_t chr;
  } cases[] = {{"clear_mode=100", 0, 256}, {"clear_mode=ff", 0, 255}, {"clear_mode=00", 0, 0},
               {"clear_mode=zz", -1, 0},   {"clear_mode=", -1, 0},    {"clear_mode=0x10", -1, 0}};
  for (const auto& c : cases) {
    opts t;
    EXPECT_EQ(t.set({c.word}), c.rc) << c.word;
    EXPECT_EQ(t.o.clear_chr, c.chr) << c.word;
    EXPECT_EQ(t.o.mode, c.rc == 0 ? DD_MODE_CLEAR : DD_MODE_COPY) << c.word;
  }
}

TEST(DdOpt, ModesOverwriteEarlierWords) {
  opts a;
  ASSERT_EQ(a.set({"bs_count=8", "hash_mode=md5"}), 0);
  EXPECT_EQ(a.o.bs_count, 32);
  EXPECT_EQ(a.o.mode, DD_MODE_HASH);
  EXPECT_NE(a.o.hash_flags, 0);
  opts b;
  ASSERT_EQ(b.set({"hash_mode=md5", "bs_count=8"}), 0);
  EXPECT_EQ(b.o.bs_count, 8);
  opts c;
  ASSERT_EQ(c.set({"bcount_mode=u8"}), 0);
  EXPECT_EQ(c.o.mode, DD_MODE_BCOUNT);
  EXPECT_EQ(c.o.bs_count, 32);
  opts d;
  ASSERT_EQ(d.set({"sync_mode=auto"}), 0);
  EXPECT_EQ(d.o.mode, DD_MODE_SYNC);
  EXPECT_EQ(d.o.bs_count, 1024);
  EXPECT_EQ(d.o.mbs, 65536);
  opts e;
  EXPECT_EQ(e.set({"hash_mode=md7"}), -1);
}

TEST(DdOpt, DiffModes) {
  struct {
    const char* word;
    int32_t mode, unit;
  } cases[] = {{"diff_mode=byte", DD_MODE_DIFF, MDIFF_BYTE_MODE},
               {"diff_mode=bs", DD_MODE_DIFF, MDIFF_BS_MODE},
               {"diff_mode=bin", DD_MODE_DIFF_BIN, MDIFF_BYTE_MODE}};
  for (const auto& c : cases) {
    opts t;
    ASSERT_EQ(t.set({"hash_mode=md5", c.word}), 0);
    EXPECT_EQ(t.o.mode, c.mode);
    EXPECT_EQ(t.o.diff_unit, c.unit);
    EXPECT_EQ(t.o.hash_flags, 0);
    EXPECT_EQ(t.o.diff_max_count, 8);
    EXPECT_EQ(t.o.bs_count, 1024);
    EXPECT_EQ(t.o.mbs, 65536);
  }
  opts bad;
  EXPECT_EQ(bad.set({"diff_mode=xyz"}), -1);
}

TEST(DdOpt, UsageErrors) {
  opts t;
  for (const char* w : {"noequals", "bogus=1", "BS=1M", "-v"}) EXPECT_EQ(dd_opt_set_arg(&t.o, w), -1) << w;
}

TEST(DdOpt, UsageTextEndsWithTheSuffixLine) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  dd_usage_print(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  const std::string tail = "\n\n\nmay be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  EXPECT_NE(s.find("\tbs_count=[1-4096] "), std::string::npos);
}

}  // namespace
