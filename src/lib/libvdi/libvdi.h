// VDI disk images (normal, i.e. dynamic, and fixed), read through the image's
// block map. Only the header is read at open; the map is loaded one page of
// 1024 entries at a time, at the first access to one of its blocks.
//
// All header fields and map entries are little-endian. A handle belongs to
// one thread at a time; failures fill the error record given to vdi_open.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libpal/comm/verr.h"

struct os_file;

constexpr uint32_t VDI_HEAD_LEN = 512;
constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
constexpr uint32_t VDI_VERSION = 0x00010001;    // 1.1, the only version read
constexpr uint32_t VDI_BLOCK_SIZE = 1 << 20;    // the only block size read
constexpr uint32_t VDI_BLOCKS_MAX = 0x3fffffff;  // the map's entries fill at most 4 GiB
constexpr uint32_t VDI_MAP_PAGE = 4096;                     // bytes of map read at once
constexpr uint32_t VDI_MAP_PAGE_ENTRIES = VDI_MAP_PAGE / 4;  // blocks per map page
// Map entries of blocks without data: never written, or discarded.
constexpr uint32_t VDI_BLOCK_FREE = 0xFFFFFFFF;
constexpr uint32_t VDI_BLOCK_ZERO = 0xFFFFFFFE;
// Image types: only these two stand on their own; undo and differencing
// images hold changes against a parent this reader does not open.
constexpr uint32_t VDI_TYPE_NORMAL = 1;
constexpr uint32_t VDI_TYPE_FIXED = 2;

struct vdi_head {
  uint8_t raw[VDI_HEAD_LEN];  // as read
  uint32_t signature;
  uint32_t image_type;
  uint32_t map_offset;
  uint32_t data_offset;
  uint64_t disk_size;
  uint32_t block_size;
  uint32_t blocks;
  uint32_t blocks_allocated;
};

struct vdi_handle {
  vdi_head head;
  os_file* file;
  int64_t pos;
  uint32_t* map;    // one entry per block; valid where its page is loaded
  uint8_t* loaded;  // one bit per map page
  uint8_t* dirty;   // one bit per map page changed by vdi_write
  errp_rec* errp;
};

// Decodes and checks the 512 header bytes of the image name (for
// messages): the header as qemu-img checks it (signature, version 1.1,
// offsets in whole sectors, sectors of 512 bytes, blocks of 1 MiB, a map
// that covers the disk and lies in the file, no parent or link) and a type
// that stands alone. 0, or a verrno with errp naming the image and the
// field.
int vdi_head_decode(const uint8_t* raw, int64_t file_size, vdi_head* head, const char* name, errp_rec* errp);

// oflags: the file layer's. Null on failure with errp filled.
vdi_handle* vdi_open(const char* path, uint32_t oflags, errp_rec* errp);
// Writes back changed map pages (and then the header), closes the file and
// frees the handle. 0, or -1 when a write-back or the close failed.
int vdi_close(vdi_handle* h);
int64_t vdi_size(vdi_handle* h);
// whence 0 sets, 1 adds to the position, 2 adds to the disk size. The new
// position, or -1 (position kept) for one outside [0, disk size).
int64_t vdi_seek(vdi_handle* h, int64_t offset, int whence);
// At the position, which advances. len, or -1 with errp filled: a failed
// read, a block that lies beyond the end of the file, or a read past the
// disk's end.
ssize_t vdi_read(vdi_handle* h, void* buf, size_t len);
// At the position; a block without data gets a new zero-filled block at the
// end of the file. len, or -1.
ssize_t vdi_write(vdi_handle* h, const void* buf, size_t len);
