#include "read_ahead.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

std::atomic<uint64_t> ContentChange::gen_{0};

void ReadAhead::start(int64_t id, int fd, off_t at, size_t n) {
  drop();
  id_ = id, at_ = at, n_ = n;
  if (buf_.size() < n) buf_.resize(n);
  pending_ = true;
  worker_.post([this, fd, at, n] {
    // Taken before the read: a change that ends after this point moves the
    // generation past it and the block is not handed out.
    gen_ = ContentChange::generation();
    do got_ = pread(fd, buf_.data(), n, at);
    while (got_ < 0 && errno == EINTR);
  });
}

bool ReadAhead::take(int64_t id, off_t at, size_t n, std::vector<unsigned char>& block) {
  if (!pending_) return false;
  worker_.wait();
  pending_ = false;
  const bool hit = id_ == id && at_ == at && n_ == n && got_ == static_cast<ssize_t>(n) &&
                   gen_ == ContentChange::generation();
  if (hit) std::swap(buf_, block);
  return hit;
}

void ReadAhead::drop() {
  if (!pending_) return;
  worker_.wait();
  pending_ = false;
}
