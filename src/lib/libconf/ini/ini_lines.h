// Line sources for the ini reader (private to the ini driver).
#pragma once

#include "libconf/ini/dictionary.h"

struct ini_line_src {
  // fgets: at most n-1 bytes up to and including "\n"; null at the end.
  char* (*gets)(char* buf, int n, void* ctx);
  // true when no byte is left to read.
  bool (*at_end)(void* ctx);
  void* ctx;
};

// The reading loop behind iniparser_load_all.
dictionary* ini_load_lines(const ini_line_src* src);

// The key line forms of the reader, tried in order on a trimmed line: key
// and value (each of 1024 bytes, the key untrimmed); false when none fits.
bool ini_scan_key_line(const char* t, char* key, char* val);
