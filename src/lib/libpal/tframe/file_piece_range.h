// The loop shared by hashing and byte counting: a range is read on the
// caller's thread, piece by piece, into a small ring of reused buffers; each
// filled piece goes to a thread pool as one task, which hands its buffer
// back when done. The buffers stay warm in the caches and the memory held
// does not grow with the range: a few pieces, whatever the range's length.
// Each byte is copied once, from the input into the piece its task reads.
//
// Without a pool the pieces are handled on the reading thread, in order, as
// the streaming digests need them: a piece read is still in the caches when
// it is hashed, and no hand-over waits for a busy machine to schedule the
// other side. A pool works on several pieces at once.
//
// An input that takes positioned reads from several threads at once is read
// by the pool's workers themselves, each taking the next piece, reading it
// into its own buffer and consuming it while it is still in that core's
// caches: the copy out of the input is spread over the workers, and no byte
// goes from one core to another. The blocks and the end of the range are
// those of reading the pieces in order.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/tframe/file_read.h"

struct file_piece_ring;
struct thread_pool;

// Handles block idx of the range (len bytes, shorter only at the input's end).
using file_piece_fn = void (*)(void* owner, const uint8_t* buf, uint32_t len, int32_t idx);

// slots buffers of piece bytes; null when memory runs out.
file_piece_ring* file_piece_ring_new(uint32_t piece, uint32_t slots);
// The same for inputs handled side by side (a comparison of two devices):
// each buffer holds `sides` pieces one after the other. The range reads the
// first; read or consume fill the others as their owner knows. consume sees
// the first piece's blocks, the same block of side k lying k * piece bytes
// further on.
file_piece_ring* file_piece_ring_new_sides(uint32_t piece, uint32_t slots, uint32_t sides);
// Frees the ring; no task may still hold one of its pieces.
void file_piece_ring_free(file_piece_ring* ring);

struct file_piece_range {
  file_piece_ring* ring;
  thread_pool* pool;      // null: consume runs on the caller's thread
  file_piece_fn consume;  // once per block of a piece
  void* owner;            // consume's and read's first argument
  errp_rec* errp;
  // The unit that consume sees: a piece holds whole blocks of bs bytes
  // (piece a multiple of bs), or, when bs is larger than a piece, parts of
  // one block in order (for consumers that do not look at idx).
  uint32_t bs;
  // The block size of the end rule: a read that ends on a multiple of it
  // left the next block without a byte (bs for hashing, which consumes
  // blocks; the caller's block size for counting, which takes whole pieces).
  uint32_t unit;
  int32_t timeout_ms;  // waiting for a free piece, and for the last ones
  file_range_read_fn read;
  // With a pool: the workers read their own pieces through it, several at
  // once, and read is not used. Each worker then has one of the ring's
  // buffers, and the time-out bounds the wait for the next piece done.
  file_range_shared_fn read_shared;
};

// The piece size for blocks of bs bytes: whole blocks filling about
// `target` bytes, or `target` when whole_blocks is false and bs is larger.
uint32_t file_piece_size(uint32_t bs, uint32_t target, bool whole_blocks);

// Reads [offset, offset + length); a short read ends the range, an input
// that has no byte left before the range is complete fails it (-110).
// Returns once every piece handed out was handed back. *done receives the
// bytes read. 0, or -1 with errp filled (-40 when the pool did not finish
// in time).
int file_piece_range_run(const file_piece_range* r, int64_t offset, uint32_t length, int64_t* done);
