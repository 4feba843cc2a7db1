// Read-ahead for one session's sequential reads. A request and its reply
// strictly take turns, so the server's pread of a block adds to the
// client's time: the next block is read by a worker thread while the reply
// of this one goes out and the client turns round.
//
// A block read ahead is only handed out when nothing can have changed the
// file since: every command that changes file contents (in any session)
// passes through a ContentChange, and a block whose read started before the
// last change ended is dropped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "worker.h"

// Held across a command that may change file contents (write, truncate,
// open, close): the process-wide generation moves on when it starts and
// when it ends, so that a read ahead that overlapped any part of it differs.
class ContentChange {
 public:
  ContentChange() { bump(); }
  ~ContentChange() { bump(); }
  ContentChange(const ContentChange&) = delete;
  ContentChange& operator=(const ContentChange&) = delete;
  static uint64_t generation() { return gen_.load(std::memory_order_acquire); }

 private:
  static void bump() { gen_.fetch_add(1, std::memory_order_acq_rel); }
  static std::atomic<uint64_t> gen_;
};

class ReadAhead {
 public:
  explicit ReadAhead(Worker& worker) : worker_(worker) {}

  // Reads n bytes of fd at offset on the worker; the file is known to the
  // session as id (fd numbers are reused, ids are not).
  void start(int64_t id, int fd, off_t at, size_t n);
  // True when the block of (id, at, n) was read ahead whole and no change
  // happened since its read started: block then holds it (the buffers are
  // swapped). Otherwise the read ahead is dropped and block is untouched.
  // Returns only once the read has ended, so the caller may close fds.
  bool take(int64_t id, off_t at, size_t n, std::vector<unsigned char>& block);
  // Waits for a read ahead to end and drops it.
  void drop();

 private:
  Worker& worker_;
  bool pending_ = false;  // a read was started and neither taken nor dropped
  int64_t id_ = -1;
  off_t at_ = 0;
  size_t n_ = 0;
  // Written by the worker's job, read after the worker's wait.
  uint64_t gen_ = 0;  // the generation read before the pread
  ssize_t got_ = -1;  // the pread's result
  std::vector<unsigned char> buf_;
};
