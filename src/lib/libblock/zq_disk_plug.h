/* Block plug-in interface: the entry points a plug-in library exports, as the
 * block layer calls them. Plain C, so that a plug-in can be written in C.
 *
 * Every entry point is required except zq_disk_plug_sync. A plug-in handle
 * is whatever zq_disk_plug_open returns (non-null); reads and writes take a
 * 64-bit byte offset and return the bytes moved, or a negative value with
 * the cause kept for zq_disk_plug_last_errno (an errno value). */
#ifndef ZQ_DISK_PLUG_H
#define ZQ_DISK_PLUG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The program's log function: flags (low byte the level, 3 err .. 8 verb),
 * tag, source file, line, function, errno value (unused), format, ... */
typedef int (*zq_disk_plug_log_fn)(uint32_t flags, const char* tag, const char* file, int line,
                                   const char* func, int eno, const char* fmt, ...);

/* What zq_disk_plug_init receives. */
struct zq_disk_plug_init_rec {
  int32_t size; /* 8 */
  zq_disk_plug_log_fn log;
};

/* The size of the message buffer zq_disk_plug_open may fill. */
#define ZQ_DISK_PLUG_MSG_SIZE 4096

typedef const char* (*zq_disk_plug_name_fn)(void);
typedef const char* (*zq_disk_plug_version_fn)(void);
typedef const char* (*zq_disk_plug_support_exts_fn)(void);
typedef int (*zq_disk_plug_support_open_fn)(void);
typedef int (*zq_disk_plug_init_fn)(const struct zq_disk_plug_init_rec* rec);
/* 0 when the plug-in serves the path; plugin is the loader's record. */
typedef int (*zq_disk_plug_probe_fn)(const char* path, uint32_t oflags, void* plugin);
/* Non-null, or null with a message in msg (ZQ_DISK_PLUG_MSG_SIZE bytes). */
typedef void* (*zq_disk_plug_open_fn)(const char* path, uint32_t oflags, char* msg);
typedef int (*zq_disk_plug_close_fn)(void* h);
typedef int (*zq_disk_plug_last_errno_fn)(void* h);
typedef int64_t (*zq_disk_plug_fsize_fn)(void* h);
typedef int32_t (*zq_disk_plug_sector_size_fn)(void* h);
/* Non-zero when the device cannot grow. */
typedef int (*zq_disk_plug_is_fixed_size_fn)(void* h);
typedef ssize_t (*zq_disk_plug_pread_fn)(void* h, void* buf, size_t len, int64_t offset);
typedef ssize_t (*zq_disk_plug_pwrite_fn)(void* h, const void* buf, size_t len, int64_t offset);
/* Optional; negative on failure. */
typedef int (*zq_disk_plug_sync_fn)(void* h);

#ifdef __cplusplus
}
#endif

#endif
