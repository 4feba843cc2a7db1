// The volume that holds a path: mount point, sizes, type name and label.
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_file_space.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// Prefers /etc/mtab and opens /proc/mounts only when that fails; the "e" mode flag makes the
// stream close-on-exec. Callers must release the result with endmntent.
FILE* open_mounts() {
  FILE* f = setmntent("/etc/mtab", "re");
  return f ? f : setmntent("/proc/mounts", "re");
}

// The mount entry whose directory is the same device as path; fills the
// mount point and (when asked) the entry's device.
int mount_entry_of(const char* path, char* dir, size_t size, std::string* device) {
  if (!path || !dir || !size) return -1;
  dir[0] = '\0';
  char existing[4096];
  struct stat want {};
  // The device is taken from the directory os_path_existing_dir writes into existing, not from
  // path itself; a failure in either step gives -1 before the mount table is opened.
  if (os_path_existing_dir(path, existing, sizeof existing) != 0 || stat(existing, &want) != 0) return -1;
  FILE* f = open_mounts();
  if (!f) return -1;
  int rc = -1;
  mntent ent{};
  char buf[4096];
  // Entries are read in table order and the first one whose directory has the same st_dev wins; an
  // entry whose directory cannot be stat'ed is skipped.
  while (getmntent_r(f, &ent, buf, sizeof buf)) {
    struct stat st {};
    if (stat(ent.mnt_dir, &st) != 0 || st.st_dev != want.st_dev) continue;
    // A mount point too long for dir still ends the scan, with rc left at -1, instead of trying
    // later entries.
    if (str_safecopy(dir, size, ent.mnt_dir) == 0) {
      if (device) *device = ent.mnt_fsname;
      rc = 0;
    }
    break;
  }
  endmntent(f);
  return rc;
}

// blkid prints one line per device: `<device>: LABEL="<label>"`.
void label_from_blkid(const char* text, const std::string& device, char* out, size_t size) {
  // Only lines that begin with exactly "<device>:" match; for device /dev/sda1, the line
  // `/dev/sda1: LABEL="data"` gives data.
  const std::string key = device + ":";
  for (const char* line = text; line && *line;) {
    const char* end = strchr(line, '\n');
    // A last line with no newline is still read, and line then becomes null, which ends the loop.
    const std::string l(line, end ? static_cast<size_t>(end - line) : strlen(line));
    line = end ? end + 1 : nullptr;
    if (l.compare(0, key.size(), key) != 0) continue;
    // The value starts after the first '=' past the key, and every double quote in it is removed,
    // not only the enclosing pair.
    const size_t eq = l.find('=', key.size());
    if (eq == std::string::npos) continue;
    std::string v = l.substr(eq + 1);
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    // Only the first matching line is used; with no match, out keeps what it held (zeroed by
    // get_popen_val).
    str_safecopy_trunc(out, size, v.c_str());
    return;
  }
}

}  // namespace

int os_fs_mount_of(const char* path, char* out, size_t size) {
  return mount_entry_of(path, out, size, nullptr);
}

// Zeroes info, finds the mount point and device, then takes sizes and type from statfs and the
// label from blkid. It returns -1 only before the sizes are filled; a failed blkid run still
// returns 0 with an empty label.
int get_popen_val(const char* path, os_fs_info* info) {
  if (!info) return -1;
  memset(info, 0, sizeof(*info));
  char mnt[4096];
  std::string device;
  if (mount_entry_of(path, mnt, sizeof mnt, &device) != 0) return -1;
  struct statfs sf {};
  if (statfs(mnt, &sf) != 0) return -1;
  // Each size is a block count times f_bsize in 64 bits; 1000 available blocks of 4096 bytes give
  // avail = 4096000.
  const uint64_t bs = static_cast<uint64_t>(sf.f_bsize);
  // A zero f_namelen is reported as 255.
  info->name_max = sf.f_namelen ? static_cast<uint32_t>(sf.f_namelen) : 255;
  info->avail = static_cast<uint64_t>(sf.f_bavail) * bs;
  info->free = static_cast<uint64_t>(sf.f_bfree) * bs;
  info->total = static_cast<uint64_t>(sf.f_blocks) * bs;
  str_safecopy(info->type, sizeof info->type, os_fs_type(static_cast<uint32_t>(sf.f_type)));
  // Labels belong to devices: look the volume's device up, not its mount
  // point. blkid gets plain arguments, no shell.
  os_perrno* p = os_popen_argv("blkid -s LABEL", "r");
  if (!p) {
    LOG_ERRNO("os_popen error: ");
    return 0;
  }
  char* out = os_popen_read_out(p);
  // The label is matched on the device name from the mount entry, so blkid must print that device
  // under the same spelling.
  if (out) label_from_blkid(out, device, info->label, sizeof info->label);
  os_free(out);
  os_pclose(p);
  return 0;
}

