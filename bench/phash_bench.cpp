// Throughput of a per-block ("p") digest on the thread pool: 64 MiB hashed
// from memory in 1 MiB blocks by pools of 1, 2, 4 and one worker per CPU.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "libpal/os/os_cpu.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// 64 MiB cut into 1 MiB blocks gives p.count = 64 whole blocks, with no short tail.
constexpr uint32_t kRange = 64u << 20;
constexpr int32_t kBs = 1 << 20;

std::vector<uint8_t>& input() {
  // Filled once on first call with a xorshift sequence, keeping only the low byte of each step.
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kRange);
    uint32_t x = 2463534242u;
    for (auto& b : d) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    return d;
  }();
  return data;
}

ssize_t mem_read(void*, void* buf, size_t len, int64_t off) {
  const auto& d = input();
  // Reads at or past the end return 0, and a read crossing the end is clamped to the bytes left,
  // as pread does.
  if (off >= static_cast<int64_t>(d.size())) return 0;
  len = std::min<size_t>(len, d.size() - off);
  memcpy(buf, d.data() + off, len);
  return static_cast<ssize_t>(len);
}

void BM_PoolHash(benchmark::State& state, uint32_t flags) {
  int workers = static_cast<int>(state.range(0));
  // Argument 0 means one worker per CPU.
  if (workers == 0) workers = static_cast<int>(os_cpu_num());
  thread_pool_param tp{workers, "bench_pool", nullptr};
  thread_pool* pool = thread_pool_init(&tp);
  errp_rec errp{};
  file_hash_param p{};
  p.flags = flags;
  p.pread = mem_read;
  p.vperror = [](void*, errp_rec*) {};
  p.bs = kBs;
  p.count = kRange / kBs;
  p.use_pool = 1;
  p.pool = pool;
  file_hash_ctx* ctx = file_hash_open(&p, &errp);
  // Forces the input to be generated before timing starts, so the first iteration does not pay for
  // it.
  input();
  for (auto _ : state) {
    if (file_hash_cal(ctx, 0, kRange) != 0) state.SkipWithError("file_hash_cal failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRange);
  state.counters["workers"] = workers;
  // The hash context, which was handed the pool, is closed before the pool itself.
  file_hash_close(ctx);
  thread_ctx_exit(pool);
}

}  // namespace

BENCHMARK_CAPTURE(BM_PoolHash, psha256, HASH_PSHA256)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PoolHash, pmd5, HASH_PMD5)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PoolHash, pxxh3, HASH_PXXH3)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
