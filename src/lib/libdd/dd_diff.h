// The diff record of the diff and sync modes: what a run keeps between the
// steps that compare (or bring up to date) its output with its input.
#pragma once

#include <cstdint>

struct dd_diff_rec {
  int32_t diff_unit;
  int32_t diff_max_count;
  int32_t bs_count;
  int32_t step_size;  // the given ibs
  uint8_t* step_buf[2];
  uint32_t hash_algo;
  int32_t hash_bs;
  uint8_t use_thread_pool;
  uint8_t force_local;
};
