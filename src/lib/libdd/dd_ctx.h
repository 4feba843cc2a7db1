// The run record of the copy engine and the steps that share it. Private to
// the engine: the command sees only libdd.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "libblock/bd.h"
#include "libblock/bd_job.h"
#include "libdd/dd_opt.h"
#include "libdd/libdd.h"

struct bd_dev;
struct os_thread;
struct thread_pool;
struct pl_md5_ctx;
struct pl_sha1_ctx;
struct dd_diff_rec;  // dd_diff.h
struct cipher_bs_ctx;
struct dd_ahead;  // dd_ahead.h
struct dd_behind;  // dd_write_behind.cpp

// Run results.
enum : int {
  DD_ERR_FAIL = -1,
  DD_ERR_OPEN = -2,
  DD_ERR_READ = -3,
  DD_ERR_WRITE = -4,
  DD_ERR_DIFF = -5,
  DD_ERR_DIFF_SIZE = -6,
  DD_ERR_END = -7,
  DD_ERR_STOP = -8,
};

constexpr int DD_NAME_SIZE = 8192;

struct dd_clear_rec {
  int32_t fill;        // 0..255, 256 random
  int32_t block_size;  // the given ibs
  int32_t blocks;      // fill blocks per write
};

struct dd_hash_rec {
  bd_hash_param param;  // algorithm bits, block size, pool, local; the job's state text
  int32_t bs_count;
  // The digests, each at its place (see dd_report.cpp).
  uint8_t digests[360];
};

struct dd_bcount_rec {
  bd_bcount_param param;  // its state text: the 256 counters
  int32_t bs_count;
};

// conv=swab (dd_swab.cpp): bytes kept for the swap of a neighbouring block,
// each with its key (-1: none); two of each, so that a retried block still
// finds its own while the next block's is already kept.
struct dd_swab_byte {
  int64_t at = -1;
  uint8_t value = 0;
};
struct dd_swab_state {
  uint8_t started = 0;
  int64_t base = 0;          // output offset where the swapped stream begins
  dd_swab_byte ahead[2];     // input bytes read ahead, by input offset
  dd_swab_byte before[2];    // the byte before a stream position, by that position
};

struct dd_ctx {
  int32_t mode;
  char in_name[DD_NAME_SIZE];
  char out_name[DD_NAME_SIZE];
  char* in_show;  // display names: secrets hidden
  char* out_show;
  uint8_t* rbuf;
  uint8_t* wbuf;
  int32_t ibs;
  int32_t obs;
  // The block sizes that count, skip, seek and the records lines are in, as
  // the options gave them: a packed copy moves an image's own blocks (ibs
  // and obs) and still counts in these.
  int32_t rec_ibs;
  int32_t rec_obs;
  int64_t seek;
  int64_t skip;
  std::atomic<uint32_t> flags;
  uint32_t out_open_flags;
  int32_t opened;
  uint8_t has_input;
  uint8_t has_output;
  // Set by another thread (os_flag_set) to make the devices' waits give up.
  int32_t in_abort;
  int32_t out_abort;
  uint8_t disable_os_hibernate;
  uint8_t disable_pack_transport;
  int64_t cool_work_ms;
  int64_t cool_rest_ms;
  int64_t in_offset;
  int64_t out_offset;
  int64_t in_size;
  int64_t out_size;
  int32_t in_sector_size;
  int32_t out_sector_size;
  int32_t in_size_type;  // 1 fixed, 2 extensible, 3 unlimited (size unknown)
  int32_t out_size_type;
  uint8_t out_window;  // the output is a volume window of a larger device
  uint8_t out_no_reopen;  // a reopen would start the output anew: no retry
  // An image whose writer did not finish it (BD_CLASS_UNFINISHED): read, it
  // gives less than its source; written under conv=resume, it is finished.
  uint8_t in_unfinished;
  uint8_t out_unfinished;
  uint8_t out_no_seek;  // written where it stands (a pipe, a terminal): no seek= onto it
  int64_t in_limit;    // input offset where reading stops; -1 none
  // in_limit is where a fixed-size output is full, and the input may hold
  // more: reaching it, the run looks whether it does.
  uint8_t in_limit_full;
  // Where the bytes gathered for the next write came from: a failed write
  // rewinds the input (and its counters) to there.
  int64_t pending_in_offset;
  int64_t pending_in_bytes;
  int64_t pending_rec_in[2];
  int32_t out_fill;
  int32_t in_url_type;
  int32_t out_url_type;
  int64_t count;
  int64_t all_count;
  int64_t off_count;
  std::atomic<int64_t> need_bytes;
  std::atomic<int64_t> bytes;
  std::atomic<int64_t> rec_out_full;
  std::atomic<int64_t> rec_out_part;
  std::atomic<int64_t> rec_in_full;
  std::atomic<int64_t> rec_in_part;
  std::atomic<int64_t> bad_bytes;
  std::atomic<int64_t> in_bytes;  // input bytes consumed by finished steps
  std::atomic<int64_t> sync_bytes;  // bytes a sync copied (kept here: the interim report reads it)
  uint8_t zero_filled;            // unreadable blocks were zeroed without conv=bad_read
  bd_pack_param pack;
  // Pack transport stays off for every pass: the run starts or ends inside
  // a block of an image, which packed blocks cannot carry.
  uint8_t pack_split;
  int64_t start_ms;
  int64_t work_start_ms;
  int32_t retry_mode;
  int32_t retry_count_limit;
  int32_t retry_delay_seconds;
  int32_t fail_count;
  // The pass ended on an error that a reopen meets again: no retry.
  std::atomic<uint8_t> fail_final;
  // Output bytes done when the last failure ended a pass: steps that redo
  // bytes before that point (a rewound gathered write) are no progress.
  int64_t fail_bytes;
  int64_t retry_timeout_ms;
  int64_t retry_deadline_ms;
  int32_t bad_retry_count;
  int32_t bad_skip_sectors;
  int32_t bad_piece_size;
  char bad_fill[33];
  bd_dev* in_dev;
  bd_dev* out_dev;
  os_thread* thread;
  std::atomic<int32_t> running;
  std::atomic<uint8_t> progress_printed;  // read by the interim report on the signal thread
  pl_md5_ctx* md5;
  pl_sha1_ctx* sha1;
  dd_clear_rec* clear;
  dd_hash_rec* hash;
  dd_bcount_rec* bcount;
  dd_diff_rec* diff;
  thread_pool* pool;
  cipher_bs_ctx* cipher;
  int32_t cipher_dir;
  // The copy's read of the next input block on a thread of its own (one
  // pass at a time; null when the pass reads every block itself), and the
  // input's last error before that read, put back when the read is dropped.
  dd_ahead* ahead;
  errp_rec ahead_err;
  // The output stores a block while the copy reads the next (null when
  // every write waits for its data to be stored): the counts of the last
  // two steps, to take back a block that failed after its write returned.
  dd_behind* behind;
  dd_swab_state swab;
};

int dd_is_running(dd_ctx* ctx);
// Frees what the run holds; every freed pointer is cleared (may run twice).
int dd_close_now(dd_ctx* ctx);

// Closes one device of the run and clears its pointer: 0, or -1 when the
// close failed (shown in the error colour).
int dd_close_dev(bd_dev** dev, const char* show);
// Tells a copy's output, when it can drop what it wrote, that it will not
// be complete (BLOCK_ABANDON); before its close.
void dd_abandon_output(dd_ctx* ctx);

// The worker and its cool-down step.
void* dd_work_thread(void* arg);
int dd_cool_down(dd_ctx* ctx);
