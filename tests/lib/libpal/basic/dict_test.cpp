/*
 * Tests the open-addressing hash table behind dict_new, through random runs against
 * std::unordered_map and focused cases. check_shape reads the table directly: the size is a power
 * of two of at least 8, live slots match used, and at least a third of the slots stay empty. Null
 * marks an empty slot and an all-ones pointer marks a deleted one. Keys are integers packed into
 * pointers, or copied or borrowed texts, with a hash that sends every key down one chain in some
 * runs. fail_alloc refuses allocations to reach the out-of-memory paths, and each table is owned
 * by a unique_ptr that calls dict_exit.
 */
#include "libpal/basic/dict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/libpal/basic/fail_alloc.h"
#include "libpal/env/malloc.h"

namespace {

// With flags 0 the key is this integer itself, not a pointer to data.
const void* ikey(uint32_t k) { return reinterpret_cast<const void*>(uintptr_t{k}); }
void* ival(uintptr_t v) { return reinterpret_cast<void*>(v); }
void* tval(const char* t) { return const_cast<char*>(t); }

struct dict_deleter {
  void operator()(pl_dict* d) const { dict_exit(d); }
};
using dict_ptr = std::unique_ptr<pl_dict, dict_deleter>;

dict_ptr make(uint32_t flags, pl_map_key_fn key_fn = nullptr, pl_map_free_fn free_fn = nullptr,
              void* user = nullptr) {
  pl_map_cfg cfg{};
  cfg.flags = flags;
  cfg.key_fn = key_fn;
  cfg.free_fn = free_fn;
  cfg.user = user;
  return dict_ptr(dict_new(&cfg));
}

// Slot index of a live key, or -1.
int64_t slot_of(const pl_dict* d, const void* key, bool text) {
  for (uint64_t i = 0; i < d->size; ++i) {
    const void* k = d->slots[i].key;
    // Empty slots hold null and deleted slots hold the all-ones pointer; both are skipped.
    if (!k || k == reinterpret_cast<void*>(~uintptr_t{0})) continue;
    // Text keys are compared by content, since a copied key lives at its own address.
    if (text ? strcmp(static_cast<const char*>(k), static_cast<const char*>(key)) == 0 : k == key)
      return static_cast<int64_t>(i);
  }
  return -1;
}

// All keys hash alike: every lookup walks one long probe chain.
const void* one_hash(const void*, uint32_t* len) {
  *len = 1;
  // Each key is reduced to the same one-byte input "x", whatever its text.
  return "x";
}

// Every entry by walking with dict_next.
std::map<std::string, std::string> text_entries(const pl_dict* d) {
  std::map<std::string, std::string> out;
  int64_t pos = 0;
  const void* k;
  void* v;
  // dict_next returns 0 for each live entry and moves pos past it. The loop ends when it returns
  // nonzero.
  while (dict_next(d, &pos, &k, &v) == 0) {
    // A failed emplace would mean the walk returned a key twice. Null values are recorded as
    // "<null>".
    EXPECT_TRUE(out.emplace(static_cast<const char*>(k), v ? static_cast<const char*>(v) : "<null>").second);
  }
  // At the end of the walk the key output is set to null.
  EXPECT_EQ(k, nullptr);
  return out;
}

void check_shape(const pl_dict* d) {
  ASSERT_GE(d->size, 8u);
  // x & (x - 1) is 0 only for a power of two: 8 & 7 = 0, but 12 & 11 = 8.
  ASSERT_EQ(d->size & (d->size - 1), 0u);
  uint64_t live = 0, empty = 0;
  for (uint64_t i = 0; i < d->size; ++i) {
    const void* k = d->slots[i].key;
    if (!k)
      ++empty;
    else if (k != reinterpret_cast<void*>(~uintptr_t{0}))
      ++live;
  }
  // Slots that are neither empty nor deleted must match the used count.
  ASSERT_EQ(live, d->used);
  // A third of the slots stay empty, so every probe chain ends.
  ASSERT_LT(3 * d->fill, 2 * d->size);
  ASSERT_GE(3 * empty, d->size);
}

}  // namespace

