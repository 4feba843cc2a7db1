// The ini driver's dictionary: a flat table of entries in slots.
//
// A section is an entry whose key is the section name and whose value is
// null; a key of a section is the entry "section\tkey". Keys that stand
// before any section have an empty section name ("\tkey"). Each entry may
// carry the comment lines (and blank lines) that stood before it, each
// ending in "\n", so that a file written back keeps them in place.
//
// The slot order is the order of listing and of writing. A new entry takes
// the first free slot from index n on, so after removals it is not always
// the order of insertion. Lookups scan all slots; the stored hash only
// spares most text comparisons (configuration files are small).
#pragma once

#include <cstdint>

struct zqfile;

struct dictionary {
  int32_t n;       // used slots
  int32_t size;    // slots, at least 128
  char** val;      // owned; null: no value (a section)
  char** key;      // owned; null: free slot
  char** comment;  // owned; null: none
  uint32_t* hash;  // hashes of the keys
  char* trailer;   // text after the last entry (owned; null: none)
};

// One-at-a-time hash over the bytes of the key.
uint32_t dictionary_key_hash(const char* key);

// A size below 128 becomes 128. Null when memory runs out.
dictionary* dictionary_create(int size);
void dictionary_destroy(dictionary* d);

// Slot index of the key, or -1.
int dictionary_find(const dictionary* d, const char* key);
// The stored value (not a copy), or def when the key is absent. An entry
// without value gives null.
const char* dictionary_lookup(const dictionary* d, const char* key, const char* def);
// The comment stored before the entry, or null.
const char* dictionary_lookup_comment(const dictionary* d, const char* key);

// Stores copies of value and comment under key. An existing key gets the
// new value and keeps its comment. 0, or -1 (null dictionary or key, or no
// memory; then nothing changed).
int dictionary_store(dictionary* d, const char* key, const char* value, const char* comment);
int dictionary_store_value(dictionary* d, const char* key, const char* value);
// Replaces the trailing comment (null clears it); 0 or -1.
int dictionary_set_trailer(dictionary* d, const char* text);

// 0, or -1 when the key is absent.
int dictionary_remove(dictionary* d, const char* key);
// Removes the section entry and all its keys; 0, or -2 when none existed.
int dictionary_remove_section(dictionary* d, const char* section);
// Renames a section and its keys; -1 (logged) when the new name exists,
// -2 when nothing was renamed, 0 otherwise.
int dictionary_secrename(dictionary* d, const char* old_name, const char* new_name);

// Debug listing: "empty dictionary\n", or one "%20s\t[%s]\n" line per entry.
void dictionary_print(const dictionary* d, zqfile* stream);
