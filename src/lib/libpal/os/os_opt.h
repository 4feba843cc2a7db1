// Key=value option tables: an application lists its settable variables
// once and fills them from "key=value" texts.
#pragma once

#include <cstdint>

enum : int32_t { OS_OPT_INT = 22 };  // any other type is text

// One entry; a table ends with an entry whose key is null.
struct os_opt {
  const char* key;
  void* var;     // int* for OS_OPT_INT, else char** (an os_strdup'd copy)
  int32_t type;  // OS_OPT_INT or text
  char* held;    // the value given by os_opt_kv_get, owned; null until set
};

// "list" prints the keys and ends the process; otherwise "key=value" (key
// without regard to case) keeps a copy of value for os_opt_apply. 0 or -1.
int os_opt_kv_get(os_opt* table, const char* text);
// Stores value into the key's variable at once; 0 or -1.
int os_opt_kv_set2(os_opt* table, const char* key, const char* value);
// Stores every held value into its variable.
void os_opt_apply(os_opt* table);
// Frees the held values.
void os_opt_free(os_opt* table);
