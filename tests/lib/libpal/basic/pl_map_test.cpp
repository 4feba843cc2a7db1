/*
 * Tests the map behind its one pl_map interface, where cfg.type chooses either a dictionary or an
 * AVL tree. make builds a map from a type, flags and a lock setting and wraps it in a unique_ptr
 * that calls pl_map_free. entries walks the map with the iterator in a given direction until the
 * key comes back null. The model test replays random set, del and get calls against
 * std::unordered_map, and requires the AVL walk to come out in key order both forwards and
 * backwards. Other tests cover defaults, refused types, nth and foreach following the iteration
 * order, allocation failure, and a locked map shared by four threads.
 */
#include "libpal/basic/pl_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/libpal/basic/fail_alloc.h"

namespace {

// These helpers pack small integers and C strings into the pointer types the map API takes, and
// read them back.
const void* ikey(uintptr_t k) { return reinterpret_cast<const void*>(k); }
void* ival(uintptr_t v) { return reinterpret_cast<void*>(v); }
void* tval(const char* t) { return const_cast<char*>(t); }
const char* text(const void* p) { return static_cast<const char*>(p); }

struct map_deleter {
  void operator()(pl_map* m) const { pl_map_free(m); }
};
using map_ptr = std::unique_ptr<pl_map, map_deleter>;

map_ptr make(int32_t type, uint32_t flags, int32_t lock = 0) {
  pl_map_cfg cfg{};
  cfg.type = type;
  cfg.flags = flags;
  cfg.lock = lock;
  return map_ptr(pl_map_new(&cfg));
}

std::vector<std::pair<std::string, std::string>> entries(pl_map* m, int order) {
  std::vector<std::pair<std::string, std::string>> out;
  pl_map_iter it;
  // The walk ends when the iterator's key is null; at that point the value must be null too.
  for (pl_map_iter_first(m, &it, order); it.key; pl_map_iter_next(m, &it))
    out.emplace_back(text(it.key), text(it.value));
  EXPECT_EQ(it.value, nullptr);
  return out;
}

}  // namespace

// The same random operations through the map on both implementations,
// replayed against std::unordered_map (dictionary) and std::map (AVL, whose
// walk must also come out in key order).
TEST(PlMap, ModelBothTypes) {
  // Type 0 must also produce a map; its walk is compared as an unordered set, like the
  // dictionary's.
  for (int32_t type : {int32_t{0}, int32_t{PL_MAP_DICT}, int32_t{PL_MAP_AVL}}) {
    SCOPED_TRACE(type);
    std::mt19937 rng(4242);
    // k and v are std::strings destroyed at the end of each step, so later gets and the final walk
    // depend on the map keeping its own copies under these flags.
    map_ptr m = make(type, PL_MAP_KEY_COPY | PL_MAP_VAL_TEXT, 1);
    ASSERT_TRUE(m);
    std::unordered_map<std::string, std::string> ref;
    for (int step = 0; step < 8000; ++step) {
      // 900 key names over 8000 steps make overwrites, deletes of present keys and deletes of
      // absent keys all common.
      const std::string k = "key" + std::to_string(rng() % 900);
      const unsigned op = rng() % 100;
      if (op < 50) {
        const std::string v = std::to_string(rng());
        ASSERT_EQ(pl_map_set(m.get(), k.c_str(), tval(v.c_str())), 0);
        ref[k] = v;
      } else if (op < 80) {
        // del returns 0 only when the key was there; std::map erase returns the number removed,
        // which selects the expected code.
        ASSERT_EQ(pl_map_del(m.get(), k.c_str()), ref.erase(k) ? 0 : -1);
      } else {
        auto it = ref.find(k);
        const char* got = text(pl_map_get(m.get(), k.c_str()));
        ASSERT_EQ(got != nullptr, it != ref.end());
        if (got) {
          ASSERT_EQ(got, it->second);
        }
      }
      ASSERT_EQ(pl_map_count(m.get()), static_cast<int64_t>(ref.size()));
    }
    const std::map<std::string, std::string> sorted(ref.begin(), ref.end());
    auto got = entries(m.get(), 0);
    // Only the AVL tree promises key order. The dictionary's entries are checked as a set by
    // loading them into a std::map.
    if (type == PL_MAP_AVL) {
      const std::vector<std::pair<std::string, std::string>> want(sorted.begin(), sorted.end());
      EXPECT_EQ(got, want);
      const std::vector<std::pair<std::string, std::string>> rwant(sorted.rbegin(), sorted.rend());
      // Order 1 walks the tree from the largest key down.
      EXPECT_EQ(entries(m.get(), 1), rwant);
    } else {
      const std::map<std::string, std::string> as_map(got.begin(), got.end());
      EXPECT_EQ(as_map, sorted);
    }
  }
}

TEST(PlMap, UnknownTypeIsRefused) {
  pl_map_cfg cfg{};
  cfg.type = 3;
  // Types 3 and -1 are both rejected with a null map.
  EXPECT_EQ(pl_map_new(&cfg), nullptr);
  cfg.type = -1;
  EXPECT_EQ(pl_map_new(&cfg), nullptr);
}

