// The registry as a dictionary: many live entries at once, and the paths
// where the dictionary runs out of memory while the registry lock is held.
#include <gtest/gtest.h>

#include <barrier>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/libpal/basic/fail_alloc.h"
#include "libpal/env/tid_name.h"

namespace {
std::string name_now() {
  char buf[128];
  return os_thread_name_get(buf, sizeof buf);
}
std::string tid_text() { return std::to_string(static_cast<unsigned long long>(os_gettid())); }
}  // namespace

TEST(TidNameMap, ManyThreadsNamedAtOnce) {
  ASSERT_EQ(os_thread_name_init(), 0);
  constexpr int kThreads = 40;
  std::barrier all_named(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([i, &all_named] {
      const std::string n = std::string("w").append(std::to_string(i));
      EXPECT_EQ(name_now(), tid_text());
      EXPECT_EQ(os_thread_name_set(n.c_str()), 0);
      all_named.arrive_and_wait();  // every name is in the registry now
      EXPECT_TRUE(std::regex_match(name_now(), std::regex(n + "_[0-9a-f]{4}_" + tid_text()))) << name_now();
      all_named.arrive_and_wait();
      EXPECT_EQ(os_thread_name_del(), 0);
      EXPECT_EQ(name_now(), tid_text());
    });
  for (auto& t : ts) t.join();
}

// Logging reads the registry; a log line written while the registry lock is
// held (here: the allocation failure, as the logger would report it) gets the
// bare id instead of waiting on that lock for ever.
TEST(TidNameMap, AllocationFailureUnderTheLockKeepsTheOldName) {
  ASSERT_EQ(os_thread_name_init(), 0);
  ASSERT_EQ(os_thread_name_set("first"), 0);
  static std::string seen_inside;
  {
    fail_alloc guard;
    fail_alloc::on_fail = [] { seen_inside = name_now(); };
    fail_alloc::budget = 0;
    EXPECT_EQ(os_thread_name_set("second"), -1);
  }
  EXPECT_EQ(seen_inside, tid_text());
  EXPECT_TRUE(std::regex_match(name_now(), std::regex("first_[0-9a-f]{4}_" + tid_text()))) << name_now();
  EXPECT_EQ(os_thread_name_del(), 0);
}

TEST(TidNameMap, ExitAndInitCycles) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(os_thread_name_init(), 0);
    ASSERT_EQ(os_thread_name_set("cyc"), 0);
    EXPECT_EQ(name_now().rfind("cyc_", 0), 0u);
    os_thread_name_exit();  // frees the map with the entry still in it
    os_thread_name_exit();
    EXPECT_EQ(name_now(), tid_text());
    EXPECT_EQ(os_thread_name_set("cyc"), -1);
  }
  // The tests that follow find the registry as this one found it.
  ASSERT_EQ(os_thread_name_init(), 0);
}
