/*
 * Tests the generic sort and search routines on byte records of several widths. rec_array builds
 * each record from a 16-bit key, a sequence number and filler, so the sequence number tells where
 * a record started. TimSort's output is compared with Python's stable sorted(), run through
 * run_python. The quicksorts are checked for sorted keys and for whole records that each appear
 * once. Further tests cover the insertion-sort cutoff, order detection, unique, binary and linear
 * search against bisect, ready-made sorts, type dispatch and a failed allocation during TimSort.
 */
#include "libpal/basic/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

// A record of `width` bytes: a 16-bit key, then a 32-bit sequence number
// (for widths of 6 and more; 4-byte records carry a 16-bit one), then filler.
struct rec_array {
  size_t width;
  std::vector<unsigned char> bytes;

  // Keys are truncated to 16 bits. Four-byte records carry a 16-bit sequence, which still covers
  // the longest length of 20000. Filler starts at byte 6, so widths 4 and 6 have none; its i*7 + j
  // pattern lets a whole-record comparison catch bytes mixed between records.
  rec_array(size_t w, const std::vector<int>& keys) : width(w), bytes(w * keys.size()) {
    for (size_t i = 0; i < keys.size(); i++) {
      unsigned char* r = &bytes[i * w];
      const uint16_t k = static_cast<uint16_t>(keys[i]);
      memcpy(r, &k, 2);
      if (w >= 6) {
        const uint32_t s = static_cast<uint32_t>(i);
        memcpy(r + 2, &s, 4);
      } else {
        const uint16_t s = static_cast<uint16_t>(i);
        memcpy(r + 2, &s, 2);
      }
      for (size_t j = 6; j < w; j++) r[j] = static_cast<unsigned char>(i * 7 + j);
    }
  }
  size_t size() const { return bytes.size() / width; }
  int key(size_t i) const {
    uint16_t k;
    memcpy(&k, &bytes[i * width], 2);
    return k;
  }
  uint32_t seq(size_t i) const {
    if (width >= 6) {
      uint32_t s;
      memcpy(&s, &bytes[i * width + 2], 4);
      return s;
    }
    uint16_t s;
    memcpy(&s, &bytes[i * width + 2], 2);
    return s;
  }
};

