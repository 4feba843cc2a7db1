#include "libpal/env/pcond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libpal/env/os_time.h"
#include "support/test_util.h"

namespace {
struct event {
  pcond* ev = pcond_new();
  ~event() { pcond_free(ev); }
};
}  // namespace

TEST(Pcond, OneSignalReleasesOneWait) {
  event e;
  ASSERT_NE(e.ev, nullptr);
  EXPECT_EQ(pcond_wait(e.ev, 0), -2);
  pcond_signal(e.ev);
  pcond_signal(e.ev);
  EXPECT_EQ(pcond_wait(e.ev, 0), 0);
  EXPECT_EQ(pcond_wait(e.ev, 0), -2);
  pcond_signal(e.ev);
  EXPECT_EQ(pcond_reset(e.ev), 0);
  EXPECT_EQ(pcond_wait(e.ev, 0), -2);
}

TEST(Pcond, TimedWaitTimesOutAfterItsTime) {
  event e;
  for (int ms : {1, 100}) {
    const uint64_t start = os_time_ms();
    EXPECT_EQ(pcond_wait(e.ev, ms), -2);
    const uint64_t took = os_time_ms() - start;
    EXPECT_GE(took + 1, static_cast<uint64_t>(ms));  // the ms clock truncates
    // A wait deaf to its time would hang; one that read it in seconds
    // would take 100 s: the bound is a tenth of that.
    EXPECT_LT(took, 10000u);
  }
}

TEST(Pcond, UnlimitedWaitReturnsWhenSignalled) {
  event e;
  const uint64_t start = os_time_ms();
  std::thread t([&] {
    os_msleep(20);
    pcond_signal(e.ev);
  });
  EXPECT_EQ(pcond_wait(e.ev, -1), 0);
  EXPECT_GE(os_time_ms() - start + 1, 20u);
  t.join();
}

TEST(Pcond, EachSignalWakesOneOfManyWaiters) {
  event e;
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> ws;
  for (int i = 0; i < kWaiters; ++i)
    ws.emplace_back([&] {
      if (pcond_wait(e.ev, -1) == 0) ++woken;
    });
  for (int i = 1; i <= kWaiters; ++i) {
    pcond_signal(e.ev);
    // How soon a woken thread runs is the scheduler's business: a lost
    // signal is a hang, so only the bound of one is a failure.
    ASSERT_TRUE(wait_until([&] { return woken.load() >= i; })) << i;
    ASSERT_EQ(woken.load(), i);
  }
  for (auto& w : ws) w.join();
  // Every signal was taken by a waiter: none is left over.
  EXPECT_EQ(pcond_wait(e.ev, 0), -2);
}
