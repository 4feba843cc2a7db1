// Configuration files: named sections of named keys with text values,
// read and written through a table of configuration drivers (the ini driver
// is the only one), with text, number, size and list access.
//
// Results: 0 or -1 unless stated; lookups take a default that is returned
// (the same pointer) when the key is absent. Vectors and maps handed out
// belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_vector;
struct str_map;

// Default of conf_get_str that tells a missing key from an empty value.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"

// A configuration driver: every slot is filled.
struct conf_drv {
  int32_t type;                    // 0: ini
  int (*probe)(const char* name);  // 0 when the driver takes the name
  void* (*load)(const char* name, int create);
  void* (*load_str)(const char* text, int type);
  void (*free)(void* state);
  const char* (*get)(void* state, const char* section, const char* key, const char* def);
  int (*set)(void* state, const char* section, const char* key, const char* value);
  str_vector* (*sections)(void* state);
  str_vector* (*keys)(void* state, const char* section);
  int (*del_section)(void* state, const char* section);
  int (*del_key)(void* state, const char* section, const char* key);
  int (*rename_section)(void* state, const char* old_name, const char* new_name);
  int (*rename_key)(void* state, const char* section, const char* old_name, const char* new_name);
  int (*dump)(void* state);
  int (*save)(void* state);
};

struct conf_handle {
  void* state;
  const conf_drv* drv;
};

// Opens an existing file; the _create form creates a missing one (never
// touching a file that exists but cannot be read). Null on failure.
conf_handle* conf_load_imp(const char* name, int create);
conf_handle* conf_load(const char* name);
conf_handle* conf_create_load(const char* name);
// Configuration from text of the driver type (0: ini text); never saved.
conf_handle* conf_load_str(const char* text, int type);
int conf_free(conf_handle* h);

// Permission bits of the file from now on: applied to the file at once when
// it exists and to every save. For files that may hold credentials (0600).
// Without it a save keeps the bits of the file it replaces (0644 for a new
// file). The ini driver only; -1 otherwise or when the change fails.
int conf_set_file_mode(conf_handle* h, uint32_t mode);

const char* conf_get_str(conf_handle* h, const char* section, const char* key, const char* def);
int conf_set_str(conf_handle* h, const char* section, const char* key, const char* value);
str_vector* conf_get_sections(conf_handle* h);
// Keys of a section (the ini driver: empty for a missing section; the
// section "" holds the keys written before the first section).
str_vector* conf_get_keys(conf_handle* h, const char* section);
// Sections matching one of the '|'-separated glob patterns (case-sensitive).
str_vector* conf_get_sections_glob(conf_handle* h, const char* patterns);
int conf_del_section(conf_handle* h, const char* section);
int conf_del_key(conf_handle* h, const char* section, const char* key);
int conf_rename_section(conf_handle* h, const char* old_name, const char* new_name);
int conf_rename_key(conf_handle* h, const char* section, const char* old_name, const char* new_name);
int conf_dump(conf_handle* h);
int conf_save_file(conf_handle* h);
// 1 or 0.
int conf_has_section(conf_handle* h, const char* section);
int conf_has_key(conf_handle* h, const char* section, const char* key);

// A path is "section\tkey" or, without a TAB, "section:key".
const char* conf_get_path_str(conf_handle* h, const char* path, const char* def);
int conf_set_path_str(conf_handle* h, const char* path, const char* value);
int conf_get_int(conf_handle* h, const char* section, const char* key, int def);
int conf_get_path_int(conf_handle* h, const char* path, int def);
// Sizes as dd writes them ("4G", "512k"), in bytes.
uint64_t conf_get_size(conf_handle* h, const char* section, const char* key, uint64_t def);
uint64_t conf_get_path_size(conf_handle* h, const char* path, uint64_t def);
int conf_set_int(conf_handle* h, const char* section, const char* key, int value);
int conf_set_path_int(conf_handle* h, const char* path, int value);

// Lists: a section whose keys are 0, 1, ... and whose values are the items.
// conf_get_list skips empty and repeated items; empty for a missing section.
str_vector* conf_get_list(conf_handle* h, const char* section);
// Every key of the section to its value.
str_map* conf_get_map(conf_handle* h, const char* section);
// Adds a value that is not in the list yet / removes one; the items are
// then stored again under the keys 0 to n-1 and no other digit key stays.
int conf_list_add(conf_handle* h, const char* section, const char* value);
int conf_list_del(conf_handle* h, const char* section, const char* value);
// Deletes every key of the section made of digits only.
int conf_list_clear(conf_handle* h, const char* section);

// The path's value in the file (def when the file does not open), cut to
// size; returns out.
char* conf_file_get_str(const char* file, const char* path, const char* def, char* out, size_t size);
int conf_file_get_int(const char* file, const char* path, int def);
// Copies into target every value of a key that both files hold, and saves
// target when something was copied.
int conf_file_merge(const char* target, const char* source);
