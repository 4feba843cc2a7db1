// The ini configuration driver: the driver slots over an ini dictionary.
//
// Names are accepted by the patterns "*.ini|*.zqi|*.inf|*.cfg|*.dat"
// (without regard to case). Saves write a temporary file in the same
// directory, flush it to disk and rename it over the file, so a crash never
// leaves a half-written configuration; the file's permission bits are kept.
#pragma once

#include <cstdint>

#include "libconf/conf.h"

struct dictionary;

struct ini_conf {
  char* name;  // owned; null for a configuration made from text
  dictionary* d;
  uint32_t mode;  // permission bits for saves; 0: keep the file's
};

// Fills the driver record (type 0); returns 0.
int ini_conf_get_drv(conf_drv* drv);

int ini_conf_probe(const char* name);
void* ini_conf_load(const char* name, int create);
void* ini_conf_load_str(const char* text, int type);
void ini_conf_free(void* state);
const char* ini_conf_get(void* state, const char* section, const char* key, const char* def);
// -1 also when the entry could not be written back so that it reads the
// same (see ini_entry_writable).
int ini_conf_set(void* state, const char* section, const char* key, const char* value);
str_vector* ini_conf_sections(void* state);
str_vector* ini_conf_keys(void* state, const char* section);
int ini_conf_del_section(void* state, const char* section);
int ini_conf_del_key(void* state, const char* section, const char* key);
int ini_conf_rename_section(void* state, const char* old_name, const char* new_name);
// Keeps the value, comment and place of the key; -1 when the key is absent,
// the new name exists or cannot be written.
int ini_conf_rename_key(void* state, const char* section, const char* old_name, const char* new_name);
int ini_conf_dump(void* state);
int ini_conf_save(void* state);
// See conf_set_file_mode.
int ini_conf_set_mode(void* state, uint32_t mode);
