// The opens, reopen and close of a zqfile.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/vfile/zqfile_imp.h"
#include "libpal/vfile/zqfile_stream.h"

namespace {

// Size of the heap buffer url_get_path fills with the path part.
constexpr size_t kPathMax = 8192;
// Added to the open flags when a "type" query is appended to the name.
constexpr uint32_t kOpenTypeFlag = 0x100000;

// The steps after the handle is open: the object, its cipher, the
// byte-order mark. On failure the handle is closed (when owned) and null
// returned.
zqfile* finish_open(intptr_t h, const zqfile_drv* drv, uint32_t flags, uint32_t code_page, void* volume,
                    const char* crypt_text, int own, bool skip_bom) {
  // zqf_create copies *drv, so drv may point at a local copy such as zqopen's vol_drv.
  zqfile* f = zqf_create(h, drv, flags, code_page, volume);
  if (!f) {
    if (own && drv->close) drv->close(h);
    return nullptr;
  }
  f->own = own;
  // On cipher failure, zqfile_close releases the handle (when owned) and any volume. The
  // byte-order-mark probe runs only on readable text objects.
  if (crypt_text && zqfile_crypt_open(f, crypt_text) != 0) {
    zqfile_close(f);
    return nullptr;
  }
  if (skip_bom && !(flags & (ZQF_BINARY | ZQF_WRONLY))) zqfile_skip_bom(f);
  return f;
}

// The same test zqfile_vfs_open uses for "N:" paths.
bool is_volume_path(const char* p) { return p[0] >= '0' && p[0] <= '9' && p[1] == ':'; }

}  // namespace

// The path may carry a query after its path part. url_get_path strips it into name, while the full
// path still feeds the cipher's "alg" and "key" queries.
zqfile* zqopen(const char* path, const char* mode, int share, const zqfile_drv* drv) {
  zqfile_check_api();
  uint32_t oflags = 0;
  uint32_t fflags = 0;
  if (!path || zqfile_parse_mode(mode, share, &oflags, &fflags) != 0) return nullptr;
  // On the heap: settings files are read in the middle of device opens,
  // which may nest.
  std::vector<char> name_buf(kPathMax);
  char* const name = name_buf.data();
  if (url_get_path(path, name, kPathMax) != 0) {
    LOG_ERR("url_get_path [%s] failed\n", path);
    return nullptr;
  }
  uint32_t code_page = 65001;
  void* volume = nullptr;
  zqfile_drv vol_drv{};
  intptr_t h = 0;
  // With a caller's driver, "type" is put back on the name and "cp" sets the code page. Neither is
  // read when the volume hook decides.
  if (drv) {
    char val[256];
    if (url_get_query(path, "type", "", val, sizeof(val)) == 0 && val[0]) {
      if (strcat_printf(name, kPathMax, "?type=%s", val) != 0) return nullptr;
      oflags |= kOpenTypeFlag;
    }
    if (url_get_query(path, "cp", "", val, sizeof(val)) == 0 && val[0])
      code_page = static_cast<uint32_t>(strtoul(val, nullptr, 10));
  } else {
    // 0 fails the open. -1 means no volume or archive, so the default driver is used. Any other
    // value is a handle opened through the volume driver.
    h = zqfile_vfs_open(name, oflags, &vol_drv, &volume);
    if (h == 0) return nullptr;
    if (h != -1) {
      drv = &vol_drv;
    } else {
      h = 0;
      drv = zqfile_get_default_drv();
    }
  }
  if (h == 0) {
    if (!drv->open) return nullptr;
    h = drv->open(drv->priv, name, oflags);
    if (h == 0) return nullptr;
  }
  // Marks objects on a mounted volume so their close leaves the volume mounted. An archive open
  // has no mark, so its close unmounts its own mount.
  if (is_volume_path(name)) fflags |= ZQF_VOL;
  return finish_open(h, drv, fflags, code_page, volume, path, 1, true);
}

// Share 32 adds read and delete sharing.
zqfile* zqfile_fopen(const char* path, const char* mode) { return zqopen(path, mode, 32, nullptr); }
zqfile* zqfile_open_with(const char* path, const char* mode, const zqfile_drv* drv) {
  return zqopen(path, mode, 32, drv);
}
zqfile* zqfile_fsopen(const char* path, const char* mode, int share) {
  return zqopen(path, mode, share, nullptr);
}

zqfile* zqfile_open_handle(intptr_t handle, int drv_id, int own, const char* mode) {
  zqfile_check_api();
  uint32_t fflags = 0;
  const zqfile_drv* drv = zqfile_drv_find(drv_id);
  if (!handle || !drv || zqfile_parse_mode(mode, 32, nullptr, &fflags) != 0) return nullptr;
  // There is no byte-order-mark probe on the handle zq_stdin wraps, so this object reads nothing
  // from it at open.
  const bool is_stdin = zq_stdin && drv_id == ZQFILE_DRV_FILE && handle == zq_stdin->handle;
  return finish_open(handle, drv, fflags, 65001, nullptr, nullptr, own, !is_stdin);
}

