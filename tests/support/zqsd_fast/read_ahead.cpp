#include "read_ahead.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

std::atomic<uint64_t> ContentChange::gen_{0};

void ReadAhead::start(int64_t id, int fd, off_t at, size_t n) {
  std::unique_lock lk(m_);
  wait_idle(lk);
  if (!worker_.joinable()) worker_ = std::thread(&ReadAhead::work, this);
  id_ = id, fd_ = fd, at_ = at, n_ = n;
  state_ = State::Queued;
  cv_.notify_all();
}

bool ReadAhead::take(int64_t id, off_t at, size_t n, std::vector<unsigned char>& block) {
  std::unique_lock lk(m_);
  wait_idle(lk);
  const bool hit = state_ == State::Done && id_ == id && at_ == at && n_ == n && got_ == static_cast<ssize_t>(n) &&
                   gen_ == ContentChange::generation();
  if (hit) std::swap(buf_, block);
  state_ = State::Empty;
  return hit;
}

void ReadAhead::settle() {
  std::unique_lock lk(m_);
  wait_idle(lk);
  state_ = State::Empty;
}

void ReadAhead::stop() {
  {
    std::unique_lock lk(m_);
    quit_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void ReadAhead::wait_idle(std::unique_lock<std::mutex>& lk) {
  cv_.wait(lk, [this] { return state_ != State::Queued; });
}

void ReadAhead::work() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [this] { return quit_ || state_ == State::Queued; });
    if (quit_) return;
    // Taken before the read: a change that ends after this point moves the
    // generation past it and the block is not handed out.
    const uint64_t gen = ContentChange::generation();
    const int fd = fd_;
    const off_t at = at_;
    const size_t n = n_;
    if (buf_.size() < n) buf_.resize(n);
    unsigned char* p = buf_.data();
    lk.unlock();
    ssize_t got;
    do got = pread(fd, p, n, at);
    while (got < 0 && errno == EINTR);
    lk.lock();
    gen_ = gen, got_ = got;
    state_ = State::Done;
    cv_.notify_all();
  }
}
