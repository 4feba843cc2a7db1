// Whole-file reading and digest text shared by the hash modules. Internal.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t HASH_FILE_PIECE = 2097152;  // 2 MiB

// Feeds every byte of the file at `path` to `feed`, in pieces of at most
// 2 MiB from one buffer. A short read is not the end of the file: reading
// goes on until a read returns 0. 0, or -1 when the file cannot be opened or
// a read fails.
int hash_file_read(const char* path, void (*feed)(void* user, const void* data, size_t len), void* user);
