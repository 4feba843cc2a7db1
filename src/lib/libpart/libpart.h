// Partition tables: the volumes of a device, so that one of them can be opened
// as a window onto the device.
//
// Recognised tables, tried in this order: SGI disk volume header, Amiga Rigid
// Disk Block, Apple partition map, PC master boot record with its extended
// boot records or, behind a protective MBR, a GUID partition table. A device
// without any of them is one volume covering the whole device. Only reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_vector.h"

// One volume, in units of the device's sector size.
struct part_entry {
  uint64_t start;
  uint64_t count;
  char name[256];  // MBR: type name; GPT, Apple: partition name; else empty
};

enum : uint32_t {
  PART_NONE = 0,
  PART_MBR = 1,
  PART_GPT = 2,
  PART_APPLE = 3,
  PART_AMIGA = 4,
  PART_SGI = 5,
};

// Caller provides it zeroed and frees it with libpart_free.
struct part_list {
  str_vector entries;  // part_entry pointers
  uint32_t count;
  int64_t size;  // device size in bytes
  uint32_t sector_size;
  uint32_t type;
  const char* type_name;
  char info[128];
};

inline part_entry* part_at(const part_list* list, uint32_t i) {
  return reinterpret_cast<part_entry*>(list->entries.items[i]);
}

// What the table readers read through: len bytes at byte offset off into buf;
// the bytes read or -1. last_error gives the text of the last failure.
struct part_source {
  ssize_t (*read)(void* user, int64_t off, void* buf, size_t len);
  const char* (*last_error)(void* user);
  void* user;
  int64_t size;
  uint32_t sector_size;  // 512, 1024, 2048 or 4096
  int is_kmem;           // memory disks are never parsed
  char info[128];
};

// Lists the volumes of src into list. 0; -1 (device smaller than one sector,
// or a table whose links or sizes cannot be trusted); -2 when a read fails.
// errtext (4096 bytes) receives the reason.
int libpart_list_src(const part_source* src, part_list* list, char* errtext);

// The byte window of volume vol_idx of a listed device; -1 with
// "vol_idx=%d valid values: 1-%d" for an index out of range.
int libpart_list_vol(const part_list* list, int vol_idx, int64_t* start, int64_t* size, char* errtext);

// Frees every entry and the array; count becomes 0.
void libpart_free(part_list* list);

// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"; else "UNKOWN".
const char* libpart_type_name(uint32_t type);

// Name of an MBR partition type byte.
const char* dos_type_name(uint8_t type);
