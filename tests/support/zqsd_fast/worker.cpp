/*
 * Runs posted jobs one at a time on a thread that the first post starts. post and wait block until
 * busy_ is false, so a new job never replaces a running one. run moves the job out and runs it
 * without the lock, then clears busy_ and wakes the waiters.
 */
#include "worker.h"

#include <utility>

void Worker::post(std::function<void()> job) {
  std::unique_lock lk(m_);
  wait_idle(lk);
  if (!thread_.joinable()) thread_ = std::thread(&Worker::run, this);
  job_ = std::move(job);
  busy_ = true;
  cv_.notify_all();
}

void Worker::wait() {
  std::unique_lock lk(m_);
  wait_idle(lk);
}

void Worker::stop() {
  {
    std::unique_lock lk(m_);
    quit_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Worker::wait_idle(std::unique_lock<std::mutex>& lk) {
  cv_.wait(lk, [this] { return !busy_; });
}

void Worker::run() {
  std::unique_lock lk(m_);
  for (;;) {
    // busy_ is tested before quit_, so a job posted before stop still runs before the thread
    // returns.
    cv_.wait(lk, [this] { return quit_ || busy_; });
    if (busy_) {
      std::function<void()> job = std::move(job_);
      lk.unlock();
      job();
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    } else {
      return;  // quit with nothing posted
    }
  }
}
