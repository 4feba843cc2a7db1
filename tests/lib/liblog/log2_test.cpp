#include "liblog/log2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "libbsv/bsv_net.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "support/test_util.h"

namespace {

// 2026-12-14 13:05:09.123456789 UTC
void fixed_now(os_timespec* t) {
  t->sec = 1797253509;
  t->nsec = 123456789;
}

class Log2Lines : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    log2_set_time_source(fixed_now);
    lg_ = log2_new();
    ASSERT_NE(lg_, nullptr);
  }
  void TearDown() override {
    log2_exit(lg_);
    log2_set_time_source(nullptr);
  }
  std::string line(uint32_t prefix, uint32_t flags, const char* msg) {
    log2_ioctl(lg_, LOG2_CTL_PREFIX, reinterpret_cast<void*>(static_cast<intptr_t>(prefix)), 0);
    stderr_capture cap;
    log2_printf(lg_, flags, "tg", "src/lib/libx/a.cpp", 42, "fn", "%s", msg);
    return cap.text();
  }
  log2_ctx* lg_ = nullptr;
};

std::string tid() { return std::to_string(os_gettid()); }

// Leaves the process-wide logger as the tests found it: none configured yet
// (the next call makes a fresh one), with the thread-name registry that its
// exit frees made again.
void reset_global_logger() {
  log2_exit(nullptr);
  log2_restart();
  ASSERT_EQ(os_thread_name_init(), 0);
}

}  // namespace

TEST_F(Log2Lines, EachPrefixFlagByteForByte) {
  ASSERT_EQ(os_thread_name_set("main"), 0);
  char name[128];
  const std::string tname = os_thread_name_get(name, sizeof name);
  struct row {
    uint32_t prefix;
    std::string want;
  } rows[] = {
      {0, "hello\n"},
      {0x2, "13:05:09 hello\n"},
      {0x40, "13:05:09.123 hello\n"},
      {0x42, "13:05:09 hello\n"},  // plain time wins
      {0x1, std::string("[") + tid() + "] hello\n"},
      {0x80, "[" + tname + "] hello\n"},
      {0x8, "[src/lib/libx/a.cpp:42] hello\n"},
      {0x18, "[a.cpp:42] hello\n"},
      {0x4, "fn(): hello\n"},
      {0x27, "13:05:09 [" + tid() + "] fn(): hello\n"},  // colour only reaches a terminal
      {0xDF, "13:05:09 [" + tid() + "] [" + tname + "] [a.cpp:42] fn(): hello\n"},
  };
  for (const row& r : rows) EXPECT_EQ(line(r.prefix, LOG2_ERR, "hello"), r.want) << std::hex << r.prefix;
  EXPECT_TRUE(std::regex_match(tname, std::regex("main_[0-9a-f]{4}_" + tid())));
}

TEST_F(Log2Lines, LineEndsInOneNewline) {
  EXPECT_EQ(line(0, LOG2_ERR, "a\n"), "a\n");
  EXPECT_EQ(line(0, LOG2_ERR, ""), "\n");
  // A line that fills the buffer still ends in a newline.
  const std::string big(9000, 'x');
  const std::string got = line(0x4, LOG2_ERR, big.c_str());
  EXPECT_EQ(got.size(), 8191u);
  EXPECT_EQ(got.back(), '\n');
}

// A message is one entry whatever text it carries: its inner line breaks,
// its tabs and control bytes are shown escaped on the console, its own last
// line break is the line's end.
TEST_F(Log2Lines, MessageIsOneLineWithControlBytesEscaped) {
  EXPECT_EQ(line(0x4, LOG2_ERR, "name=t/nl\n2026-12-16 00:00:00.000000 ERROR 1 --- [main] FORGED.bin\n"),
            "fn(): name=t/nl\\n2026-12-16 00:00:00.000000 ERROR 1 --- [main] FORGED.bin\n");
  EXPECT_EQ(line(0, LOG2_ERR, "o\033]0;PWN\007.bin\n\n"), "o\\033]0;PWN\\a.bin\n");
  EXPECT_EQ(line(0, LOG2_ERR, "tab\tand\\back"), "tab\\tand\\back\n");
}

