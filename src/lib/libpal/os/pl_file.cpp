/*
 * Thin wrappers over the os_* path calls and truncate(2) that fold each result to -1 or 0. pl_stat
 * and pl_lstat only log and return -1.
 */
#include "libpal/os/pl_file.h"

#include <unistd.h>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"

namespace {
// -13 gives -1 and 5 gives 0.
int fold(int rc) { return rc < 0 ? -1 : 0; }
}  // namespace

int pl_access(const char* path, int mode) { return fold(os_access(path, mode)); }
int pl_mkdir(const char* path, uint32_t mode) { return fold(os_mkdir(path, mode)); }
int pl_unlink(const char* path) { return fold(os_unlink(path)); }
int pl_remove(const char* path) { return fold(os_remove(path)); }
int pl_rmdir(const char* path) { return fold(os_rmdir(path)); }
int pl_rename(const char* from, const char* to) { return fold(os_rename(from, to)); }
int pl_link(const char* from, const char* to) { return fold(os_link(from, to)); }
int pl_symlink(const char* target, const char* link) { return fold(os_symlink(target, link)); }
// Calls truncate directly, narrowing the 64-bit length to off_t.
int pl_truncate(const char* path, int64_t length) { return fold(truncate(path, static_cast<off_t>(length))); }

int pl_stat(const char* path, os_file_stat* st) {
  (void)path;
  (void)st;
  LOG_ERR("no imp!\n");
  return -1;
}

int pl_lstat(const char* path, os_file_stat* st) {
  (void)path;
  (void)st;
  LOG_ERR("no imp!\n");
  return -1;
}
