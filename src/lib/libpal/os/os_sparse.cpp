/*
 * Creates empty files and finds out whether a file system keeps holes, by comparing the 512-byte
 * blocks a file occupies with its size.
 */
#include "libpal/os/os_sparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_path.h"

namespace {
// st_blocks counts 512-byte units: one byte written at offset 16384 gives size 16385, and if only
// 8 blocks (4096 bytes) are allocated, 4096 < 16385 marks it sparse.
bool is_sparse(const struct stat& st) { return static_cast<int64_t>(st.st_blocks) * 512 < st.st_size; }
}  // namespace

int os_file_create_empty(const char* path) {
  CHK_ASSERT(path, -1);
  // The result of creating parents is not checked here; open reports when the directory is still
  // missing.
  os_mkdirs_parent(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  return close(fd) == 0 ? 0 : -1;
}

int os_fs_sparse_supported(const char* path) {
  CHK_ASSERT(path, -1);
  struct stat st;
  // An existing file that is already sparse proves support without writing a probe.
  if (stat(path, &st) == 0 && is_sparse(st)) return 1;
  char probe[PATH_WORK];
  if (!path_tmp_name(path, probe)) return -1;
  const int fd = open(probe, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The single byte at offset 16384 leaves a hole of 16384 bytes before it.
  const bool written = pwrite(fd, "x", 1, 16384) == 1;
  const bool closed = close(fd) == 0;
  const bool stated = stat(probe, &st) == 0;
  // The probe is removed before any result is judged, so no path after open leaves it behind.
  unlink(probe);
  if (!written || !closed || !stated) return -1;
  return is_sparse(st) ? 1 : 0;
}

bool os_fs_sparse_supported_bool(const char* path) { return os_fs_sparse_supported(path) == 1; }
