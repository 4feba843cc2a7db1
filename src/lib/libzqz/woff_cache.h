// The side file of a zqz image being written: the image path with "_off"
// appended, holding the image's 16-byte GUID and then one 64-bit entry per
// granule (entry k: file offset of the record at logical (k + 1) * step, in
// the image's byte order). It survives a writer that stops early, and the
// finishing call turns it into the image's offset table.
#pragma once

#include <cstdint>

struct os_file;

struct write_cache_info {
  os_file* file;      // the open side file, or null
  uint32_t last_idx;  // entries stored so far
  int endian;
  int64_t step;
  // The entries kept in memory instead of a file (write_cache_info_init_memory).
  uint8_t* mem;
  uint8_t in_memory;
};

// Largest entry area of a side file or an offset table (13,107,200 entries).
constexpr uint32_t ZQZ_OFF_TABLE_MAX = 0x6400000;

// Opens (or, with `fresh` or when missing, creates empty) the side file and
// checks its GUID. 0, or -1 with the file closed again.
int write_cache_info_init(write_cache_info* w, const char* path, const uint8_t* guid, int endian,
                          uint32_t granule, uint32_t block_len, int fresh);
// Keeps the entries in memory instead: the side file's path holds the side
// file of another image, which must not be lost, and an interrupted writer
// leaves an image whose records give its index again. 0.
int write_cache_info_init_memory(write_cache_info* w, int endian, uint32_t granule, uint32_t block_len);
// Hands over the entries kept in memory (os_free them; null with a length
// of 0 when there are none). 0, or -1 when they are not kept in memory.
int write_cache_info_take(write_cache_info* w, uint8_t** buf_out, uint32_t* len_out);
// Records foff when the record at `logical` starts the next granule; other
// records are ignored. 0, or -1 when the side file is not open (nor kept in
// memory) or the write fails.
int write_cache_info_set(write_cache_info* w, int64_t logical, int64_t foff);
// Stores a whole run of entries (replacing what the file holds). 0 or -1.
int write_cache_info_put(write_cache_info* w, const uint8_t* entries, uint32_t len);
// Closes the side file, or drops the entries kept in memory.
int write_cache_info_close(write_cache_info* w);
// What lies at a side file's path, for the image whose GUID is guid. A file
// of 0 bytes counts as none: a finish that could not remove the side file
// empties it instead.
enum woff_state : int { WOFF_NONE = 0, WOFF_OWN = 1, WOFF_FOREIGN = 2, WOFF_DAMAGED = 3 };
woff_state write_cache_info_state(const char* path, const uint8_t* guid);
// All entries of the side file at path whose GUID is guid, in a new buffer
// (os_free it; null with a length of 0 when there are none). 0 or -1.
int write_cache_info_get(const char* path, const uint8_t* guid, uint8_t** buf_out, uint32_t* len_out);
