// Counting how often each of the 256 byte values occurs in byte ranges of an
// input: the caller's thread reads pieces into a small ring of buffers that a
// thread pool counts (threaded), or counts each piece itself. Threaded, an
// input that takes reads from several threads at once is read by the pool's
// workers themselves, each counting the pieces it read. The
// counters can be written out as text, given back to resume, and turned
// into a printable table or statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/tframe/file_read.h"

struct file_piece_ring;
struct os_mutex;
struct thread_pool;

struct file_bcount_param {
  void* user;
  file_pread_fn pread;  // null: os_file_pread with user as the os_file
  vperror_fn vperror;
  // The same reads, safe from several threads at once; null: one thread
  // reads.
  file_pread_shared_fn pread_shared;
  int32_t bs;  // 0 means 2 MiB
  uint8_t threaded;
  const char* saved;  // counters text to resume from; may be null
  const uint32_t* attr;
};

struct file_bcount_ctx {
  void* user;
  file_pread_fn pread;
  vperror_fn vperror;
  file_pread_shared_fn pread_shared;  // only kept when threaded
  errp_rec* errp;
  uint8_t threaded;
  int32_t bs;
  uint64_t counters[256];
  os_mutex* merge;        // the pool's tasks add their counts under it
  file_piece_ring* ring;  // the pieces between the reading and the counting
  thread_pool* pool;
  int32_t timeout_ms;  // waits for the workers; 120000
  int64_t last_len;    // bytes read by the last range, also one that failed
};

struct file_bcount_stat {
  uint64_t counters[256];
  uint64_t total;
  double pct[256];
  double pct_min;
  double pct_max;
  double pct_max_nonzero;  // the largest among byte values 1..255
};

// Adds the byte values of buf to counters (32 bytes per step).
void file_bcount_count(uint64_t counters[256], const uint8_t* buf, size_t len);

file_bcount_ctx* file_bcount_open(const file_bcount_param* param, errp_rec* errp);
// Counts [offset, offset + length); 0 or -1 (errp filled: -8 memory, -110
// no byte left before the range was complete, -40 the workers did not
// finish, or the read error). A short block ends the range with success.
int file_bcount_cal(file_bcount_ctx* ctx, int64_t offset, uint32_t length);
// The 256 counters as "%llx" joined by ","; 0.
int file_bcount_get_ctx(file_bcount_ctx* ctx, char* out, size_t size);
// The byte table as a new text for the caller to free; null without memory.
char* file_bcount_table(const uint64_t counters[256], uint64_t total);
// The table of a counters text; null unless it holds exactly 256 values.
char* file_bcount_str_2_table(const char* text);
void file_bcount_close(file_bcount_ctx* ctx);
int file_bcount_str_2_stat(const char* text, file_bcount_stat* st);
// Counts a whole local file in ranges of chunk bytes; 0 or -1.
int file_bcount_file_stat(const char* path, int32_t chunk, file_bcount_stat* st);
