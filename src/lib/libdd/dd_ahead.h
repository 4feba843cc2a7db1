// Reading the next block ahead on a thread of its own while the copy writes
// the current one. The read-ahead makes exactly the call the copy would make
// next (same range, same kind of read) into a spare buffer; when the copy
// comes to that range it takes the call's outcome as its own (bytes, a short
// read or an error), so the copy sees the same results in the same order as
// without it, only earlier.
//
// Only one side touches the device at a time: a read is in flight from
// dd_ahead_start until dd_ahead_take or dd_ahead_drop has waited for it, and
// the caller does not use the device in between. The record is used by one
// owning thread.
#pragma once

#include <cstdint>

struct dd_ahead;

// Reads len bytes at offset into buf: the bytes read, 0 at the end, or a
// negative result; runs on the read-ahead thread.
using dd_ahead_read_fn = int64_t (*)(void* arg, uint8_t* buf, uint32_t len, int64_t offset);

// A read-ahead with a spare buffer of size bytes (page-aligned, freed with
// os_free_align), and its thread, made with thread_attr (may be null). Null
// when the buffer or the thread could not be had.
dd_ahead* dd_ahead_new(uint32_t size, dd_ahead_read_fn read, void* arg, const uint32_t* thread_attr);

// Starts the read of len (at most size) bytes at offset into the spare
// buffer; returns at once. false when a read is still in flight or len is
// out of range: nothing started.
bool dd_ahead_start(dd_ahead* a, int64_t offset, uint32_t len);

// The copy's read of len bytes at offset. When the read in flight or done is
// that read, waits for it, swaps *buf with the spare buffer (the caller's
// buffer becomes the spare), gives the read's result in *result and returns
// 1. Otherwise the caller reads itself: 0 when there was no read, -1 when a
// read of another range was waited for and thrown away.
int dd_ahead_take(dd_ahead* a, int64_t offset, uint32_t len, uint8_t** buf, int64_t* result);

// Waits for a read in flight and throws its result away: true when there was
// one (started and not taken).
bool dd_ahead_drop(dd_ahead* a);

// Drops any read, stops the thread and frees the record (null is ignored).
void dd_ahead_free(dd_ahead* a);
