// Table-driven driver slots: drivers whose back end is a set of plain
// functions (the zqi write cache, the VMDK writer, plug-in libraries) share
// one set of bd_drv slots. The back end's table sits in the descriptor's
// private word; its first word, `kind`, tells the two table shapes apart.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "libblock/bd.h"
#include "libblock/zq_disk_plug.h"

enum : int32_t { BD_COMM_PLUGIN = 0, BD_COMM_OPS = 1 };

// A back end inside the program (kind 1): one static table per back end.
struct bd_comm_ops {
  int32_t kind;       // BD_COMM_OPS
  const bd_drv* drv;  // the owning descriptor, for the driver's name
  // The back-end handle, or null with errp filled. given is the device name
  // as the user gave it; args the block layer's open record.
  void* (*open)(const char* path, uint32_t oflags, volatile int32_t* abort, errp_rec* errp, const char* given,
                bd_open_args* args);
  int (*close)(void* h);  // 0, or negative when what was written could not be stored
  int64_t (*size)(void* h);
  int32_t (*sector_size)(void* h);
  int32_t (*cls)(void* h);  // may be null: BD_CLASS_IMAGE
  // Bytes moved, or negative with the back end's own error record filled
  // (the one given to open).
  ssize_t (*pread)(void* h, void* buf, size_t len, int64_t offset);
  ssize_t (*pwrite)(void* h, const void* buf, size_t len, int64_t offset);
  int (*sync)(void* h);  // 0 or negative; may be null
  // The caller has written all it will (BLOCK_FINISH): everything taken is
  // stored now. 0, or negative when some of it could not be; may be null.
  int (*finish)(void* h);
  // The caller will not complete what it writes (BLOCK_ABANDON); may be null.
  void (*abandon)(void* h);
};

// A loaded plug-in library (kind 0).
struct bd_plugin {
  int32_t kind;  // BD_COMM_PLUGIN
  char* path;    // owned copy of the library's path
  const char* name;
  uint8_t logged;  // the "use plugin" line was written
  zq_disk_plug_name_fn name_fn;
  zq_disk_plug_version_fn version;
  zq_disk_plug_support_exts_fn support_exts;
  zq_disk_plug_support_open_fn support_open;
  zq_disk_plug_init_fn init;
  zq_disk_plug_probe_fn probe;
  zq_disk_plug_open_fn open;
  zq_disk_plug_close_fn close;
  zq_disk_plug_last_errno_fn last_errno;
  zq_disk_plug_fsize_fn fsize;
  zq_disk_plug_sector_size_fn sector_size;
  zq_disk_plug_is_fixed_size_fn is_fixed_size;
  zq_disk_plug_pread_fn pread;
  zq_disk_plug_pwrite_fn pwrite;
  zq_disk_plug_sync_fn sync;  // may be null
};

// The driver handle of a table-driven device; owned by the device.
struct comm_dev {
  void* h;      // the back end's handle
  int32_t cls;  // device class
  const void* ops;  // bd_comm_ops or bd_plugin
};

// The shared slots; a descriptor names them for its open, close, read,
// write, size and control slots and puts its table in priv.
void* comm_plugin_open(const char* path, bd_open_args* args);
int comm_plugin_close(void* handle);
ssize_t comm_plugin_read(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len);
ssize_t comm_plugin_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len);
int64_t comm_plugin_size(bd_dev* dev, void* handle);
int comm_plugin_ioctl(bd_dev* dev, void* handle, int code, void* rec, int len);

// The descriptor of a table-driven driver: the shared slots, and the back
// end's table (bd_comm_ops or bd_plugin) in the private word.
constexpr bd_drv bd_comm_drv(int32_t type, const char* name, const void* table,
                             int (*probe)(const char* name, uint32_t flags, void* priv)) {
  return bd_drv{
      .type = type,
      .priv = const_cast<void*>(table),
      .name = name,
      .bdrv_probe = probe,
      .bdrv_open = comm_plugin_open,
      .bdrv_close = comm_plugin_close,
      .bdrv_read = comm_plugin_read,
      .bdrv_write = comm_plugin_write,
      .bdrv_size = comm_plugin_size,
      .bdrv_ioctl = comm_plugin_ioctl,
  };
}

// Plug-in libraries. libplugin_init loads the library at path and gives its
// driver descriptor, or null; bd_plugin_free releases the descriptor and
// its record (the library stays loaded).
const bd_drv* libplugin_init(const char* path);
void bd_plugin_free(const bd_drv* drv);
// A library this process may load: an absolute path to a regular file, not
// a link, that only root or this user can change, in a directory that no
// other user can change (each directory up to '/' owned by root or this
// user, and writable by others only when sticky). A refusal is logged as
// "<what> [path] refused: <reason>".
bool bd_plugin_path_trusted(const char* path);
// The library's descriptor after those checks (made on the descriptor
// itself), or -1.
int bd_lib_open_trusted(const char* path, const char* what);
// Loads the library checked by bd_lib_open_trusted through its descriptor,
// so that the file loaded is the file checked. The handle, or null.
void* bd_lib_dlopen_trusted(const char* path, const char* what);
