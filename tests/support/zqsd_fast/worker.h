// A session's second thread: runs one job at a time beside the session's
// own, so that a file's read overlaps the socket's. Started at the first
// job, ended with the session.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Worker {
 public:
  Worker() = default;
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs job once the previous one has ended.
  void post(std::function<void()> job);
  // Returns once the job posted last has ended: what it wrote is then
  // the caller's to read.
  void wait();
  void stop();

 private:
  void run();
  void wait_idle(std::unique_lock<std::mutex>& lk);

  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  std::function<void()> job_;
  bool busy_ = false;
  bool quit_ = false;
};
