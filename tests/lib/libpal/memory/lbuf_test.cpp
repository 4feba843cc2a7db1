/*
 * Tests the lbuf block allocator. It keeps each block it hands out in a list that an iterator
 * walks in allocation order. It runs optional constructor and destructor hooks with a user
 * pointer, and gives fixed-size slab blocks when an item size is set. Ownership is checked by
 * exact block address, and a thread holding the lbuf lock can walk and free without deadlocking
 * while other threads' frees wait. The owned wrapper ties each lbuf's lifetime to the test scope.
 */
#include "libpal/memory/lbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/os_time.h"
#include "support/test_util.h"

namespace {

// Records the block pointers given to the hooks, in call order; p is the user pointer from the
// config.
struct calls {
  std::vector<void*> ctor, dtor;
  static void on_ctor(void* d, void* p) { static_cast<calls*>(p)->ctor.push_back(d); }
  static void on_dtor(void* d, void* p) { static_cast<calls*>(p)->dtor.push_back(d); }
};

// Collects blocks in iterator order until lbuf_iter_next returns null.
std::vector<void*> walk(lbuf* lb) {
  std::vector<void*> out;
  lbuf_iter it{};
  lbuf_iter_init(lb, &it);
  while (void* d = lbuf_iter_next(&it)) out.push_back(d);
  return out;
}

// Calls lbuf_exit at scope end, so each test's lbuf is released even when an ASSERT returns early.
struct owned {
  lbuf* lb;
  explicit owned(const lbuf_cfg& cfg) : lb(lbuf_init(&cfg)) {}
  ~owned() { lbuf_exit(lb); }
};

}  // namespace

TEST(Lbuf, WalkFollowsAllocationOrder) {
  calls c;
  // The last config field is the slab item size, 0 here; the fourth is passed to both hooks as p.
  owned o(lbuf_cfg{"recs", calls::on_ctor, calls::on_dtor, &c, 0});
  ASSERT_NE(o.lb, nullptr);
  std::vector<void*> ps;
  for (int i = 0; i < 5; ++i) ps.push_back(lbuf_malloc(o.lb, 16 + i));
  // The constructor runs once per block, in allocation order.
  EXPECT_EQ(c.ctor, ps);
  EXPECT_EQ(walk(o.lb), ps);
  lbuf_free(o.lb, ps[2]);
  EXPECT_EQ(c.dtor, std::vector<void*>{ps[2]});
  ps.erase(ps.begin() + 2);
  EXPECT_EQ(walk(o.lb), ps);
  EXPECT_EQ(lbuf_count(o.lb), 4u);
  // Freeing null calls no destructor: after free_all the count is 1 + 4 = 5, not 6.
  lbuf_free(o.lb, nullptr);
  lbuf_free_all(o.lb);
  EXPECT_EQ(lbuf_count(o.lb), 0u);
  EXPECT_TRUE(walk(o.lb).empty());
  EXPECT_EQ(c.dtor.size(), 5u);
}

TEST(Lbuf, ZeroedBlocksAndTexts) {
  // A slab item size of 24 lets the slab calls below work.
  owned o(lbuf_cfg{nullptr, nullptr, nullptr, nullptr, 24});
  auto* z = static_cast<unsigned char*>(lbuf_malloc0(o.lb, 64));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(z), 64), std::string(64, '\0'));
  auto* s = static_cast<unsigned char*>(lbuf_slab_malloc0(o.lb));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s), 24), std::string(24, '\0'));
  EXPECT_NE(lbuf_slab_malloc(o.lb), nullptr);
  EXPECT_STREQ(lbuf_strdup(o.lb, "copy me"), "copy me");
  EXPECT_STREQ(lbuf_strndup(o.lb, "copy me", 4), "copy");
  EXPECT_STREQ(lbuf_strndup(o.lb, "ab", 10), "ab");
  char* f = lbuf_asprintf(o.lb, "%s-%05d", "id", 42);
  EXPECT_STREQ(f, "id-00042");
  // Seven blocks: malloc0, two slab blocks, strdup, two strndup and asprintf.
  EXPECT_EQ(lbuf_count(o.lb), 7u);
  // Texts are blocks of the lbuf like any other.
  EXPECT_EQ(lbuf_is_own(o.lb, f), 1);
}

