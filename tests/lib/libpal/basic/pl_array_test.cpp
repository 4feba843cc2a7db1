/*
 * Tests the typed dynamic-array families. ARRAY_TRAITS binds each family's functions into one
 * struct, so a single typed model test can replay random operations against std::vector for all
 * six element types. After every step, expect_same checks the count, the capacity and the
 * contents, and checks that each slot from count up to and including capacity is zero. Separate
 * tests pin down exact growth sizes, insert and erase edge indices, unique, 64-bit binary search,
 * the families bound without a comparator, the pointer family's null terminator and
 * caller-supplied sort, and that a refused reallocation leaves the array as it was.
 */
#include "libpal/basic/pl_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/sort.h"
#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

// Binds one family's functions so that one model test drives all six.
#define ARRAY_TRAITS(traits, name, T, has_cmp)              \
  struct traits {                                           \
    using arr = name;                                       \
    using value = T;                                        \
    static constexpr bool kHasCmp = has_cmp;                \
    static constexpr auto make = name##_new;                \
    static constexpr auto push_back = name##_push_back;     \
    static constexpr auto insert = name##_insert;           \
    static constexpr auto erase = name##_erase;             \
    static constexpr auto erase_range = name##_erase_range; \
    static constexpr auto remove = name##_remove;           \
    static constexpr auto find = name##_find;               \
    static constexpr auto count = name##_count;             \
    static constexpr auto free = name##_free;               \
    static constexpr auto clear = name##_clear;             \
    static constexpr auto sort = name##_sort;               \
    static constexpr auto order = name##_order;             \
    static constexpr auto reverse = name##_reverse;         \
    static constexpr auto unique = name##_unique;           \
    static constexpr auto bsearch = name##_bsearch;         \
    static constexpr auto get = name##_get;                 \
  };

// The last argument becomes kHasCmp. The u16 and u32 families are bound with false, so the model
// test never calls sort, order or bsearch on them, and NoComparatorLogsAndFails checks that those
// calls fail.
ARRAY_TRAITS(u8_traits, pl_u8_array, uint8_t, true)
ARRAY_TRAITS(i32_traits, pl_i32_array, int32_t, true)
ARRAY_TRAITS(u16_traits, pl_u16_array, uint16_t, false)
ARRAY_TRAITS(u32_traits, pl_u32_array, uint32_t, false)
ARRAY_TRAITS(u64_traits, pl_u64_array, uint64_t, true)
ARRAY_TRAITS(ptr_traits, pl_ptr_array, void*, true)

// Values drawn from a small pool so that duplicates, finds and removes hit;
// the 64-bit pool holds values equal in their low 32 bits.
template <typename T>
T draw(std::mt19937& rng) {
  // r is in 0..11, so every type draws from twelve values and repeats are frequent across 300
  // steps.
  const unsigned r = rng() % 12;
  // Pointers are addresses inside one static array, so they compare equal by slot and order by
  // position.
  if constexpr (std::is_pointer_v<T>) {
    static char pool[12];
    return &pool[r];
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // The high word is r % 3 and the low word is r / 3. For example, r = 0 gives 0 and r = 1 gives
    // 4294967296: both have a low word of 0, so only a comparison of all 64 bits tells them apart.
    return (uint64_t{r % 3} << 32) | (r / 3);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    // Gives -6..5, so signed ordering is exercised with negatives.
    return static_cast<int32_t>(r) - 6;
  } else {
    // Multiples of 3 from 0 to 33, which fit every unsigned width including uint8_t.
    return static_cast<T>(r * 3);
  }
}

template <typename Traits>
class ArrayModel : public testing::Test {};
using Families = testing::Types<u8_traits, i32_traits, u16_traits, u32_traits, u64_traits, ptr_traits>;
TYPED_TEST_SUITE(ArrayModel, Families);

// Compares the array with the reference after a given step; the step number in the messages
// locates the first divergence.
template <typename Tr>
void expect_same(const typename Tr::arr* a, const std::vector<typename Tr::value>& ref, int step) {
  using T = typename Tr::value;
  ASSERT_EQ(a->count, static_cast<int32_t>(ref.size())) << "step " << step;
  ASSERT_GE(a->capacity, a->count);
  for (size_t i = 0; i < ref.size(); i++) ASSERT_EQ(a->items[i], ref[i]) << "step " << step << " idx " << i;
  // Every slot from count to capacity (the extra one included) is zero.
  for (int32_t i = a->count; i <= a->capacity; i++) ASSERT_EQ(a->items[i], T{}) << "step " << step;
}

