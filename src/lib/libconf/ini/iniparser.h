// ini text to dictionary and back.
//
// Reading: comment lines (';' or '#') and blank lines are kept as the
// comment of the entry that follows them; a line ending in '\' continues on
// the next line; values may stand in double or single quotes (taken as they
// stand), else they end at the first ';' or '#' and are trimmed. Lines are
// at most 1022 characters plus the newline: a longer line fails the load.
//
// Writing: the keys before the first section come first, then each section
// with its keys, each entry after its comment, then the trailing comment.
// A value that would not read back the same unquoted (a ';' or '#', blanks
// at either end, a leading quote, a trailing '\') is written in quotes.
#pragma once

#include <cstdint>

#include "libconf/ini/dictionary.h"

struct zqfile;

// Where failures to open a source are reported (printf style). The default
// prints on standard error; null restores it.
using ini_error_fn = int (*)(const char* format, ...);
void ini_set_error_callback(ini_error_fn fn);

// The lines the reader skips (a line that is neither a section, a key line
// nor a comment) or stops at (a line too long, which fails the whole load),
// told by their number to whoever reads text on behalf of a user: fn(kind,
// line, user). Set for the calling thread only; null (the default) tells
// none, and the log has them either way.
enum : int { INI_FAULT_NOT_A_LINE = 1, INI_FAULT_TOO_LONG = 2 };
using ini_fault_fn = void (*)(int kind, int line, void* user);
void ini_set_fault_callback(ini_fault_fn fn, void* user);

// A new dictionary, or null (line too long, no memory at the start).
dictionary* iniparser_load_all(zqfile* in);
// The file (a leading UTF-8 byte order mark is skipped) or the text. Names
// matching "*.dat" hold encoded text that this system cannot decode: null.
dictionary* ini_parse_file(const char* name);
dictionary* ini_parse_text(const char* text);

// Sections are the entries without a TAB, in slot order.
int ini_section_count(const dictionary* d);  // -1 for a null dictionary
const char* ini_section_name(const dictionary* d, int i);
// Keys of an existing section; out receives pointers to the key names (the
// part after the TAB) and must hold ini_section_key_count entries.
int ini_section_key_count(const dictionary* d, const char* section);
const char** ini_section_keys(const dictionary* d, const char* section, const char** out);

// Lookups by entry key ("section\tkey").
const char* ini_value_str(const dictionary* d, const char* key, const char* def);
long ini_value_long(const dictionary* d, const char* key, long def);  // base 0
int ini_value_int(const dictionary* d, const char* key, int def);
double ini_value_double(const dictionary* d, const char* key, double def);
// y Y t T 1 give 1; n N f F 0 give 0; anything else def.
int ini_value_bool(const dictionary* d, const char* key, int def);
int ini_has_entry(const dictionary* d, const char* key);

int ini_store(dictionary* d, const char* key, const char* value);
int ini_remove(dictionary* d, const char* key);
int ini_remove_section(dictionary* d, const char* section);
int ini_rename_section(dictionary* d, const char* old_name, const char* new_name);

// 1 when the section name and the key line of key = value can be written so
// that they read back the same (no line break, no '=' in the key, quotes
// available, the line within the limit...). A null value checks the name
// as a section name only.
int ini_entry_writable(const char* section, const char* key, const char* value);

// Appends the ini text of the dictionary (as saved, without the byte order
// mark) to out; 0 or -1 when memory runs out.
struct str_buf;
int ini_write_text(const dictionary* d, str_buf* out);

// Writes the ini text to the stream.
void ini_print(const dictionary* d, zqfile* stream);
// Debug listings: "[%s]=[%s]\n" per entry, "[%s]=UNDEF\n" without a value.
void ini_print_section(const dictionary* d, const char* section, int index, zqfile* stream);
void ini_print_entries(const dictionary* d, zqfile* stream);
