// Module state of the virtual file layer: the objects open for writing, the
// buffer size of new objects, the standard objects, object creation and the
// object lock.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/libpal.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/pal_log.h"
#include "libpal/vfile/zqfile_imp.h"
#include "libpal/vfile/zqfile_stream.h"

// Null until open_std wraps the standard handles. zqf_free resets the one being freed, so
// zqfile_init_std_env can make it again.
zqfile* zq_stdin = nullptr;
zqfile* zq_stdout = nullptr;
zqfile* zq_stderr = nullptr;

namespace {

struct fp_array {
  zqfile** items;
  size_t count;
  size_t cap;
};

// Holds every object not opened read-only, so zqfile_flush_all can reach pending output. It is
// null before zqfile_init and after zqfile_exit, and zqfile_check_api reads null as "not
// initialized".
fp_array* g_write_fp_array = nullptr;
os_mutex* g_array_lock = nullptr;
// Buffer bytes for objects created from now on; existing objects keep their size.
uint32_t g_rw_bsize = 0x40000;

// The file layer's standard handles that the standard objects wrap.
os_file* g_std_handle[3] = {nullptr, nullptr, nullptr};
const char* const kStdPath[3] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
const uint32_t kStdFlags[3] = {OS_FILE_RDONLY, OS_FILE_WRONLY, OS_FILE_WRONLY};
zqfile** const kStdObj[3] = {&zq_stdin, &zq_stdout, &zq_stderr};

fp_array* fp_array_new() {
  auto* a = static_cast<fp_array*>(os_zalloc(sizeof(fp_array)));
  if (!a) return nullptr;
  a->items = static_cast<zqfile**>(os_calloc(8, sizeof(zqfile*)));
  if (!a->items) {
    os_free(a);
    return nullptr;
  }
  a->cap = 8;
  return a;
}

void fp_array_free(fp_array* a) {
  if (!a) return;
  os_free(a->items);
  os_free(a);
}

// Opened once per slot and kept. The standard objects do not own these handles, so zqfile_exit
// closes them after the objects.
os_file* std_handle(int n) {
  if (!g_std_handle[n]) g_std_handle[n] = os_file_open(kStdPath[n], kStdFlags[n]);
  return g_std_handle[n];
}

// Does nothing when the object exists or the handle cannot be opened. Code page 65001 is the one
// zqgets_to_utf8 passes through unconverted. Setting own = 0 keeps zqfile_close from closing the
// shared handle.
void open_std(int n) {
  if (*kStdObj[n] || !std_handle(n)) return;
  const uint32_t flags = n == 0 ? ZQF_RDONLY : ZQF_WRONLY;
  zqfile* f = zqf_create(reinterpret_cast<intptr_t>(g_std_handle[n]), zqfile_drv_find(ZQFILE_DRV_FILE), flags,
                         65001, nullptr);
  if (f) f->own = 0;
  *kStdObj[n] = f;
}

}  // namespace

// Lock order: g_array_lock comes before any object's lock, as in zqfile_flush_all, and
// zqfile_close unregisters before locking the object. A failed grow only logs, which leaves the
// object out of flushes.
void zqf_register(zqfile* f) {
  if (!g_write_fp_array || (f->flags & ZQF_RDONLY)) return;
  os_mutex_guard g(g_array_lock);
  fp_array* a = g_write_fp_array;
  if (a->count == a->cap) {
    auto* grown = static_cast<zqfile**>(os_realloc(a->items, a->cap * 2 * sizeof(zqfile*)));
    if (!grown) {
      LOG_ERR("no memory to list a file open for writing\n");
      return;
    }
    a->items = grown;
    a->cap *= 2;
  }
  a->items[a->count++] = f;
}

void zqf_unregister(zqfile* f) {
  if (!g_write_fp_array) return;
  os_mutex_guard g(g_array_lock);
  fp_array* a = g_write_fp_array;
  for (size_t i = 0; i < a->count; ++i) {
    if (a->items[i] == f) {
      memmove(a->items + i, a->items + i + 1, (a->count - i - 1) * sizeof(zqfile*));
      --a->count;
      return;
    }
  }
}

