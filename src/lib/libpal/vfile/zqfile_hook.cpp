// The two hooks an application can install: a cipher for whole files and a
// volume driver for paths inside archives. This system installs neither.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/vfile/zqfile_imp.h"

namespace {

// All three are set together by zqfile_set_crypt_func, which asserts each is non-null. Until then
// g_crypt_open is null, and both zqfile_crypt_open and zqfile_crypt_set_key leave objects
// unciphered.
zqfile_crypt_open_fn g_crypt_open = nullptr;
zqfile_crypt_close_fn g_crypt_close = nullptr;
zqfile_crypt_fn g_crypt = nullptr;

// A copy of the installed volume driver. g_vfs_set records whether one was given, because the copy
// starts zeroed.
zqfile_drv g_vfs_drv{};
bool g_vfs_set = false;

// Mounted volumes in index order, so a path "N:..." reaches items[N]. It starts at 8 slots,
// doubles as it grows, and is read and changed under g_vfs_lock.
struct vol_array {
  void** items;
  int count;
  int cap;
};
vol_array* g_vfs_mount_array = nullptr;
os_mutex* g_vfs_lock = nullptr;

// The caller holds g_vfs_lock. Returns the new volume's index, which is the count before the add,
// or -1 when growing fails, leaving the array unchanged. A ninth volume doubles cap from 8 to 16.
int vol_add(void* vol) {
  vol_array* a = g_vfs_mount_array;
  if (a->count == a->cap) {
    auto* grown = static_cast<void**>(os_realloc(a->items, static_cast<size_t>(a->cap) * 2 * sizeof(void*)));
    if (!grown) return -1;
    a->items = grown;
    a->cap *= 2;
  }
  a->items[a->count] = vol;
  return a->count++;
}

// Archive part of a path: ".zip" or ".7z" (first occurrence, any case)
// followed by a separator; the length up to and including the name, or 0.
size_t archive_prefix(const char* path) {
  // Each extension is tried only at its first occurrence. "x.zipper/y.zip/z" finds ".zip" before
  // 'p', stops, and gives 0. "a/b.ZIP/c" gives 7, the length of "a/b.ZIP".
  for (const char* ext : {".zip", ".7z"}) {
    const size_t n = strlen(ext);
    for (const char* p = path; *p; ++p) {
      if (strncasecmp(p, ext, n) != 0) continue;
      if (p[n] == '/' || p[n] == '\\') return static_cast<size_t>(p - path) + n;
      break;
    }
  }
  return 0;
}

}  // namespace

void zqfile_set_crypt_func(zqfile_crypt_open_fn o, zqfile_crypt_close_fn c, zqfile_crypt_fn d) {
  // clang-format off
  OS_ASSERT(o!=NULL);
  OS_ASSERT(c!=NULL);
  OS_ASSERT(d!=NULL);
  // clang-format on
  g_crypt_open = o;
  g_crypt_close = c;
  g_crypt = d;
}

zqfile_crypt_fn zqf_crypt_fn() { return g_crypt; }

// Returns 0 both when the object gets a cipher and when there is no hook or no "key" query, which
// leaves it plain. It returns -1 only when the hook gives no context. The key is wiped from the
// stack right after the hook call, and a new context replaces any old one.
int zqfile_crypt_open(zqfile* f, const char* path_text) {
  if (!g_crypt_open || !f) return 0;
  char alg[256];
  char key[1024];
  if (url_get_query(path_text, "alg", "", alg, sizeof(alg)) != 0) alg[0] = 0;
  if (url_get_query(path_text, "key", "", key, sizeof(key)) != 0) key[0] = 0;
  if (!key[0]) return 0;
  void* ctx = g_crypt_open(alg, key, key);
  explicit_bzero(key, sizeof(key));
  if (!ctx) return -1;
  if (f->crypt_ctx) zqfile_crypt_close(f);
  f->crypt_ctx = ctx;
  return 0;
}

int zqfile_crypt_set_key(zqfile* f, const char* alg, const char* key) {
  if (!g_crypt_open || !f || !key) return -1;
  void* ctx = g_crypt_open(alg ? alg : "", key, key);
  if (!ctx) return -1;
  if (f->crypt_ctx) zqfile_crypt_close(f);
  f->crypt_ctx = ctx;
  return 0;
}

void zqfile_crypt_close(zqfile* f) {
  if (f->crypt_ctx && g_crypt_close) g_crypt_close(f->crypt_ctx);
  f->crypt_ctx = nullptr;
}

// Creates the lock and the 8-slot volume array only once; a repeat call keeps both.
void zqfile_vfs_init() {
  if (!g_vfs_lock) g_vfs_lock = os_mutex_new();
  if (g_vfs_mount_array) return;
  g_vfs_mount_array = static_cast<vol_array*>(os_zalloc(sizeof(vol_array)));
  if (g_vfs_mount_array) {
    g_vfs_mount_array->items = static_cast<void**>(os_calloc(8, sizeof(void*)));
    g_vfs_mount_array->cap = 8;
    if (!g_vfs_mount_array->items) {
      os_free(g_vfs_mount_array);
      g_vfs_mount_array = nullptr;
    }
  }
  // clang-format off
  OS_ASSERT(g_vfs_mount_array!=NULL);
  // clang-format on
}

