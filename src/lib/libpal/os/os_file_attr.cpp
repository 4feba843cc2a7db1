/*
 * Creates files, directories and symbolic links and restores owner, mode and times onto them from
 * an os_file_lstat record. os_create_file_or_dir_stream splits a double-NUL list and hands a
 * single path to os_create_file_or_dir, which picks link, directory or plain file by the type
 * word. Links and directories get their attributes by path through os_set_file_lstat; plain files
 * get them through an open handle. Only whole seconds are applied.
 */
#include "libpal/os/os_file_attr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/str_zz.h"

namespace {
os_file_times times_of(const os_file_lstat* st) {
  // Value-initialised, so every nanosecond field stays 0; ctime is copied but os_set_file_times
  // reads only the first two entries.
  os_file_times t{};
  t.t[0].sec = st->atime;
  t.t[1].sec = st->mtime;
  t.t[2].sec = st->ctime;
  return t;
}

int create_plain_file(const char* path, const os_file_lstat* st) {
  os_file* f = os_file_open(path, OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC | 0x40000);
  if (!f) return -1;
  const uint32_t mode = (st->type & OS_LSTAT_MODE2) ? st->mode2 : st->mode;
  os_file_chmod(f, mode & 07777);
  int rc = 0;
  if (os_file_chown(f, st->uid, st->gid) != 1) rc = -1;
  os_file_times t = times_of(st);
  if (os_file_set_times(f, &t) != 1) rc = -1;
  // Kept so that closing the handle cannot overwrite the errno of a failed chown or set-times
  // step.
  const int eno = errno;
  os_file_close(f);
  errno = eno;
  return rc;
}
}  // namespace

int os_set_file_times(const char* path, const os_file_times* times, int no_follow) {
  CHK_ASSERT(path && times, -1);
  struct timespec ts[2];
  for (int i = 0; i < 2; ++i) {
    ts[i].tv_sec = static_cast<time_t>(times->t[i].sec);
    ts[i].tv_nsec = static_cast<long>(times->t[i].nsec);
  }
  return utimensat(AT_FDCWD, path, ts, no_follow ? AT_SYMLINK_NOFOLLOW : 0) == 0 ? 0 : -1;
}

int os_set_file_lstat(const char* path, const os_file_lstat* st) {
  CHK_ASSERT(path && st, -1);
  int rc = 0;
  uint32_t mode = (st->type & OS_LSTAT_MODE2) ? st->mode2 : st->mode;
  if (lchown(path, st->uid, st->gid) != 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "lchown [%s] uid=%u gid=%u err: ", path, st->uid, st->gid);
    // 0xc00 is 04000|02000, the set-user-id and set-group-id bits.
    mode &= ~0xc00u;
    rc = -1;
  }
  // A symbolic link has no permission bits of its own on this system; the
  // refusal to set them is not a failure to restore it.
  struct stat self;
  // If lstat fails, is_link is false and the chmod is still tried.
  const bool is_link = lstat(path, &self) == 0 && S_ISLNK(self.st_mode);
  if (!is_link && os_lchmod(path, mode & 07777) != 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "lchmod [%s] mode=0%o err: ", path, mode);
    rc = -1;
  }
  os_file_times t = times_of(st);
  if (os_set_file_times(path, &t, 1) != 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "lutime [%s] err: ", path);
    return -1;
  }
  return rc;
}

int os_create_file_or_dir(const char* path, const os_file_lstat* st) {
  CHK_ASSERT(path && st, -1);
  if (st->type & OS_LSTAT_JUNCTION) {
    LOG_ERR("os_create_junction [%s]->[%s] error: not supported\n", path,
            st->link_target ? st->link_target : "");
    os_set_verr(VERR_NOT_SUPPORTED);
    return -1;
  }
  // Links before directories: a link to a directory carries both marks.
  if (st->type & OS_LSTAT_LINK) {
    CHK_ASSERT(st->link_target, -1);
    // An empty directory goes via rmdir, anything else via os_remove; if something remains,
    // symlink fails and -1 is returned.
    if (rmdir(path) != 0) os_remove(path);
    if (symlink(st->link_target, path) != 0) return -1;
    return os_set_file_lstat(path, st);
  }
  // Example: type 0x801 masks to 1, a directory that takes mode2.
  if ((st->type & 0x1ff) == 1) {
    if (os_mkdirs(path) != 0) return -1;
    return os_set_file_lstat(path, st);
  }
  return create_plain_file(path, st);
}

int os_create_file_or_dir_stream(const char* list, const os_file_lstat* st) {
  CHK_ASSERT(list && st, -1);
  const char* items[3] = {};
  const int n = str_split_zz(list, items, 3, nullptr);
  if (n == 1) return os_create_file_or_dir(items[0], st);
  // Example: "a\0X\0user.k\0\0" splits into 3 items and writes an empty "user.k" on "a".
  if (n == 3 && strcmp(items[1], "X") == 0) return os_setxattr(items[0], items[2], "", 0, 0) == 0 ? 0 : -1;
  os_set_verr(n >= 2 && strcmp(items[1], "S") == 0 ? VERR_NOT_SUPPORTED : VERR_INVALID_PARAMETER);
  return -1;
}
