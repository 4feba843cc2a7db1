// SHA-512 block function for CPUs with AVX2 and BMI2 (sha512_x86.h).
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__)
#define SHA512_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define SHA512_AVX512 0
#include "libpal/hash/sha512_x86.h"

SHA512_TARGET void sha512_compress_avx2(uint64_t state[8], const uint8_t* data, size_t blocks) {
  sha512_x86_blocks(state, data, blocks);
}

#else
// Never called: hash_cpu_avx2() is false off x86-64.
void sha512_compress_avx2(uint64_t*, const uint8_t*, size_t) {}
#endif
