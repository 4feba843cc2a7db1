/*
 * Translates between the system stat record and os_file_stat in both directions, and wraps stat
 * and lstat with that translation.
 */
#include "libpal/os/os_file_stat.h"

#include <cstring>

#include "libpal/os/os_assert.h"

void os_file_stat_from_sys(const struct stat* st, os_file_stat* out) {
  CHK_ASSERT(st && out);
  // Zeroing first leaves every field that the system record does not supply at 0.
  memset(out, 0, sizeof(*out));
  out->type = S_ISDIR(st->st_mode) ? 1 : 2;
  // Only a record from lstat can carry this bit; a link then reads 0x102, because its own mode is
  // not a directory.
  if (S_ISLNK(st->st_mode)) out->type |= 0x100;
  out->mode = st->st_mode;
  out->uid = st->st_uid;
  out->gid = st->st_gid;
  out->size = st->st_size;
  out->atime = {st->st_atim.tv_sec, static_cast<uint32_t>(st->st_atim.tv_nsec)};
  out->mtime = {st->st_mtim.tv_sec, static_cast<uint32_t>(st->st_mtim.tv_nsec)};
  out->ctime = {st->st_ctim.tv_sec, static_cast<uint32_t>(st->st_ctim.tv_nsec)};
  out->nlink = st->st_nlink;
  out->dev = st->st_dev;
  out->rdev = st->st_rdev;
  out->ino = st->st_ino;
  out->blksize = st->st_blksize;
  out->blocks = static_cast<uint64_t>(st->st_blocks);
}

void os_file_stat_to_sys(const os_file_stat* in, struct stat* out) {
  CHK_ASSERT(in && out);
  memset(out, 0, sizeof(*out));
  // from_sys never sets 0x800, so a record it filled gets its stored mode back; with the flag,
  // only the low byte chooses between directory (1) and regular file.
  if (in->type & 0x800) {
    out->st_mode = (in->type & 0xFF) == 1 ? 040775 : 0100775;
  } else {
    out->st_mode = in->mode;
  }
  out->st_uid = in->uid;
  out->st_gid = in->gid;
  out->st_size = in->size;
  out->st_atim = {static_cast<time_t>(in->atime.sec), static_cast<long>(in->atime.nsec)};
  out->st_mtim = {static_cast<time_t>(in->mtime.sec), static_cast<long>(in->mtime.nsec)};
  out->st_ctim = {static_cast<time_t>(in->ctime.sec), static_cast<long>(in->ctime.nsec)};
  out->st_nlink = in->nlink;
  out->st_dev = in->dev;
  out->st_rdev = in->rdev;
  out->st_ino = in->ino;
  out->st_blksize = in->blksize;
  out->st_blocks = static_cast<blkcnt_t>(in->blocks);
}

int os_stat(const char* path, os_file_stat* out) {
  CHK_ASSERT(path && out, -1);
  struct stat st;
  // On failure out is left untouched and errno comes from stat; links are followed, so the type
  // never has 0x100 here.
  if (stat(path, &st) != 0) return -1;
  os_file_stat_from_sys(&st, out);
  return 0;
}

int os_lstat(const char* path, os_file_stat* out) {
  CHK_ASSERT(path && out, -1);
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  os_file_stat_from_sys(&st, out);
  return 0;
}
