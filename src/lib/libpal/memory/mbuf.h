// Block pipe: one writer thread fills consecutive blocks of one buffer, one
// reader thread takes them in the same order, without copying.
//
// Block k of a range lies at buffer + k * block_size; blocks are not reused
// before mbuf_reset, so the buffer must hold a whole range (its users size
// it so and reset before every range). A block committed shorter than the
// block size marks the end of a range. Counters change under the mutex; the
// writer signals `written` on every commit and the reader `read_ev` on every
// release.
#pragma once

#include <cstdint>

struct os_mutex;
struct pcond;

struct mbuf {
  uint32_t all_size;
  uint32_t block_size;
  uint32_t outstanding;     // committed and not yet released
  uint32_t max_queue_size;  // blocks the buffer holds
  uint8_t* buffer;
  uint8_t* short_block;  // the block committed short, and its size
  uint32_t short_size;
  int32_t read_count;    // released since the last reset
  uint32_t write_count;  // committed since the last reset
  os_mutex* mutex;
  pcond* written;
  pcond* read_ev;
};

// Null (logged) for all_size <= 2, block_size 0, a buffer smaller than one
// block, or when memory runs out.
mbuf* mbuf_init(uint32_t all_size, uint32_t block_size);
int mbuf_exit(mbuf* h);
// Starts a new range.
void mbuf_reset(mbuf* m);

// Writer side. The next block to fill, or null while the pipe is full (no
// block left in the buffer, or as many outstanding as it holds).
uint8_t* mbuf_alloc(mbuf* m);
// Commits the block from mbuf_alloc with size bytes (1..block_size); 0 or -1.
int mbuf_alloc_unref(mbuf* m, uint32_t size);
// Copies size bytes into the next block and commits it; 0 or -1.
int mbuf_write(mbuf* m, const void* data, uint32_t size);
int mbuf_is_full(mbuf* m);
// mbuf_write after waiting (at most twice timeout_ms) for room.
int mbuf_write_wait(mbuf* m, const void* data, uint32_t size, int timeout_ms);

// Reader side. 1 when every committed block was released.
int mbuf_is_empty(mbuf* m);
// Waits up to timeout_ms for a release, then mbuf_is_empty.
int mbuf_wait_is_empty(mbuf* m, int timeout_ms);
// The next unread block and its length, or null when none is pending.
uint8_t* mbuf_read_peek(mbuf* m, uint32_t* len);
// As mbuf_read_peek, waiting up to timeout_ms for a block when none is
// pending yet.
uint8_t* mbuf_read_ref(mbuf* m, uint32_t* len, int timeout_ms);
// Releases the block just read; 0.
int mbuf_read_unref(mbuf* m);
// Copies the next block (waiting up to timeout_ms) into buf (len at least
// the block size): the bytes copied, 0 when none came, -1 for bad arguments.
int mbuf_read_wait(mbuf* h, void* buf, uint32_t len, int timeout_ms);