// Random operation sequences replayed against std::vector.
TYPED_TEST(ArrayModel, RandomOperationsMatchVector) {
  using Tr = TypeParam;
  using T = typename Tr::value;
  // The fixed seed makes every failing sequence reproducible.
  std::mt19937 rng(2024);
  for (int round = 0; round < 20; round++) {
    // Initial capacities of 0, 1 and 2 make growth happen from the smallest sizes.
    typename Tr::arr* a = Tr::make(static_cast<int32_t>(rng() % 3));
    ASSERT_NE(a, nullptr);
    std::vector<T> ref;
    for (int step = 0; step < 300; step++) {
      const T v = draw<T>(rng);
      const uint32_t n = static_cast<uint32_t>(ref.size());
      // idx spans 0..n+1. idx == n is a valid append position for insert but out of range for
      // erase, and n+1 is out of range for both.
      const uint32_t idx = static_cast<uint32_t>(rng() % (n + 2));
      // Thirteen cases; cases 0 to 2 all push, so arrays tend to grow rather than stay empty.
      switch (rng() % 13) {
        case 0:
        case 1:
        case 2:
          ASSERT_EQ(Tr::push_back(a, v), 0);
          ref.push_back(v);
          break;
        case 3:
          // A refused insert must leave the array untouched, which expect_same then verifies.
          if (idx > n) {
            ASSERT_EQ(Tr::insert(a, idx, v), -1);
          } else {
            ASSERT_EQ(Tr::insert(a, idx, v), 0);
            ref.insert(ref.begin() + idx, v);
          }
          break;
        case 4: {
          // About a quarter of erases pass 0xFFFFFFFF, which the model treats as removing the last
          // item.
          const uint32_t e = rng() % 4 == 0 ? 0xFFFFFFFFu : idx;
          // Erasing from an empty array succeeds with any index and changes nothing.
          if (n == 0) {
            ASSERT_EQ(Tr::erase(a, e), 0);
          } else if (e == 0xFFFFFFFFu) {
            ASSERT_EQ(Tr::erase(a, e), 0);
            ref.pop_back();
          } else if (e >= n) {
            ASSERT_EQ(Tr::erase(a, e), -1);
          } else {
            ASSERT_EQ(Tr::erase(a, e), 0);
            ref.erase(ref.begin() + e);
          }
          break;
        }
        case 5: {
          // A length of 0xFFFFFFFF reaches to the end; a length of 0 still succeeds and removes
          // nothing.
          const uint32_t len = rng() % 5 == 0 ? 0xFFFFFFFFu : rng() % 4;
          // On an empty array, erase_range returns 0 whatever the index.
          if (n == 0) {
            ASSERT_EQ(Tr::erase_range(a, idx, len), 0);
          } else if (idx >= n) {
            ASSERT_EQ(Tr::erase_range(a, idx, len), -1);
          } else {
            ASSERT_EQ(Tr::erase_range(a, idx, len), 0);
            // The removed count is clamped to what remains. For example, n = 5, idx = 3, len = 4
            // removes 2 items.
            const uint32_t k = std::min(len, n - idx);
            ref.erase(ref.begin() + idx, ref.begin() + idx + k);
          }
          break;
        }
        case 6: {
          auto it = std::find(ref.begin(), ref.end(), v);
          const int want = it == ref.end() ? -1 : static_cast<int>(it - ref.begin());
          // remove returns the index of the first match, which it removes, or -1 when the value is
          // absent.
          ASSERT_EQ(Tr::remove(a, v), want);
          if (it != ref.end()) ref.erase(it);
          break;
        }
        case 7: {
          auto it = std::find(ref.begin(), ref.end(), v);
          ASSERT_EQ(Tr::find(a, v), it == ref.end() ? -1 : static_cast<int>(it - ref.begin()));
          ASSERT_EQ(Tr::count(a, v), static_cast<int>(std::count(ref.begin(), ref.end(), v)));
          T got{};
          // get fills got only for an index below count and fails on anything else.
          if (idx < n) {
            ASSERT_EQ(Tr::get(a, idx, &got), 0);
            ASSERT_EQ(got, ref[idx]);
          } else {
            ASSERT_EQ(Tr::get(a, idx, &got), -1);
          }
          break;
        }
        case 8:
          Tr::reverse(a);
          std::reverse(ref.begin(), ref.end());
          break;
        case 9: {
          // Like std::unique, the array's unique drops only adjacent repeats and returns the new
          // count.
          ref.erase(std::unique(ref.begin(), ref.end()), ref.end());
          ASSERT_EQ(Tr::unique(a), static_cast<int>(ref.size()));
          break;
        }
        case 10:
          // Clearing only one time in eight keeps arrays long enough to exercise growth.
          if (rng() % 8 == 0) {
            Tr::clear(a);
            ref.clear();
          }
          break;
        case 11:
          // if constexpr keeps sort out of the families bound without a comparator, so their calls
          // are never even compiled here.
          if constexpr (Tr::kHasCmp) {
            const int desc = static_cast<int>(rng() % 2);
            ASSERT_EQ(Tr::sort(a, desc), 0);
            if (desc) {
              std::sort(ref.begin(), ref.end(), std::greater<T>());
            } else {
              std::sort(ref.begin(), ref.end());
            }
          }
          break;
        default:
          if constexpr (Tr::kHasCmp) {
            const bool asc = std::is_sorted(ref.begin(), ref.end());
            const bool desc = std::is_sorted(ref.begin(), ref.end(), std::greater<T>());
            // An array that is both ascending and descending is EQUAL. Empty, single and all-equal
            // arrays all land there: {2,2} is EQUAL, while {1,2,2} is ASC.
            const int want = asc && desc ? PL_ORDER_EQUAL
                             : asc       ? PL_ORDER_ASC
                             : desc      ? PL_ORDER_DESC
                                         : PL_ORDER_NONE;
            ASSERT_EQ(Tr::order(a), want);
            // bsearch is only checked on ascending data. With duplicates any matching index is
            // accepted, so the test checks the value at i, not i itself.
            if (asc) {
              const int i = Tr::bsearch(a, v);
              if (std::binary_search(ref.begin(), ref.end(), v)) {
                ASSERT_GE(i, 0);
                ASSERT_EQ(ref[i], v);
              } else {
                ASSERT_EQ(i, -1);
              }
            }
          }
          break;
      }
      expect_same<Tr>(a, ref, step);
    }
    Tr::free(a);
  }
}