// Random operations replayed against std::unordered_map: integer keys.
TEST(Dict, ModelIntegerKeys) {
  std::mt19937 rng(12345);
  dict_ptr d = make(0);
  std::unordered_map<uint32_t, uintptr_t> ref;
  // Phases: grow, shrink, churn.
  const int insert_pct[] = {75, 25, 50};
  for (int phase = 0; phase < 3; ++phase) {
    for (int step = 0; step < 20000; ++step) {
      // Keys start at 1 because key 0 is refused (see KeysThatCannotBeStored).
      const uint32_t k = 1 + rng() % 3000;
      const unsigned op = rng() % 100;
      if (op < static_cast<unsigned>(insert_pct[phase])) {
        // Values start at 1, so a stored value never equals the lookup default 0.
        const uintptr_t v = 1 + rng();
        // dict_set returns 0 both for a new key and for a replacement.
        ASSERT_EQ(dict_set(d.get(), ikey(k), ival(v)), 0);
        ref[k] = v;
      } else if (op < 90) {
        // dict_del returns 0 when the key was present and -1 when it was not.
        ASSERT_EQ(dict_del(d.get(), ikey(k)), ref.erase(k) ? 0 : -1) << k;
      } else {
        auto it = ref.find(k);
        ASSERT_EQ(dict_get_def(d.get(), ikey(k), ival(0)), ival(it == ref.end() ? 0 : it->second));
      }
      ASSERT_EQ(dict_count(d.get()), static_cast<int64_t>(ref.size()));
      if (step % 500 == 0) {
        // check_shape scans every slot, so it runs only every 500 steps.
        ASSERT_NO_FATAL_FAILURE(check_shape(d.get()));
      }
    }
    std::unordered_map<uint32_t, uintptr_t> seen;
    int64_t pos = 0;
    const void* k;
    void* v;
    // After each phase, every entry is collected by walking and compared with the reference as a
    // whole.
    while (dict_next(d.get(), &pos, &k, &v) == 0)
      seen[static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k))] = reinterpret_cast<uintptr_t>(v);
    ASSERT_EQ(seen, ref);
  }
}

// Copied text keys and text values, with a hash that makes all keys collide
// in one of the runs (long chains through deleted slots).
TEST(Dict, ModelTextKeys) {
  for (pl_map_key_fn key_fn : {static_cast<pl_map_key_fn>(nullptr), one_hash}) {
    std::mt19937 rng(777);
    dict_ptr d = make(PL_MAP_KEY_COPY | PL_MAP_VAL_TEXT, key_fn);
    std::unordered_map<std::string, std::string> ref;
    // With every key colliding, each lookup scans the whole chain, so those runs use only 60
    // distinct keys.
    const int range = key_fn ? 60 : 2000;
    for (int step = 0; step < 12000; ++step) {
      const std::string k = "key" + std::to_string(rng() % range);
      const unsigned op = rng() % 100;
      if (op < 50) {
        const std::string v = std::string("v").append(std::to_string(rng()));
        ASSERT_EQ(dict_set(d.get(), k.c_str(), tval(v.c_str())), 0);
        ref[k] = v;
      } else if (op < 80) {
        ASSERT_EQ(dict_del(d.get(), k.c_str()), ref.erase(k) ? 0 : -1);
      } else {
        auto* got = static_cast<const char*>(dict_get_def(d.get(), k.c_str(), nullptr));
        auto it = ref.find(k);
        // Stored values here are never null, so null from dict_get_def means the key is absent.
        ASSERT_EQ(got != nullptr, it != ref.end());
        if (got) {
          ASSERT_EQ(got, it->second);
        }
      }
      if (step % 400 == 0) {
        ASSERT_NO_FATAL_FAILURE(check_shape(d.get()));
      }
    }
    const auto all = text_entries(d.get());
    // The sorted copy lets both sides be compared as std::map, whatever order the walk used.
    const std::map<std::string, std::string> want(ref.begin(), ref.end());
    ASSERT_EQ(all, want);
  }
}

TEST(Dict, GrowsFrom8To32AtTheSixthKey) {
  dict_ptr d = make(0);
  // Five keys fit in 8 slots since 3*5 = 15 < 16. The sixth makes 18, which forces a rebuild.
  for (uint32_t k = 1; k <= 5; ++k) ASSERT_EQ(dict_set(d.get(), ikey(k), ival(k)), 0);
  EXPECT_EQ(d->size, 8u);
  ASSERT_EQ(dict_set(d.get(), ikey(6), ival(6)), 0);
  // The rebuild goes straight to 32 slots, not 16.
  EXPECT_EQ(d->size, 32u);
  for (uint32_t k = 1; k <= 6; ++k) EXPECT_EQ(dict_get_def(d.get(), ikey(k), nullptr), ival(k));
}

