// Packing texts or pieces back to back into one buffer.
#pragma once

#include <sys/uio.h>

#include <cstddef>

// Copies each text of the null-ended list, with its NUL, back to back into
// buf. Returns the bytes used, or -1 (a failed soft check) when a text does
// not fit.
int mem_pack_strs(char* buf, size_t size, const char* text, ...) __attribute__((sentinel));
// The same, but a text that does not fit is cut to the space left and
// packing stops there; a full buffer always ends in NUL. Returns the bytes used.
int mem_pack_strs_trunc(char* buf, size_t size, const char* text, ...) __attribute__((sentinel));

// The same two behaviours for an array of pieces (no NUL added).
int mem_pack_iov(void* buf, size_t size, const struct iovec* pieces, size_t count);
int mem_pack_iov_trunc(void* buf, size_t size, const struct iovec* pieces, size_t count);