// Compares only the first two bytes, so records with equal keys tie whatever their sequence
// numbers.
int cmp_key(const void* a, const void* b) {
  uint16_t x, y;
  memcpy(&x, a, 2);
  memcpy(&y, b, 2);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Counts comparisons through ctx, so tests can bound how many a sort made.
int cmp_key_r(const void* a, const void* b, void* ctx) {
  ++*static_cast<int*>(ctx);
  return cmp_key(a, b);
}

// Key sequences of the shapes that exercise the different paths of the sorts.
std::vector<int> make_keys(size_t n, int shape, std::mt19937& rng) {
  std::vector<int> k(n);
  for (size_t i = 0; i < n; i++) {
    switch (shape) {
      case 0:  // random, many duplicates
        k[i] = static_cast<int>(rng() % 17);
        break;
      case 1:  // random, wide range
        k[i] = static_cast<int>(rng() % 60000);
        break;
      case 2:  // ascending with a few disturbances
        // i/3 gives runs of three equal keys; about one key in twenty is raised by up to 49.
        k[i] = static_cast<int>(i / 3 + (rng() % 20 == 0 ? rng() % 50 : 0));
        break;
      case 3:  // descending runs of varying length
        k[i] = static_cast<int>((n - i) % (1 + rng() % 90) + (i / 200) * 3);
        break;
      case 4:  // two long overlapping ascending runs: merges gallop
        // For example, n = 9: i = 0..3 gives 0..3, then i - 3 gives 1..5, so the second run
        // overlaps the first.
        k[i] = static_cast<int>(i < n / 2 ? i : i - n / 3);
        break;
      default:  // all equal
        k[i] = 5;
        break;
    }
  }
  return k;
}

const size_t kWidths[] = {4, 8, 16, 6, 24};
// The lengths cluster on either side of 10, 32 and 512, alongside empty, tiny and long inputs.
const size_t kLengths[] = {0, 1, 2, 9, 10, 31, 32, 33, 64, 100, 511, 512, 1000, 3000, 20000};

// The order of equal keys after TimSort is the one python's sorted() gives:
// both sorts are stable, so the sequence numbers must match exactly.
TEST(TimSort, EqualKeysKeepPythonSortedOrder) {
  std::mt19937 rng(12345);
  std::ostringstream py;
  std::vector<std::string> ours;
  for (size_t w : kWidths) {
    for (size_t n : kLengths) {
      for (int shape = 0; shape < 6; shape++) {
        const std::vector<int> keys = make_keys(n, shape, rng);
        rec_array a(w, keys);
        int calls = 0;
        ASSERT_EQ(pl_qsort_r(PL_SORT_TIM, a.bytes.data(), a.size(), w, cmp_key_r, &calls), 0);
        std::string line;
        for (size_t i = 0; i < a.size(); i++) line += std::to_string(a.seq(i)) + " ";
        ours.push_back(line);
        py << "k=[";
        for (int x : keys) py << x << ",";
        // Prints the original indices in stable sorted order, each followed by a space, in the
        // same format as line.
        py << "]\nprint(''.join(str(i)+' ' for i,_ in sorted(enumerate(k), key=lambda t: t[1])))\n";
      }
    }
  }
  // run_python's output holds one line per case, in the order the cases were generated.
  std::istringstream ref(run_python(py.str()));
  std::string line;
  for (size_t i = 0; i < ours.size(); i++) {
    ASSERT_TRUE(std::getline(ref, line));
    EXPECT_EQ(ours[i], line) << "case " << i;
  }
}

// The quicksorts are not stable: the keys must come out in order and the
// records must be the same multiset.
TEST(QuickSorts, SortKeysAndKeepRecords) {
  std::mt19937 rng(777);
  for (int type : {PL_SORT_QUICK3, PL_SORT_QUICK_ITER}) {
    for (size_t w : kWidths) {
      for (size_t n : kLengths) {
        for (int shape = 0; shape < 6; shape++) {
          rec_array a(w, make_keys(n, shape, rng));
          // The copy lets each sorted record be compared byte for byte with the record its
          // sequence number names.
          const rec_array before = a;
          int calls = 0;
          ASSERT_EQ(pl_qsort_r(type, a.bytes.data(), n, w, cmp_key_r, &calls), 0);
          // Each record is whole and appears once: its sequence number says
          // where it came from.
          std::vector<bool> seen(n);
          for (size_t i = 0; i < n; i++) {
            if (i) {
              ASSERT_LE(a.key(i - 1), a.key(i)) << type << " w=" << w << " n=" << n << " shape=" << shape;
            }
            const uint32_t s = a.seq(i);
            ASSERT_LT(s, n);
            ASSERT_FALSE(seen[s]);
            seen[s] = true;
            ASSERT_EQ(memcmp(&a.bytes[i * w], &before.bytes[s * w], w), 0);
          }
        }
      }
    }
  }
}

TEST(QuickSorts, PlainQsortMatchesStdSortOnBytes) {
  std::mt19937 rng(99);
  for (size_t n : {0, 3, 9, 10, 11, 100, 4096}) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> ref = v;
    std::sort(ref.begin(), ref.end());
    pl_qsort_bytes(v.data(), v.size());
    EXPECT_EQ(v, ref);
  }
}

