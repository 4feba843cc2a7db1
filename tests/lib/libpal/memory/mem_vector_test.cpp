/*
 * Tests the pointer vector. push appends a pointer, or with MEM_VECTOR_UNIQUE skips one already
 * present. Deletions shift later items down, and a null entry always follows the last item. A
 * random run replays every operation against std::vector in both modes, while capacity rules and
 * locked pushes from four threads are checked separately.
 */
#include "libpal/memory/mem_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace {

// Only ten addresses exist, so repeats are common and unique mode is exercised often.
char pool[10];

// Random operations replayed against std::vector, in normal and unique mode.
TEST(MemVector, RandomOperationsMatchVector) {
  std::mt19937 rng(31);
  for (uint32_t flags : {0u, static_cast<uint32_t>(MEM_VECTOR_UNIQUE)}) {
    mem_vector v{};
    v.flags = flags;
    ASSERT_EQ(mem_vector_init2(&v, 2), 0);
    std::vector<void*> ref;
    for (int step = 0; step < 2000; step++) {
      void* p = &pool[rng() % 10];
      const uint32_t n = static_cast<uint32_t>(ref.size());
      const uint32_t idx = rng() % (n + 2);
      switch (rng() % 8) {
        case 0:
        case 1: {
          // The -7 sentinel shows whether push2 wrote an index: in unique mode a duplicate still
          // returns 0 but leaves at untouched.
          int32_t at = -7;
          ASSERT_EQ(mem_vector_push2(&v, p, &at), 0);
          if ((flags & MEM_VECTOR_UNIQUE) && std::find(ref.begin(), ref.end(), p) != ref.end()) {
            ASSERT_EQ(at, -7);
          } else {
            ref.push_back(p);
            ASSERT_EQ(at, static_cast<int32_t>(ref.size()) - 1);
          }
          break;
        }
        case 2: {
          void* got = nullptr;
          if (idx < n) {
            ASSERT_EQ(mem_vector_del_idx2(&v, idx, &got), 0);
            ASSERT_EQ(got, ref[idx]);
            ref.erase(ref.begin() + idx);
          } else {
            ASSERT_EQ(mem_vector_del_idx2(&v, idx, &got), -1);
          }
          break;
        }
        case 3: {
          auto it = std::find(ref.begin(), ref.end(), p);
          // del returns the index of the first match it removed, or -1 when the pointer is absent.
          ASSERT_EQ(mem_vector_del(&v, p), it == ref.end() ? -1 : static_cast<int>(it - ref.begin()));
          if (it != ref.end()) ref.erase(it);
          break;
        }
        case 4: {
          // k is usually 0 to 2 but 0xFFFFFFFF one time in six; del_head removes min(k, count)
          // items from the front and succeeds even when k is past the end.
          const uint32_t k = rng() % 6 == 0 ? 0xFFFFFFFFu : rng() % 3;
          ASSERT_EQ(mem_vector_del_head(&v, k), 0);
          ref.erase(ref.begin(), ref.begin() + std::min(k, n));
          break;
        }
        case 5:
          ASSERT_EQ(mem_vector_get(&v, idx), idx < n ? ref[idx] : nullptr);
          ASSERT_EQ(mem_vector_set(&v, idx, p), idx < n ? 0 : -1);
          if (idx < n) ref[idx] = p;
          break;
        case 6: {
          auto it = std::find(ref.begin(), ref.end(), p);
          ASSERT_EQ(mem_vector_find(&v, p), it == ref.end() ? -1 : static_cast<int>(it - ref.begin()));
          break;
        }
        default:
          if (rng() % 20 == 0) {
            ASSERT_EQ(mem_vector_clear(&v), 0);
            ref.clear();
          }
          break;
      }
      ASSERT_EQ(v.arr.count, static_cast<int32_t>(ref.size()));
      ASSERT_TRUE(std::equal(ref.begin(), ref.end(), v.arr.items));
      // After every step items[count] must be null, so the array always keeps a terminating slot.
      ASSERT_EQ(v.arr.items[v.arr.count], nullptr);
    }
    mem_vector_exit(&v);
    EXPECT_EQ(v.arr.count, 0);
  }
}

TEST(MemVector, UniqueModeKeepsOneCopy) {
  for (uint32_t flags : {0u, static_cast<uint32_t>(MEM_VECTOR_UNIQUE)}) {
    mem_vector v{};
    v.flags = flags;
    mem_vector_init(&v);
    // Plain init starts at a capacity of 16.
    EXPECT_EQ(v.arr.capacity, 16);
    mem_vector_push(&v, &pool[0]);
    mem_vector_push(&v, &pool[0]);
    EXPECT_EQ(v.arr.count, flags ? 1 : 2);
    mem_vector_exit(&v);
  }
}

TEST(MemVector, Reserve) {
  mem_vector v{};
  mem_vector_init(&v);
  EXPECT_EQ(mem_vector_reserve(&v, 8), -1);
  EXPECT_EQ(v.arr.capacity, 16);
  EXPECT_EQ(mem_vector_reserve(&v, 40), 0);
  EXPECT_EQ(v.arr.capacity, 40);
  // All 41 entries, 0 through 40, are null, including the one just past capacity; reset then
  // returns the capacity to 16.
  for (int i = 0; i <= 40; i++) EXPECT_EQ(v.arr.items[i], nullptr);
  ASSERT_EQ(mem_vector_reset(&v), 0);
  EXPECT_EQ(v.arr.capacity, 16);
  mem_vector_exit(&v);
}

TEST(MemVector, LockedPushesFromThreads) {
  mem_vector v{};
  // With lock_on set before init, init creates v.mutex, as the next assertion checks.
  v.lock_on = 1;
  ASSERT_EQ(mem_vector_init(&v), 0);
  ASSERT_NE(v.mutex, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&v, t] {
      for (int i = 0; i < 500; i++) mem_vector_push(&v, &pool[t]);
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 500 pushes give 2000, because the vector is not in unique mode and repeated
  // pointers all count.
  EXPECT_EQ(v.arr.count, 2000);
  mem_vector_exit(&v);
}

}  // namespace