TEST_F(Log2Lines, LevelFilterAndReturnValues) {
  log2_ioctl(lg_, LOG2_CTL_PREFIX, nullptr, 0);
  stderr_capture cap;
  EXPECT_EQ(log2_printf(lg_, LOG2_VERB, "t", "f", 1, "fn", "verb"), 0);
  EXPECT_EQ(log2_printf(lg_, LOG2_DBG, "t", "f", 1, "fn", "dbg%d", 7), 4);
  log2_set_level(lg_, LOG2_VERB);
  EXPECT_EQ(log2_printf(lg_, LOG2_VERB, "t", "f", 1, "fn", "verb"), 4);
  log2_set_level(lg_, LOG2_ERR);
  EXPECT_EQ(log2_printf(lg_, LOG2_WARN, "t", "f", 1, "fn", "warn"), 0);
  EXPECT_EQ(cap.text(), "dbg7\nverb\n");
}

TEST_F(Log2Lines, ErrnoTextAppendedAndErrnoKept) {
  log2_ioctl(lg_, LOG2_CTL_PREFIX, nullptr, 0);
  for (int e : {ENOENT, 0}) {
    stderr_capture cap;
    errno = e;
    log2_printf(lg_, LOG2_ERR | LOG2_F_ERRNO, "t", "f", 1, "fn", "open: ");
    EXPECT_EQ(errno, e);
    EXPECT_EQ(cap.text(), std::string("open: ") + (e ? strerror(e) : "ok") + "\n");
  }
  errno = EIO;
  log2_printf(lg_, LOG2_VERB, "t", "f", 1, "fn", "filtered");
  EXPECT_EQ(errno, EIO);
}

namespace {
log2_ctx* g_cb_lg = nullptr;
int g_nested_result = -99;
std::thread* g_other = nullptr;
void nesting_cb(int, const char*, const char*, int) {
  g_nested_result = log2_printf(g_cb_lg, LOG2_ERR, "t", "f", 1, "fn", "nested");
  if (!g_other)
    g_other =
        new std::thread([] { log2_printf(g_cb_lg, LOG2_ERR, "t", "f", 1, "fn", "from another thread"); });
}
}  // namespace

TEST_F(Log2Lines, NestedCallOnTheSameThreadIsDroppedOtherThreadsWait) {
  log2_ioctl(lg_, LOG2_CTL_PREFIX, nullptr, 0);
  g_cb_lg = lg_;
  log2_ioctl(lg_, LOG2_CTL_CB_HIGH, reinterpret_cast<void*>(nesting_cb), 0);
  log2_ioctl(lg_, LOG2_CTL_CB_LOW, reinterpret_cast<void*>(nesting_cb), 0);
  stderr_capture cap;
  log2_printf(lg_, LOG2_ERR, "t", "f", 1, "fn", "outer");
  g_other->join();
  delete g_other;
  g_other = nullptr;
  EXPECT_EQ(g_nested_result, 0);
  const std::string t = cap.text();
  EXPECT_NE(t.find("outer\n"), std::string::npos);
  EXPECT_EQ(t.find("nested"), std::string::npos);
  EXPECT_NE(t.find("from another thread\n"), std::string::npos);
  EXPECT_LT(t.find("outer"), t.find("from another thread"));
}

TEST_F(Log2Lines, LastLinesKeepTheNewestOutput) {
  log2_ioctl(lg_, LOG2_CTL_PREFIX, nullptr, 0);
  stderr_capture cap;
  for (int i = 0; i < 200; ++i) log2_printf(lg_, LOG2_ERR, "t", "f", 1, "fn", "line %03d", i);
  const std::string last = log2_get_last_msg(lg_);
  EXPECT_LE(last.size(), 1023u);
  EXPECT_EQ(last.substr(last.size() - 9), "line 199\n");
  EXPECT_EQ(last.rfind("line ", 0), 0u);  // whole lines only
}

TEST_F(Log2Lines, ConsoleSwitchAndConsoleLevel) {
  log2_ioctl(lg_, LOG2_CTL_PREFIX, nullptr, 0);
  stderr_capture cap;
  log2_ioctl(lg_, LOG2_CTL_CONSOLE_LEVEL_NAME, "err", 0);
  log2_printf(lg_, LOG2_WARN, "t", "f", 1, "fn", "hidden");
  log2_ioctl(lg_, LOG2_CTL_CONSOLE_ON, reinterpret_cast<void*>(0), 0);
  log2_printf(lg_, LOG2_ERR, "t", "f", 1, "fn", "off");
  EXPECT_EQ(cap.text(), "");
  EXPECT_NE(std::string(log2_get_last_msg(lg_)).find("off"), std::string::npos);
}

