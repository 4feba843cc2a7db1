/*
 * Holds the page size and physical memory size as globals that mem_init fills. Also reads or
 * writes 16-, 32- and 64-bit integers one byte at a time through shifts, so buf needs no alignment
 * and the host's own byte order plays no part.
 */
#include "libpal/memory/memory.h"

#include <unistd.h>

#include "libpal/os/os_sysinfo.h"
#include "libpal/pal_log.h"

int32_t mem_pagesize = 4096;
uint64_t mem_phys_size = 0;

void mem_init() {
  // sysconf returns -1 on failure, so only a positive answer is taken.
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) {
    mem_pagesize = static_cast<int32_t>(page);
  } else {
    mem_pagesize = 4096;
    LOG_WARN("mem_pagesize get failed fix=4096\n");
  }
  LOG_VERB("pagesize=%d\n", mem_pagesize);
  mem_phys_size = os_mem_get_total();
}

namespace {

template <typename T>
T get_be(const void* buf, size_t off) {
  const auto* p = static_cast<const unsigned char*>(buf) + off;
  T v = 0;
  // Each byte shifts in below the earlier ones: bytes 12 34 give 0x1234.
  for (size_t i = 0; i < sizeof(T); i++) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <typename T>
T get_le(const void* buf, size_t off) {
  const auto* p = static_cast<const unsigned char*>(buf) + off;
  T v = 0;
  // Walks from the last byte to the first: bytes 12 34 give 0x3412.
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <typename T>
void set_le(void* buf, size_t off, T v) {
  auto* p = static_cast<unsigned char*>(buf) + off;
  // Byte i takes bits 8i upward, so 0x1234 is stored as 34 12.
  for (size_t i = 0; i < sizeof(T); i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <typename T>
void set_be(void* buf, size_t off, T v) {
  auto* p = static_cast<unsigned char*>(buf) + off;
  for (size_t i = 0; i < sizeof(T); i++) p[sizeof(T) - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
}

template <typename T>
T get(int flag, const void* buf, size_t off) {
  return flag ? get_le<T>(buf, off) : get_be<T>(buf, off);
}

template <typename T>
void set(int flag, void* buf, size_t off, T v) {
  // A round trip needs opposite flags: mem_set_u16(0, buf, 0, 0x1234) stores 34 12, which
  // mem_get_u16(1, buf, 0) reads back as 0x1234 and mem_get_u16(0, buf, 0) reads as 0x3412.
  if (flag) {
    set_be<T>(buf, off, v);
  } else {
    set_le<T>(buf, off, v);
  }
}

}  // namespace

uint16_t mem_get_u16(int flag, const void* buf, size_t off) { return get<uint16_t>(flag, buf, off); }
uint32_t mem_get_u32(int flag, const void* buf, size_t off) { return get<uint32_t>(flag, buf, off); }
uint64_t mem_get_u64(int flag, const void* buf, size_t off) { return get<uint64_t>(flag, buf, off); }
void mem_set_u16(int flag, void* buf, size_t off, uint16_t v) { set(flag, buf, off, v); }
void mem_set_u32(int flag, void* buf, size_t off, uint32_t v) { set(flag, buf, off, v); }
void mem_set_u64(int flag, void* buf, size_t off, uint64_t v) { set(flag, buf, off, v); }
