/*
 * One template, ops, implements every typed growable array; PL_ARRAY_DEFINE instantiates it for
 * six element types and wraps each operation in name-prefixed functions. Storage holds capacity +
 * 1 elements, allocated zeroed, and grow, erase_range, clear and unique keep every slot past count
 * zeroed. Sorting, order checks and binary search fetch comparators from cmp.h by the family's
 * value type; for the 16-bit and unsigned 32-bit families cmp.h has none, so those calls return
 * -1.
 */
#include "libpal/basic/pl_array.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "libpal/basic/sort.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

namespace {

constexpr uint32_t kLast = 0xFFFFFFFFu;  // index -1
// make turns a capacity of 0 or below into this.
constexpr int32_t kDefaultCapacity = 8;

// Search keys travel in a pointer word (see cmp.h).
template <typename T>
const void* key_word(T v) {
  // Pointers travel unchanged; integers are widened to a word, so a uint8_t 200 becomes the word
  // 200 and an int32_t -1 becomes all ones.
  if constexpr (std::is_pointer_v<T>) {
    return v;
  } else {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
  }
}

// The operations of one family; VT is the value type of its comparators.
template <typename A, typename T, int VT>
struct ops {
  static void zero(A* a, int32_t from, int32_t n) { memset(a->items + from, 0, sizeof(T) * n); }

  static A* make(int32_t capacity) {
    if (capacity <= 0) capacity = kDefaultCapacity;
    // INT32_MAX is refused; any other positive capacity gets one extra zeroed slot.
    if (capacity == std::numeric_limits<int32_t>::max()) return nullptr;
    auto* a = static_cast<A*>(os_calloc(1, sizeof(A)));
    if (!a) return nullptr;
    a->items = static_cast<T*>(os_calloc(static_cast<size_t>(capacity) + 1, sizeof(T)));
    if (!a->items) {
      os_free(a);
      return nullptr;
    }
    a->capacity = capacity;
    return a;
  }

  // Makes room for one more element: 2 * count + 1 slots, capacity doubled.
  static int grow(A* a) {
    if (a->count < a->capacity) return 0;
    // Caps the new slot count 2 * count + 1 at INT32_MAX: count may be at most 1073741823, giving
    // cap 2147483646.
    if (a->count > (std::numeric_limits<int32_t>::max() - 1) / 2) return -1;
    const int32_t cap = a->count * 2;
    auto* items = static_cast<T*>(os_realloc(a->items, sizeof(T) * (static_cast<size_t>(cap) + 1)));
    if (!items) return -1;
    a->items = items;
    // realloc leaves the new slots unset; with capacity 8 and count 8, cap is 16, the buffer grows
    // from 9 to 17 slots, and slots 9 to 16 are zeroed.
    zero(a, a->capacity + 1, cap - a->capacity);
    a->capacity = cap;
    return 0;
  }

  static int push_back(A* a, T v) {
    CHK_ASSERT(a, -1);
    if (grow(a) < 0) return -1;
    a->items[a->count++] = v;
    return 0;
  }

  static int insert(A* a, uint32_t idx, T v) {
    CHK_ASSERT(a, -1);
    // idx may equal count, which appends.
    if (idx > static_cast<uint32_t>(a->count)) return -1;
    if (grow(a) < 0) return -1;
    memmove(a->items + idx + 1, a->items + idx, sizeof(T) * (a->count - idx));
    a->items[idx] = v;
    a->count++;
    return 0;
  }

  static int erase_range(A* a, uint32_t start, uint32_t n) {
    CHK_ASSERT(a, -1);
    // An empty array reports success for any range.
    if (a->count == 0) return 0;
    const auto count = static_cast<uint32_t>(a->count);
    if (start >= count) return -1;
    // A count of kLast or one past the end trims to the tail: with count 10, start 7 and n 5, n
    // becomes 3, nothing moves, count becomes 7 and slots 7 to 9 are zeroed.
    if (n == kLast || n > count - start) n = count - start;
    memmove(a->items + start, a->items + start + n, sizeof(T) * (count - start - n));
    a->count -= static_cast<int32_t>(n);
    zero(a, a->count, static_cast<int32_t>(n));
    return 0;
  }

  static int erase(A* a, uint32_t idx) {
    CHK_ASSERT(a, -1);
    if (a->count == 0) return 0;
    // kLast selects the last element.
    if (idx == kLast) idx = static_cast<uint32_t>(a->count) - 1;
    if (idx >= static_cast<uint32_t>(a->count)) return -1;
    return erase_range(a, idx, 1);
  }

  static int find(const A* a, T v) {
    CHK_ASSERT(a, -1);
    for (int32_t i = 0; i < a->count; i++) {
      if (a->items[i] == v) return i;
    }
    return -1;
  }

  static int remove(A* a, T v) {
    const int i = find(a, v);
    // Only the first match goes; the result is its former index, or -1.
    if (i >= 0) erase(a, static_cast<uint32_t>(i));
    return i;
  }

  static int count(const A* a, T v) {
    CHK_ASSERT(a, 0);
    return static_cast<int>(std::count(a->items, a->items + a->count, v));
  }

  static void free(A* a) {
    if (!a) return;
    os_free(a->items);
    os_free(a);
  }

  static void clear(A* a) {
    CHK_ASSERT(a);
    // Zeroing the live slots keeps every slot past count zero.
    zero(a, 0, a->count);
    a->count = 0;
  }

