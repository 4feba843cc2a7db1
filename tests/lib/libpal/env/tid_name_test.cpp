/*
 * Checks the per-thread name registry. Ids match the kernel's, and a thread's name reads as the
 * bare id until it is set, then as the name, a four-hex-digit tag and the id. Names stay per
 * thread through exit and re-init, and under many threads at once.
 */
#include "libpal/env/tid_name.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "support/test_util.h"

namespace {
std::string name_now() {
  char buf[128];
  return os_thread_name_get(buf, sizeof buf);
}
// Reads the id straight from the kernel, so the expected text does not depend on os_gettid.
std::string tid_text() { return std::to_string(static_cast<unsigned long long>(syscall(SYS_gettid))); }
}  // namespace

TEST(TidName, IdsAreTheKernelOnes) {
  EXPECT_EQ(os_gettid(), static_cast<uint64_t>(syscall(SYS_gettid)));
  EXPECT_EQ(os_getpid(), static_cast<uint64_t>(getpid()));
}

TEST(TidName, NamedThreadShowsNameTagAndId) {
  std::thread([] {
    EXPECT_EQ(name_now(), tid_text());  // no name yet: the id alone
    ASSERT_EQ(os_thread_name_set("dd_work"), 0);
    EXPECT_TRUE(std::regex_match(name_now(), std::regex("dd_work_[0-9a-f]{4}_" + tid_text()))) << name_now();
    ASSERT_EQ(os_thread_name_set("other"), 0);  // replaces the first
    EXPECT_TRUE(std::regex_match(name_now(), std::regex("other_[0-9a-f]{4}_" + tid_text()))) << name_now();
    os_thread_name_del();
    EXPECT_EQ(name_now(), tid_text());
  }).join();
}

TEST(TidName, ThreadsDoNotSeeEachOthersNames) {
  ASSERT_EQ(os_thread_name_set("main"), 0);
  std::string seen;
  std::thread([&] { seen = name_now(); }).join();
  EXPECT_EQ(seen.find("main"), std::string::npos);
  EXPECT_EQ(name_now().rfind("main_", 0), 0u);
  os_thread_name_del();
}

// An 80-character name overflows the 64-byte buffer: the set still returns 0, but the overflow is
// logged to stderr.
TEST(TidName, TooLongNameIsReportedAndComesOutEmpty) {
  stderr_capture cap;
  ASSERT_EQ(os_thread_name_set(std::string(80, 'n').c_str()), 0);
  EXPECT_NE(cap.text().find("buf_size=64"), std::string::npos);
  // An empty registered text shows as the bare id.
  EXPECT_EQ(name_now(), tid_text());
}

TEST(TidName, ExitIsIdempotentAndInitRecreates) {
  ASSERT_EQ(os_thread_name_set("before"), 0);
  os_thread_name_exit();
  os_thread_name_exit();
  // With the registry gone a set fails with -1, while a delete still returns 0.
  EXPECT_EQ(os_thread_name_set("after"), -1);
  EXPECT_EQ(name_now(), tid_text());
  EXPECT_EQ(os_thread_name_del(), 0);
  ASSERT_EQ(os_thread_name_init(), 0);
  ASSERT_EQ(os_thread_name_set("again"), 0);
  EXPECT_EQ(name_now().rfind("again_", 0), 0u);
  os_thread_name_exit();
  // The tests that follow find the registry as this one found it.
  ASSERT_EQ(os_thread_name_init(), 0);
}

// Sixteen threads each set and delete their own name fifty times; a name read right after its set
// must still be that thread's own.
TEST(TidName, ManyThreadsRegisterConcurrently) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([i] {
      const std::string n = std::string("w").append(std::to_string(i));
      for (int k = 0; k < 50; ++k) {
        ASSERT_EQ(os_thread_name_set(n.c_str()), 0);
        ASSERT_EQ(name_now().rfind(n + "_", 0), 0u);
        os_thread_name_del();
      }
    });
  for (auto& t : ts) t.join();
}