TEST(Log2Ioctl, CodesAndTheirFailures) {
  log2_ctx* lg = log2_new();
  int32_t level = 0;
  EXPECT_EQ(log2_ioctl(lg, LOG2_CTL_GET_LEVEL, &level, 2), -1);
  EXPECT_EQ(log2_ioctl(lg, LOG2_CTL_GET_LEVEL, &level, 4), 0);
  EXPECT_EQ(level, 7);
  {
    stderr_capture cap;
    EXPECT_EQ(log2_ioctl(lg, LOG2_CTL_LEVEL_NAME, "loud", 0), -1);
    EXPECT_EQ(cap.text(), "error: invalid level [loud]\n");
  }
  EXPECT_EQ(log2_get_level(lg), 7);
  EXPECT_EQ(log2_ioctl(lg, LOG2_CTL_LEVEL_NAME, "err", 0), 0);
  EXPECT_STREQ(log2_get_level_name(lg), "err");
  {
    stderr_capture cap;
    EXPECT_EQ(log2_ioctl(lg, 99, nullptr, 0), -1);
    EXPECT_EQ(cap.text(), "Invalid command code=99\n");
  }
  log2_info info{};
  log2_ioctl(lg, LOG2_CTL_FILE_SIZE, reinterpret_cast<void*>(100), 0);
  log2_get_info(lg, &info);
  EXPECT_EQ(info.file_max_size, 1024);
  EXPECT_EQ(log2_set_level_str(lg, "nope"), -1);
  EXPECT_EQ(log2_set_level_str(lg, "verb"), 0);
  EXPECT_EQ(log2_get_level(lg), 8);
  log2_exit(lg);
}

TEST(Log2Levels, NamesAndPrefixWords) {
  struct {
    const char* text;
    uint32_t flags;
  } rows[] = {
      {"", 0x20},         {"no_colour", 0},   {"time", 0x22}, {"time|time_ms", 0x60}, {"time_ms|time", 0x62},
      {"func|tid", 0x25}, {"tid_name", 0xA0}, {"file", 0x38},
  };
  for (const auto& r : rows) EXPECT_EQ(log_flags_2_int(r.text), r.flags) << r.text;
  stderr_capture cap;
  EXPECT_EQ(log_flags_2_int("time|bogus"), 0x22u);
  EXPECT_EQ(cap.text(), "Invalid tags: [bogus]\n");
  for (int v = 2; v <= 8; ++v) {
    EXPECT_EQ(log_level_from_name(log_level_to_name(v)), v);
    EXPECT_EQ(log_ulevel_from_name(log_level_to_uname(v)), v);
  }
  EXPECT_STREQ(log_level_to_uname(3), "ERROR");
  EXPECT_STREQ(log_level_to_syslog_name(5), "warning");
  EXPECT_STREQ(log2_level_names_text(), "verb|dbg|info|noti|warn|err|crit");
  EXPECT_STREQ(log2_level_values_text(),
               "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2");
  EXPECT_EQ(log2_pick_level(1, 1, 6, 7), 3);
  EXPECT_EQ(log2_pick_level(1, 0, 6, 7), 6);
  EXPECT_EQ(log2_pick_level(0, 0, 6, 7), 7);
  uint64_t start = os_time_ms() - 5000;
  EXPECT_EQ(log2_pick_level_timed(1, 0, &start, 6, 7), 4);
  EXPECT_GE(start, 5000u);
}

TEST(Log2Hook, HookTakesEveryCallBeforeTheFilter) {
  static int seen = 0;
  log2_ctx* lg = log2_new();
  log2_set_hook(lg, [](uint32_t, const char* tag, const char*, int, const char*, int, const char*, va_list) {
    ++seen;
    EXPECT_STREQ(tag, "tag");
    return 0;
  });
  stderr_capture cap;
  EXPECT_EQ(log2_printf(lg, LOG2_VERB, "", "f", 1, "fn", "x"), 0);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(cap.text(), "");
  log2_exit(lg);
}

TEST(Log2Death, CritEndsTheProcessAfterTheLine) {
  EXPECT_EXIT(
      {
        log2_ioctl(nullptr, LOG2_CTL_PREFIX, nullptr, 0);
        log2_printf(nullptr, LOG2_CRIT, "t", "f", 1, "fn", "bye");
      },
      testing::ExitedWithCode(1), "^bye\n$");
}

namespace {
void log_at_exit() { log2_printf(nullptr, LOG2_ERR, "t", "f", 1, "fn", "exit handler logs"); }
}  // namespace

