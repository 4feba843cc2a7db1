/*
 * Tests the two allocator managers: a slab manager that hands out blocks of one item size and a
 * pool manager that takes any size. Each keeps its live blocks in its lb list, so lbuf_count shows
 * how many are still out. free_all empties that list, and destroy is called with one block still
 * live. A nonzero flag at init must abort.
 */
#include "libpal/memory/mem_alloc_mgr.h"

#include <gtest/gtest.h>

#include <string>

TEST(MemAllocMgr, SlabBlocksHaveTheItemSize) {
  mem_alloc_mgr* m = mem_slab_mgr_init(0, nullptr, 48);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->flag, 0);
  auto* a = static_cast<char*>(mem_slab_mgr_calloc(m));
  ASSERT_NE(a, nullptr);
  // The calloc block is compared over all 48 bytes, the item size given at init, so both the
  // zeroing and the length are checked.
  EXPECT_EQ(std::string(a, 48), std::string(48, '\0'));
  void* b = mem_slab_mgr_malloc(m);
  EXPECT_EQ(lbuf_count(m->lb), 2u);
  mem_slab_mgr_free(m, b);
  EXPECT_EQ(lbuf_count(m->lb), 1u);
  mem_slab_mgr_free_all(m);
  EXPECT_EQ(lbuf_count(m->lb), 0u);
  mem_slab_mgr_malloc(m);  // left for destroy
  mem_slab_mgr_destroy(m);
}

TEST(MemAllocMgr, PoolTakesAnySize) {
  mem_alloc_mgr* m = mem_pool_mgr_init(0, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(mem_pool_mgr_malloc(m, 1), nullptr);
  void* big = mem_pool_mgr_malloc(m, 100000);
  EXPECT_NE(big, nullptr);
  char* s = mem_pool_mgr_strdup(m, "pool text");
  EXPECT_STREQ(s, "pool text");
  mem_pool_mgr_free(m, big);
  EXPECT_EQ(lbuf_count(m->lb), 2u);
  mem_pool_mgr_free_all(m);
  EXPECT_EQ(lbuf_count(m->lb), 0u);
  mem_pool_mgr_strdup(m, "left for destroy");
  mem_pool_mgr_destroy(m);
}

TEST(MemAllocMgr, NonZeroFlagStops) {
  // EXPECT_DEATH runs each call in a child process; the regex escapes the brackets because the
  // message contains expr[0].
  EXPECT_DEATH(mem_slab_mgr_init(1, nullptr, 8), "expr\\[0\\]: assert failed");
  EXPECT_DEATH(mem_pool_mgr_init(2, nullptr), "expr\\[0\\]: assert failed");
}
