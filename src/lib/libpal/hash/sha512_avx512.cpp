// SHA-512 block function for CPUs that add AVX-512F and AVX-512VL to AVX2
// and BMI2 (sha512_x86.h): the same rounds, a cheaper message schedule.
#include "libpal/hash/hash_cpu.h"

#if defined(__x86_64__)
#define SHA512_TARGET __attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl")))
#define SHA512_AVX512 1
#include "libpal/hash/sha512_x86.h"

SHA512_TARGET void sha512_compress_avx512(uint64_t state[8], const uint8_t* data, size_t blocks) {
  sha512_x86_blocks(state, data, blocks);
}

#else
// Never called: hash_cpu_avx512() is false off x86-64.
void sha512_compress_avx512(uint64_t*, const uint8_t*, size_t) {}
#endif
