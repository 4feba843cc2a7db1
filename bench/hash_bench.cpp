// Single-thread throughput of every digest over one 1 GiB buffer, and over
// 16 KiB pieces of it as `openssl speed` hashes them (and CRC-32 beside them). bench/hash_vs_openssl.sh sets
// these against openssl.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libpal/hash/hash_cpu.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"

namespace {
constexpr size_t kSize = size_t{1} << 30;

const uint8_t* buffer() {
  static const std::unique_ptr<uint8_t[]> buf = [] {
    std::unique_ptr<uint8_t[]> b(new uint8_t[kSize]);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kSize; i += 4) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      std::memcpy(&b[i], &x, 4);
    }
    return b;
  }();
  return buf.get();
}

// Range 0: the best CPU path, 1: the portable code, 2: AVX2 with AVX-512 and
// the SHA extensions switched off. Chunk 0: one digest of the whole buffer, read from memory. Otherwise
// digests of the buffer's first `Chunk` bytes over and over, 1 GiB in all:
// the cache-resident work that `openssl speed -bytes Chunk` times.
template <class C, void (*I)(C*), void (*U)(C*, const void*, size_t), void (*F)(C*, uint8_t*), size_t D,
          size_t Chunk>
void bm_digest(benchmark::State& state) {
  hash_cpu_force_portable(state.range(0) == 1);
  hash_cpu_force_avx2(state.range(0) == 2);
  const uint8_t* b = buffer();
  const size_t len = Chunk ? Chunk : kSize;
  for (auto _ : state) {
    for (size_t done = 0; done < kSize; done += len) {
      C c;
      I(&c);
      U(&c, b, len);
      uint8_t d[D];
      F(&c, d);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  hash_cpu_force_portable(false);
  hash_cpu_force_avx2(false);
}

void bm_xxh3(benchmark::State& state) {
  const uint8_t* b = buffer();
  for (auto _ : state) {
    XXH3_state_s* s = pl_xxh3_128_new();
    pl_xxh3_128_update(s, b, kSize);
    uint8_t d[16];
    pl_xxh3_128_final(s, d);
    pl_xxh3_128_free(s);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void bm_crc32(benchmark::State& state) {
  const uint8_t* b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(hash_crc32(b, kSize, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
}  // namespace

#define DIGEST_BENCH(name, ctx, init, update, final, dlen, paths) \
  BENCHMARK(bm_digest<ctx, init, update, final, dlen, 0>)         \
      ->Name(name)                                                \
      ->DenseRange(0, paths)                                      \
      ->Unit(benchmark::kMillisecond);                            \
  BENCHMARK(bm_digest<ctx, init, update, final, dlen, 16384>)     \
      ->Name(name "_16k")                                         \
      ->DenseRange(0, paths)                                      \
      ->Unit(benchmark::kMillisecond)

DIGEST_BENCH("md5", pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final, 16, 0);
DIGEST_BENCH("sha1", pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final, 20, 2);
DIGEST_BENCH("sha256", pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final, 32, 2);
DIGEST_BENCH("sha512", pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final, 64, 2);
DIGEST_BENCH("sm3", pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final, 32, 1);
BENCHMARK(bm_xxh3)->Name("xxh3_128")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_crc32)->Name("crc32")->Unit(benchmark::kMillisecond);

// The buffer is filled before the first timing starts.
int main(int argc, char** argv) {
  buffer();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
