// The streamOptimized VMDK writer: a disk of known size, written in order,
// becomes a compressed sparse VMDK file (64 KiB grains deflated with zlib,
// grains of zeros left out). Layout, in 512-byte sectors: 0 the header, 1-20
// the descriptor, then the grain directory, the grain tables, the grains
// (each a 12-byte marker and its zlib data, padded to a sector) and, once
// the disk is complete, an end-of-stream sector of zeros. All numbers are
// little-endian.
//
// Descriptor, directory, tables and header are written when the file is
// made (the header marked incomplete, nothing stored), and the tables and
// header again at close. An image closed before the disk was complete keeps
// the incomplete magic and a resume point in its header; reopened with the
// same size it continues from there.
// A handle belongs to one thread at a time; failures fill the error record
// given to vmdk_open.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libpal/comm/verr.h"

struct bd_open_args;
struct os_file;
struct vmdk_zpipe;

constexpr uint32_t VMDK_SECTOR = 512;
constexpr uint32_t VMDK_FLAGS = 0x30001;  // newline test, compressed grains, markers
constexpr uint32_t VMDK_GRAIN_SECTORS = 128;
constexpr uint32_t VMDK_DESC_SECTORS = 20;
constexpr uint32_t VMDK_GTES_PER_GT = 512;
constexpr uint64_t VMDK_MAX_CYL_CAPACITY = 1052819775;

// The sparse-extent header with the writer's resume fields.
struct vmdk_head {
  uint8_t magic[4];
  uint32_t version;
  uint32_t flags;
  uint64_t capacity;    // sectors
  uint64_t grain_size;  // sectors
  uint64_t desc_offset;
  uint64_t desc_size;
  uint32_t gtes_per_gt;
  uint64_t rgd_offset;
  uint64_t gd_offset;
  uint64_t overhead;  // first sector after the grain tables
  uint8_t unclean;
  uint8_t nl_test[4];
  uint16_t compress;
  uint64_t resume_offset;  // incomplete images: disk bytes stored, whole grains
  uint32_t resume_sector;  // incomplete images: where the next grain goes
  uint8_t resume_level;    // incomplete images: the zlib level in use
};

struct vmdk_handle {
  vmdk_head head;
  uint8_t complete;  // the magic was "KDMV" at open
  uint8_t is_new;    // created by this open
  uint8_t broken;    // a grain could not be stored: nothing more is written
  os_file* file;
  char* name;  // new images: the path, for the descriptor
  int64_t fsize;
  int64_t w_offset;  // disk bytes taken so far
  int64_t done_offset;  // disk bytes whose grains are stored (or known zero), in order
  uint64_t next_sector;
  // Directory then tables, each starting on a sector, in file byte order.
  uint8_t* gd_buf;
  uint64_t gd_bytes;
  uint64_t whole_grains;
  uint32_t partial_bytes;
  uint64_t total_grains;
  uint64_t tables;
  uint64_t sectors_per_table;
  uint64_t dir_sectors;
  uint32_t grain_bytes;
  uint8_t* grain_buf;  // the current grain's, lent by the deflate pipe
  int64_t cur_grain;   // -1 none
  uint32_t fill_start;
  uint32_t fill_end;
  vmdk_zpipe* zpipe;
  int pack_level;
  errp_rec* errp;
};

// Encodes or decodes the 512 header bytes. decode: 0, or a verrno with errp
// filled when the header is not one this writer can continue.
void vmdk_head_encode(const vmdk_head* head, uint8_t* raw);
int vmdk_head_decode(const uint8_t* raw, vmdk_head* head, errp_rec* errp);
// Lays out directory and tables for the header's geometry. 0 or a verrno.
int vmdk_init_gd(vmdk_handle* h);
// The descriptor text of a new image into out (at most size bytes).
int vmdk_descriptor(const vmdk_handle* h, char* out, size_t size);

// path is a URL with the query keys fsize (required, unit suffixes allowed),
// sector_size (512) and pack_level (zlib level, default 0). An empty file
// becomes a new image; oflags: the file layer's, with write access made
// read-write (create and truncate are kept). Null on failure, errp filled.
vmdk_handle* vmdk_open(const char* path, uint32_t oflags, errp_rec* errp);
// Bytes taken (len cut at the disk's end), 0 beyond it, or -1: writes go in
// increasing order, never below what was written, and never into an image
// that was complete at open.
ssize_t vmdk_pwrite(vmdk_handle* h, const void* buf, size_t len, int64_t offset);
// A new image's descriptor, empty directory and tables, and its header
// marked incomplete at disk offset 0. 0 or -1.
int vmdk_start(vmdk_handle* h);
// Stores every grain that can be stored now: the current one when the disk
// ends with it or it is whole, and all grains still being deflated. 0, or
// -1 when one could not be stored (nothing more is written then).
int vmdk_store(vmdk_handle* h);
// Writes what the close of an incomplete image stores: the tables and the
// header with its resume point (or the end-of-stream sector and the
// complete magic). 0 or -1.
int vmdk_finish(vmdk_handle* h);
// Closes the file and frees the handle: 0, or -1 when the file's close
// failed (the system may not have stored what was written to it).
int vmdk_handle_release(vmdk_handle* h);

// The back-end operations of the "vmdk2" block driver (the table-driven
// slots' shape: handles are vmdk_handle*).
void* vmdk_comm_open(const char* path, uint32_t oflags, volatile int32_t* abort, errp_rec* errp,
                     const char* given, bd_open_args* args);
// Finishes an image that was not complete at open, then closes the file
// and frees the handle. 0, or -1 when the image could not be stored whole
// or the file's close failed.
int vmdk_comm_close(void* h);
// The requested size of an image complete at open, else the bytes written
// (after a grain failed to store: the bytes stored in order).
int64_t vmdk_comm_size(void* h);
int32_t vmdk_comm_sector_size(void* h);
// 5 (disk) for an image complete at open, else 2 (file).
int32_t vmdk_comm_class(void* h);
ssize_t vmdk_comm_pread(void* h, void* buf, size_t len, int64_t offset);
ssize_t vmdk_comm_pwrite(void* h, const void* buf, size_t len, int64_t offset);
int vmdk_comm_sync(void* h);
// The caller's finishing call: vmdk_store (nothing for an image complete at
// open). The tables and header follow at close.
int vmdk_comm_finish(void* h);
