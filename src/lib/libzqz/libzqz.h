// zqz compressed disk images: a 64-byte header, then one record per block of
// the disk (length word, packed data, zero pad to 4 bytes, length word),
// appended strictly in order. Every field is big-endian in "ZQZ0" images and
// little-endian in "ZQZ1" images; new images are "ZQZ1".
//
// A handle belongs to one thread at a time. Failures fill the error record
// given to zqz_open.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libpack/pack_ex.h"
#include "libpal/comm/verr.h"
#include "libzqz/off_cache.h"
#include "libzqz/woff_cache.h"

struct os_file;
struct zsplit;

constexpr uint32_t ZQZ_HEAD_LEN = 64;
constexpr uint32_t ZQZ_GRANULE = 0x8000000;         // default granule: 128 MiB
// Largest block length a writer sets (below the default granule); an image
// that claims more was made by no writer and is refused.
constexpr uint32_t ZQZ_BLOCK_LEN_MAX = 0x8000000 - 1;
constexpr uint32_t ZQZ_TABLE_BIT = 0x80000000;      // length word of the offset table
constexpr uint32_t ZQZ_WRITING = 1;                 // zqz_head::writing of an image being written

// The decoded header.
struct zqz_head {
  char magic[4];
  uint16_t major_ver;
  uint16_t minor_ver;
  uint32_t pack_type;
  uint32_t block_len;
  uint32_t sector_size;
  // The word at 20, which readers before it never read: not 0 from a
  // writer's first record (or its first record of this open) until its
  // finish, so that the image alone tells a writer that did not finish.
  uint32_t writing;
  int64_t length;     // logical (unpacked) bytes
  uint32_t granule;   // 0 on disk reads as ZQZ_GRANULE
  int64_t table_off;  // file offset of the offset table, 0 none
  uint8_t guid[16];
};

struct zqz_behind;

struct zqz_handle {
  os_file* file;
  uint32_t oflags;
  int endian;  // 0 "ZQZ0" big-endian, 1 "ZQZ1" little-endian
  errp_rec* errp;
  char* woff_name;    // side-file path
  uint8_t read_only;  // the last block is short: the image cannot grow
  uint8_t is_new;
  uint8_t head_pending;  // header of a new image not written yet
  uint8_t off_cache_on;
  uint8_t table_seen;  // a read met the offset-table record
  uint8_t woff_open;
  // What lay at the side file's path at open (woff_state), and whether the
  // side file is started afresh when this writer first needs it: it is
  // opened by the first append or the finish, never by the open itself, so
  // that an open that appends nothing leaves no side file behind.
  uint8_t side_state;
  uint8_t woff_fresh;
  // The writer of this image did not finish it: its header says a writer
  // is at work, its side file is there (with no offset table, or for a
  // writer), records lie beyond the length in its header, or it is a file
  // of 0 bytes opened for reading (its writer stopped before the header).
  uint8_t unfinished;
  uint8_t len_dirty;
  uint8_t pack_on;
  int64_t wpos;      // file offset of the next appended record
  int64_t cur_foff;  // record cursor: a record's file offset ...
  int64_t cur_off;   // ... and the logical offset it stands for
  int64_t position;  // for offset -1
  zqz_head head;
  ::zcomp zcomp;
  // Made on first use and sized by what can occur, not by the header: a
  // block holds at most the disk's length, a record at most the file's.
  uint8_t* block_buf;  // the one-block cache: up to block_len bytes
  uint8_t* zbuf;       // packed data in transit: up to 2 * block_len bytes
  size_t block_buf_len;
  size_t zbuf_len;
  uint8_t cache_valid;
  int64_t cache_off;
  int cache_len;
  ::off_cache off_cache;
  write_cache_info woff;
  // Large blocks are packed on several threads (made on the first one;
  // split_off once it cannot be had).
  zsplit* split;
  uint8_t split_off;
  // The thread that writes a packed record while the next block packs
  // (zqz_behind.h), made on the first such record; behind_off once it
  // cannot be had.
  zqz_behind* behind;
  uint8_t behind_on;  // the caller copes with a failure reported one call late
  uint8_t behind_off;
  // Why the offset table could not be loaded (a static text), or null.
  const char* table_why;
};

