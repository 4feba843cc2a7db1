// Small string-keyed map: an array of entry blocks searched linearly, or by
// binary search once sorted. Each entry is one allocation holding the key
// and the value in the layout the flags choose. Insertion order is kept
// until the map is sorted; duplicate keys are possible through
// str_map_add, and lookups find the first.
#pragma once

#include <cstdint>

enum : uint32_t {
  STR_MAP_COPY_KEY = 0x1,    // keys copied into the entry (else borrowed)
  STR_MAP_SORTED = 0x80,     // binary search; str_map_set keeps the order
  STR_MAP_COPY_VAL = 0x100,  // values are texts copied into the entry
  STR_MAP_OWN_VAL = 0x200,   // values are pointers freed when replaced or deleted
};

struct str_map {
  void** entries;
  uint32_t len;
  uint32_t capacity;
  // Low four bits: comparator kind (8, records led by the key pointer, when
  // 0 is given); then the STR_MAP_ bits.
  uint32_t flags;
};

// Sets flags and len 0; when capacity already holds a value, allocates that
// many zeroed slots. 0, or -1 when that allocation fails.
int str_map_init(str_map* m, uint32_t flags);
str_map* str_map_new(uint32_t flags);
void str_map_clear(str_map* m);
void str_map_free_row(str_map* m, uint32_t index);
// Clears and frees the entry array; the record stays.
void str_map_release(str_map* m);
// Releases and frees a record from str_map_new.
void str_map_delete(str_map* m);

// Appends without looking for the key; 0 or -1. `value` is a text with
// STR_MAP_COPY_VAL, a pointer otherwise.
int str_map_add(str_map* m, const char* key, const void* value);
void str_map_sort(str_map* m);
int str_map_find(const str_map* m, const char* key);
const char* str_map_get_key(const str_map* m, uint32_t index);
// The stored pointer, or the address of the copied value text.
void* str_map_get_val_at(const str_map* m, uint32_t index);
void* str_map_get(const str_map* m, const char* key);
// Removes the first entry with the key, keeping order; 0 or -1 when absent.
int str_map_del(str_map* m, const char* key);
// Replaces the value of the key, or adds it; 0 or -1 (the old value stays).
int str_map_set(str_map* m, const char* key, const void* value);

// Binary search by strcmp in a sorted array of text pointers, or of pointers
// to records whose first field is a text pointer; index or -1.
int str_ptr_bsearch(char* const* array, uint32_t count, const char* key);
int str_rec_bsearch(void* const* array, uint32_t count, const char* key);
