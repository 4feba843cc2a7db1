#include "libpal/os/os_sysinfo.h"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_space.h"
#include "libpal/string/str_safe.h"

int os_dev_get_model(int fd, char* out, size_t size, const char* path) {
  CHK_ASSERT(out && size, 0);
  out[0] = '\0';
  if (path &&
      (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 || strcmp(path, "/dev/ram") == 0)) {
    str_safecopy(out, size, "PhysicalMemory");
    return 0;
  }
  os_dev_get_model_imp(fd, out, size, path);
  return 0;
}

// Device identity queries are not available yet: nothing is found.
int os_dev_get_model_imp(int fd, char* out, size_t size, const char* name) {
  (void)fd;
  (void)name;
  if (out && size) out[0] = '\0';
  return 0;
}

namespace {
struct fs_magic {
  uint64_t magic;
  const char* name;
};
constexpr fs_magic kFsTypes[] = {
    {0x2f, "QNX4"},
    {0x187, "AUTOFS"},
    {0x137f, "MINIX"},
    {0x138f, "MINIX"},
    {0x1cd1, "DEVPTS"},
    {0x2468, "MINIX2"},
    {0x2478, "MINIX2"},
    {0x3434, "NILFS"},
    {0x4d44, "MSDOS"},
    {0x4d5a, "MINIX3"},
    {0x517b, "SMB"},
    {0x564c, "NCP"},
    {0x6969, "NFS"},
    {0x72b6, "JFFS2"},
    {0x9660, "ISOFS"},
    {0x9fa0, "PROC"},
    {0x9fa1, "OPENPROM"},
    {0x9fa2, "USBDEVICE"},
    {0xadf5, "ADFS"},
    {0xadff, "AFFS"},
    {0xef53, "EXT4"},
    {0xf15f, "ECRYPTFS"},
    {0x27e0eb, "CGROUP"},
    {0x414a53, "EFS"},
    {0xc0ffee, "HOSTFS"},
    {0x1021994, "TMPFS"},
    {0x1021997, "V9FS"},
    {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},
    {0xbad1dea, "FUTEXFS"},
    {0x11307854, "MTD"},
    {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},
    {0x2011bab0, "exfat"},
    {0x28cd3d45, "CRAMFS"},
    {0x453dcd28, "CRAMFS"},
    {0x2fc12fc1, "ZFS"},
    {0x42494e4d, "BINFMTFS"},
    {0x43415d53, "SMACK"},
    {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"},
    {0x5346414f, "AFS"},
    {0x6b414653, "AFS"},
    {0x5346544e, "ntfs"},
    {0x534f434b, "SOCKFS"},
    {0x564f4654, "vfat"},
    {0x57ac6e9d, "STACK"},
    {0x58295829, "ZSMALLOC"},
    {0x5a3c69f0, "AAFS"},
    {0x6165676c, "PSTOREFS"},
    {0x62646576, "BDEVFS"},
    {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"},
    {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"},
    {0x68191122, "QNX6"},
    {0x6e736673, "NSFS"},
    {0x73636673, "SECURITYFS"},
    {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},
    {0x9123683e, "BTRFS"},
    {0x73757245, "CODA"},
    {0x7461636f, "OCFS2"},
    {0x74726163, "TRACEFS"},
    {0x794c7630, "OVERLAYFS"},
    {0x858458f6, "RAMFS"},
    {0x958458f6, "HUGETLBFS"},
    {0xabba1974, "XENFS"},
    {0xcafe4a11, "BPF"},
    {0xde5e81e4, "EFIVARFS"},
    {0xf2f52010, "F2FS"},
    {0xf97cff8c, "SELINUX"},
    {0xf995e849, "HPFS"},
};

FILE* open_mounts() {
  FILE* f = setmntent("/etc/mtab", "r");
  return f ? f : setmntent("/proc/mounts", "r");
}
}  // namespace

const char* os_fs_type(uint64_t magic) {
  for (const auto& t : kFsTypes) {
    if (t.magic == magic) return t.name;
  }
  LOG_ERR("unkown fs_type=0x%x\n", static_cast<unsigned>(magic));
  return "UNKOWN";
}

int os_fs_mount_of(const char* path, char* out, size_t size) {
  CHK_ASSERT(path && out && size, -1);
  char dir[4096];
  struct stat st;
  if (os_path_existing_dir(path, dir, sizeof(dir)) != 0 || stat(dir, &st) != 0) return -1;
  FILE* mounts = open_mounts();
  if (!mounts) return -1;
  int rc = -1;
  struct mntent entry;
  char buf[8192];
  while (rc != 0 && getmntent_r(mounts, &entry, buf, sizeof(buf))) {
    struct stat mst;
    if (stat(entry.mnt_dir, &mst) == 0 && mst.st_dev == st.st_dev) {
      rc = str_safecopy(out, size, entry.mnt_dir) == 0 ? 0 : -1;
      break;
    }
  }
  endmntent(mounts);
  return rc;
}

// The volume label (from an outside tool) is not looked up here.
int get_popen_val(const char* path, os_fs_info* info) {
  CHK_ASSERT(path && info, -1);
  memset(info, 0, sizeof(*info));
  char mount[4096];
  if (os_fs_mount_of(path, mount, sizeof(mount)) != 0) return -1;
  struct statfs sf;
  if (statfs(mount, &sf) != 0) return -1;
  const uint64_t bsize = static_cast<uint64_t>(sf.f_bsize);
  info->name_max = sf.f_namelen ? static_cast<uint32_t>(sf.f_namelen) : 255;
  info->avail = static_cast<uint64_t>(sf.f_bavail) * bsize;
  info->free = static_cast<uint64_t>(sf.f_bfree) * bsize;
  info->total = static_cast<uint64_t>(sf.f_blocks) * bsize;
  str_safecopy(info->type, sizeof(info->type), os_fs_type(static_cast<uint32_t>(sf.f_type)));
  return 0;
}

uint64_t os_mem_get_total() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

// The system text is not available yet.
int os_get_info(char* out, size_t size) {
  if (out && size) out[0] = '\0';
  return -1;
}