// oflags: the file layer's (1 read-only, 2 write-only, 4 read-write, 8
// create, 0x10 append: keep the side file of an earlier writer). A file of 0
// bytes opens as a new image. Null on failure with errp filled.
zqz_handle* zqz_open(const char* path, uint32_t oflags, errp_rec* errp);
// Stores a changed length and closes the side file. 0, or -1 when the final
// header write or the close of the image file failed (the handle is freed
// either way).
int zqz_close(zqz_handle* h);

int64_t zqz_size(zqz_handle* h);
// -1 when a writable image is asked for an offset beyond its length.
int zqz_set_offset(zqz_handle* h, int64_t offset);
int64_t zqz_get_offset(zqz_handle* h);
int zqz_is_new(zqz_handle* h);
// 1 when the image's writer did not finish it (see zqz_handle::unfinished).
int zqz_is_unfinished(zqz_handle* h);
uint32_t zqz_get_pack_type(zqz_handle* h);
int zqz_set_pack_type(zqz_handle* h, uint32_t id);
uint32_t zqz_get_block_len(zqz_handle* h);
// New images only, before the first append; n below 0x8000000. 0 or -1.
int zqz_set_block_len(zqz_handle* h, uint32_t n);
uint32_t zqz_get_sector_size(zqz_handle* h);
int zqz_set_sector_size(zqz_handle* h, uint32_t n);
// Device class: 5 an image that cannot grow, 2 one that can.
int zqz_get_class(zqz_handle* h);
// Stores the length (replaced by offset unless -1) in the header: 1, or 0.
int zqz_update_len(zqz_handle* h, int64_t offset);
// Only truncation to 0 is possible: 1 done, 0 failed or not possible.
int zqz_truncate(zqz_handle* h, int64_t offset);
// Stores a changed length in the header and flushes the file: 1, or 0.
int zqz_sync(zqz_handle* h);
// Creates the packer once: 0 or -1.
int zqz_pack_init(zqz_handle* h);
// Grows the packed buffer to zlen bytes and the block buffer to blen bytes
// (0: left as it is). 0, or -1 with -8 in errp.
int zqz_buf_reserve(zqz_handle* h, size_t zlen, size_t blen);

// The record of the block at offset (a multiple of the block length; -1 the
// cursor): disk bytes it stands for, 0 at the end of the data, or -1. The
// packed length goes to *zlen_out; with with_data the packed bytes go to buf,
// which holds 2 * len bytes (a record may need twice its block's length).
int zqz_preadz_imp(zqz_handle* h, int64_t offset, void* buf, uint32_t len, uint32_t* zlen_out, int with_data);
int zqz_preadz(zqz_handle* h, int64_t offset, void* buf, uint32_t len, uint32_t* zlen_out);
// The unpacked block at offset into buf: its length, 0 at the end, or -1.
int zqz_pread_block(zqz_handle* h, int64_t offset, void* buf, uint32_t len);
// Any byte range (offset -1: the position): bytes read, or -1.
ssize_t zqz_pread(zqz_handle* h, int64_t offset, void* buf, size_t len);

// Packs and appends one block of at most the block length: len, or -1.
// With writing behind on, a large full block's record may still be being
// written when this returns; a failure of it fails the next call that can
// fail (zqz_behind.h), and the image then ends before that block.
int zqz_pwrite(zqz_handle* h, int64_t offset, const void* buf, uint32_t len);
// Writing behind on (on != 0) or off; off (the default) waits for the record
// in flight: 0, or -1 with the image's error set when that record, or one
// before it not yet reported, failed.
int zqz_set_write_behind(zqz_handle* h, int on);
// Appends a block already packed with the image's packer (zlen bytes for len
// disk bytes; zlen 0: not packed). len, or -1.
int zqz_pwritez(zqz_handle* h, int64_t offset, const void* zbuf, uint32_t len, uint32_t zlen);