// pl_u32_array_new(0) starts at capacity 8, and the ninth push doubles it to 16.
TEST(U32Array, NewZeroGivesEightAndNinthPushDoubles) {
  pl_u32_array* a = pl_u32_array_new(0);
  ASSERT_EQ(a->capacity, 8);
  for (uint32_t i = 1; i <= 9; i++) ASSERT_EQ(pl_u32_array_push_back(a, i), 0);
  EXPECT_EQ(a->capacity, 16);
  // Index 16 is the extra slot past capacity, which must also be zero.
  for (int i = 9; i <= 16; i++) EXPECT_EQ(a->items[i], 0u);
  pl_u32_array_free(a);
}

TEST(I32Array, InsertEraseEdges) {
  pl_i32_array* a = pl_i32_array_new(4);
  EXPECT_EQ(pl_i32_array_erase(a, 0xFFFFFFFFu), 0);  // empty: nothing to do
  for (int32_t v : {1, 2, 3, 4, 5}) pl_i32_array_push_back(a, v);
  EXPECT_EQ(pl_i32_array_insert(a, 5, 6), 0);  // at count: append
  // Count is 6 here, so index 7 is past the append position and is refused.
  EXPECT_EQ(pl_i32_array_insert(a, 7, 7), -1);
  // 0xFFFFFFFF drops the last item, the 6 just inserted.
  EXPECT_EQ(pl_i32_array_erase(a, 0xFFFFFFFFu), 0);
  EXPECT_EQ(a->count, 5);
  EXPECT_EQ(a->items[4], 5);
  // Erasing from index 1 with length 0xFFFFFFFF removes everything after the first item.
  EXPECT_EQ(pl_i32_array_erase_range(a, 1, 0xFFFFFFFFu), 0);
  EXPECT_EQ(a->count, 1);
  // The vacated slot is cleared to zero.
  EXPECT_EQ(a->items[1], 0);
  pl_i32_array_free(a);
}

TEST(I32Array, UniqueCases) {
  // The cases cover runs of repeats, no repeats and a single item; each is compared against its
  // expected output in order.
  const std::vector<std::vector<int32_t>> in = {{1, 1, 2, 3, 3}, {5, 7}, {4}};
  const std::vector<std::vector<int32_t>> out = {{1, 2, 3}, {5, 7}, {4}};
  for (size_t c = 0; c < in.size(); c++) {
    pl_i32_array* a = pl_i32_array_new(0);
    for (int32_t v : in[c]) pl_i32_array_push_back(a, v);
    EXPECT_EQ(pl_i32_array_unique(a), static_cast<int>(out[c].size()));
    EXPECT_EQ(std::vector<int32_t>(a->items, a->items + a->count), out[c]);
    pl_i32_array_free(a);
  }
}

