// The platform library on its own: linked whole with no logger (every one
// of its objects links without a logger symbol), its log lines go to
// standard error in the text the logger's console shows, and a hook takes
// them once one is set.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/env/tid_name.h"
#include "libpal/libpal.h"
#include "libpal/pal_log.h"
#include "support/test_util.h"

namespace {

// "HH:MM:SS [tid] TestBody(): " as the logger's default prefixes make it.
std::string head() {
  return "\\d\\d:\\d\\d:\\d\\d \\[" + std::to_string(os_gettid()) + "\\] TestBody\\(\\): ";
}

struct seen {
  std::vector<std::string> calls;
  int restarts = 0, env_levels = 0, shut_downs = 0;
};

int take(void* ctx, uint32_t flags, const char* tag, const char* file, int line, const char* func,
         const char* fmt, va_list ap) {
  char msg[256];
  vsnprintf(msg, sizeof msg, fmt, ap);
  static_cast<seen*>(ctx)->calls.push_back(std::to_string(flags) + "|" + tag + "|" + func + "|" +
                                           (file && line > 0 ? "at" : "nowhere") + "|" + msg);
  return 42;
}
void restart(void* ctx) { ++static_cast<seen*>(ctx)->restarts; }
void env_level(void* ctx) { ++static_cast<seen*>(ctx)->env_levels; }
void shut_down(void* ctx) { ++static_cast<seen*>(ctx)->shut_downs; }

}  // namespace

TEST(PalLogAlone, WithoutAHookLinesGoToStandardErrorAsTheLoggerShowsThem) {
  ASSERT_EQ(pal_log_get_hook(), nullptr);
  stderr_capture cap;
  errno = ENOENT;
  EXPECT_EQ(LOG_ERR("hello %d\n", 7), 8);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(LOG_VERB("above the default level\n"), 0);
  EXPECT_EQ(PL_LOG(LOG2_ERR | LOG2_F_BSV_ONLY, "record only\n"), 0);
  EXPECT_EQ(LOG_WARN("no line end"), 11);
  errno = EACCES;
  LOG_ERRNO("open: ");
  EXPECT_EQ(errno, EACCES);
  char etext[512];
  os_strerror_buf(EACCES, etext, sizeof etext);
  const std::string text = cap.text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(head() + "hello 7\n" + head() + "no line end\n" + head() + "open: " + etext + "\n")))
      << text;
}

// As the logger's console shows a name: its line break and tab by name, so
// that it never starts a line of its own.
TEST(PalLogAlone, ANamesLineBreakAndTabAreShownByName) {
  ASSERT_EQ(pal_log_get_hook(), nullptr);
  stderr_capture cap;
  LOG_ERR("open [%s] failed\n", "a\n2026-12-16 error: FORGED\tb");
  const std::string text = cap.text();
  EXPECT_TRUE(
      std::regex_match(text, std::regex(head() + "open \\[a\\\\n2026-12-16 error: FORGED\\\\tb\\] failed\n")))
      << text;
}

TEST(PalLogAlone, CritEndsTheProcessWithoutAHookToo) {
  EXPECT_EXIT(LOG_CRIT("bye\n"), testing::ExitedWithCode(1), "TestBody\\(\\): bye");
  stderr_capture cap;
  EXPECT_EQ(PL_LOG(LOG2_CRIT | LOG2_F_NOEXIT, "stay\n"), 5);
  EXPECT_NE(cap.text().find("stay"), std::string::npos);
}

TEST(PalLogAlone, AHookTakesEveryCallAndTheStartAndEndSteps) {
  seen s;
  const pal_log_hook hook{take, restart, env_level, shut_down, &s};
  pal_log_set_hook(&hook);
  EXPECT_EQ(pal_log_get_hook(), &hook);
  stderr_capture cap;
  // The hook filters, not the platform library: even verb reaches it.
  EXPECT_EQ(LOG_VERB("to the hook %s\n", "now"), 42);
  pl_init();
  pl_exit();
  pal_log_set_hook(nullptr);
  LOG_ERR("back on standard error\n");
  const std::string text = cap.text();
  EXPECT_TRUE(std::regex_match(text, std::regex(head() + "back on standard error\n"))) << text;
  ASSERT_GE(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0], "8|pal|TestBody|at|to the hook now\n");
  EXPECT_EQ(s.calls[1], "8|pal|pl_init|at|==>\n");
  EXPECT_EQ(s.restarts, 1);
  EXPECT_EQ(s.env_levels, 1);
  EXPECT_EQ(s.shut_downs, 2);
}

TEST(PalLogAlone, AHookWithoutALogCallIsNoHook) {
  const pal_log_hook empty{nullptr, nullptr, nullptr, nullptr, nullptr};
  pal_log_set_hook(&empty);
  EXPECT_EQ(pal_log_get_hook(), nullptr);
  pal_log_restart();  // nothing to call
}
