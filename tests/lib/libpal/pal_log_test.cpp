// The platform library's log hook in a program with the whole logger: the
// logger holds the hook once started, and the line a platform call writes
// before that start is the line the logger writes after it.
#include "libpal/pal_log.h"

#include <gtest/gtest.h>

#include <string>

#include "child_proc.h"
#include "liblog/log2.h"
#include "support/test_util.h"

namespace {

std::string g_took;
int take(uint32_t, const char* tag, const char*, int, const char* func, int, const char* fmt, va_list ap) {
  char msg[256];
  vsnprintf(msg, sizeof msg, fmt, ap);
  g_took += std::string(tag) + "|" + func + "|" + msg;
  return 0;
}

}  // namespace

TEST(PalLog, TheStartedLoggerTakesThePlatformsLines) {
  ASSERT_NE(pal_log_get_hook(), nullptr);  // the program's start installed it
  log2_set_hook(nullptr, take);
  LOG_ERR("through the logger %d\n", 1);
  log2_set_hook(nullptr, nullptr);
  EXPECT_EQ(g_took, "pal|TestBody|through the logger 1\n");
}

TEST(PalLog, BeforeTheLoggerStartsTheSameLineGoesToStandardError) {
  const child_result r = run_child([] {
    pal_log_set_hook(nullptr);
    LOG_WARN("one line %s\n", "twice");
    // Any logger made installs the hook again, as log2_start does.
    log2_ctx* lg = log2_new();
    if (pal_log_get_hook() == nullptr) return 1;
    LOG_WARN("one line %s\n", "twice");
    log2_exit(lg);
    return 0;
  });
  EXPECT_EQ(r.code(), 0) << r.err;
  // Two lines that differ at most in their time of day.
  const size_t nl = r.err.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.err;
  const std::string before = r.err.substr(0, nl + 1), after = r.err.substr(nl + 1);
  ASSERT_GT(before.size(), 9u);
  EXPECT_EQ(before.substr(9), after.substr(std::min<size_t>(9, after.size()))) << r.err;
  EXPECT_NE(before.find("] operator()(): one line twice\n"), std::string::npos) << r.err;
}