TEST(Log2Death, ExitHandlersCanLogAfterCrit) {
  EXPECT_EXIT(
      {
        atexit(log_at_exit);
        log2_ioctl(nullptr, LOG2_CTL_PREFIX, nullptr, 0);
        log2_printf(nullptr, LOG2_CRIT, "t", "f", 1, "fn", "bye");
      },
      testing::ExitedWithCode(1), "bye\nexit handler logs\n");
}

TEST(Log2, CritWithNoExitOrRecordOnlyReturns) {
  log2_ctx* lg = log2_new();
  log2_ioctl(lg, LOG2_CTL_PREFIX, nullptr, 0);
  stderr_capture cap;
  log2_printf(lg, LOG2_CRIT | LOG2_F_NOEXIT, "t", "f", 1, "fn", "stay");
  log2_printf(lg, LOG2_CRIT | LOG2_F_BSV_ONLY, "t", "f", 1, "fn", "record only");
  EXPECT_EQ(cap.text(), "stay\n");
  log2_exit(lg);
}

TEST(Log2, AfterGlobalExitCallsReturnMinusOne) {
  EXPECT_EQ(log2_exit(nullptr), 0);
  EXPECT_EQ(log2_printf(nullptr, LOG2_ERR, "t", "f", 1, "fn", "gone"), -1);
  EXPECT_EQ(log2_exit(nullptr), 0);
  reset_global_logger();
}

TEST(Log2Info, DumpShowsSettingsWithoutPasswords) {
  log2_ctx* lg = log2_new();
  log2_ioctl(lg, LOG2_CTL_SYSLOG_URL, "udp://admin:s3cret@127.0.0.1:514", 0);
  log2_ioctl(lg, LOG2_CTL_BSV_URL, "udp://u:p4ss@127.0.0.1:9?token=t0k", 0);
  char* text = log2_dump_info(lg);
  ASSERT_NE(text, nullptr);
  const std::string t = text;
  EXPECT_EQ(t.rfind("log_level=dbg\nlog_shell_enale_out=1\nlog_file_enale_out=0\n", 0), 0u) << t;
  EXPECT_NE(t.find("log_syslog_url="), std::string::npos);
  EXPECT_NE(t.find("127.0.0.1"), std::string::npos);
  for (const char* secret : {"s3cret", "p4ss", "t0k"}) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  os_free(text);
  log2_exit(lg);
}

TEST(Log2Conf, LogSectionConfiguresTheGlobalLogger) {
  pl_init();
  stderr_capture cap;
  log2_ctx* lg = log2_init_str("[log]\nlevel = err\nflags = no_colour|func\nfile_size = 1k\n", nullptr);
  ASSERT_EQ(lg, log2_get(nullptr));
  EXPECT_EQ(log2_get_level(nullptr), LOG2_ERR);
  log2_info info{};
  log2_get_info(nullptr, &info);
  EXPECT_EQ(info.prefix, static_cast<uint32_t>(LOG_PREFIX_FUNC));
  EXPECT_EQ(info.file_max_size, 0x200000);  // 1k was refused
  // The refusal is a warn message, filtered at level err.
  EXPECT_EQ(cap.text(), "");
  // A second configuration makes a logger of its own.
  log2_ctx* other = log2_init_str("[log_b]\nlevel = verb\nfile_size = 2k\n", "b");
  EXPECT_NE(other, lg);
  EXPECT_EQ(log2_get_level(other), LOG2_VERB);
  log2_get_info(other, &info);
  EXPECT_EQ(info.file_max_size, 2048);
  log2_exit(other);
  reset_global_logger();
}

TEST(Log2Conf, EchoNeverShowsTheFileKey) {
  pl_init();
  setenv("ZQ_LOG_DBG", "1", 1);
  stderr_capture cap;
  log2_ctx* lg = log2_init_str("[log]\nkey = hunter2\nbsvlog_key = swordfish\nlevel = dbg\n", nullptr);
  const std::string t = cap.text();
  bsv_net_set_key(nullptr, 0);
  unsetenv("ZQ_LOG_DBG");
  // A logger configured before makes this one a logger of its own.
  if (lg != log2_get(nullptr)) log2_exit(lg);
  reset_global_logger();
  EXPECT_NE(t.find("log.level=dbg"), std::string::npos) << t;
  EXPECT_NE(t.find("log.key=******"), std::string::npos) << t;
  EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
  EXPECT_NE(t.find("log.bsvlog_key=******"), std::string::npos) << t;
  EXPECT_EQ(t.find("swordfish"), std::string::npos) << t;
}
