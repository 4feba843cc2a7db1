// The small-integer file table: os_file handles behind small numbers, the
// way descriptors name open files. Entries 0, 1 and 2 are the standard input,
// output and error handles that os_fd_init opens.
//
// Results are -1 for an empty entry, a number out of range or a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct os_file;

// Opens the three standard handles as entries 0, 1 and 2; 0 or -1. A second
// call while the table is up does nothing.
int os_fd_init();
// Closes every entry and the standard handles, and frees the table.
void os_fd_exit();

// os_file_open3 (portable flags, files created 0644) stored in the first free
// entry; the entry number or -1.
int os_fd_open(const char* path, uint32_t flags);
// Empties the entry and closes its file, unless it is the standard handle of
// that number; 0 or -1.
int os_fd_close(int fd);
ssize_t os_fd_read(int fd, void* buf, size_t len);
ssize_t os_fd_write(int fd, const void* buf, size_t len);
ssize_t os_fd_pread(int fd, void* buf, size_t len, int64_t offset);
ssize_t os_fd_pwrite(int fd, const void* buf, size_t len, int64_t offset);
int64_t os_fd_lseek(int fd, int64_t offset, int whence);
// Moves the file of old_fd to new_fd (both must be occupied): old_fd is
// emptied and the file that was at new_fd closed (unless it is the standard
// handle of that number). new_fd or -1.
int os_fd_dup2(int old_fd, int new_fd);
// 1 when file is the standard handle that os_fd_init opened as entry fd.
int os_fd_is_std(int fd, const os_file* file);
// Gives the standard drivers back their handles and their own read and
// write operations (after os_file_set_std_fd_proc replaced them).
void os_fd_reset_std();