  static int sort(A* a, int desc) {
    CHK_ASSERT(a, -1);
    // The _P value types pick the comparators that receive element addresses, the form a sort
    // passes.
    const pl_cmp_fn cmp = cmp_val_get_proc(VT, desc);
    if (!cmp) return -1;
    pl_qsort(a->items, static_cast<size_t>(a->count), sizeof(T), cmp);
    return 0;
  }

  static int order(const A* a) {
    CHK_ASSERT(a, -1);
    const pl_cmp_fn cmp = cmp_val_get_proc(VT, 0);
    if (!cmp) return -1;
    return pl_sort_order(a->items, static_cast<size_t>(a->count), sizeof(T), cmp);
  }

  static void reverse(A* a) {
    CHK_ASSERT(a);
    std::reverse(a->items, a->items + a->count);
  }

  // Only neighbouring duplicates are merged, so 1,1,2,1 becomes 1,2,1 and 3 is returned; on a
  // sorted array every value remains once.
  static int unique(A* a) {
    CHK_ASSERT(a, -1);
    if (a->count < 2) return a->count;
    int32_t kept = 1;
    for (int32_t i = 1; i < a->count; i++) {
      if (a->items[i] != a->items[kept - 1]) a->items[kept++] = a->items[i];
    }
    zero(a, kept, a->count - kept);
    a->count = kept;
    return kept;
  }

  static int bsearch(const A* a, T key) {
    CHK_ASSERT(a, -1);
    // The table's 64-bit search comparator compares a 32-bit key only; this
    // family's keys are 64 bits wide.
    pl_cmp_fn cmp = cmp2_u64;
    if constexpr (VT != VALUE_TYPE_U64_P) cmp = cmp2_val_get_find_proc(VT);
    if (!cmp) return -1;
    // The key goes in the pointer word, key first, as the cmp2_ comparators expect; items must be
    // in ascending order of that comparator.
    return static_cast<int>(
        pl_bsearch(key_word(key), a->items, static_cast<size_t>(a->count), sizeof(T), cmp));
  }

  static int get(const A* a, uint32_t idx, T* v) {
    CHK_ASSERT(a && v, -1);
    // idx is unsigned, so a negative index cast to it fails this bound.
    if (idx >= static_cast<uint32_t>(a->count)) return -1;
    *v = a->items[idx];
    return 0;
  }
};

}  // namespace

// Each generated function forwards to the matching member of name_ops, the ops instantiation for
// that family.
#define PL_ARRAY_DEFINE(name, T, VT)                                                                  \
  using name##_ops = ops<name, T, VT>;                                                                \
  name* name##_new(int32_t capacity) { return name##_ops::make(capacity); }                           \
  int name##_push_back(name* arr, T value) { return name##_ops::push_back(arr, value); }              \
  int name##_insert(name* arr, uint32_t idx, T value) { return name##_ops::insert(arr, idx, value); } \
  int name##_erase(name* arr, uint32_t idx) { return name##_ops::erase(arr, idx); }                   \
  int name##_erase_range(name* arr, uint32_t start, uint32_t n) {                                     \
    return name##_ops::erase_range(arr, start, n);                                                    \
  }                                                                                                   \
  int name##_remove(name* arr, T value) { return name##_ops::remove(arr, value); }                    \
  int name##_find(const name* arr, T value) { return name##_ops::find(arr, value); }                  \
  int name##_count(const name* arr, T value) { return name##_ops::count(arr, value); }                \
  void name##_free(name* arr) { name##_ops::free(arr); }                                              \
  void name##_clear(name* arr) { name##_ops::clear(arr); }                                            \
  int name##_sort(name* arr, int desc) { return name##_ops::sort(arr, desc); }                        \
  int name##_order(const name* arr) { return name##_ops::order(arr); }                                \
  void name##_reverse(name* arr) { name##_ops::reverse(arr); }                                        \
  int name##_unique(name* arr) { return name##_ops::unique(arr); }                                    \
  int name##_bsearch(const name* arr, T key) { return name##_ops::bsearch(arr, key); }                \
  int name##_get(const name* arr, uint32_t idx, T* value) { return name##_ops::get(arr, idx, value); }

PL_ARRAY_DEFINE(pl_u8_array, uint8_t, VALUE_TYPE_U8_P)
PL_ARRAY_DEFINE(pl_i32_array, int32_t, VALUE_TYPE_I32_P)
PL_ARRAY_DEFINE(pl_u16_array, uint16_t, VALUE_TYPE_U16_P)
PL_ARRAY_DEFINE(pl_u32_array, uint32_t, VALUE_TYPE_U32_P)
PL_ARRAY_DEFINE(pl_u64_array, uint64_t, VALUE_TYPE_U64_P)
PL_ARRAY_DEFINE(pl_ptr_array, void*, VALUE_TYPE_PTR_P)

int pl_ptr_array_sort_by(pl_ptr_array* arr, pl_cmp_fn cmp) {
  CHK_ASSERT(arr && cmp, -1);
  // cmp is passed to pl_qsort as given, in place of the table comparator the element type would
  // select.
  pl_qsort(arr->items, static_cast<size_t>(arr->count), sizeof(void*), cmp);
  return 0;
}

// A linear scan for the first index holding exactly ptr; null items, a count of 0 or below, or no
// match give -1.
int pl_ptr_find(void* const* items, int count, const void* ptr) {
  if (!items) return -1;
  for (int i = 0; i < count; i++) {
    if (items[i] == ptr) return i;
  }
  return -1;
}
