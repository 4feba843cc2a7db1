// Helpers shared by the sources of the zqz library (not part of its API).
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "libzqz/libzqz.h"

// File size of a data record holding zlen packed bytes (a bad-block record,
// zlen 0, is its two length words).
inline int64_t zqz_rec_size(uint32_t zlen) { return 8 + ((static_cast<int64_t>(zlen) + 3) & ~int64_t{3}); }

// The image's error record from errno, with the system's text.
void zqz_set_errno(zqz_handle* h);
// Encodes the header in the image's byte order and writes it at 0: 1 or 0
// (errno set as zqz_pwrite_all sets it).
int zqz_write_head(zqz_handle* h);
// Positioned writes of the whole buffer or list: true when every byte went
// in. Otherwise errno tells why: the error of the failing call, also behind
// a short count (the file layer writes large buffers in pieces and reports
// the bytes that went in before a piece failed), or ENOSPC for a short
// count that no error caused (the device took no more).
bool zqz_pwrite_all(zqz_handle* h, const void* buf, size_t len, int64_t foff);
bool zqz_pwritev_all(zqz_handle* h, const iovec* list, int count, int64_t foff);
// Stores zqz_head::writing as word in the header on disk: 1, or 0 (errno
// set as zqz_pwrite_all sets it).
int zqz_set_writing(zqz_handle* h, uint32_t word);
// A length word at foff: 4 read, 0 at the end of the file, -1 error (errno).
int zqz_read_word(zqz_handle* h, int64_t foff, uint32_t* out);
// Writes one record at the image's end and moves the length, the position
// and the side file's entry past it (a short block ends the image). 0, or
// the errno of a failed write, the record taken back off the image; sets no
// error record, so that the writing thread can run it.
int zqz_append_record(zqz_handle* h, const iovec* data, int count, uint32_t len, uint32_t zlen);
// Opens the side file of a writable image when it is not open yet (afresh
// for a new image, or as the open decided). 0, or -1 with the image's error
// record set.
int zqz_woff_ensure(zqz_handle* h);
