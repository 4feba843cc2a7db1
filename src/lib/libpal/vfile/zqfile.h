// zqfile: the system's buffered stream. It behaves like a standard buffered
// I/O stream but reads and writes through a zqfile_drv (see zqfile_drv.h)
// instead of a descriptor. This header holds the object, the mode text, the
// opens and the close, the module's start and end, and the two hooks an
// application can install (a whole-file cipher and a volume driver for paths
// inside archives). The read, write and seek calls are in zqfile_stream.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/env/os_mutex.h"
#include "libpal/vfile/zqfile_drv.h"

#define VFILE_MAGIC 0x5646494cu  // "VFIL"

// Object flags.
enum : uint32_t {
  ZQF_KEEP = 0x1,  // kept by reopen
  ZQF_WRONLY = 0x2,
  ZQF_RDONLY = 0x4,
  ZQF_APPEND = 0x8,
  ZQF_BINARY = 0x10,
  ZQF_CRLF = 0x20,  // each "\n" written as "\r\n"
  ZQF_EOF = 0x100,
  ZQF_ERR = 0x200,
  ZQF_VOL = 0x800,  // opened on a mounted volume ("N:" path)
};

// One allocation: this header, then the buffer. The unget area ends the
// header, so it lies directly in front of the buffer.
struct zqfile {
  uint32_t magic;
  uint32_t flags;
  zqfile_drv drv;
  // Reading: rpos..rend holds unread input. Writing: wbase..wpos holds
  // pending output with room up to wend. All null while the buffer is idle.
  uint8_t* rpos;
  uint8_t* rend;
  uint8_t* wend;
  uint8_t* wpos;
  uint8_t* wbase;
  uint8_t* buf;
  uint32_t buf_size;
  os_mutex* lock;
  int8_t lbf;   // line-buffer byte, -1 none
  int32_t own;  // 1: closing the object closes the handle
  uint32_t code_page;
  void* crypt_ctx;
  intptr_t handle;
  void* volume;
  void* vol_word;  // exchanged with the volume by reopen
  uint8_t unget[8];
};

// The standard objects, over the file layer's standard handles (not owned).
extern zqfile* zq_stdin;
extern zqfile* zq_stdout;
extern zqfile* zq_stderr;

// Mode text ("r", "w", "a", then "b", "t", "+") and share value (16, 32, 48,
// 64, 128) -> file-layer open flags and object flags; 0 or -1.
int zqfile_parse_mode(const char* mode, int share, uint32_t* open_flags, uint32_t* obj_flags);

// Opens; each returns the object or null. path may carry query keys ("type",
// "cp", and "alg" and "key" for an installed cipher); the query is not part
// of the file name. drv null: the default driver (or a mounted volume).
zqfile* zqopen(const char* path, const char* mode, int share, const zqfile_drv* drv);
zqfile* zqfile_fopen(const char* path, const char* mode);
zqfile* zqfile_open_with(const char* path, const char* mode, const zqfile_drv* drv);
zqfile* zqfile_fsopen(const char* path, const char* mode, int share);
// Wraps an open handle of the driver with that id.
zqfile* zqfile_open_handle(intptr_t handle, int drv_id, int own, const char* mode);
zqfile* zqfile_fdopen(int fd, const char* mode);  // owns the descriptor
// arg goes to the driver's open slot unchanged.
zqfile* zqfile_open_drv(int drv_id, const char* arg, const char* mode);
zqfile* zqfile_open_text(const char* text);  // reads a copy of the text
zqfile* zqfile_tmpfile();
zqfile* zqfile_popen(const char* command, const char* mode);
// Reopens f on path (f stays the same object); on failure f is closed and
// null returned.
zqfile* zqfile_freopen(const char* path, const char* mode, zqfile* f);

// Writes pending output and frees the object, closing the handle when the
// object owns it. 0, or -1 when pending output or the close failed.
int zqfile_close(zqfile* f);
int zqfile_fclose(zqfile* f);

// Skips a leading UTF-8 byte-order mark (code page 65001 then).
int zqfile_skip_bom(zqfile* f);

// Module start and end (steps of pl_init and pl_exit).
void zqfile_init();
void zqfile_exit();
// Starts the platform library when that was not done.
void zqfile_check_api();
void zqfile_init_std_env();
// Rebinds standard object 0, 1 or 2 to a file-layer handle (os_file*); -1
// for other numbers.
int zqfile_set_std_file(int number, intptr_t handle);
// Buffer size of objects created afterwards (default 256 KiB).
void zqfile_set_rw_bsize(uint32_t size);

// Object lock; a null object or a wrong magic stops the process.
void ZQLOCK(zqfile* f);
void ZQUNLOCK(zqfile* f);

// Cipher hook: open(alg, key, key2) -> context; crypt(ctx, encrypt, buf, len,
// file position) transforms in place; all three are required.
using zqfile_crypt_open_fn = void* (*)(const char* alg, const char* key, const char* key2);
using zqfile_crypt_close_fn = void (*)(void* ctx);
using zqfile_crypt_fn = int (*)(void* ctx, int encrypt, void* buf, size_t len, int64_t pos);
void zqfile_set_crypt_func(zqfile_crypt_open_fn o, zqfile_crypt_close_fn c, zqfile_crypt_fn d);
// Opens f's cipher from the query keys "alg" and "key" of path_text; 0
// (also without a hook or key), -1 when the hook refuses.
int zqfile_crypt_open(zqfile* f, const char* path_text);
// Hands alg and key to the cipher hook for f: 0, or -1 when no hook is
// installed or the hook refuses.
int zqfile_crypt_set_key(zqfile* f, const char* alg, const char* key);

// Volume hook. mount writes the new volume's index ("%d") into out.
void zqfile_vfs_set_drv(const zqfile_drv* drv);
int zqfile_vfs_mount(const char* path, char* out, size_t out_size);
int zqfile_vfs_umount(const char* index);
void zqfile_vfs_umount_all();
// Handle, 0 (failed) or -1 (not a volume path).
intptr_t zqfile_vfs_open(const char* path, uint32_t flags, zqfile_drv* out_drv, void** out_volume);