TEST(Dict, IntegerKeysThatShareTheLowBits) {
  dict_ptr d = make(0);
  // 1, 9 and 17 are equal modulo 8, the table size, and all three must still be found.
  for (uint32_t k : {1u, 9u, 17u}) ASSERT_EQ(dict_set(d.get(), ikey(k), ival(k * 10)), 0);
  EXPECT_EQ(d->size, 8u);
  for (uint32_t k : {1u, 9u, 17u}) EXPECT_EQ(dict_get_def(d.get(), ikey(k), nullptr), ival(k * 10));
}

TEST(Dict, DeletedSlotIsReusedAndChainsStillWork) {
  // Every key hashes alike, so b and c probe past a's slot. The compare
  // function must never see the deleted mark.
  static int bad_compares = 0;
  pl_map_cfg cfg{};
  cfg.flags = PL_MAP_KEY_COPY;
  cfg.key_fn = one_hash;
  cfg.cmp_fn = [](const void* a, const void* b) {
    if (a == reinterpret_cast<void*>(~uintptr_t{0}) || b == reinterpret_cast<void*>(~uintptr_t{0}))
      ++bad_compares;
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
  };
  dict_ptr d(dict_new(&cfg));
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(dict_set(d.get(), k, tval(k)), 0);
  // The slot that a held, found by scanning the table directly.
  const int64_t slot_a = slot_of(d.get(), "a", true);
  ASSERT_EQ(dict_del(d.get(), "a"), 0);
  EXPECT_EQ(dict_get_def(d.get(), "a", nullptr), nullptr);
  // Lookups of b and c must walk on past the deleted slot rather than stop there.
  EXPECT_STREQ(static_cast<const char*>(dict_get_def(d.get(), "b", nullptr)), "b");
  EXPECT_STREQ(static_cast<const char*>(dict_get_def(d.get(), "c", nullptr)), "c");
  ASSERT_EQ(dict_set(d.get(), "a", tval("a2")), 0);
  // The reinserted key lands in the slot that a's deletion marked.
  EXPECT_EQ(slot_of(d.get(), "a", true), slot_a);
  EXPECT_STREQ(static_cast<const char*>(dict_get_def(d.get(), "a", nullptr)), "a2");
  // used counts live keys only: a, b and c.
  EXPECT_EQ(d->used, 3u);
  EXPECT_EQ(bad_compares, 0);
}

// Inserting and deleting fresh keys forever: deleted slots are cleared by
// rebuilds, so the table neither grows nor runs out of empty slots.
TEST(Dict, ChurnKeepsTheTableSmall) {
  dict_ptr d = make(0);
  // Each step adds k and removes k - 2, so three keys are live between the two calls and two
  // after.
  for (uint32_t k = 1; k <= 30000; ++k) {
    ASSERT_EQ(dict_set(d.get(), ikey(k), ival(k)), 0);
    if (k > 2) {
      ASSERT_EQ(dict_del(d.get(), ikey(k - 2)), 0);
    }
    ASSERT_NO_FATAL_FAILURE(check_shape(d.get()));
    // The bound of 16 holds across all 30000 steps.
    ASSERT_LE(d->size, 16u);
  }
  EXPECT_EQ(dict_count(d.get()), 2);
}

TEST(Dict, KeysThatCannotBeStored) {
  dict_ptr d = make(0);
  // With integer keys, both 0 and 0xFFFFFFFF are refused with -1 and nothing is counted.
  EXPECT_EQ(dict_set(d.get(), ikey(0), ival(1)), -1);
  EXPECT_EQ(dict_set(d.get(), ikey(0xFFFFFFFFu), ival(1)), -1);
  EXPECT_EQ(dict_count(d.get()), 0);
  // A refused key is never found, so the default comes back.
  EXPECT_EQ(dict_get_def(d.get(), ikey(0xFFFFFFFFu), ival(7)), ival(7));
  EXPECT_EQ(dict_del(d.get(), ikey(0)), -1);

  dict_ptr t = make(PL_MAP_KEY_COPY);
  // A null text key is refused, and lookups with a null key or a null table return the default.
  EXPECT_EQ(dict_set(t.get(), nullptr, ival(1)), -1);
  EXPECT_EQ(dict_get_def(t.get(), nullptr, ival(5)), ival(5));
  EXPECT_EQ(dict_get_def(nullptr, "a", ival(5)), ival(5));
}