// Nine elements go to insertion sort alone: a sorted input costs one
// comparison per neighbour; ten are partitioned first.
TEST(QuickSorts, NineElementsUseInsertionSortOnly) {
  for (size_t n : {9, 10}) {
    // The keys 1..10 are already sorted; the resize keeps the first 9 when n is 9.
    rec_array a(8, std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    a.bytes.resize(n * 8);
    int calls = 0;
    pl_qsort3_r(a.bytes.data(), n, 8, cmp_key_r, &calls);
    if (n == 9) {
      // A sorted run of 9 costs exactly 8 comparisons, one per neighbour.
      EXPECT_EQ(calls, 8);
    } else {
      // More than 9 comparisons for 10 elements shows partitioning happened before any insertion
      // sort.
      EXPECT_GT(calls, 9);
    }
    for (size_t i = 0; i < n; i++) EXPECT_EQ(a.key(i), static_cast<int>(i + 1));
  }
}

TEST(QuickSorts, EqualElementsStayUnchanged) {
  std::vector<uint32_t> v(50, 0xA5A5A5A5u);
  // All fifty words are equal, so any movement among them must still leave the vector as it was.
  pl_qsort(v.data(), v.size(), sizeof v[0], cmp_i32_p);
  EXPECT_EQ(v, std::vector<uint32_t>(50, 0xA5A5A5A5u));
}

TEST(SortOrder, Cases) {
  struct {
    std::vector<int32_t> v;
    int order;
  } cases[] = {
      {{1, 2, 2, 3}, PL_ORDER_ASC}, {{3, 3, 1}, PL_ORDER_DESC}, {{5, 5, 5}, PL_ORDER_EQUAL},
      {{1, 3, 2}, PL_ORDER_NONE},   {{}, PL_ORDER_EQUAL},       {{4}, PL_ORDER_EQUAL},
  };
  // The empty and single-element inputs both report EQUAL.
  for (const auto& c : cases) EXPECT_EQ(pl_sort_order(c.v.data(), c.v.size(), 4, cmp_i32_p), c.order);
}

TEST(Unique, KeepsFirstOfEachRunAndMovesTheRestBehind) {
  std::vector<int32_t> v = {1, 1, 2, 2, 2, 3};
  // The first three slots keep the first of each run. The dropped duplicates follow in an
  // unspecified order, so they are sorted before being compared.
  ASSERT_EQ(pl_unique(v.data(), v.size(), 4, cmp_i32_p), 3u);
  EXPECT_EQ(std::vector<int32_t>(v.begin(), v.begin() + 3), (std::vector<int32_t>{1, 2, 3}));
  std::vector<int32_t> rest(v.begin() + 3, v.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<int32_t>{1, 2, 2}));
  int32_t one = 7;
  EXPECT_EQ(pl_unique(&one, 1, 4, cmp_i32_p), 1u);
}

TEST(Unique, IsUniqueChecksASortedCopy) {
  std::vector<int32_t> dup = {3, 1, 2, 1};
  std::vector<int32_t> uniq = {3, 1, 2};
  EXPECT_EQ(pl_is_unique(dup.data(), dup.size(), 4, cmp_i32_p), 0);
  EXPECT_EQ(pl_is_unique(uniq.data(), uniq.size(), 4, cmp_i32_p), 1);
  // The input is left in its original order.
  EXPECT_EQ(dup, (std::vector<int32_t>{3, 1, 2, 1}));
  // A null array with zero elements counts as unique.
  EXPECT_EQ(pl_is_unique(nullptr, 0, 4, cmp_i32_p), 1);
}

// Searches against python's bisect over random sorted arrays.
TEST(Search, BsearchLfindCountAgreeWithBisect) {
  std::mt19937 rng(5);
  std::vector<int32_t> v(300);
  for (auto& x : v) x = static_cast<int32_t>(rng() % 200) - 100;
  std::sort(v.begin(), v.end());
  std::ostringstream py;
  py << "import bisect\nv=[";
  for (int x : v) py << x << ",";
  // For each key, Python prints bisect_left when the key is present (or -1 when absent) and the
  // number of matches.
  py << "]\nfor k in range(-110, 110):\n"
        "  l=bisect.bisect_left(v,k); r=bisect.bisect_right(v,k)\n"
        "  print(l if l<r else -1, r-l)\n";
  std::istringstream ref(run_python(py.str()));
  for (int k = -110; k < 110; k++) {
    int64_t first;
    size_t count;
    ref >> first >> count;
    // The key travels as an integer inside the pointer argument, the form in which cmp2_i32 is
    // passed here.
    const void* key = reinterpret_cast<const void*>(static_cast<intptr_t>(k));
    const int64_t b = pl_bsearch(key, v.data(), v.size(), 4, cmp2_i32);
    if (first < 0) {
      EXPECT_EQ(b, -1) << k;
    } else {
      // bsearch may return any index within the run of equal keys, while lfind must return the
      // first.
      ASSERT_GE(b, first) << k;
      EXPECT_LT(b, first + static_cast<int64_t>(count)) << k;
    }
    EXPECT_EQ(pl_lfind(key, v.data(), v.size(), 4, cmp2_i32), first) << k;
    EXPECT_EQ(pl_count(key, v.data(), v.size(), 4, cmp2_i32), count) << k;
  }
}