// Unmounts before taking the lock, because each zqfile_vfs_umount takes g_vfs_lock itself.
void zqfile_vfs_exit() {
  zqfile_vfs_umount_all();
  os_mutex_guard g(g_vfs_lock);
  if (!g_vfs_mount_array) return;
  os_free(g_vfs_mount_array->items);
  os_free(g_vfs_mount_array);
  g_vfs_mount_array = nullptr;
}

void zqfile_vfs_set_drv(const zqfile_drv* drv) {
  OS_ASSERT(drv != NULL);
  OS_ASSERT(drv->mount != NULL);
  OS_ASSERT(drv->umount != NULL);
  g_vfs_drv = *drv;
  g_vfs_set = true;
}

// The driver mounts outside the lock, and only the array insert is guarded. The index is written
// as decimal text, the form zqfile_vfs_umount takes back.
int zqfile_vfs_mount(const char* path, char* out, size_t out_size) {
  if (!g_vfs_set || !g_vfs_mount_array || !path) return -1;
  errp_rec err{};
  void* vol = g_vfs_drv.mount(path, &err);
  if (!vol) {
    LOG_ERR("mount [%s] error: %s\n", path, errp_str(&err));
    return -1;
  }
  int idx;
  {
    os_mutex_guard g(g_vfs_lock);
    idx = vol_add(vol);
  }
  if (idx < 0) {
    g_vfs_drv.umount(vol);
    return -1;
  }
  if (out) str_sprintf_s(out, out_size, "%d", idx);
  return 0;
}

// Removing a volume shifts the later ones down. With A, B and C mounted, unmounting "1" leaves C
// at index 1, so "2:" paths then reach nothing. The driver's umount runs after the lock is
// released.
int zqfile_vfs_umount(const char* index) {
  if (!index || !g_vfs_mount_array) return -1;
  const int idx = atoi(index);
  void* vol;
  {
    os_mutex_guard g(g_vfs_lock);
    vol_array* a = g_vfs_mount_array;
    if (idx < 0 || idx >= a->count) return -1;
    vol = a->items[idx];
    memmove(a->items + idx, a->items + idx + 1, static_cast<size_t>(a->count - idx - 1) * sizeof(void*));
    --a->count;
  }
  return g_vfs_drv.umount ? g_vfs_drv.umount(vol) : 0;
}

void zqfile_vfs_umount_all() {
  if (!g_vfs_mount_array) return;
  // Always takes the last index, so nothing shifts. It stops at the first failure, and the guard
  // caps the loop at 2^20 rounds.
  for (int guard = 0; guard < 1 << 20 && g_vfs_mount_array->count > 0; ++guard) {
    if (zqfile_vfs_umount(std::to_string(g_vfs_mount_array->count - 1).c_str()) != 0) break;
  }
}

// Returns a handle, or 0 on failure. It returns -1 when the path is neither a volume path nor
// inside an archive, which tells zqopen to use the default driver.
intptr_t zqfile_vfs_open(const char* path, uint32_t flags, zqfile_drv* out_drv, void** out_volume) {
  if (!path) return 0;
  // Only one digit is read, so only volumes 0 to 9 are reachable. The volume stays mounted, and
  // out_volume names it for the caller.
  if (path[0] >= '0' && path[0] <= '9' && path[1] == ':') {
    const int idx = path[0] - '0';
    void* vol = nullptr;
    int count = 0;
    {
      os_mutex_guard g(g_vfs_lock);
      count = g_vfs_mount_array ? g_vfs_mount_array->count : 0;
      if (idx < count) vol = g_vfs_mount_array->items[idx];
    }
    if (!vol) {
      LOG_ERR("vol_idx=%d > max_vol_count=%d\n", idx, count);
      return 0;
    }
    *out_drv = g_vfs_drv;
    out_drv->priv = vol;
    *out_volume = vol;
    return g_vfs_drv.open ? g_vfs_drv.open(vol, path + 2, flags) : 0;
  }
  // An archive path mounts the archive for this one open: "a.zip/b/c.txt" mounts "a.zip" and opens
  // "b/c.txt". A failed open unmounts it at once; otherwise the object's close does.
  if (!g_vfs_set) return -1;
  const size_t split = archive_prefix(path);
  if (!split) return -1;
  const auto err = std::make_unique<errp_rec>();
  const std::string archive(path, split);
  void* vol = g_vfs_drv.mount(archive.c_str(), err.get());
  if (!vol) {
    LOG_ERR("mount [%s] error: %s\n", archive.c_str(), errp_str(err.get()));
    return 0;
  }
  const intptr_t h = g_vfs_drv.open ? g_vfs_drv.open(vol, path + split + 1, flags) : 0;
  if (!h) {
    g_vfs_drv.umount(vol);
    return 0;
  }
  *out_drv = g_vfs_drv;
  out_drv->priv = vol;
  *out_volume = vol;
  return h;
}