// The keys are 2, 2^32+1 and 2^33. The missing keys 1 and 0 share their low 32 bits with 2^32+1
// and 2^33, so the search must compare all 64 bits to report -1.
TEST(U64Array, BsearchComparesTheWholeKey) {
  pl_u64_array* a = pl_u64_array_new(0);
  for (uint64_t v : {2ull, 4294967297ull, 8589934592ull}) pl_u64_array_push_back(a, v);
  EXPECT_EQ(pl_u64_array_bsearch(a, 4294967297ull), 1);
  EXPECT_EQ(pl_u64_array_bsearch(a, 1), -1);
  EXPECT_EQ(pl_u64_array_bsearch(a, 8589934592ull), 2);
  EXPECT_EQ(pl_u64_array_bsearch(a, 0), -1);
  pl_u64_array_free(a);
}

// On these families sort, order and bsearch return -1, write the quoted messages to stderr, and
// leave the items in place.
TEST(U16U32Arrays, NoComparatorLogsAndFails) {
  pl_u16_array* a = pl_u16_array_new(0);
  pl_u32_array* b = pl_u32_array_new(0);
  pl_u16_array_push_back(a, 2);
  pl_u16_array_push_back(a, 1);
  pl_u32_array_push_back(b, 2);
  stderr_capture cap;
  EXPECT_EQ(pl_u16_array_sort(a, 0), -1);
  EXPECT_EQ(pl_u16_array_order(a), -1);
  EXPECT_EQ(pl_u16_array_bsearch(a, 1), -1);
  EXPECT_EQ(pl_u32_array_sort(b, 1), -1);
  EXPECT_EQ(pl_u32_array_bsearch(b, 2), -1);
  const std::string log = cap.text();
  EXPECT_NE(log.find("val_type=7 not support"), std::string::npos);
  EXPECT_NE(log.find("val_type=11 not support"), std::string::npos);
  EXPECT_EQ(a->items[0], 2);  // untouched
  pl_u16_array_free(a);
  pl_u32_array_free(b);
}

// The pointer family keeps a null after its last item, both after a remove and after pushes.
TEST(PtrArray, NullTerminatedAndSortBy) {
  int x = 0, y = 0;
  pl_ptr_array* a = pl_ptr_array_new(1);
  pl_ptr_array_push_back(a, &x);
  EXPECT_EQ(pl_ptr_array_remove(a, &x), 0);
  EXPECT_EQ(a->items[0], nullptr);
  const char* names[] = {"pear", "apple", "fig"};
  for (const char* n : names) pl_ptr_array_push_back(a, const_cast<char*>(n));
  EXPECT_EQ(a->items[a->count], nullptr);
  // sort_by takes the caller's comparator, here ordering by string content, giving apple, fig,
  // pear.
  ASSERT_EQ(pl_ptr_array_sort_by(a, cmp_str_p), 0);
  EXPECT_STREQ(static_cast<const char*>(a->items[0]), "apple");
  EXPECT_STREQ(static_cast<const char*>(a->items[2]), "pear");
  // pl_ptr_find works on the raw items by pointer value: names[2] ("fig") sits at index 1 after
  // the sort, and &y was never pushed.
  EXPECT_EQ(pl_ptr_find(a->items, a->count, names[2]), 1);
  EXPECT_EQ(pl_ptr_find(a->items, a->count, &y), -1);
  pl_ptr_array_free(a);
}

// Stands in for realloc and refuses every request.
void* refuse_realloc(void*, size_t) { return nullptr; }

TEST(I32Array, GrowthFailureLeavesTheArrayAsItWas) {
  // Two pushes fill capacity 2, so the next push and insert both need to grow.
  pl_i32_array* a = pl_i32_array_new(2);
  pl_i32_array_push_back(a, 1);
  pl_i32_array_push_back(a, 2);
  const pl_malloc_hooks saved = pl_malloc_get();
  // Only realloc is replaced; the originals are restored before the checks so that
  // pl_i32_array_free runs with the normal hooks.
  pl_malloc_init(saved.malloc, refuse_realloc, saved.free);
  EXPECT_EQ(pl_i32_array_push_back(a, 3), -1);
  EXPECT_EQ(pl_i32_array_insert(a, 0, 3), -1);
  pl_malloc_init(saved.malloc, saved.realloc, saved.free);
  EXPECT_EQ(a->count, 2);
  EXPECT_EQ(a->capacity, 2);
  EXPECT_EQ(a->items[0], 1);
  EXPECT_EQ(a->items[1], 2);
  // Index 2 is the extra slot past capacity and stays zero after the failed growth.
  EXPECT_EQ(a->items[2], 0);
  pl_i32_array_free(a);
}

}  // namespace
