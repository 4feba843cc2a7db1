// AES-XTS throughput of the sector cipher: one core (AES-NI or the portable
// tables) and the whole pool. Compare with bench/crypt_vs_openssl.sh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "libcrypt/aes_cpu.h"
#include "libcrypt/crypt_bs2.h"

namespace {

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// One thread, 16 KiB per call (the block size of the openssl figure);
// arg 0: AES-NI when the CPU has it, 1: portable tables.
void xts_one_core(benchmark::State& state) {
  aes_cpu_ni_disable(state.range(0) != 0);
  aes_ks ks{};
  aes_encrypt_key256(kKey, &ks.enc);
  aes_decrypt_key256(kKey, &ks.dec);
  std::vector<uint8_t> buf(16384, 0x5a);
  uint64_t unit = 0;
  for (auto _ : state) {
    aes_xts_encrypt(buf.data(), static_cast<uint32_t>(buf.size()), unit, &ks, &ks, AES_CIPHER_ID);
    unit += buf.size() / 512;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  state.SetLabel(aes_cpu_ni() ? "aes-ni" : "portable");
  aes_cpu_ni_disable(false);
}
BENCHMARK(xts_one_core)->Arg(0)->Arg(1);

// cipher_bs_enc on 16 MiB buffers cut across `arg` pool workers.
void xts_pool(benchmark::State& state) {
  cipher_bs_ctx* ctx = cipher_bs_open_imp("aes", static_cast<int32_t>(state.range(0)));
  cipher_setkey(ctx, kKey);
  std::vector<uint8_t> buf(16 << 20, 0x5a);
  int64_t offset = 0;
  for (auto _ : state) {
    cipher_bs_enc(ctx, offset, buf.data(), static_cast<uint32_t>(buf.size()));
    offset += static_cast<int64_t>(buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  cipher_bs_close(ctx);
}
BENCHMARK(xts_pool)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
