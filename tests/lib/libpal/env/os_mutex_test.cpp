/*
 * Tests os_mutex. A null handle makes lock, unlock and trylock return 0 and free do nothing, while
 * success returns 1. trylock fails in another thread while the lock is held, and os_mutex_guard
 * serialises increments.
 */
#include "libpal/env/os_mutex.h"

#include <gtest/gtest.h>

#include <thread>

TEST(OsMutex, NullHandleIsNoLock) {
  EXPECT_EQ(os_mutex_lock(nullptr), 0);
  EXPECT_EQ(os_mutex_unlock(nullptr), 0);
  EXPECT_EQ(os_mutex_trylock(nullptr), 0);
  os_mutex_free(nullptr);
}

TEST(OsMutex, TrylockFailsWhileAnotherThreadHolds) {
  os_mutex* m = os_mutex_new();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(os_mutex_lock(m), 1);
  int other = -1;
  std::thread([&] { other = os_mutex_trylock(m); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(os_mutex_unlock(m), 1);
  std::thread([&] {
    other = os_mutex_trylock(m);
    if (other) os_mutex_unlock(m);
  }).join();
  EXPECT_EQ(other, 1);
  os_mutex_free(m);
}

TEST(OsMutex, SerialisesIncrements) {
  os_mutex* m = os_mutex_new();
  long n = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        // The guard holds the lock for one increment; 4 threads × 10000 reach 40000 only if none
        // is lost.
        os_mutex_guard g(m);
        ++n;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(n, 40000);
  os_mutex_free(m);
}
