// Tables that pair a value with a name (a text, or any pointer such as a
// driver record). Tables are static arrays; where row i holds value i the
// lookup is a direct index.
#pragma once

#include <cstdint>

struct pl_val_name {
  int32_t value;
  const void* name;
};

// The name paired with `value`: the row at index `value` when it holds it,
// else a binary search (`sorted`: the table is in ascending value order) or a
// linear one. A miss gives "unkown(<value>)" in one static buffer that the
// next miss overwrites (not reentrant).
const char* pl_val2name_imp(int value, const pl_val_name* table, int count, int sorted);
const char* pl_val2name(int value, const pl_val_name* table, int count);

// Stores `name` in the row holding `value`; 0, or -1 when no row holds it.
int pl_val_name_set(int value, pl_val_name* table, int count, const void* name);

// The value of the first row whose name is a text equal to `name` (rows with
// a null name are skipped); -1 when none.
int pl_name2val(const char* name, const pl_val_name* table, int count);
// The value of the first row whose name is the very pointer `ptr`; -1 when none.
int pl_ptr2val(const void* ptr, const pl_val_name* table, int count);

// Sorts the rows by value, ascending.
void pl_val_name_sort(pl_val_name* table, int count);
