// Shared by the sources of the virtual file layer only.
#pragma once

#include "libpal/vfile/zqfile.h"

// Driver calls through the cipher hook; a missing slot fails with -1.
ssize_t zqf_drv_read(zqfile* f, void* buf, size_t len);
ssize_t zqf_drv_write(zqfile* f, const void* buf, size_t len);
int64_t zqf_drv_seek(zqfile* f, int64_t offset, int whence);
// Flush with the lock held: 0 or -1.
int zqf_flush_locked(zqfile* f);

// Creates an object over an open handle, registered when not read only.
zqfile* zqf_create(intptr_t handle, const zqfile_drv* drv, uint32_t flags, uint32_t code_page, void* volume);
// Closes an object without taking the module lock twice; see zqfile_close.
void zqf_register(zqfile* f);
void zqf_unregister(zqfile* f);
void zqf_free(zqfile* f);
// The cipher hook's crypt, or null.
zqfile_crypt_fn zqf_crypt_fn();
// read and write on a descriptor, retried when a signal interrupts them.
ssize_t zqf_fd_read(int fd, void* buf, size_t len);
ssize_t zqf_fd_write(int fd, const void* buf, size_t len);
// Flushes every object open for writing; 0.
int zqfile_flush_all();
// Volume table of the volume hook.
void zqfile_vfs_init();
void zqfile_vfs_exit();
// Releases f's cipher context through the hook.
void zqfile_crypt_close(zqfile* f);