// The object and its buffer are one allocation, with the buffer right after the header. The mutex
// is the only other resource, and zqf_free releases it.
zqfile* zqf_create(intptr_t handle, const zqfile_drv* drv, uint32_t flags, uint32_t code_page, void* volume) {
  const uint32_t size = g_rw_bsize;
  // Only the header is cleared: the buffer is written before it is read, and
  // zeroing it would touch every page of the three standard objects at each
  // start of the program.
  auto* f = static_cast<zqfile*>(os_malloc(sizeof(zqfile) + size));
  if (!f) return nullptr;
  memset(static_cast<void*>(f), 0, sizeof(zqfile));
  f->lock = os_mutex_new();
  if (!f->lock) {
    os_free(f);
    return nullptr;
  }
  f->magic = VFILE_MAGIC;
  f->flags = flags;
  f->drv = *drv;
  f->buf = reinterpret_cast<uint8_t*>(f + 1);
  f->buf_size = size;
  f->lbf = -1;
  f->own = 1;
  f->code_page = code_page;
  f->handle = handle;
  f->volume = volume;
  zqf_register(f);
  return f;
}

// Also clears the standard pointer that matches f, so open_std can make that object again.
void zqf_free(zqfile* f) {
  zqf_unregister(f);
  for (zqfile** std : kStdObj)
    if (*std == f) *std = nullptr;
  os_mutex_free(f->lock);
  f->magic = 0;
  os_free(f);
}

void ZQLOCK(zqfile* f) {
  // clang-format off
  OS_ASSERT(f!=NULL);
  OS_ASSERT(f->magic==VFILE_MAGIC);
  // clang-format on
  os_mutex_lock(f->lock);
}

void ZQUNLOCK(zqfile* f) {
  // clang-format off
  OS_ASSERT(f!=NULL);
  OS_ASSERT(f->magic==VFILE_MAGIC);
  // clang-format on
  os_mutex_unlock(f->lock);
}

// An existing lock, array or standard object is kept.
void zqfile_init() {
  if (!g_array_lock) g_array_lock = os_mutex_new();
  if (!g_write_fp_array) {
    g_write_fp_array = fp_array_new();
    // clang-format off
    OS_ASSERT(g_write_fp_array!=NULL);
    // clang-format on
  }
  zqfile_vfs_init();
  zqfile_drv_register();
  for (int n = 0; n < 3; ++n) open_std(n);
}

// Flushes, closes the standard objects (which do not own their handles), then closes those
// handles. Last it drops the writer array under its lock and the volume table.
void zqfile_exit() {
  zqfile_fflush(nullptr);
  for (zqfile** std : kStdObj)
    if (*std) zqfile_close(*std);
  for (os_file*& h : g_std_handle) {
    if (h) os_file_close(h);
    h = nullptr;
  }
  {
    os_mutex_guard g(g_array_lock);
    fp_array_free(g_write_fp_array);
    g_write_fp_array = nullptr;
  }
  zqfile_vfs_exit();
}

// A null writer array stands for an uninitialized module. The open functions call this first, and
// it calls pl_init when zqfile_init has not run.
void zqfile_check_api() {
  if (g_write_fp_array) return;
  LOG_WARN("pl_init must call..\n");
  pl_init();
}

// Reopens any standard object closed since, then rewinds standard input.
void zqfile_init_std_env() {
  for (int n = 0; n < 3; ++n) open_std(n);
  // clang-format off
  OS_ASSERT(zq_stdin!=NULL);
  OS_ASSERT(zq_stdout!=NULL);
  OS_ASSERT(zq_stderr!=NULL);
  // clang-format on
  zqfile_fseeko(zq_stdin, 0, SEEK_SET);
}

// number must be 0 to 2, and its object must exist. Pending output goes to the old handle before
// the new one takes its place.
int zqfile_set_std_file(int number, intptr_t handle) {
  if (number < 0 || number > 2 || !*kStdObj[number]) return -1;
  zqfile* f = *kStdObj[number];
  ZQLOCK(f);
  zqf_flush_locked(f);
  f->handle = handle;
  ZQUNLOCK(f);
  return 0;
}

void zqfile_set_rw_bsize(uint32_t size) {
  // Sizes below the default 0x40000 only draw a warning. A size of 0 makes refill read straight
  // into the caller's buffer.
  if (size <= 0x3ffff) LOG_WARN("bs=%d error: may too small\n", static_cast<int>(size));
  g_rw_bsize = size;
}

// Holds g_array_lock for the whole walk, so no object is unregistered mid-loop; each is flushed
// under its own lock.
int zqfile_flush_all() {
  if (!g_write_fp_array) return 0;
  os_mutex_guard g(g_array_lock);
  for (size_t i = 0; i < g_write_fp_array->count; ++i) {
    zqfile* f = g_write_fp_array->items[i];
    ZQLOCK(f);
    zqf_flush_locked(f);
    ZQUNLOCK(f);
  }
  return 0;
}