TEST(Search, EmptyOrZeroSizeGivesMinusOne) {
  int32_t one = 1;
  // A count of zero and an element size of zero both give -1.
  EXPECT_EQ(pl_bsearch(reinterpret_cast<const void*>(1), &one, 0, 4, cmp2_i32), -1);
  EXPECT_EQ(pl_bsearch(reinterpret_cast<const void*>(1), &one, 1, 0, cmp2_i32), -1);
}

TEST(ReadyMadeSorts, TextsNamesAndPointers) {
  const char* texts[] = {"pear", "apple", "fig", "apple2"};
  pl_qsort_texts(texts, 4);
  EXPECT_STREQ(texts[0], "apple");
  // "apple" sorts before "apple2" because it is a prefix of it.
  EXPECT_STREQ(texts[1], "apple2");
  EXPECT_STREQ(texts[3], "pear");

  struct named {
    const char* name;
    int v;
  } r1{"b", 1}, r2{"a", 2}, r3{"c", 3};
  void* recs[] = {&r1, &r2, &r3};
  // The records are ordered by their leading name, so "a" (r2) comes first and "c" (r3) last.
  pl_qsort_by_name(recs, 3);
  EXPECT_EQ(recs[0], &r2);
  EXPECT_EQ(recs[2], &r3);

  int arr[3];
  void* ptrs[] = {&arr[2], &arr[0], &arr[1]};
  // Pointers are ordered by address.
  pl_qsort_ptrs(ptrs, 3);
  EXPECT_EQ(ptrs[0], &arr[0]);
  EXPECT_EQ(ptrs[2], &arr[2]);
}

TEST(QsortR, TypeZeroDoesNothing) {
  std::vector<int32_t> v = {3, 1, 2};
  int calls = 0;
  // PL_SORT_NONE returns 0 and leaves the data in its original order.
  EXPECT_EQ(pl_qsort_r(PL_SORT_NONE, v.data(), 3, 4, cmp_key_r, &calls), 0);
  EXPECT_EQ(v, (std::vector<int32_t>{3, 1, 2}));
}

TEST(QsortRDeathTest, UnknownTypeEndsTheProcess) {
  int32_t v[2] = {2, 1};
  int calls = 0;
  // An unknown type prints this message and exits with code 1.
  EXPECT_EXIT(pl_qsort_r(9, v, 2, 4, cmp_key_r, &calls), testing::ExitedWithCode(1), "type=9 invalid type");
}

}  // namespace

namespace {

void* refuse_malloc(size_t) { return nullptr; }
void* refuse_realloc(void*, size_t) { return nullptr; }

// Swaps in allocation hooks that always fail for one scope.
class no_memory {
 public:
  // The saved hooks are restored when the guard goes out of scope; free is kept throughout.
  no_memory() : saved_(pl_malloc_get()) { pl_malloc_init(refuse_malloc, refuse_realloc, saved_.free); }
  ~no_memory() { pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free); }

 private:
  pl_malloc_hooks saved_;
};

TEST(TimSort, MergeBufferFailureFailsTheSort) {
  std::vector<int32_t> v(100);
  // Because 37 and 100 share no factor, this is a shuffle of 0..99. With every allocation refused,
  // TimSort must return -1.
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<int32_t>((i * 37) % 100);
  int calls = 0;
  no_memory guard;
  EXPECT_EQ(pl_qsort_r(PL_SORT_TIM, v.data(), v.size(), 4, cmp_key_r, &calls), -1);
}

}  // namespace
