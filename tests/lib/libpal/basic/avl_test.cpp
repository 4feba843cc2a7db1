/*
 * Exercises the AVL map through its public calls. Random operations are replayed against std::map
 * with avl_check after every step, and smaller cases pin down tree shape, walk order, value
 * release through a callback or os_free, key and value copies, and out-of-memory results. Helpers
 * pack integers into key and value pointers, own each tree through a unique_ptr that calls
 * avl_free, and collect keys by iterator walk. Every walk calls avl_iter_first, then avl_iter_next
 * while it.node is set.
 */
#include "libpal/basic/avl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/libpal/basic/fail_alloc.h"
#include "libpal/env/malloc.h"

namespace {

// With flags 0 keys are compared as these integer values, so walks come out in numeric order.
const void* ikey(uintptr_t k) { return reinterpret_cast<const void*>(k); }
void* ival(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t num(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct avl_deleter {
  void operator()(pl_avl* t) const { avl_free(t); }
};
using avl_ptr = std::unique_ptr<pl_avl, avl_deleter>;

avl_ptr make(uint32_t flags, pl_map_free_fn free_fn = nullptr, void* user = nullptr) {
  pl_map_cfg cfg{};
  cfg.type = PL_MAP_AVL;
  cfg.flags = flags;
  cfg.free_fn = free_fn;
  cfg.user = user;
  return avl_ptr(avl_new(&cfg));
}

// Height is counted in nodes, with null giving 0, and is read from the tree's own left and right
// links.
int height(const pl_avl_node* n) { return n ? 1 + std::max(height(n->left), height(n->right)) : 0; }

std::vector<uintptr_t> walk(const pl_avl* t, int order) {
  std::vector<uintptr_t> keys;
  avl_iter it;
  // Order 0 walks ascending and order 1 walks descending, as the tests below expect.
  for (avl_iter_first(&it, t, order); it.node; avl_iter_next(&it)) keys.push_back(num(it.key));
  // Once the walk ends, the iterator's key and value are cleared along with its node.
  EXPECT_EQ(it.key, nullptr);
  EXPECT_EQ(it.value, nullptr);
  return keys;
}

}  // namespace

// Random operations replayed against std::map, with the tree's own check
// after every step and full walks in both directions now and then.
TEST(Avl, ModelIntegerKeys) {
  std::mt19937 rng(2024);
  avl_ptr t = make(0);
  std::map<uintptr_t, uintptr_t> ref;
  // These are the insert percentages for each phase: growth, shrinking, then churn. Of the rest,
  // ops below 90 delete and the last tenth look up.
  const int insert_pct[] = {70, 30, 50};
  for (int phase = 0; phase < 3; ++phase) {
    for (int step = 0; step < 6000; ++step) {
      const uintptr_t k = 1 + rng() % 1500;
      const unsigned op = rng() % 100;
      if (op < static_cast<unsigned>(insert_pct[phase])) {
        const uintptr_t v = rng();
        // avl_insert returns 1 for a new key and 0 for a replaced value, so the reference decides
        // which one is expected.
        ASSERT_EQ(avl_insert(t.get(), ikey(k), ival(v)), ref.count(k) ? 0 : 1);
        ref[k] = v;
      } else if (op < 90) {
        // avl_delete returns how many entries it removed, 0 or 1, the same as std::map::erase.
        ASSERT_EQ(avl_delete(t.get(), ikey(k)), static_cast<int>(ref.erase(k)));
      } else {
        auto it = ref.find(k);
        ASSERT_EQ(avl_find_node(t.get(), ikey(k)) != nullptr, it != ref.end());
        if (it != ref.end()) {
          ASSERT_EQ(avl_get(t.get(), ikey(k)), ival(it->second));
        }
      }
      ASSERT_EQ(avl_check(t.get()), 1) << "step " << step;
      ASSERT_EQ(avl_count(t.get()), ref.size());
      // A full walk costs O(n), so it runs only every 1000 steps.
      if (step % 1000 == 0) {
        std::vector<uintptr_t> want;
        for (const auto& [k2, v2] : ref) want.push_back(k2);
        ASSERT_EQ(walk(t.get(), 0), want);
        std::reverse(want.begin(), want.end());
        ASSERT_EQ(walk(t.get(), 1), want);
      }
    }
  }
}

// Copied text keys and text values; the tree's memory all comes back (ASan).
TEST(Avl, ModelTextKeys) {
  std::mt19937 rng(31337);
  avl_ptr t = make(PL_MAP_KEY_COPY | PL_MAP_VAL_TEXT);
  std::map<std::string, std::string> ref;
  for (int step = 0; step < 6000; ++step) {
    // Keys "k0" to "k699" are compared as text, so "k10" sorts before "k2" in both the tree and
    // std::map.
    const std::string k = std::string("k").append(std::to_string(rng() % 700));
    if (rng() % 100 < 60) {
      const std::string v = std::string("v").append(std::to_string(rng()));
      ASSERT_EQ(avl_insert(t.get(), k.c_str(), const_cast<char*>(v.c_str())), ref.count(k) ? 0 : 1);
      ref[k] = v;
    } else {
      ASSERT_EQ(avl_delete(t.get(), k.c_str()), static_cast<int>(ref.erase(k)));
    }
    ASSERT_EQ(avl_check(t.get()), 1);
  }
  avl_iter it;
  auto r = ref.begin();
  // The tree and the reference are walked side by side. Since both order text bytewise, the n-th
  // entries must match.
  for (avl_iter_first(&it, t.get(), 0); it.node; avl_iter_next(&it), ++r) {
    ASSERT_NE(r, ref.end());
    EXPECT_EQ(static_cast<const char*>(it.key), r->first);
    EXPECT_EQ(static_cast<const char*>(it.value), r->second);
  }
  EXPECT_EQ(r, ref.end());
}

TEST(Avl, AscendingInsertsMakeAPerfectTree) {
  avl_ptr t = make(0);
  // Rotations on ascending input end in a perfect tree: root 4, height 3, every balance 0.
  for (uintptr_t k = 1; k <= 7; ++k) ASSERT_EQ(avl_insert(t.get(), ikey(k), ival(k)), 1);
  EXPECT_EQ(height(t->root), 3);
  EXPECT_EQ(num(t->root->key), 4u);
  avl_iter it;
  for (avl_iter_first(&it, t.get(), 0); it.node; avl_iter_next(&it)) EXPECT_EQ(it.node->balance, 0);
  EXPECT_EQ(avl_check(t.get()), 1);
  EXPECT_EQ(avl_check_order(t.get()), 1);

  // The root has two children and balance 0: its predecessor takes its place.
  ASSERT_EQ(avl_delete(t.get(), ikey(4)), 1);
  // Key 3 is the largest key in the left subtree, which is why it becomes the root.
  EXPECT_EQ(num(t->root->key), 3u);
  EXPECT_EQ(avl_check(t.get()), 1);
  EXPECT_EQ(walk(t.get(), 0), (std::vector<uintptr_t>{1, 2, 3, 5, 6, 7}));
}

TEST(Avl, WalksInBothOrders) {
  avl_ptr t = make(0);
  // An empty tree yields no entries in either order.
  EXPECT_TRUE(walk(t.get(), 0).empty());
  EXPECT_TRUE(walk(t.get(), 1).empty());
  // Inserting 5, then 1, then 3 needs a double rotation, and both walks must still come out
  // sorted.
  for (uintptr_t k : {5, 1, 3}) ASSERT_EQ(avl_insert(t.get(), ikey(k), nullptr), 1);
  EXPECT_EQ(walk(t.get(), 0), (std::vector<uintptr_t>{1, 3, 5}));
  EXPECT_EQ(walk(t.get(), 1), (std::vector<uintptr_t>{5, 3, 1}));
}

TEST(Avl, MissingKeys) {
  avl_ptr t = make(0);
  for (uintptr_t k : {10, 20, 30}) ASSERT_EQ(avl_insert(t.get(), ikey(k), ival(k)), 1);
  // Deleting an absent key returns 0 and leaves the count at 3.
  EXPECT_EQ(avl_delete(t.get(), ikey(15)), 0);
  EXPECT_EQ(avl_count(t.get()), 3u);
  EXPECT_EQ(avl_get(t.get(), ikey(15)), nullptr);
  EXPECT_EQ(avl_find_node(t.get(), ikey(15)), nullptr);
  EXPECT_EQ(avl_check(t.get()), 1);
}

TEST(Avl, ReplacingReleasesTheOldValueOnce) {
  std::vector<uintptr_t> freed;
  // The callback receives the user pointer from the config and the value being released.
  auto record = [](void* user, void* v) { static_cast<std::vector<uintptr_t>*>(user)->push_back(num(v)); };
  avl_ptr t = make(PL_AVL_VAL_CB, record, &freed);
  ASSERT_EQ(avl_insert(t.get(), ikey(1), ival(100)), 1);
  ASSERT_EQ(avl_insert(t.get(), ikey(2), ival(200)), 1);
  // Replacing key 1 returns 0 and releases only the old value 100.
  ASSERT_EQ(avl_insert(t.get(), ikey(1), ival(101)), 0);
  EXPECT_EQ(avl_count(t.get()), 2u);
  EXPECT_EQ(avl_get(t.get(), ikey(1)), ival(101));
  EXPECT_EQ(freed, std::vector<uintptr_t>({100}));
  ASSERT_EQ(avl_insert(t.get(), ikey(1), ival(101)), 0);  // same pointer: kept, not released
  EXPECT_EQ(freed, std::vector<uintptr_t>({100}));
  ASSERT_EQ(avl_delete(t.get(), ikey(2)), 1);
  EXPECT_EQ(freed, std::vector<uintptr_t>({100, 200}));
  ASSERT_EQ(avl_insert(t.get(), ikey(3), ival(300)), 1);
  // release() hands the tree to avl_free right here, so 101 and 300 are released before the check.
  avl_free(t.release());  // in ascending order
  EXPECT_EQ(freed, std::vector<uintptr_t>({100, 200, 101, 300}));

  // Flag 0x200 frees with os_free (ASan checks it).
  avl_ptr own = make(PL_MAP_VAL_OWN);
  // os_strdup allocates what the tree later frees: the replacement releases "a", and avl_free at
  // the end of scope releases "b".
  ASSERT_EQ(avl_insert(own.get(), ikey(1), os_strdup("a")), 1);
  ASSERT_EQ(avl_insert(own.get(), ikey(1), os_strdup("b")), 0);
  void* same = avl_get(own.get(), ikey(1));
  // Reinserting the stored pointer keeps it, so the later read still sees "b".
  ASSERT_EQ(avl_insert(own.get(), ikey(1), same), 0);
  EXPECT_STREQ(static_cast<const char*>(avl_get(own.get(), ikey(1))), "b");
}

TEST(Avl, TextCopiesAndBorrowedKeys) {
  avl_ptr t = make(PL_MAP_KEY_COPY | PL_MAP_VAL_TEXT);
  char key[] = "beta";
  char val[] = "one";
  ASSERT_EQ(avl_insert(t.get(), key, val), 1);
  // Overwriting the caller's buffers after the insert shows that the tree holds its own copies.
  strcpy(key, "zzzz");
  strcpy(val, "two");
  EXPECT_STREQ(static_cast<const char*>(avl_get(t.get(), "beta")), "one");
  // Passing the tree's own stored value back as the new value must not lose it.
  ASSERT_EQ(avl_insert(t.get(), "beta", avl_get(t.get(), "beta")), 0);  // its own copy again
  EXPECT_STREQ(static_cast<const char*>(avl_get(t.get(), "beta")), "one");
  // A null key is refused with -1.
  EXPECT_EQ(avl_insert(t.get(), nullptr, nullptr), -1);

  avl_ptr ref = make(PL_MAP_KEY_REF);
  // With PL_MAP_KEY_REF the literals are stored as given. They stay valid for the whole program,
  // and the walk orders them as text.
  for (const char* k : {"pear", "apple", "fig"}) ASSERT_EQ(avl_insert(ref.get(), k, nullptr), 1);
  std::vector<std::string> keys;
  avl_iter it;
  for (avl_iter_first(&it, ref.get(), 0); it.node; avl_iter_next(&it))
    keys.push_back(static_cast<const char*>(it.key));
  EXPECT_EQ(keys, (std::vector<std::string>{"apple", "fig", "pear"}));
}

// A node or copy that cannot be allocated is a failure of its own, not a
// replacement, and leaves the tree as it was.
TEST(Avl, OutOfMemoryIsReported) {
  avl_ptr t = make(PL_MAP_KEY_COPY | PL_MAP_VAL_TEXT);
  ASSERT_EQ(avl_insert(t.get(), "a", const_cast<char*>("1")), 1);
  // The budget lets 0, 1 or 2 allocations through before refusing, so each allocation step of an
  // insert gets its turn to fail.
  for (long budget : {0L, 1L, 2L}) {
    fail_alloc guard;
    fail_alloc::budget = budget;
    EXPECT_EQ(avl_insert(t.get(), "b", const_cast<char*>("2")), -1) << budget;
    EXPECT_EQ(avl_insert(t.get(), "a", const_cast<char*>("3")), -1) << budget;
    // The budget is set back to -1 so the checks below can allocate freely.
    fail_alloc::budget = -1;
    EXPECT_EQ(avl_count(t.get()), 1u);
    EXPECT_EQ(avl_get(t.get(), "b"), nullptr);
    // The failed replacement left the old value "1" in place.
    EXPECT_STREQ(static_cast<const char*>(avl_get(t.get(), "a")), "1");
    EXPECT_EQ(avl_check(t.get()), 1);
  }
}
