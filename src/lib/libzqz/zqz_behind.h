// Writing an image's appended records behind the caller.
//
// A large block's record is packed by the split packer, whose buffers stay
// valid until the call after next (pack_split.h). zqz_pwrite hands that
// record to a thread of the image's own and returns, and packs the next block
// while the thread writes it: packing and writing, each about half of an
// append, overlap instead of taking turns.
//
// The caller asks for this (zqz_set_write_behind), since it must cope with a
// failure reported one call late. Every other call on the image first waits
// for the record in flight, so the image is never seen half-appended. A
// record whose write failed is taken back off the image (the file cut to
// where it began, the length as before) on the writing thread; the caller
// learns of it from the next call that can fail: a write, a sync, a length
// update, the offset table's write, turning writing behind off, or the
// close. That call fails with the error and the block's offset.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "libzqz/libzqz.h"

// Starts the write of the record of a full block of len bytes at the
// image's end (zlen packed bytes in count ranges, valid until the call after
// next of the split packer). false when no thread could be had: nothing was
// started and the caller writes it itself.
bool zqz_behind_post(zqz_handle* h, const iovec* data, int count, uint32_t len, uint32_t zlen);
// Waits for the record in flight, if any.
void zqz_behind_wait(zqz_handle* h);
// Waits, then 0, or -1 with the image's error set when the record failed and
// no call has reported it yet (once).
int zqz_behind_settle(zqz_handle* h);
// Waits and stops the thread (at close).
void zqz_behind_free(zqz_handle* h);