TEST(Dict, TextValuesAreCopies) {
  dict_ptr d = make(PL_MAP_KEY_COPY | PL_MAP_VAL_TEXT);
  char key[] = "name";
  char val[] = "first";
  ASSERT_EQ(dict_set(d.get(), key, val), 0);
  // Overwriting the caller's buffers after the set shows that both key and value were copied.
  strcpy(key, "xxxx");
  strcpy(val, "xxxxx");
  EXPECT_STREQ(static_cast<const char*>(dict_get_def(d.get(), "name", nullptr)), "first");
  ASSERT_EQ(dict_set(d.get(), "name", tval("second")), 0);
  EXPECT_STREQ(static_cast<const char*>(dict_get_def(d.get(), "name", nullptr)), "second");
  // Setting the stored copy itself again keeps a readable value.
  ASSERT_EQ(dict_set(d.get(), "name", dict_get_def(d.get(), "name", nullptr)), 0);
  EXPECT_STREQ(static_cast<const char*>(dict_get_def(d.get(), "name", nullptr)), "second");
  // A null value is stored as such, so the lookup returns null rather than the default "def".
  ASSERT_EQ(dict_set(d.get(), "none", nullptr), 0);
  EXPECT_EQ(dict_get_def(d.get(), "none", tval("def")), nullptr);
  EXPECT_EQ(dict_del(d.get(), "name"), 0);
  // A second delete of the same key finds nothing and returns -1.
  EXPECT_EQ(dict_del(d.get(), "name"), -1);
}

TEST(Dict, OwnedValuesGoThroughTheCallback) {
  std::vector<uintptr_t> freed;
  auto record = [](void* user, void* v) {
    static_cast<std::vector<uintptr_t>*>(user)->push_back(reinterpret_cast<uintptr_t>(v));
  };
  // PL_MAP_VAL_OWN with a callback passes each released value, with the user pointer, to record on
  // replace, delete and dict_exit.
  dict_ptr d = make(PL_MAP_VAL_OWN, nullptr, record, &freed);
  ASSERT_EQ(dict_set(d.get(), ikey(1), ival(100)), 0);
  ASSERT_EQ(dict_set(d.get(), ikey(2), ival(200)), 0);
  ASSERT_EQ(dict_set(d.get(), ikey(1), ival(101)), 0);
  EXPECT_EQ(freed, std::vector<uintptr_t>({100}));
  // The same pointer again: it stays stored, so it is not released.
  ASSERT_EQ(dict_set(d.get(), ikey(1), ival(101)), 0);
  EXPECT_EQ(freed, std::vector<uintptr_t>({100}));
  ASSERT_EQ(dict_del(d.get(), ikey(2)), 0);
  EXPECT_EQ(freed, std::vector<uintptr_t>({100, 200}));
  // release() lets dict_exit run now, so the remaining value 101 is released before the check.
  dict_exit(d.release());
  EXPECT_EQ(freed, std::vector<uintptr_t>({100, 200, 101}));

  // The default callback frees with os_free (ASan checks it).
  dict_ptr own = make(PL_MAP_VAL_OWN);
  // Each replaced string is freed at replacement, and the rest are freed at dict_exit when own
  // goes out of scope.
  ASSERT_EQ(dict_set(own.get(), ikey(5), os_strdup("a")), 0);
  ASSERT_EQ(dict_set(own.get(), ikey(5), os_strdup("b")), 0);
  ASSERT_EQ(dict_set(own.get(), ikey(6), os_strdup("c")), 0);
}

TEST(Dict, KeyListOnlyForTextKeys) {
  // The keys are the std::set's own strings, stored as given.
  dict_ptr d = make(PL_MAP_KEY_REF);
  const std::set<std::string> keys = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta"};
  for (const auto& k : keys) ASSERT_EQ(dict_set(d.get(), k.c_str(), nullptr), 0);
  dict_key_node* list = nullptr;
  // Returns the key count and a linked list in which the caller frees each node and its key with
  // os_free.
  ASSERT_EQ(dict_get_key_list(d.get(), &list), static_cast<int64_t>(keys.size()));
  std::set<std::string> got;
  while (list) {
    dict_key_node* next = list->next;
    got.insert(list->key);
    os_free(list->key);
    os_free(list);
    list = next;
  }
  EXPECT_EQ(got, keys);

  dict_ptr i = make(0);
  ASSERT_EQ(dict_set(i.get(), ikey(3), nullptr), 0);
  // A table with integer keys gives -1 and sets the list to null.
  EXPECT_EQ(dict_get_key_list(i.get(), &list), -1);
  EXPECT_EQ(list, nullptr);
}