zqfile* zqfile_fdopen(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  // Shifted by one because zqfile_open_handle rejects handle 0, which descriptor 0 would otherwise
  // give.
  return zqfile_open_handle(fd + 1, ZQFILE_DRV_FD, 1, mode);
}

zqfile* zqfile_open_drv(int drv_id, const char* arg, const char* mode) {
  zqfile_check_api();
  uint32_t oflags = 0;
  uint32_t fflags = 0;
  const zqfile_drv* drv = zqfile_drv_find(drv_id);
  if (!drv || !drv->open || zqfile_parse_mode(mode, 32, &oflags, &fflags) != 0) return nullptr;
  const intptr_t h = drv->open(drv->priv, arg, oflags);
  if (h == 0) return nullptr;
  return finish_open(h, drv, fflags, 65001, nullptr, nullptr, 1, true);
}

zqfile* zqfile_open_text(const char* text) { return zqfile_open_drv(ZQFILE_DRV_TEXT, text, "r"); }
// "w+": the mode text "rw" would stop at the 'w' and give a read-only object.
zqfile* zqfile_tmpfile() { return zqfile_open_drv(ZQFILE_DRV_TMP, nullptr, "w+"); }
zqfile* zqfile_popen(const char* command, const char* mode) {
  return zqfile_open_drv(ZQFILE_DRV_CMD, command, mode);
}

// Unregisters before taking the object's lock, keeping the order zqfile_flush_all uses. Pending
// output is flushed whether or not the handle is owned. The result is the flush result ORed with
// the driver close result.
int zqfile_close(zqfile* f) {
  if (!f) return -1;
  zqf_unregister(f);
  ZQLOCK(f);
  int r = 0;
  // Pending output is written even when the handle stays open for its owner.
  if (f->handle) r = zqf_flush_locked(f);
  if (f->own && f->handle && f->drv.close) r |= f->drv.close(f->handle);
  f->handle = 0;
  if (f->volume && !(f->flags & ZQF_VOL) && f->drv.umount) f->drv.umount(f->volume);
  f->volume = nullptr;
  ZQUNLOCK(f);
  if (f->crypt_ctx) zqfile_crypt_close(f);
  zqf_free(f);
  return r;
}

int zqfile_fclose(zqfile* f) { return zqfile_close(f); }

// Flushes f, then opens the new target as a separate object and swaps its handle, driver, volume,
// cipher and flags into f, so the caller's pointer stays valid. n leaves with f's old resources,
// and closing it releases them. If the open fails, f is closed and null returned. When both share
// one handle, n's copy is zeroed so closing n won't close it.
zqfile* zqfile_freopen(const char* path, const char* mode, zqfile* f) {
  if (!f) return nullptr;
  ZQLOCK(f);
  zqf_flush_locked(f);
  ZQUNLOCK(f);
  zqfile* n = path ? zqfile_fopen(path, mode) : nullptr;
  if (!n) {
    zqfile_close(f);
    return nullptr;
  }
  ZQLOCK(f);
  if (f->handle == n->handle)
    n->handle = 0;
  else
    std::swap(f->handle, n->handle);
  std::swap(f->volume, n->volume);
  std::swap(f->vol_word, n->vol_word);
  std::swap(f->crypt_ctx, n->crypt_ctx);
  std::swap(f->drv, n->drv);
  std::swap(f->own, n->own);
  std::swap(f->code_page, n->code_page);
  // Bytes the new object holds back in its unget area (a byte-order-mark
  // probe on a handle that cannot seek) move over with the handle.
  f->rpos = f->rend = f->wbase = f->wpos = f->wend = nullptr;
  if (n->rpos && n->rpos < n->rend) {
    const size_t k = static_cast<size_t>(n->rend - n->rpos);
    f->rpos = f->buf - k;
    f->rend = f->buf;
    memcpy(f->rpos, n->rpos, k);
  }
  n->rpos = n->rend = nullptr;
  // f keeps its own ZQF_KEEP bits; all other flags come from the new object.
  const uint32_t keep = f->flags & ZQF_KEEP;
  const bool was_reg = !(f->flags & ZQF_RDONLY);
  std::swap(f->flags, n->flags);
  f->flags = (f->flags & ~ZQF_KEEP) | keep;
  ZQUNLOCK(f);
  // A reopened object may now be writable, or no longer.
  if (was_reg != !(f->flags & ZQF_RDONLY)) {
    zqf_unregister(f);
    zqf_register(f);
  }
  zqfile_close(n);
  return f;
}
