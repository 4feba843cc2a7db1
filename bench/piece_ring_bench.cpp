// What the reading side costs the pool modes (byte counting, pxxh3): one
// file held in the page cache, read whole per iteration
//
//   cat            pread of 128 KiB pieces into one buffer, as cat does
//   ring_nop       the piece ring of the pool modes (one reading thread,
//                  2 MiB pieces, two per pool worker, ranges of 64 MiB) with
//                  tasks that do nothing with their piece
//   ring_touch     ... tasks that read every word of their piece
//   ring_count     ... tasks that count its byte values (file_bcount_count)
//   shared_nop/K   the pool's workers reading their own pieces of K KiB
//                  (pread, one buffer each), doing nothing with them
//   shared_count/K ... counting them
//   bcount         file_bcount_cal on its thread pool, the whole job, fed
//                  by one reading thread
//   bcount_shared  the same with the workers reading their own pieces
//   count_inline   file_bcount_count of each piece on the reading thread
//
// all wall-clock time. ring_nop over cat is the least any consumer of the
// ring can cost; ring_touch shows what handing every byte to another core
// adds. Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N so that the cases take turns.
// ZQ_BENCH_FILE names the input (default: 1 GiB of pseudo-random bytes made
// in /dev/shm and removed at exit).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_piece_range.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr uint32_t kPiece = 2u << 20;
constexpr uint32_t kRange = 64u << 20;

struct input {
  std::string path;
  bool made = false;
  int fd = -1;
  int64_t size = 0;
  ~input() {
    if (fd >= 0) close(fd);
    if (made) unlink(path.c_str());
  }
};

input& the_input() {
  static input in = [] {
    input i;
    const char* env = getenv("ZQ_BENCH_FILE");
    if (env != nullptr) {
      i.path = env;
    } else {
      i.path = "/dev/shm/zq_piece_ring_bench." + std::to_string(getpid());
      i.made = true;
      const int fd = open(i.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::vector<uint32_t> chunk(1 << 18);
      uint32_t x = 2463534242u;
      for (int n = 0; n < 1024; n++) {
        for (auto& w : chunk) x ^= x << 13, x ^= x >> 17, x ^= x << 5, w = x;
        if (write(fd, chunk.data(), chunk.size() * 4) < 0) abort();
      }
      close(fd);
    }
    i.fd = open(i.path.c_str(), O_RDONLY);
    if (i.fd < 0) abort();
    i.size = lseek(i.fd, 0, SEEK_END);
    return i;
  }();
  return in;
}

void bm_cat(benchmark::State& state) {
  const input& in = the_input();
  std::vector<uint8_t> buf(128 << 10);
  for (auto _ : state) {
    for (int64_t off = 0; off < in.size;) {
      const ssize_t n = pread(in.fd, buf.data(), buf.size(), off);
      if (n <= 0) break;
      off += n;
    }
  }
  state.SetBytesProcessed(state.iterations() * in.size);
}

struct sink {
  std::mutex merge;
  uint64_t counters[256] = {};
  uint64_t words = 0;
};

void nop(void*, const uint8_t*, uint32_t, int32_t) {}

void touch(void* owner, const uint8_t* buf, uint32_t len, int32_t) {
  uint64_t s = 0;
  for (uint32_t i = 0; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, buf + i, 8);
    s += w;
  }
  auto* k = static_cast<sink*>(owner);
  std::lock_guard<std::mutex> g(k->merge);
  k->words += s;
}

void count(void* owner, const uint8_t* buf, uint32_t len, int32_t) {
  uint64_t local[256] = {};
  file_bcount_count(local, buf, len);
  auto* k = static_cast<sink*>(owner);
  std::lock_guard<std::mutex> g(k->merge);
  for (int v = 0; v < 256; v++) k->counters[v] += local[v];
}

ssize_t read_piece(void*, uint8_t* buf, uint32_t len, int64_t off) {
  return file_pread_full(
      nullptr, [](void*, void* b, size_t n, int64_t o) { return pread(the_input().fd, b, n, o); }, buf, len,
      off);
}

