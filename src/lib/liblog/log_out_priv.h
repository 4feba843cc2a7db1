// Shared by the log outputs only.
#pragma once

#include <cstddef>
#include <cstdint>

struct zqfile;

// Opens path through the virtual file layer (os_open_own: a file found
// under the name must be this user's own, one link, no one else's to write;
// never blocking) and, with a non-empty key, hands the key to the cipher
// hook; the stream or null. When the file was refused, why says so (else
// it is empty).
zqfile* log_out_fopen(const char* path, const char* mode, const char* key, char* why = nullptr,
                      size_t why_size = 0);

// Makes *f the file that path names now: when the path is gone, or names
// another file than the open one (replaced, or capped by another writer),
// *f is closed and path reopened for appending. 0; -1 when that failed (*f
// is null then; why as for log_out_fopen).
int log_out_follow(zqfile** f, const char* path, const char* key, char* why = nullptr, size_t why_size = 0);

// Size cap of a text log held open in *f: when the file holds max_size bytes
// or more, its newest max_size / 2 bytes, from after their first line break,
// are written to a new temporary file beside it (exclusive, the file's
// mode kept), which then replaces the file;
// *f is reopened for appending. The file is never left cut short: until the
// rename, the old file stays whole. 0; -1 when *f could not be reopened (it
// is null then; why as for log_out_fopen).
int log_out_cap(zqfile** f, const char* path, int64_t max_size, const char* key, char* why = nullptr,
                size_t why_size = 0);