// Used share of total, with free capped at total so the result stays within 0 to 100; total 1000
// and free 250 give 75. A null info or a zero total gives 0.
double os_fs_usage_percent(const os_fs_info* info) {
  if (!info || info->total == 0) return 0;
  const uint64_t free = std::min(info->free, info->total);
  return static_cast<double>(info->total - free) / static_cast<double>(info->total) * 100.0;
}

// Copies statfs into the library's record and returns statfs's result; on failure or a null out,
// out is left untouched. Only the first spare word is kept.
int os_statfs(const char* path, os_statfs_rec* out) {
  struct statfs sf {};
  const int rc = statfs(path, &sf);
  if (rc != 0 || !out) return rc;
  out->type = sf.f_type;
  out->bsize = sf.f_bsize;
  out->blocks = sf.f_blocks;
  out->bfree = sf.f_bfree;
  out->bavail = sf.f_bavail;
  out->files = sf.f_files;
  out->ffree = sf.f_ffree;
  memcpy(out->fsid, &sf.f_fsid, sizeof out->fsid);
  out->frsize = sf.f_frsize;
  out->flags = sf.f_flags;
  out->spare0 = sf.f_spare[0];
  return rc;
}

// Reverse of os_statfs: the system struct is zeroed first, so spare words past the first read as
// 0.
void os_statfs_to_sys(const os_statfs_rec* rec, struct statfs* out) {
  if (!rec || !out) return;
  memset(out, 0, sizeof(*out));
  out->f_type = static_cast<decltype(out->f_type)>(rec->type);
  out->f_bsize = static_cast<decltype(out->f_bsize)>(rec->bsize);
  out->f_blocks = rec->blocks;
  out->f_bfree = rec->bfree;
  out->f_bavail = rec->bavail;
  out->f_files = rec->files;
  out->f_ffree = rec->ffree;
  memcpy(&out->f_fsid, rec->fsid, sizeof rec->fsid);
  out->f_frsize = static_cast<decltype(out->f_frsize)>(rec->frsize);
  out->f_flags = static_cast<decltype(out->f_flags)>(rec->flags);
  out->f_spare[0] = rec->spare0;
}

// Finds the entry by an exact match on mnt_fsname. field must be "mnt_dir" or "mnt_type"; any
// other value gives -1 before the table is opened.
int os_dev_get_mount(const char* device, const char* field, char* out, size_t size) {
  if (!device || !field || !out || !size) return -1;
  const bool want_dir = strcmp(field, "mnt_dir") == 0;
  if (!want_dir && strcmp(field, "mnt_type") != 0) return -1;
  FILE* f = open_mounts();
  if (!f) {
    LOG_ERR("setmntent failed\n");
    return -1;
  }
  int rc = -1;
  mntent ent{};
  char buf[4096];
  while (getmntent_r(f, &ent, buf, sizeof buf)) {
    if (strcmp(ent.mnt_fsname, device) != 0) continue;
    // Only the first matching entry counts, and a value too long for out gives -1.
    rc = str_safecopy(out, size, want_dir ? ent.mnt_dir : ent.mnt_type) == 0 ? 0 : -1;
    break;
  }
  endmntent(f);
  return rc;
}
