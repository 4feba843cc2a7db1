// Growable array of strings, and the splits that fill it.
//
// A vector either owns copies of its strings (kind 1) or borrows them (kinds
// 2, 4, 8): borrowed items point into the caller's text or into the vector's
// private copy of the last text it split, and stay valid as long as those do.
// After a split the slot after the last item holds null.
#pragma once

#include <cstdint>

enum : uint32_t {
  STR_VEC_OWN = 0x1,        // strings copied on push, freed on clear/destroy
  STR_VEC_STR = 0x2,        // borrowed strings
  STR_VEC_PTR = 0x4,        // plain pointers (the default kind)
  STR_VEC_REC = 0x8,        // records whose first field is a string
  STR_VEC_KIND = 0xf,       // mask of the kind bits
  STR_VEC_NOCASE = 0x10,    // finds ignore ASCII case
  STR_VEC_NO_EMPTY = 0x20,  // empty strings are not added
  STR_VEC_UNIQUE = 0x40,    // a string already present is not added again
};

struct str_vector {
  char** items;
  uint32_t len;
  uint32_t capacity;
  uint32_t flags;
  uint32_t heap;      // 1: the record itself came from str_vector_new
  char* buf;          // private copy of the last text split by a copying split
  uint32_t buf_size;  // bytes allocated for buf
};

// Zeroes the record; a kind of 0 becomes STR_VEC_PTR.
void str_vector_init(str_vector* v, uint32_t flags);
str_vector* str_vector_new(uint32_t flags);
// Frees owned strings and the text copy; len 0, the item array stays.
void str_vector_clear(str_vector* v);
// Frees owned strings, the item array and the text copy; the record stays.
void str_vector_destroy(str_vector* v);
// Destroys, then frees the record when it came from str_vector_new.
void str_vector_free(str_vector* v);

// 0, or -1 for a null string or when memory runs out. Flags 0x20 and 0x40
// may skip the string (still 0).
int str_vector_push_back(str_vector* v, const char* s);
// Stores null after the last item (growing when needed); 0 or -1.
int str_vector_null_end(str_vector* v);
// Index of the first equal item, or -1 (case per STR_VEC_NOCASE).
int str_vector_find(const str_vector* v, const char* s);
int str_vector_find_nocase(const str_vector* v, const char* s);
int str_vector_find_exact(const str_vector* v, const char* s);
// Removes every item equal to s, keeping order; 0, or -1 when none matched.
int str_vector_remove(str_vector* v, const char* s);
// Sorts by the comparator of the vector's kind.
void str_vector_sort(str_vector* v);
// Drops adjacent duplicates (keeps the first of each run; does not sort).
void str_vector_unique(str_vector* v);

// Common body of the splits: cuts `text` in place at any character of
// `seps` (or, in string mode, at each whole occurrence of `seps`). max 0
// takes every token; max n >= 2 makes the rest after n-1 tokens the last
// item; max 1 gives the whole text. Items already held are dropped.
// 0, or -1 when memory runs out.
int str_split_imp(char* text, const char* seps, int str_mode, int max, str_vector* v);
int str_split_inplace(char* text, const char* seps, str_vector* v);
int str_split_n_inplace(char* text, const char* seps, int max, str_vector* v);
// As str_split_imp over the vector's private copy of `text`.
int str_split_copy_imp(const char* text, const char* seps, int str_mode, int max, str_vector* v);
int str_split(const char* text, const char* seps, str_vector* v);
int str_split_n(const char* text, const char* seps, int max, str_vector* v);
// Splits a private copy of `text` but never inside a pair of `quotes`
// characters (which stay in the items); -1 on an odd number of quotes.
int str_split_escape(const char* text, const char* seps, const char* quotes, str_vector* v);
// The items of a double-NUL list of at most `length` bytes (-1: no limit).
int str_vector_from_zz(const char* list, int length, str_vector* v);
