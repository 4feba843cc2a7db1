// Hand-over of items from one producer thread to one consumer thread: the
// library's queue against a std::mutex + std::deque + condition_variable
// peer, unbounded and bounded.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "libpal/basic/queue.h"

namespace {

// Items handed over per iteration.
constexpr int64_t kItems = 100000;

// The producer tags items 1..kItems, so the consumer's sum is kItems*(kItems+1)/2 = 5000050000.
void* tag(int64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

class std_queue {
 public:
  explicit std_queue(size_t max) : max_(max) {}
  void push(void* item) {
    std::unique_lock<std::mutex> l(m_);
    // A bound of 0 never blocks; otherwise the producer waits while the deque holds max items.
    not_full_.wait(l, [&] { return max_ == 0 || q_.size() < max_; });
    q_.push_back(item);
    // Unlocking before notifying lets the woken consumer take the mutex without blocking on it at
    // once.
    l.unlock();
    not_empty_.notify_one();
  }
  void* pop() {
    std::unique_lock<std::mutex> l(m_);
    not_empty_.wait(l, [&] { return !q_.empty(); });
    void* item = q_.front();
    q_.pop_front();
    l.unlock();
    // Only a bounded queue can have a waiting producer, so the unbounded case skips the notify.
    if (max_) not_full_.notify_one();
    return item;
  }

 private:
  size_t max_;
  std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<void*> q_;
};

void BM_pal_queue(benchmark::State& state) {
  const auto max = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    // Each iteration builds and closes its own queue, so creation and teardown are timed along
    // with the hand-over.
    queue_param p{nullptr, max, false, nullptr};
    queue* q = queue_new(&p);
    std::thread producer([q] {
      for (int64_t i = 1; i <= kItems; ++i) queue_push_wait(q, tag(i), -1);
    });
    int64_t sum = 0;
    // The benchmark thread is the consumer: it pops exactly kItems and then joins the producer.
    for (int64_t i = 0; i < kItems; ++i) sum += reinterpret_cast<intptr_t>(queue_pop_wait(q, -1));
    producer.join();
    benchmark::DoNotOptimize(sum);
    queue_close(q);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_std_queue(benchmark::State& state) {
  const auto max = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std_queue q(max);
    std::thread producer([&q] {
      for (int64_t i = 1; i <= kItems; ++i) q.push(tag(i));
    });
    int64_t sum = 0;
    for (int64_t i = 0; i < kItems; ++i) sum += reinterpret_cast<intptr_t>(q.pop());
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

}  // namespace

// Argument: the queue's bound (0: unbounded).
BENCHMARK(BM_pal_queue)->Arg(0)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_queue)->Arg(0)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
