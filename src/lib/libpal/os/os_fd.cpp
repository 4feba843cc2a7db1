/*
 * Maps small integers to os_file handles in a slot table whose entries 0 to 2 are the standard
 * streams. os_fd_init must run first: every call goes through entry, which fails with EBADF while
 * the table is down. g_std remembers the standard handles so that closing or replacing their entry
 * never closes them. g_bound and g_rebound track which virtual-file standard streams point at
 * files from this table, so those streams can be moved off before their files close. os_fd_exit
 * undoes all of it.
 */
#include "libpal/os/os_fd.h"

#include <cerrno>

#include "libpal/memory/mem_slot.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/vfile/zqfile.h"

namespace {
mem_slot_array os_fd_table;
bool g_up = false;
os_file* g_std[3];
intptr_t g_std_handle[3];
// The file each virtual-file standard stream was rebound to from here.
os_file* g_bound[3];
bool g_rebound[3];

void bind_std(int fd, os_file* f) {
  // Only numbers 0 to 2 are standard streams; a higher entry binds nothing.
  if (fd < 0 || fd > 2) return;
  zqfile_set_std_file(fd, reinterpret_cast<intptr_t>(f));
  g_bound[fd] = f;
  g_rebound[fd] = true;
}

// A standard stream must not keep a file that is about to be closed: it goes
// back to the standard handle of its number (none when that is gone too).
void unbind(const os_file* f) {
  for (int n = 0; n < 3; ++n) {
    if (g_bound[n] != f) continue;
    // When the closing file is itself the standard handle, there is nothing to go back to, so the
    // stream is cleared.
    os_file* back = g_std[n] != f ? g_std[n] : nullptr;
    zqfile_set_std_file(n, reinterpret_cast<intptr_t>(back));
    g_bound[n] = nullptr;
  }
}

os_file* entry(int fd) {
  if (!g_up || fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  // Any number the table does not hold comes back null and becomes EBADF.
  auto* f = static_cast<os_file*>(mem_slot_get(&os_fd_table, static_cast<uint32_t>(fd)));
  if (!f) errno = EBADF;
  return f;
}

// A standard handle that leaves the table is closed here; forget it first so
// that it is not closed (or reset) a second time.
void forget_std(const os_file* f) {
  for (auto& s : g_std) {
    if (s == f) s = nullptr;
  }
}

int close_unless_std(int fd, os_file* f) {
  // The standard handle of its own number stays open even after it leaves the table; os_fd_exit
  // closes it later through g_std.
  if (!f || os_fd_is_std(fd, f)) return 0;
  unbind(f);
  forget_std(f);
  // os_file_close reports success as 1; this table reports 0 or -1.
  return os_file_close(f) == 1 ? 0 : -1;
}

ssize_t fold(ssize_t n) { return n < 0 ? -1 : n; }
}  // namespace

int os_fd_init() {
  if (g_up) return 0;
  os_fd_table = mem_slot_array{};
  os_fd_table.lock_on = 1;
  if (mem_slot_init(&os_fd_table) != 0) return -1;
  g_up = true;
  static const char* const kPaths[3] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int i = 0; i < 3; ++i) {
    os_file* f = os_file_open(kPaths[i], i == 0 ? OS_FILE_RDONLY : OS_FILE_WRONLY);
    uint32_t idx = 0;
    // The three handles must land in entries 0, 1 and 2 in that order. Any other slot number
    // breaks the fixed numbering, so the whole start is undone.
    if (!f || mem_slot_add2(&os_fd_table, f, &idx) != 0 || idx != static_cast<uint32_t>(i)) {
      if (f) os_file_close(f);
      os_fd_exit();
      return -1;
    }
    g_std[i] = f;
    g_std_handle[i] = os_file_get_handle(f);
  }
  return 0;
}

