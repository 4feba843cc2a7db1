// Drivers of the virtual file layer: a record of ten slots that a zqfile
// reads and writes through, and the registry of the built-in drivers. An
// empty slot means "not supported"; a handle of 0 means "no handle".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct zqfile_drv {
  // Volume drivers only: mount a volume (an archive) and release it.
  void* (*mount)(const char* path, errp_rec* errp);
  int (*umount)(void* volume);
  // priv is the record's private word (for a volume driver: the volume).
  intptr_t (*open)(void* priv, const char* path, uint32_t flags);
  int (*close)(intptr_t h);  // 0, or -1 when pending data was lost
  int64_t (*size)(intptr_t h);
  int64_t (*seek)(intptr_t h, int64_t offset, int whence);  // new position or negative
  ssize_t (*read)(intptr_t h, void* buf, size_t len);
  ssize_t (*write)(intptr_t h, const void* buf, size_t len);
  int (*flush)(intptr_t h);  // 0 or -1
  void* priv;
};

// Ids of the built-in drivers.
enum : int {
  ZQFILE_DRV_FILE = 0,  // the file layer (default driver)
  ZQFILE_DRV_TEXT = 1,  // a text in memory, read only; the object keeps a copy
  ZQFILE_DRV_TMP = 2,   // anonymous temporary file
  ZQFILE_DRV_CMD = 3,   // the output of a command, read only
  ZQFILE_DRV_FD = 4,    // a descriptor; its handle is the descriptor + 1
};

// Fills the registry; called by zqfile_init.
void zqfile_drv_register();
// The driver of an id, or null for an id that is not registered.
const zqfile_drv* zqfile_drv_find(int id);

// The default driver (the file layer's slots until replaced).
zqfile_drv* zqfile_get_default_drv();
// Replaces open, close, seek, read, write, flush and the private word of the
// default driver; null restores the file layer's slots.
void zqfile_set_default_drv(const zqfile_drv* drv);
