// The table readers' working state (internal to the partition reader).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "libpart/libpart.h"

struct part_ctx {
  const part_source* src;
  uint32_t sector_size;
  uint32_t sector_shift;
  std::vector<uint8_t> buf;  // one sector
  part_list* list;
  uint32_t type;
  int64_t last_ext_start;  // -1 before the first extended boot record
  int32_t ext_reads;       // table sectors read by the MBR walk
  char* errtext;           // 4096 bytes: why a table was refused
};

// Reader results beyond 0 / -1 / -2: a table whose links or sizes would make
// the walk unbounded; the listing fails with the reason in errtext.
constexpr int PART_BAD_TABLE = -3;

// len bytes at byte offset off; the bytes read, or -1.
ssize_t part_read(part_ctx* ctx, int64_t off, void* buf, size_t len);
// Whole len bytes at off that lie within the device: 1; beyond its end: 0.
int part_within(const part_ctx* ctx, uint64_t off, uint64_t len);
// Appends a volume; 0 or -1 when memory runs out.
int part_add(part_ctx* ctx, uint64_t start, uint64_t count, const char* name);
// Records why a table was refused, logs it at error level, returns PART_BAD_TABLE.
int part_refuse(part_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int dvh_get_parts(part_ctx* ctx);
int amiga_get_parts(part_ctx* ctx);
int apple_get_parts(part_ctx* ctx);
int dos_get_parts(part_ctx* ctx);
int get_extended_parts(part_ctx* ctx, uint64_t start, uint64_t base);
int gpt_get_parts(part_ctx* ctx);
