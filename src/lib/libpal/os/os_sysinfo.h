// System, device and file-system information: the operating system and
// processor, the volume that holds a path, file-system type names, the
// model text of a disk, memory totals with a throttle for high memory use.
//
// The cached texts are filled on first use without a lock; concurrent first
// calls write the same value.
#pragma once

#include <sys/statfs.h>

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_cpu.h"  // os_cpu_num

// ---- Operating system and processors ----

// uname's six fields joined by spaces; 0 or -1.
int os_get_info(char* out, size_t size);
// uname's machine ("x86" for i?86), cached.
const char* os_get_arch();
// The distribution's description, or "unkown linux"; cached.
const char* os_get_distro();
// "<model name> [<n> Core]"; cached.
const char* os_cpu_info();

// ---- Memory ----

// Physical memory in bytes (physical pages x page size); 0 when unknown.
uint64_t os_mem_get_total();
// MemAvailable of /proc/meminfo in bytes; 0 when absent.
uint64_t os_mem_get_avail();
// Memory in use, in percent of the total.
int os_mem_usage();

// State of the memory throttle; zeroed fields take their defaults.
struct os_mem_check {
  int32_t limit;     // percent; 80
  int32_t check_ms;  // 500
  int32_t log_ms;    // 15000
  int32_t reserved;
  uint64_t last_log;    // monotonic ms
  uint64_t last_check;  // monotonic ms
};
// The pause for a usage at or above the limit: min(2000, ((usage - limit)^2
// + 100) * 2) ms; 0 below the limit.
int os_mem_throttle_ms(int usage, int limit);
// Once per check interval: measures the usage and sleeps the pause when it
// is at or above the limit. Returns the milliseconds slept.
int os_mem_check_usage_sleep(os_mem_check* state);
// "<total as a short size> PS=<page size>"; static.
const char* os_mem_info_text();

// ---- Volumes ----

struct os_fs_info {
  uint32_t flags;
  uint32_t name_max;
  uint64_t avail;  // bytes available to unprivileged users
  uint64_t free;
  uint64_t total;
  char type[16];
  char label[256];
};

// Facts of the volume that holds path; 0 or -1. A label that cannot be
// found stays empty.
int get_popen_val(const char* path, os_fs_info* info);
// The mount point of the volume that holds path; 0 or -1.
int os_fs_mount_of(const char* path, char* out, size_t size);
// (total - free) / total in percent; 0 for an empty total.
double os_fs_usage_percent(const os_fs_info* info);

// statfs with every field widened to 64 bits.
struct os_statfs_rec {
  int64_t type;
  int64_t bsize;
  uint64_t blocks;
  uint64_t bfree;
  uint64_t bavail;
  uint64_t files;
  uint64_t ffree;
  int32_t fsid[2];
  int64_t frsize;
  int64_t flags;
  int64_t spare0;
};
int os_statfs(const char* path, os_statfs_rec* out);
void os_statfs_to_sys(const os_statfs_rec* rec, struct statfs* out);
// The file-system name of a statfs magic; "UNKOWN" (logged) when unknown.
const char* os_fs_type(uint32_t magic);

// ---- Devices ----

// Model text of a disk device into out ("PhysicalMemory" for the memory
// devices); out stays empty when nothing is found. Returns 0.
int os_dev_get_model(int fd, char* out, size_t size, const char* path);
int os_dev_get_model_imp(int fd, char* out, size_t size, const char* name);
// Mount directory ("mnt_dir") or type ("mnt_type") of a mounted device;
// 0 or -1.
int os_dev_get_mount(const char* device, const char* field, char* out, size_t size);
// First line of /sys/block/<base name>/device/<attr>, trimmed; a new text
// (os_free) or null.
char* os_sys_block_attr(const char* device, const char* attr);
