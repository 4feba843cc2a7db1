// Run-time choice of the block functions of SHA-1, SHA-256, SHA-512 and SM3:
// the CPU's SHA extensions, AVX-512 or AVX2 code when cpuid reports them, the
// portable code otherwise. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the CPU has the SHA extensions (with SSSE3 and SSE4.1) and they
// have not been switched off (by either switch below).
bool hash_cpu_sha_ni();
// True when the CPU and the OS support AVX2 with BMI1 and BMI2 and the CPU
// paths have not been switched off.
bool hash_cpu_avx2();
// True when hash_cpu_avx2() is and the CPU and the OS also support
// AVX-512F with AVX-512VL, unless switched off.
bool hash_cpu_avx512();
// Switches the AVX-512 and SHA-extension paths off (or back on), leaving the
// AVX2 ones; lets tests and benchmarks run the AVX2 code on a CPU that has
// more.
void hash_cpu_force_avx2(bool on);
// Switches every CPU-specific path off (or back on, where present) for this
// process; lets tests and benchmarks run the portable code on any CPU.
void hash_cpu_force_portable(bool on);

// The round constants, 16-byte aligned.
extern const uint32_t sha256_k[64];
extern const uint64_t sha512_k[80];

void sha1_compress_ni(uint32_t state[5], const uint8_t* data, size_t blocks);
void sha1_compress_avx2(uint32_t state[5], const uint8_t* data, size_t blocks);
void sha256_compress_ni(uint32_t state[8], const uint8_t* data, size_t blocks);
void sha256_compress_avx2(uint32_t state[8], const uint8_t* data, size_t blocks);
void sha512_compress_avx2(uint64_t state[8], const uint8_t* data, size_t blocks);
void sha512_compress_avx512(uint64_t state[8], const uint8_t* data, size_t blocks);
void sm3_compress_avx2(uint32_t state[8], const uint8_t* data, size_t blocks);
