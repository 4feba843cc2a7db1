// zqi devices: a device seen through a write cache, named either by a device
// name with the query key "wcache" or by a ".zqi" project file.
//
// Device name keys: wcache=<cache file | "memory" | "" for the default name>,
// wcache_read=1 (reads are copied into the cache too), wcache_max_size=<size>
// (the most bytes reads may copy). A relative or default cache name lies in
// the directory $ZQ_CACHE (refused when it is unset); a project file
// describing the device is written beside the cache file.
//
// Project file (ini): [base] type=cache_wfile; [cache_wfile] raw_file=...,
// cache_file=... (relative paths are relative to the project's directory),
// and alg=<cipher> for a view seen through the sector cipher: its key is
// never stored, so the project's name must give alg and key again.
// The query of a project file's name is added to the raw device's name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct fcache;
struct bd_open_args;

// The cache implementation a zqi device uses.
struct fcache_drv {
  const char* name;  // "cache_wfile"
  fcache* (*open)(const struct fcache_param* param);
  void (*close)(fcache* h);
  int64_t (*size)(fcache* h);
  int32_t (*sector_size)(fcache* h);
  ssize_t (*pread)(fcache* h, void* buf, size_t len, int64_t offset);
  ssize_t (*pwrite)(fcache* h, const void* buf, size_t len, int64_t offset);
  int (*sync)(fcache* h);
  // The copy will not be complete: drops what the open made for it while
  // it holds nothing.
  void (*abandon)(fcache* h);
};
extern const fcache_drv fcache_wfile_drv;

struct zqi_handle {
  const fcache_drv* drv;
  fcache* cache;
};

zqi_handle* zqi_open(const char* path, uint32_t oflags, volatile int32_t* abort, errp_rec* errp,
                     const char* given_path, bd_open_args* args);
void zqi_close(void* h);
int64_t zqi_size(void* h);
int32_t zqi_sector_size(void* h);
ssize_t zqi_pread(void* h, void* buf, size_t len, int64_t offset);
ssize_t zqi_pwrite(void* h, const void* buf, size_t len, int64_t offset);
int zqi_sync(void* h);
void zqi_abandon(void* h);

// The default cache file name of a device name: "%x.cache" of the CRC-32 of
// the name without the keys the copy engine adds to an output's name. 0, or
// -1 when buf is too small.
int zqi_cache_name(const char* url, char* buf, size_t len);