TEST(PlMap, GetAndDefaults) {
  for (int32_t type : {PL_MAP_DICT, PL_MAP_AVL}) {
    // With flags 0, the integer keys and values set through ikey and ival are the entries
    // themselves.
    map_ptr m = make(type, 0);
    EXPECT_EQ(pl_map_get(m.get(), ikey(5)), nullptr);
    EXPECT_EQ(pl_map_get_def(m.get(), ikey(5), ival(9)), ival(9));
    ASSERT_EQ(pl_map_set(m.get(), ikey(5), ival(50)), 0);
    ASSERT_EQ(pl_map_set(m.get(), ikey(6), nullptr), 0);
    EXPECT_EQ(pl_map_get_def(m.get(), ikey(5), ival(9)), ival(50));
    EXPECT_EQ(pl_map_get_def(m.get(), ikey(6), ival(9)), ival(9));  // null value gives the default
    EXPECT_EQ(pl_map_get_nolock(m.get(), ikey(5)), ival(50));
    ASSERT_EQ(pl_map_set(m.get(), ikey(5), ival(51)), 0);  // replacing is a success
    EXPECT_EQ(pl_map_count(m.get()), 2);
    EXPECT_EQ(pl_map_del(m.get(), ikey(7)), -1);
    EXPECT_EQ(pl_map_del(m.get(), ikey(5)), 0);
    EXPECT_EQ(pl_map_count(m.get()), 1);
  }
  // pl_map_new_dict makes a dictionary without a lock.
  map_ptr d(pl_map_new_dict(PL_MAP_KEY_COPY));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, PL_MAP_DICT);
  EXPECT_EQ(d->lock, nullptr);
}

TEST(PlMap, NthAndForeachFollowTheIteration) {
  for (int32_t type : {PL_MAP_DICT, PL_MAP_AVL}) {
    map_ptr m = make(type, PL_MAP_KEY_COPY | PL_MAP_VAL_TEXT, 1);
    for (const char* k : {"c", "a", "d", "b"}) ASSERT_EQ(pl_map_set(m.get(), k, tval(k)), 0);
    const auto order = entries(m.get(), 0);
    ASSERT_EQ(order.size(), 4u);
    // nth(i) must return the i-th pair of the iterator walk, whichever the type.
    for (size_t i = 0; i < order.size(); ++i) {
      const void* k = nullptr;
      void* v = nullptr;
      ASSERT_EQ(pl_map_nth(m.get(), static_cast<int64_t>(i), &k, &v), 0);
      EXPECT_EQ(text(k), order[i].first);
      EXPECT_EQ(text(v), order[i].second);
    }
    // Index 4 equals the count and -1 is negative; both are refused, and null output pointers are
    // accepted when the call fails.
    EXPECT_EQ(pl_map_nth(m.get(), 4, nullptr, nullptr), -1);
    EXPECT_EQ(pl_map_nth(m.get(), -1, nullptr, nullptr), -1);

    std::vector<std::pair<std::string, std::string>> seen;
    auto collect = [](void* arg, const void* k, void* v) {
      static_cast<std::vector<std::pair<std::string, std::string>>*>(arg)->emplace_back(text(k), text(v));
    };
    // foreach hands each pair to the callback in the same order as the walk and returns 0.
    EXPECT_EQ(pl_map_foreach(m.get(), collect, &seen), 0);
    EXPECT_EQ(seen, order);
  }
}

TEST(PlMap, AvlAllocationFailureIsAFailedSet) {
  map_ptr m = make(PL_MAP_AVL, PL_MAP_KEY_COPY);
  ASSERT_EQ(pl_map_set(m.get(), "a", nullptr), 0);
  {
    // Inside this scope the budget is set to 0, and setting a new key fails; the entry count
    // afterwards shows no partial entry was left.
    fail_alloc guard;
    fail_alloc::budget = 0;
    EXPECT_EQ(pl_map_set(m.get(), "b", nullptr), -1);
  }
  EXPECT_EQ(pl_map_count(m.get()), 1);
}

// A locked map shared by threads that each own a range of keys.
TEST(PlMap, LockedMapAcrossThreads) {
  // Each thread writes its own keys t*10000 + 1..2000 and deletes the odd ones, so 1000 keys per
  // thread remain, 4000 in all.
  for (int32_t type : {PL_MAP_DICT, PL_MAP_AVL}) {
    map_ptr m = make(type, 0, 1);
    ASSERT_NE(m->lock, nullptr);
    std::vector<std::thread> ts;
    for (uintptr_t t = 0; t < 4; ++t)
      ts.emplace_back([&m, t] {
        for (uintptr_t i = 1; i <= 2000; ++i) {
          const uintptr_t k = t * 10000 + i;
          EXPECT_EQ(pl_map_set(m.get(), ikey(k), ival(k)), 0);
          EXPECT_EQ(pl_map_get(m.get(), ikey(k)), ival(k));
          if (i % 2) {
            EXPECT_EQ(pl_map_del(m.get(), ikey(k)), 0);
          }
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(pl_map_count(m.get()), 4 * 1000);
    // get_nolock is only called while the caller holds the map's lock itself.
    pl_map_lock(m.get());
    // Key 10002 belongs to thread 1 and is even, so it was kept.
    EXPECT_EQ(pl_map_get_nolock(m.get(), ikey(10002)), ival(10002));
    pl_map_unlock(m.get());
  }
}
