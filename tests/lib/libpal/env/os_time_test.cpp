#include "libpal/env/os_time.h"

#include <gtest/gtest.h>
#include <time.h>

TEST(OsTime, MonotonicClocksAgreeAndNeverGoBack) {
  uint64_t last = os_time_ms();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = os_time_ms();
    EXPECT_GE(now, last);
    last = now;
  }
  const uint64_t ns = os_time_ns(), us = os_time_us(), ms = os_time_ms();
  EXPECT_LE(ns / 1000, us);
  EXPECT_LE(us / 1000, ms);
  EXPECT_LE(ms - ns / 1000000, 10u);
}

TEST(OsTime, WallClockMatchesTheSystem) {
  os_timespec t{};
  ASSERT_EQ(os_gettime(&t), 0);
  EXPECT_LE(std::llabs(t.sec - static_cast<long long>(time(nullptr))), 1);
  EXPECT_LT(t.nsec, 1000000000u);
  EXPECT_GT(os_uptime_ms(), 0u);
}

TEST(OsTime, MsleepSleepsAtLeastTheTime) {
  const uint64_t t0 = os_time_ms();
  os_msleep(20);
  EXPECT_GE(os_time_ms() - t0, 20u);
  os_usleep(0);
  os_yield();
}
