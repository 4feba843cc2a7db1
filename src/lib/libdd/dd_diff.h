// The diff record of the diff and sync modes: what a run keeps between the
// steps that compare (or bring up to date) its output with its input.
//
// A step of modes 4 and 6 runs one task per device on the run's pool: each
// hashes the step and collects the ordered per-piece digests; the worker
// then compares the lists. Each task writes only its own record; the worker
// reads it once the task says it is done. Bytes that are compared or copied
// (all of mode 5, the pieces that differ in 4 and 6) are read on the worker
// through a ring of reused pieces, the two devices side by side (the output's
// side by a helper thread), so that the memory held does not grow with the
// step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "libblock/bd_job.h"
#include "libpal/tframe/file_chain.h"

struct bd_dev;
struct dd_ctx;
struct file_piece_ring;
struct mem_diff;
struct thread_pool;

// The two tasks of a step, by the device they run on.
enum : int32_t { DD_DIFF_SIDE_IN = 0, DD_DIFF_SIDE_OUT = 1 };

// What dd_diff_run_tasks has each task do.
enum : int {
  DD_DIFF_TASK_HASH = 0,   // hash and collect the piece digests
  DD_DIFF_TASK_CHAIN = 1,  // read the chain's side
};

struct dd_diff_task {
  dd_ctx* ctx;
  bd_dev* dev;
  int32_t side;  // DD_DIFF_SIDE_IN or DD_DIFF_SIDE_OUT
  int64_t off;
  uint32_t len;
  bd_hash_param* hash;  // the device's hash job
  char* list;           // the piece-digest list of one range
  size_t list_size;
  std::atomic<int32_t> err;  // a run result, 0 when none
  std::atomic<int32_t> done;
  std::atomic<int64_t> progress;    // grows while the task gets on
  bool unmatched;                   // the digest list could not be had or read
  std::vector<std::string> pieces;  // one digest text per piece, in order
};

struct dd_diff_rec {
  int32_t diff_unit;  // MDIFF_BYTE_MODE byte records, MDIFF_BS_MODE block records
  int32_t diff_max_count;
  uint8_t chain_ready;
  uint8_t use_chain;     // the differing pieces go through the chain
  file_chain_ctx chain;  // side 1 the input, side 2 the output
  int32_t bs_count;
  int32_t step_size;  // the given ibs
  // The pieces read for comparing (both devices side by side) and copying
  // (the input alone), piece bytes per device; blocks of `unit` bytes are
  // compared one by one (block records need each hash piece on its own).
  file_piece_ring* ring;
  thread_pool* helper;  // one worker: the output's side, in order
  uint32_t piece;
  uint32_t unit;
  uint32_t hash_algo;  // per-piece algorithms only; 0 until chosen
  int32_t hash_bs;     // piece size
  uint8_t use_thread_pool;
  uint8_t force_local;
  mem_diff* recorder;
  bd_hash_param hash_in;
  bd_hash_param hash_out;
  dd_diff_task task[2];
  // The tasks tell the worker of their progress and end through these.
  std::mutex wait_lock;
  std::condition_variable wake;
  int32_t step_len;  // bytes compared in this step
  int64_t bytes_compared;
  int64_t pieces_compared;
  // The two sides' lengths differ; the shorter side (DD_DIFF_SIDE_*) ends
  // after short_len bytes. The recorder's status tells of the first
  // difference found and no longer of the lengths then.
  uint8_t len_differs;
  int32_t short_side;
  int64_t short_len;
};

// The diff's two sides have different lengths: side ends after len bytes.
void dd_diff_len_differs(dd_diff_rec* d, int32_t side, int64_t len);

// The per-piece algorithms of a hash_mode word set: a whole-stream digest
// cannot tell which piece differs, so it stands for its per-piece form.
uint32_t dd_diff_piece_algos(uint32_t flags);

// Appends the pieces of one piece-digest list (one line per algorithm, the
// digests joined by "|") to out, piece i's text made of its digest in every
// line. expect: the pieces the list must hold. false when it does not.
bool dd_diff_split_plist(const char* list, size_t expect, std::vector<std::string>* out);

// Which of n pieces differ, comparing the two ordered lists position by
// position. Lists that cannot be matched (a count other than n) make every
// piece differ. The number that differ.
size_t dd_diff_mark_pieces(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t n,
                           std::vector<uint8_t>* differ);

// The share of differences in the report, in percent: byte records over
// the bytes compared, block records over the pieces compared; 0 when
// nothing was compared.
double dd_diff_percent(int64_t count, int64_t compared);

// The chain's callbacks.
int dd_chain_progress(file_chain_ctx* chain, int side);
int dd_chain_error(file_chain_ctx* chain, int side);

// A task's progress or end (set before): wakes the worker that waits for it.
void dd_diff_task_tell(dd_diff_rec* d);

// Handles a step whose piece lists were collected: records, compares or
// copies the pieces that differ. 0 or a negative run result.
int dd_diff_or_sync(dd_ctx* ctx, int32_t len);
// Starts one task per device over len bytes at the run's offsets and waits
// for both. kind: a DD_DIFF_TASK_*. 0 or a run result.
int dd_diff_run_tasks(dd_ctx* ctx, int kind, uint32_t len);
// Waits for the step's two tasks: 0 or the run result of the first failure.
int diff_thread_pool_wait_check(dd_ctx* ctx);

// The ring and the helper of dd_diff_compare and dd_sync_copy (its thread
// made with thread_attr, which may be null): 0 or -1.
int dd_diff_ring_new(dd_diff_rec* d, bool block_records, const uint32_t* thread_attr);
void dd_diff_ring_free(dd_diff_rec* d);
// Compares len bytes of the input at in_off with the output's at out_off
// and records the differences at input offsets. A device that ends early:
// mode 5 records that the sizes differ, the piece diff fails as a read
// error. 0 or a run result.
int dd_diff_compare(dd_ctx* ctx, int64_t in_off, int64_t out_off, int64_t len);
// Sync: copies len bytes piece by piece. 0 or a run result.
int dd_sync_copy(dd_ctx* ctx, int64_t in_off, int64_t out_off, int64_t len);