TEST(Dict, NextRefusesBadArguments) {
  dict_ptr d = make(0);
  ASSERT_EQ(dict_set(d.get(), ikey(4), ival(40)), 0);
  const void* k = ikey(1);
  void* v = ival(1);
  // A negative position is refused, and the outputs are still cleared.
  int64_t pos = -1;
  EXPECT_EQ(dict_next(d.get(), &pos, &k, &v), -1);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(v, nullptr);
  pos = 0;
  // A null table or a null position is refused as well.
  EXPECT_EQ(dict_next(nullptr, &pos, &k, &v), -1);
  EXPECT_EQ(dict_next(d.get(), nullptr, &k, &v), -1);
  EXPECT_EQ(dict_next(d.get(), &pos, &k, &v), 0);
  EXPECT_EQ(k, ikey(4));
  // The one entry has already been returned, so the next call reports the end with -1.
  EXPECT_EQ(dict_next(d.get(), &pos, &k, &v), -1);
  dict_walk(d.get());
}

TEST(Dict, OutOfMemoryLeavesTheTableAsItWas) {
  dict_ptr d = make(PL_MAP_KEY_COPY | PL_MAP_VAL_TEXT);
  ASSERT_EQ(dict_set(d.get(), "k", tval("old")), 0);
  {
    fail_alloc guard;
    // Budget 0 refuses the first allocation; budget 1 lets one through and refuses the next.
    fail_alloc::budget = 0;
    EXPECT_EQ(dict_set(d.get(), "k", tval("new")), -1);  // value copy fails
    EXPECT_EQ(dict_set(d.get(), "n", tval("v")), -1);
    fail_alloc::budget = 1;  // value copy succeeds, key copy fails
    EXPECT_EQ(dict_set(d.get(), "n", tval("v")), -1);
  }
  // Neither failed set changed the table: k keeps "old" and n is absent.
  EXPECT_STREQ(static_cast<const char*>(dict_get_def(d.get(), "k", nullptr)), "old");
  EXPECT_EQ(dict_get_def(d.get(), "n", nullptr), nullptr);
  EXPECT_EQ(dict_count(d.get()), 1);

  // A rebuild that cannot allocate does not undo the insertion that
  // triggered it.
  dict_ptr i = make(0);
  for (uint32_t k = 1; k <= 5; ++k) ASSERT_EQ(dict_set(i.get(), ikey(k), ival(k)), 0);
  {
    fail_alloc guard;
    fail_alloc::budget = 0;
    // The insert of key 6 still succeeds even though its rebuild cannot allocate, leaving 6 keys
    // in 8 slots.
    EXPECT_EQ(dict_set(i.get(), ikey(6), ival(6)), 0);
  }
  EXPECT_EQ(i->size, 8u);
  EXPECT_EQ(dict_get_def(i.get(), ikey(6), nullptr), ival(6));
  // With the guard gone, key 7 brings on the rebuild that failed before.
  ASSERT_EQ(dict_set(i.get(), ikey(7), ival(7)), 0);  // grows now
  EXPECT_EQ(i->size, 32u);
  for (uint32_t k = 1; k <= 7; ++k) EXPECT_EQ(dict_get_def(i.get(), ikey(k), nullptr), ival(k));
}

TEST(Dict, Log2) {
  const struct {
    uint64_t x;
    int want;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {1023, 9}, {1024, 10}, {0xFFFFFFFFull, 31}};
  for (const auto& c : cases) EXPECT_EQ(pl_log2(static_cast<uint32_t>(c.x)), c.want) << c.x;
  EXPECT_EQ(pl_log2_64(uint64_t{1} << 40), 40);
  EXPECT_EQ(pl_log2_64(~uint64_t{0}), 63);
  EXPECT_EQ(pl_log2_64(1), 0);
}
