// Chained reads and writes: many scattered pieces of a device moved in few
// exchanges.
//
// The user lists ranges relative to a base offset (file_chain_add); they
// become items, each with its own data buffer, on one side or, for a
// comparison of two devices, on two. A walk reads or writes a side's items
// either one by one through the user's positioned read and write, or packed
// into chained requests when the device serves them:
//
//   read request:  base u64, then per entry: offset u32, length u32
//   read reply:    per entry: length read u32, then that many data bytes
//   write request: base u64, then per entry: offset u32, length u32, data
//   write reply:   per entry: length written u32
//
// All little-endian; a short read or write ends its reply after that entry.
// file_chain_cpread_buf and file_chain_cpwrite_buf execute such requests
// (the serving side). A chain belongs to one user; its two sides may be
// walked at once by two threads, each touching only its own side.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "libpal/comm/verr.h"

struct mem_diff;
struct file_chain_ctx;

struct file_chain_item {
  uint32_t off;  // relative to the side's base
  uint32_t len;
  uint32_t rlen;  // bytes read into data
  uint32_t wlen;  // bytes written from data
  uint8_t* data;  // len bytes, owned
};

// Positioned read and write of the user's device; bytes moved or negative.
using file_chain_pread_fn = ssize_t (*)(void* dev, void* buf, size_t len, file_chain_item* item,
                                        int64_t offset);
using file_chain_pwrite_fn = ssize_t (*)(void* dev, const void* buf, size_t len, file_chain_item* item,
                                         int64_t offset);
// Sends a chained request; the reply's length or negative.
using file_chain_cpio_fn = int (*)(void* dev, const uint8_t* req, uint32_t req_len, uint8_t* reply,
                                   uint32_t capacity);
// Progress: 0 to go on, non-zero to stop the walk. Error: told about a
// failure (it may leave its result in last_error). side: 0 or 1.
using file_chain_event_fn = int (*)(file_chain_ctx* chain, int side);

struct file_chain_side {
  uint8_t* req;    // bsize bytes
  uint8_t* reply;  // bsize bytes
  int64_t base;
  uint32_t reply_expect;  // the batch's data plus 4 bytes per entry
  uint32_t req_len;
  int32_t first;    // index of the batch's first item
  int32_t entries;  // entries in the batch
  void* dev;
  // The last failure, for the error callback.
  int64_t err_off;
  int32_t err_dir;  // 1 read, 0 write
  const char* err_op;
  int64_t rd_walk;   // bytes read in this walk
  int64_t rd_total;  // bytes read in all walks
  int64_t wr_since;  // bytes written since the last progress call
  int64_t wr_total;
  // Calls times bsize, and bytes asked, for reads and for writes.
  int64_t rd_calls_bs;
  int64_t rd_asked;
  int64_t wr_calls_bs;
  int64_t wr_asked;
  file_chain_item** items;
  int32_t count;
  int32_t cap;
};

struct file_chain_ctx {
  uint8_t two_sided;   // a second side exists
  uint8_t local;       // dry run: no device I/O; reads and writes only counted
  uint8_t cpread_ok;   // the devices serve chained reads
  uint8_t cpwrite_ok;  // the device serves chained writes
  file_chain_pread_fn pread;
  file_chain_pwrite_fn pwrite;
  file_chain_cpio_fn cpread;
  file_chain_cpio_fn cpwrite;
  file_chain_event_fn progress;  // optional
  file_chain_event_fn error;     // optional
  void* user;
  int32_t bsize;  // request and reply size; the largest single read or write
  // Both sides of a two-sided chain may be walked at once, on two threads:
  // a stop or an error of one is seen by the other.
  std::atomic<int32_t> stop;
  std::atomic<int32_t> last_error;  // what the user's callbacks left for the walk (0 none)
  uint32_t pending_off;
  uint32_t pending_len;
  file_chain_side* side1;
  file_chain_side* side2;  // two_sided only
};

// The executor's access to the file it serves.
struct file_chain_io {
  ssize_t (*pread)(void* file, void* buf, size_t len, int64_t offset);
  ssize_t (*pwrite)(void* file, const void* buf, size_t len, int64_t offset);
  void (*error)(void* file, errp_rec* errp);
};

// Makes the sides (fill the flags, callbacks and bsize first; bsize at
// least 16). 0, or -1.
int file_chain_init(file_chain_ctx* chain);
void file_chain_exit(file_chain_ctx* chain);
// Starts a new batch of ranges: the items of both sides are dropped.
void file_chain_reset(file_chain_ctx* chain);
// len > 0: adds [off, off + len), merged with the pending range when it
// continues it. len 0: the pending range becomes an item and both item
// lists are sorted by length. 0, or -1 when memory runs out.
int file_chain_add(file_chain_ctx* chain, uint32_t off, uint32_t len);
void file_chain_clear(file_chain_ctx* chain);

// Reads side 1's (side 2's) items from dev at base; *total gets the bytes
// read. 0 (also when progress stopped the walk), or last_error, else -1.
int file_chain_pread(void* dev, file_chain_ctx* chain, int64_t base, int64_t* total);
int file_chain_pread2(void* dev, file_chain_ctx* chain, int64_t base);
// Writes side 1's items to dev at base; *total gets the bytes written.
int file_chain_pwrite(void* dev, file_chain_ctx* chain, int64_t base, int64_t* total);
// Compares item i of side 1 with item i of side 2 (both sorted by offset)
// into the recorder; the last result.
int file_chain_diff(file_chain_ctx* chain, mem_diff* recorder);
// Debug lines of side 1 (side 0) or side 2 (side 1).
void file_chain_buf_dump(file_chain_ctx* chain, int side);

// Executes a chained read or write request into reply (at most capacity
// bytes). Without io (or its routine) nothing is read or written and every
// entry counts as complete. The reply's length, or -1 with errp filled.
int file_chain_cpread_buf(void* file, const file_chain_io* io, const uint8_t* req, uint32_t req_len,
                          uint8_t* reply, uint32_t capacity, errp_rec* errp);
int file_chain_cpwrite_buf(void* file, const file_chain_io* io, const uint8_t* req, uint32_t req_len,
                           uint8_t* reply, uint32_t capacity, errp_rec* errp);
