// The positioned read through which hashing and counting take their input,
// and the way a failed read is described.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libpal/comm/verr.h"

// Reads len bytes at offset of the user's input: bytes read or negative.
using file_pread_fn = ssize_t (*)(void* user, void* buf, size_t len, int64_t offset);

// pread(user, ...) or, with no pread, os_file_pread on user as an os_file.
// A failure is described into errp: from errno for the file layer, else by
// vperror (which must then be set).
// Describes the failure of a read just made through pread (see above).
void file_read_describe(void* user, file_pread_fn pread, vperror_fn vperror, errp_rec* errp);
ssize_t file_pread_report(void* user, file_pread_fn pread, vperror_fn vperror, errp_rec* errp, void* buf,
                          size_t len, int64_t offset);
