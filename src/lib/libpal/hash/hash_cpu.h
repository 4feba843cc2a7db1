// Run-time choice of the SHA-1 and SHA-256 block functions: the CPU's SHA
// extensions when cpuid reports them, the portable code otherwise. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the CPU has the SHA extensions (with SSSE3 and SSE4.1) and they
// have not been switched off.
bool hash_cpu_sha_ni();
// Switches the SHA extensions off (or back on, when present) for this
// process; lets tests and benchmarks run the portable path on any CPU.
void hash_cpu_sha_ni_disable(bool off);

// The 64 SHA-256 round constants, 16-byte aligned.
extern const uint32_t sha256_k[64];

void sha1_compress_ni(uint32_t state[5], const uint8_t* data, size_t blocks);
void sha256_compress_ni(uint32_t state[8], const uint8_t* data, size_t blocks);
