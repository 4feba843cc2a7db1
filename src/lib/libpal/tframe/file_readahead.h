// Read-ahead in front of a positioned read: many small sequential reads
// become reads of the buffer size. Never reads past the end limit.
#pragma once

#include <cstdint>

#include "libpal/tframe/file_read.h"

struct file_readahead {
  int32_t bufsize;
  uint8_t* buffer;
  uint32_t consumed;  // bytes of the window already served
  uint32_t filled;    // bytes in the window (0: no window)
  int64_t end_limit;  // 0: none
  int64_t win_off;
  void* user;
  file_pread_fn pread;  // null: os_file_pread on user
};

// bufsize 0 means 2 MiB. Null when memory runs out.
file_readahead* file_readahead_new(int32_t bufsize, int64_t end_limit, void* user, file_pread_fn pread);
void file_readahead_free(file_readahead* ra);
// The bytes served (0 at or past the end limit), or negative from the read.
ssize_t file_readahead_read(file_readahead* ra, void* buf, size_t len, int64_t offset);