void os_fd_exit() {
  if (!g_up) return;
  // forget_std runs before each close, so the g_std loop below cannot close the same file a second
  // time.
  for (uint32_t i = 0; i < os_fd_table.length; ++i) {
    void* p = nullptr;
    if (mem_slot_take(&os_fd_table, i, &p) != 0 || !p) continue;
    unbind(static_cast<os_file*>(p));
    forget_std(static_cast<os_file*>(p));
    os_file_close(static_cast<os_file*>(p));
  }
  // What remains here are standard handles that os_fd_close took out of the table but left open.
  for (auto& s : g_std) {
    if (s) os_file_close(s);
    s = nullptr;
  }
  // Streams rebound from here would otherwise keep handles closed just now.
  for (int n = 0; n < 3; ++n) {
    if (g_rebound[n]) zqfile_set_std_file(n, 0);
    g_rebound[n] = false;
    g_bound[n] = nullptr;
  }
  mem_slot_exit(&os_fd_table);
  g_up = false;
}

int os_fd_open(const char* path, uint32_t flags) {
  CHK_ASSERT(path, -1);
  if (!g_up) {
    errno = EBADF;
    return -1;
  }
  // Mode 0 would make a created file unreadable by anyone.
  os_file* f = os_file_open3(path, flags, 0644);
  if (!f) return -1;
  uint32_t idx = 0;
  if (mem_slot_add2(&os_fd_table, f, &idx) != 0) {
    os_file_close(f);
    errno = ENOMEM;
    return -1;
  }
  // A new file that lands in entry 0, 1 or 2 (after a standard entry was closed) becomes that
  // virtual-file standard stream.
  bind_std(static_cast<int>(idx), f);
  return static_cast<int>(idx);
}

int os_fd_close(int fd) {
  if (!entry(fd)) return -1;
  void* p = nullptr;
  if (mem_slot_take(&os_fd_table, static_cast<uint32_t>(fd), &p) != 0) return -1;
  return close_unless_std(fd, static_cast<os_file*>(p));
}

ssize_t os_fd_read(int fd, void* buf, size_t len) {
  os_file* f = entry(fd);
  return f ? fold(os_file_read(f, buf, len)) : -1;
}

ssize_t os_fd_write(int fd, const void* buf, size_t len) {
  os_file* f = entry(fd);
  return f ? fold(os_file_write(f, buf, len)) : -1;
}

ssize_t os_fd_pread(int fd, void* buf, size_t len, int64_t offset) {
  os_file* f = entry(fd);
  return f ? fold(os_file_pread(f, buf, len, offset)) : -1;
}

ssize_t os_fd_pwrite(int fd, const void* buf, size_t len, int64_t offset) {
  os_file* f = entry(fd);
  return f ? fold(os_file_pwrit(f, buf, len, offset)) : -1;
}

int64_t os_fd_lseek(int fd, int64_t offset, int whence) {
  os_file* f = entry(fd);
  if (!f) return -1;
  const int64_t r = os_file_seek(f, offset, whence);
  return r < 0 ? -1 : r;
}

int os_fd_dup2(int old_fd, int new_fd) {
  os_file* from = entry(old_fd);
  os_file* to = entry(new_fd);
  if (!from || !to) return -1;
  // Same numbers: nothing moves, so nothing is closed.
  if (old_fd == new_fd) return new_fd;
  mem_slot_set(&os_fd_table, static_cast<uint32_t>(new_fd), from);
  mem_slot_take(&os_fd_table, static_cast<uint32_t>(old_fd), nullptr);
  bind_std(new_fd, from);
  // The file that was at new_fd is closed only after the stream binding has moved to from, so no
  // stream keeps the closed file.
  close_unless_std(new_fd, to);
  return new_fd;
}

int os_fd_is_std(int fd, const os_file* file) {
  return fd >= 0 && fd < 3 && file && g_std[fd] == file ? 1 : 0;
}

void os_fd_reset_std() {
  // Uses the handles saved by os_fd_init. A null operation leaves that side untouched in
  // os_file_set_std_fd_proc.
  if (g_std[0]) os_file_set_std_fd_proc(g_std[0], g_std_handle[0], os_stdin_file_read, nullptr);
  if (g_std[1]) os_file_set_std_fd_proc(g_std[1], g_std_handle[1], nullptr, os_stdout_file_writ);
  if (g_std[2]) os_file_set_std_fd_proc(g_std[2], g_std_handle[2], nullptr, os_stderr_file_writ);
}
