/*
 * Looks up entries of value-to-name tables by value, by text, or by pointer identity, and sorts a
 * table by value. Lookups by value go through find_row, which tries the row whose index is the
 * value, then a binary search when the caller says the table is sorted, else a linear scan.
 * Lookups by name or pointer are linear scans that return the first match.
 */
#include "libpal/basic/val_name.h"

#include <cstring>

#include "libpal/basic/sort.h"
#include "libpal/string/str_safe.h"

namespace {

// Index of the row holding `value`, or -1.
int find_row(int value, const pl_val_name* table, int count, int sorted) {
  if (!table || count <= 0) return -1;
  // Tables whose row i holds value i answer here at once, sorted or not. Value 3 is found at row 3
  // when that row holds 3.
  if (value >= 0 && value < count && table[value].value == value) return value;
  // The search relies on ascending values. Among duplicate values it returns whichever row it hits
  // first.
  if (sorted) {
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
      const int mid = lo + (hi - lo) / 2;
      if (table[mid].value == value) return mid;
      if (table[mid].value < value) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return -1;
  }
  for (int i = 0; i < count; i++) {
    if (table[i].value == value) return i;
  }
  return -1;
}

// Compares rather than subtracts, so extreme int32 values cannot overflow the result.
int cmp_row_value(const void* a, const void* b) {
  const int32_t x = static_cast<const pl_val_name*>(a)->value;
  const int32_t y = static_cast<const pl_val_name*>(b)->value;
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

const char* pl_val2name_imp(int value, const pl_val_name* table, int count, int sorted) {
  // Every miss writes "unkown(<value>)" into this buffer and returns it.
  static char miss[32];
  const int i = find_row(value, table, count, sorted);
  if (i >= 0) return static_cast<const char*>(table[i].name);
  str_sprintf_s(miss, sizeof miss, "unkown(%d)", value);
  return miss;
}

const char* pl_val2name(int value, const pl_val_name* table, int count) {
  return pl_val2name_imp(value, table, count, 0);
}

int pl_val_name_set(int value, pl_val_name* table, int count, const void* name) {
  // Passes sorted as 0, so only the index fast path and the linear scan are used.
  const int i = find_row(value, table, count, 0);
  if (i < 0) return -1;
  table[i].name = name;
  return 0;
}

int pl_name2val(const char* name, const pl_val_name* table, int count) {
  if (!name || !table) return -1;
  for (int i = 0; i < count; i++) {
    const auto* text = static_cast<const char*>(table[i].name);
    if (text && strcmp(text, name) == 0) return table[i].value;
  }
  return -1;
}

int pl_ptr2val(const void* ptr, const pl_val_name* table, int count) {
  if (!table) return -1;
  for (int i = 0; i < count; i++) {
    if (table[i].name == ptr) return table[i].value;
  }
  return -1;
}

void pl_val_name_sort(pl_val_name* table, int count) {
  if (table && count > 1) pl_qsort(table, static_cast<size_t>(count), sizeof *table, cmp_row_value);
}
