// Will a file of a given size fit: the file-system check on the file itself
// and the free-space check of the volume that will hold it.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens (creating, 0644) the file read-write and, when it is smaller than
// size, extends it to size and cuts it back: proves the file system takes a
// file that large. 0 or -1.
int os_file_save_space_check(const char* path, int64_t size);
// 0 enough free space on the volume of path's directory, 1 not enough (msg
// then says so: "<dir> free=[..]  need=[..] not enough space"), -1 error.
int os_disk_space_check(const char* path, uint64_t need, char* msg, size_t msg_size);
// The nearest existing directory of path: a trailing separator dropped, then
// missing last components cut ("no such file" only). An absolute path that
// runs out becomes "/", a relative one ".". 0, or -1 when out is too small.
int os_path_existing_dir(const char* path, char* out, size_t size);
