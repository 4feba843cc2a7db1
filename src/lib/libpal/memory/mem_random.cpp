#include "libpal/memory/mem_random.h"

#include <cstdlib>
#include <cstring>

#include "libpal/env/os_time.h"
#include "libpal/hash/rand.h"
#include "libpal/os/os_assert.h"

// Fills a buffer four bytes at a time from one of two generators; a final partial value gives only
// the bytes still needed.
int64_t memory_random_imp(int flag, void* buf, size_t n) {
  CHK_ASSERT(buf, -1);
  auto* p = static_cast<unsigned char*>(buf);
  for (size_t done = 0; done < n; done += 4) {
    const uint32_t v = flag ? rand_u32() : rand_xorshift32();
    // n = 6 copies 4 bytes of the first value, then 2 of the second.
    memcpy(p + done, &v, n - done < 4 ? n - done : 4);
  }
  return static_cast<int64_t>(n);
}

int64_t memory_random(void* buf, size_t n) { return memory_random_imp(0, buf, n); }

int64_t memory_random_reseed(void* buf, size_t n) {
  srand(static_cast<unsigned>(os_time_ms()));
  return memory_random_imp(1, buf, n);
}