ssize_t pread_shared(void*, void* buf, size_t len, int64_t off, errp_rec*) {
  return pread(the_input().fd, buf, len, off);
}

ssize_t read_shared(void*, uint8_t* buf, uint32_t len, int64_t off, errp_rec* errp) {
  return file_pread_shared_full(nullptr, pread_shared, buf, len, off, errp);
}

// Shared: the workers read their own pieces of `piece` bytes, one buffer
// each; otherwise this thread reads 2 MiB pieces, two per worker.
template <file_piece_fn Consume, bool Shared>
void bm_ring(benchmark::State& state) {
  const input& in = the_input();
  thread_pool_param tp{0, "ring_bench", nullptr};
  thread_pool* pool = thread_pool_init(&tp);
  const auto workers = static_cast<uint32_t>(tp.threads);
  const uint32_t piece = Shared ? static_cast<uint32_t>(state.range(0)) << 10 : kPiece;
  file_piece_ring* ring = file_piece_ring_new(piece, Shared ? workers : 2 * workers);
  sink k;
  errp_rec errp{};
  const file_piece_range r{ring, pool,       Consume,    &k,
                           &errp, piece,     piece,      120000,
                           read_piece, Shared ? read_shared : nullptr};
  for (auto _ : state) {
    for (int64_t off = 0; off < in.size; off += kRange) {
      int64_t done = 0;
      const auto len = static_cast<uint32_t>(std::min<int64_t>(kRange, in.size - off));
      if (file_piece_range_run(&r, off, len, &done) != 0) state.SkipWithError("read failed");
    }
  }
  benchmark::DoNotOptimize(k.words);
  state.SetBytesProcessed(state.iterations() * in.size);
  file_piece_ring_free(ring);
  thread_ctx_exit(pool);
}

template <bool Shared>
void bm_bcount(benchmark::State& state) {
  const input& in = the_input();
  os_file* f = os_file_open(in.path.c_str(), OS_FILE_RDONLY);
  errp_rec errp{};
  file_bcount_param p{};
  p.user = f;
  p.bs = kPiece;
  p.threaded = 1;
  if (Shared) p.pread_shared = pread_shared;
  file_bcount_ctx* ctx = file_bcount_open(&p, &errp);
  for (auto _ : state) {
    for (int64_t off = 0; off < in.size; off += kRange) {
      const auto len = static_cast<uint32_t>(std::min<int64_t>(kRange, in.size - off));
      if (file_bcount_cal(ctx, off, len) != 0) state.SkipWithError("count failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * in.size);
  file_bcount_close(ctx);
  os_file_close(f);
}

void bm_count_inline(benchmark::State& state) {
  const input& in = the_input();
  std::vector<uint8_t> buf(256 << 10);
  uint64_t counters[256] = {};
  for (auto _ : state) {
    for (int64_t off = 0; off < in.size;) {
      const ssize_t n = pread(in.fd, buf.data(), buf.size(), off);
      if (n <= 0) break;
      file_bcount_count(counters, buf.data(), static_cast<size_t>(n));
      off += n;
    }
  }
  benchmark::DoNotOptimize(counters);
  state.SetBytesProcessed(state.iterations() * in.size);
}

}  // namespace

BENCHMARK(bm_cat)->Name("cat")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_ring<nop, false>)->Name("ring_nop")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_ring<touch, false>)->Name("ring_touch")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_ring<count, false>)->Name("ring_count")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_ring<nop, true>)->Name("shared_nop")->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_ring<count, true>)
    ->Name("shared_count")
    ->Arg(128)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(2048)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_bcount<false>)->Name("bcount")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_bcount<true>)->Name("bcount_shared")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_count_inline)->Name("count_inline")->UseRealTime()->Unit(benchmark::kMillisecond);

// The input is made (and read once into the page cache) before any timing.
int main(int argc, char** argv) {
  const input& in = the_input();
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t off = 0; off < in.size; off += static_cast<int64_t>(buf.size()))
    if (pread(in.fd, buf.data(), buf.size(), off) <= 0) break;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
