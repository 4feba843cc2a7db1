// System, device and file-system information.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_fs_info {
  uint32_t flags;
  uint32_t name_max;
  uint64_t avail;  // bytes available to unprivileged users
  uint64_t free;
  uint64_t total;
  char type[16];
  char label[256];
};

// Model text of a disk device into out ("PhysicalMemory" for the memory
// devices); out stays empty when nothing is found. Returns 0.
int os_dev_get_model(int fd, char* out, size_t size, const char* path);
int os_dev_get_model_imp(int fd, char* out, size_t size, const char* name);
// Facts of the volume that holds path (sizes, name length, type name); 0
// or -1. The label is left empty.
int get_popen_val(const char* path, os_fs_info* info);
// The mount point of the volume that holds path (its nearest existing
// ancestor); 0, or -1 when no mount point has its device.
int os_fs_mount_of(const char* path, char* out, size_t size);
// The file-system type name of a statfs magic; "UNKOWN" (logged) for an
// unknown one.
const char* os_fs_type(uint64_t magic);

// Physical memory in bytes (physical pages x page size); 0 when unknown.
uint64_t os_mem_get_total();

// uname's six fields as "system node release version machine domain";
// 0 or -1 (out emptied).
int os_get_info(char* out, size_t size);
