// The insides of the piece ring, shared by the two ways a range fills it:
// one reading thread handing pieces to the pool (file_piece_range.cpp), or
// the pool's workers reading their own pieces (file_piece_shared.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libpal/tframe/file_piece_range.h"

// What a task needs, copied out of the range: a task that outlives a range
// given up on time-out must not look at the caller's record.
struct file_piece_task {
  file_piece_ring* ring;
  file_piece_fn consume;
  void* owner;
  uint32_t bs;
  uint32_t slot;
  uint32_t len;
  int32_t idx;
};

// A range whose workers read their own pieces. It lives in the ring for the
// same reason: workers still running after a time-out find it there, and
// the next range waits for them.
struct file_piece_job {
  file_piece_fn consume;
  void* owner;
  file_range_shared_fn read;
  uint32_t bs;
  int32_t blocks;  // consume's units per whole piece
  int64_t offset;
  uint32_t length;
  uint32_t pieces;
  std::atomic<uint32_t> next{0};      // the next piece to take
  std::atomic<uint64_t> progress{0};  // pieces consumed, for the time-out
  std::atomic<bool> stop{false};
  // Under the ring's lock:
  std::vector<uint8_t> whole;  // per piece: read whole
  uint32_t prefix = 0;         // the leading pieces that were all read whole
  uint32_t end = UINT32_MAX;   // the first piece whose read came short or failed
  int64_t end_n = 0;           // what that read returned (-1: failed)
  errp_rec end_err{};          // and why, when it failed
  uint32_t running = 0;        // workers not yet finished
};

struct file_piece_worker {
  file_piece_ring* ring;
  uint32_t slot;
};

struct file_piece_ring {
  uint32_t piece = 0;
  uint32_t stride = 0;  // bytes per buffer: piece times the sides
  uint8_t* mem = nullptr;
  std::vector<file_piece_task> tasks;  // one record per buffer
  std::vector<uint32_t> free;          // buffers no task holds
  std::vector<file_piece_worker> workers;  // one per buffer
  std::mutex lock;
  std::condition_variable given_back;  // a buffer came back; a worker finished
  std::condition_variable ready;       // a piece of the job was read
  file_piece_job job;
};

// Hands consume the len bytes at p, piece by piece or block by block from
// index idx, as the ring's piece and the block size bs say.
void file_piece_consume(const file_piece_ring* ring, file_piece_fn consume, void* owner, uint32_t bs,
                        const uint8_t* p, uint32_t len, int32_t idx);

// The range read by the pool's workers, each its own pieces through
// r->read_shared; as file_piece_range_run.
int file_piece_shared_run(const file_piece_range* r, int64_t offset, uint32_t length, int64_t* done);