TEST(Lbuf, ReallocGrowsByMovingAndShrinksInPlace) {
  calls c;
  owned o(lbuf_cfg{nullptr, nullptr, calls::on_dtor, &c, 0});
  auto* p = static_cast<char*>(lbuf_malloc(o.lb, 10));
  memcpy(p, "0123456789", 10);
  // A smaller size keeps the same block.
  EXPECT_EQ(lbuf_realloc(o.lb, p, 8), p);
  auto* q = static_cast<char*>(lbuf_realloc(o.lb, p, 20));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_EQ(std::string(q, 10), "0123456789");
  // Growing copies the data into a new block and destroys the old one, so the destructor sees p.
  EXPECT_EQ(c.dtor, std::vector<void*>{p});
  EXPECT_EQ(walk(o.lb), std::vector<void*>{q});
  // Size 0 frees the block and returns null.
  EXPECT_EQ(lbuf_realloc(o.lb, q, 0), nullptr);
  EXPECT_EQ(lbuf_count(o.lb), 0u);
  // A null pointer makes realloc allocate a new block.
  void* n = lbuf_realloc(o.lb, nullptr, 5);
  EXPECT_EQ(walk(o.lb), std::vector<void*>{n});
}

TEST(Lbuf, OwnershipIsExact) {
  owned a(lbuf_cfg{}), b(lbuf_cfg{});
  auto* p = static_cast<char*>(lbuf_malloc(a.lb, 8));
  void* q = lbuf_malloc(b.lb, 8);
  EXPECT_EQ(lbuf_is_own(a.lb, p), 1);
  // Only the block's own start address counts: an interior pointer or another lbuf's block is not
  // owned.
  EXPECT_EQ(lbuf_is_own(a.lb, p + 1), 0);
  EXPECT_EQ(lbuf_is_own(a.lb, q), 0);
}

TEST(Lbuf, SlabWithoutItemSizeFailsSoftly) {
  owned o(lbuf_cfg{});
  stderr_capture cap;
  // A slab request with item size 0 returns null and logs the failed check instead of stopping the
  // process.
  EXPECT_EQ(lbuf_slab_malloc(o.lb), nullptr);
  EXPECT_NE(cap.text().find("expr[B->item_size != 0]: chk_assert failed"), std::string::npos);
}

// A walk holds the lbuf: its own thread frees without deadlocking, another
// thread's free waits until the walk ends.
TEST(Lbuf, WalkerAloneSkipsTheLock) {
  owned o(lbuf_cfg{});
  std::vector<void*> ps;
  for (int i = 0; i < 4; ++i) ps.push_back(lbuf_malloc(o.lb, 8));
  std::atomic<int> other{0};
  // The main thread holds the lock before the other thread tries its free, so that free must wait.
  lbuf_lock(o.lb);
  std::thread t([&] {
    other = 1;
    lbuf_free(o.lb, ps[3]);
    other = 2;
  });
  while (other.load() == 0) os_yield();
  lbuf_iter it{};
  lbuf_iter_init(o.lb, &it);
  int seen = 0;
  while (void* d = lbuf_iter_next(&it)) {
    ++seen;
    if (d == ps[1]) lbuf_free(o.lb, d);  // already stepped past it
  }
  // All four blocks are seen, including ps[3], whose free is still blocked.
  EXPECT_EQ(seen, 4);
  // other is set to 1 just before the free call and reaches 2 only after it, so 1 here means the
  // free is still waiting.
  EXPECT_EQ(other.load(), 1);  // still waiting for the lock
  EXPECT_EQ(lbuf_count(o.lb), 3u);
  lbuf_unlock(o.lb);
  // Unlocking lets the waiting free finish, leaving ps[0] and ps[2].
  t.join();
  EXPECT_EQ(other.load(), 2);
  EXPECT_EQ(walk(o.lb), (std::vector<void*>{ps[0], ps[2]}));
}

TEST(Lbuf, ManyThreadsAllocateAndFree) {
  owned o(lbuf_cfg{});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      std::vector<void*> mine;
      for (int i = 0; i < 2000; ++i) mine.push_back(lbuf_malloc(o.lb, 32));
      // Each of 4 threads keeps 1000 of its 2000 blocks, so 4000 remain.
      for (size_t i = 0; i < mine.size(); i += 2) lbuf_free(o.lb, mine[i]);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(lbuf_count(o.lb), 4000u);
  EXPECT_EQ(walk(o.lb).size(), 4000u);
}
