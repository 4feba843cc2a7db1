/*
 * Checks the os_time clock helpers against fixed arithmetic and against independent readers:
 * Python's time.time, the kernel's /proc/stat boot time and the C library's time(). The wall-clock
 * checks take one of our readings before the other reader and one after it, so they hold however
 * slowly the child process starts. The monotonic checks only require that readings never go back.
 */
#include "libpal/env/os_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/test_util.h"

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
}

TEST(OsTime, AddMilliseconds) {
  struct row {
    os_timespec in;
    int64_t ms;
    os_timespec out;
  };
  // Rows trace carries and saturation. {1,999999999} plus 1 ms gives nsec 1000999999, which
  // carries to {2,999999}. A negative ms yields {kMax,0}, and a sum past kMax seconds, as with
  // {kMax,900000000} plus 200 ms, clamps to {kMax,0}.
  const row rows[] = {
      {{1, 0}, 0, {1, 0}},
      {{1, 0}, 1500, {2, 500000000}},
      {{1, 999999999}, 1, {2, 999999}},
      {{1, 500000000}, 500, {2, 0}},
      {{-5, 0}, 2001, {-3, 1000000}},
      {{7, 123}, -1, {kMax, 0}},
      {{kMax - 1, 900000000}, 200, {kMax, 100000000}},
      {{kMax, 900000000}, 200, {kMax, 0}},
      {{kMax, 0}, 5000, {kMax, 0}},
  };
  for (const row& r : rows) {
    os_timespec t = r.in;
    os_timespec_add_ms(&t, r.ms);
    EXPECT_EQ(t.sec, r.out.sec) << r.in.sec << "+" << r.ms;
    EXPECT_EQ(t.nsec, r.out.nsec) << r.in.sec << "+" << r.ms;
  }
}

TEST(OsTime, WallClockAgreesWithPython) {
  // Python's reading lies between ours, however long python takes to start.
  const int64_t before = os_time_now_sec();
  const int64_t py = std::stoll(run_python("import time\nprint(int(time.time()))\n"));
  timeval tv{};
  // os_gettimeofday reports success with 1, while os_gettime reports it with 0.
  EXPECT_EQ(os_gettimeofday(&tv), 1);
  EXPECT_LE(before, py);
  EXPECT_LE(py, tv.tv_sec);
  EXPECT_LE(tv.tv_sec, os_time_now_sec());
  EXPECT_LT(tv.tv_usec, 1000000);
}

TEST(OsTime, DeadlineLiesAhead) {
  // The deadline lies 1.5 s after a reading of the clock taken between ours.
  const auto ns_of = [](int64_t sec, int64_t nsec) { return sec * 1000000000 + nsec; };
  os_timespec before{}, after{};
  ASSERT_EQ(os_gettime(&before), 0);
  timespec d{};
  os_deadline_ms(&d, 1500);
  ASSERT_EQ(os_gettime(&after), 0);
  // Taking the 1.5 s back off the deadline recovers the clock reading it was built from, which
  // must fall between before and after.
  const int64_t at = ns_of(d.tv_sec, d.tv_nsec) - 1500000000;
  EXPECT_GE(at, ns_of(before.sec, before.nsec));
  EXPECT_LE(at, ns_of(after.sec, after.nsec));
  EXPECT_LT(d.tv_nsec, 1000000000);
  // A negative length means no deadline: the seconds saturate at time_t's maximum.
  os_deadline_ms(&d, -1);
  EXPECT_EQ(d.tv_sec, std::numeric_limits<time_t>::max());
}

TEST(OsTime, BootTimeMatchesTheKernel) {
  const std::string btime =
      run_python("for l in open('/proc/stat'):\n  if l.startswith('btime'): print(l.split()[1])\n");
  ASSERT_FALSE(btime.empty());
  EXPECT_LE(std::abs(os_get_boot_time() - std::stoll(btime)), 2);
}

TEST(OsTime, MonotonicClocksAgreeAndNeverGoBack) {
  uint64_t last = os_time_ms();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = os_time_ms();
    EXPECT_GE(now, last);
    last = now;
  }
  // One clock in three units: readings taken in turn never go back, however
  // long the thread waits between them.
  const uint64_t ms0 = os_time_ms();
  // Each coarser reading is taken after the finer one, so the finer one truncated to the coarser
  // unit can only be less or equal.
  const uint64_t ns = os_time_ns(), us = os_time_us(), ms = os_time_ms();
  EXPECT_LE(ms0, ns / 1000000);
  EXPECT_LE(ns / 1000, us);
  EXPECT_LE(us / 1000, ms);
}

TEST(OsTime, WallClockMatchesTheSystem) {
  const long long before = time(nullptr);
  os_timespec t{};
  ASSERT_EQ(os_gettime(&t), 0);
  // time() may read a coarser copy of the clock, a tick behind.
  EXPECT_LE(before, t.sec);
  EXPECT_LE(t.sec, static_cast<long long>(time(nullptr)) + 1);
  EXPECT_LT(t.nsec, 1000000000u);
  EXPECT_GT(os_uptime_ms(), 0u);
}

TEST(OsTime, MsleepSleepsAtLeastTheTime) {
  const uint64_t t0 = os_time_ms();
  os_msleep(20);
  EXPECT_GE(os_time_ms() - t0, 20u);
  // A zero-length sleep and a yield are only required to return.
  os_usleep(0);
  os_yield();
}
