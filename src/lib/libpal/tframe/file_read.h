// The positioned read through which hashing and counting take their input,
// and the way a failed read is described.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libpal/comm/verr.h"

// Reads len bytes at offset of the user's input: bytes read or negative.
using file_pread_fn = ssize_t (*)(void* user, void* buf, size_t len, int64_t offset);

// A positioned read that several threads may make at once on the same
// input: bytes read (0 at the end), or -1 with errp, the calling thread's
// own record, filled.
using file_pread_shared_fn = ssize_t (*)(void* user, void* buf, size_t len, int64_t offset, errp_rec* errp);

// Reads up to len bytes at offset through pread(user, ...) or, with no
// pread, os_file_pread on user as an os_file, reading again after a short
// read (pipes hand out what they have), so that fewer bytes than len come
// back only at the end of the input. -1 when the first read fails; a read
// that fails after some bytes returns those bytes, and the next read at the
// same place fails again.
ssize_t file_pread_full(void* user, file_pread_fn pread, void* buf, size_t len, int64_t offset);

// The same through a shared read: fewer bytes than len only at the end of
// the input, -1 with errp filled when the first read fails (a later failure
// may leave its description in errp too).
ssize_t file_pread_shared_full(void* user, file_pread_shared_fn pread, void* buf, size_t len, int64_t offset,
                               errp_rec* errp);

// Describes the failure of a read just made through pread into errp: from
// errno for the file layer, else by vperror (which must then be set).
void file_read_describe(void* user, file_pread_fn pread, vperror_fn vperror, errp_rec* errp);

// The read of a hashing or counting range loop: up to len bytes at offset,
// fewer only at the end of the input; -1 with errp filled.
using file_range_read_fn = ssize_t (*)(void* owner, uint8_t* buf, uint32_t len, int64_t offset);

// The read of a range whose pieces are read by several threads at once,
// each with its own error record: as file_range_read_fn otherwise.
using file_range_shared_fn = ssize_t (*)(void* owner, uint8_t* buf, uint32_t len, int64_t offset, errp_rec* errp);

// One read of a range loop: bytes read (> 0), or -1 with errp filled; a read
// that finds no byte left before the range is complete is -110.
ssize_t file_range_read(file_range_read_fn read, void* owner, errp_rec* errp, uint8_t* buf, uint32_t len,
                        int64_t offset);
