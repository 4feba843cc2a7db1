// Double-NUL lists: items separated by a NUL byte and ended by an empty item
// ("a\0bc\0\0").
#pragma once

// Stores a pointer to each item into items[0..max) and returns the count, or
// -1 (logged) when the list has more than max items. *total (optional)
// receives the list's size including its final NUL. With null items only
// the total is measured (the count stays 0).
int str_split_zz(const char* list, const char** items, int max, int* total);
// Index of the first NUL of the terminating pair within max bytes (0 means
// 65536); -1 when not found.
int str_zz_len(const char* list, int max);
// A new copy of the whole list (of at most max items), or null.
char* str_zz_dup(const char* list, int max);
