// Path-level calls used instead of the raw system calls, whole-file reads
// and writes, a file copy, space checks and the running executable's path.
// Results are the system call's (0 or -1 with errno) unless stated.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libpal/os/os_file.h"

int os_remove(const char* path);  // unlink, or rmdir for a directory
int os_unlink(const char* path);
int os_rmdir(const char* path);
int os_rename(const char* from, const char* to);
// Renames when overwrite is set or nothing is at `to`; else EEXIST and -1.
int os_rename2(const char* from, const char* to, int overwrite);
int os_link(const char* from, const char* to);
int os_symlink(const char* target, const char* link);
int os_mknod(const char* path, uint32_t mode, uint64_t dev);
int os_mkfifo(const char* path, uint32_t mode);
int os_chmod(const char* path, uint32_t mode);
// The link itself, not its target; fails (EOPNOTSUPP) on a symbolic link,
// which has no permission bits of its own here.
int os_lchmod(const char* path, uint32_t mode);
int os_chown(const char* path, uint32_t uid, uint32_t gid);
int os_lchown(const char* path, uint32_t uid, uint32_t gid);
uint32_t os_umask(uint32_t mask);  // the previous mask
int os_access(const char* path, int mode);
int os_chdir(const char* path);
char* os_getcwd(char* out, size_t size);
FILE* os_fopen(const char* path, const char* mode);
// The sharing argument has no meaning here and is ignored.
FILE* os_fopen2(const char* path, const char* mode, int share);

// The link target NUL-terminated; its length or -1.
ssize_t os_readlink(const char* link, char* out, size_t size);
ssize_t os_readlink2(const char* link, char* out, size_t size);
// The target as a path: a relative target joined to the link's directory.
ssize_t os_readlink_abs(const char* link, char* out, size_t size);
// The link's target (os_readlink_abs), or path unchanged when it is no link.
char* os_realpath_link(const char* path, char* out, size_t size);
// The canonical path, or an empty text when it cannot be resolved.
char* os_realpath(const char* path, char* out, size_t size);

// 1 exists and is not a directory, 0 directory, -1 missing.
int os_file_exists(const char* path);
// 1 directory, 0 other, -1 missing.
int os_is_dir(const char* path);

// Whole file into a new buffer (os_free); add_nul appends a NUL, counted in
// *len. Null on failure.
void* os_file_read_all(const char* path, size_t* len, int add_nul);
// Short forms: the length without a NUL, and a NUL without the length.
void* os_file_read_all_len(const char* path, size_t* len);
char* os_file_read_all_str(const char* path);
char* os_cat(const char* path);
// Parents made first; 0 or -1.
int os_file_save_str(const char* path, const char* text);
int os_file_save_buf(const char* path, const void* buf, size_t len);
// A destination ending in '/' is a directory: the source's name is added.
int os_file_copy(const char* from, const char* to);
// 0 when the file exists or was made empty; -1 (EACCES for a directory).
int os_file_create(const char* path);
// Sets the access, modification and change times to now (whole seconds)
// through the file layer; 0 or -1.
int os_file_touch(const char* path);
// Skips a UTF-8 byte-order mark (EF BB BF) at the start of the stream, else
// goes back to the start: 1 skipped, 0 none, -1 on an error.
int os_file_bom_skip(FILE* stream);
// Writes the mark; 0 or -1.
int os_file_bom_write(FILE* stream);

// Path given as a double-NUL list (path, kind, name): kind "X" removes that
// extended attribute, "S" and "A" give -37, a one-item list removes the path
// itself, anything else -2. 0 or -1 with the error number set.
int os_remove_stream(const char* list);
// plain: path is a plain path removed directly; else os_remove_stream.
int os_remove_stream2(const char* path, int plain);
// os_remove, and rmdir when that fails; the last call's result.
int os_remove_or_rmdir(const char* path);
