#include "libpal/env/pcond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libpal/env/os_time.h"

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
  for (int ms : {1, 30}) {
    const uint64_t start = os_time_ms();
    EXPECT_EQ(pcond_wait(e.ev, ms), -2);
    const uint64_t took = os_time_ms() - start;
    EXPECT_GE(took + 1, static_cast<uint64_t>(ms));  // the ms clock truncates
    EXPECT_LT(took, static_cast<uint64_t>(ms) + 2000);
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
    for (int n = 0; n < 100000 && woken.load() < i; ++n) os_yield();
    ASSERT_EQ(woken.load(), i);
  }
  for (auto& w : ws) w.join();
  // Every signal was taken by a waiter: none is left over.
  EXPECT_EQ(pcond_wait(e.ev, 0), -2);
}
