// Positions, sizes and the state flags.
#include <cerrno>
#include <cstdio>

#include "libpal/os/os_file.h"
#include "libpal/vfile/zqfile_drv.h"
#include "libpal/vfile/zqfile_imp.h"
#include "libpal/vfile/zqfile_stream.h"

// A missing seek callback or a null handle fails with errno ESPIPE and -1; otherwise the
// callback's result is returned unchanged.
int64_t zqf_drv_seek(zqfile* f, int64_t offset, int whence) {
  if (!f->drv.seek || !f->handle) {
    errno = ESPIPE;
    return -1;
  }
  return f->drv.seek(f->handle, offset, whence);
}

int zqfile_fseeko(zqfile* f, int64_t offset, int whence) {
  ZQLOCK(f);
  int r = -1;
  // The driver has already moved past the unread bytes in the read buffer, so a relative seek is
  // taken from the caller's position. For example, with 3996 bytes unread, SEEK_CUR +10 becomes
  // -3986 at the driver.
  if (whence == SEEK_CUR && f->rpos) offset -= f->rend - f->rpos;
  bool ok = true;
  // Pending output goes out first. If that write fails, __zqfile_writv clears wend, and the seek
  // is abandoned with r still -1.
  if (f->wbase && f->wpos > f->wbase) {
    __zqfile_writv(f, nullptr, 0);
    ok = f->wend != nullptr;
  }
  if (ok) {
    // Both buffers are dropped, so the next read or write starts at the new driver position.
    f->rpos = f->rend = f->wbase = f->wpos = f->wend = nullptr;
    if (zqf_drv_seek(f, offset, whence) >= 0) {
      // Only a successful seek clears end of file; the error flag stays set.
      f->flags &= ~ZQF_EOF;
      r = 0;
    }
  }
  ZQUNLOCK(f);
  return r;
}

int zqfile_fsetpos(zqfile* f, int64_t offset) { return zqfile_fseeko(f, offset, SEEK_SET); }

void zqfile_rewind(zqfile* f) {
  // The seek's result is ignored; the error flag is cleared even when the seek failed.
  zqfile_fseeko(f, 0, SEEK_SET);
  ZQLOCK(f);
  f->flags &= ~ZQF_ERR;
  ZQUNLOCK(f);
}

int64_t zqfile_ftello(zqfile* f) {
  ZQLOCK(f);
  const bool pending = f->wbase && f->wpos > f->wbase;
  // In append mode, pending output lands at the end of the file, so the position is counted from
  // SEEK_END. For example, a driver at 1000 with 20 bytes pending gives 1020, and a driver at 4096
  // with 3996 bytes unread gives 100.
  int64_t pos = zqf_drv_seek(f, 0, ((f->flags & ZQF_APPEND) && pending) ? SEEK_END : SEEK_CUR);
  if (pos >= 0) {
    if (pending) pos += f->wpos - f->wbase;
    if (f->rpos) pos -= f->rend - f->rpos;
  }
  ZQUNLOCK(f);
  return pos < 0 ? -1 : pos;
}

int zqfile_fgetpos(zqfile* f, int64_t* pos) {
  const int64_t p = zqfile_ftello(f);
  if (p < 0) return -1;
  // A null pos still gets 0 on success.
  if (pos) *pos = p;
  return 0;
}

int64_t zqfile_size(zqfile* f) {
  ZQLOCK(f);
  // -1 when there is no handle or the driver has no size callback.
  const int64_t r = f->handle && f->drv.size ? f->drv.size(f->handle) : -1;
  ZQUNLOCK(f);
  return r;
}

int zqfile_feof(zqfile* f) {
  ZQLOCK(f);
  const int r = (f->flags & ZQF_EOF) ? 1 : 0;
  ZQUNLOCK(f);
  return r;
}

int zqfile_ferror(zqfile* f) {
  ZQLOCK(f);
  const int r = (f->flags & ZQF_ERR) ? 1 : 0;
  ZQUNLOCK(f);
  return r;
}

void zqfile_clearerr(zqfile* f) {
  ZQLOCK(f);
  f->flags &= ~(ZQF_EOF | ZQF_ERR);
  ZQUNLOCK(f);
}

int zqfile_fileno(zqfile* f) {
  ZQLOCK(f);
  int fd = 0;
  // Only the default file driver and the descriptor driver yield a descriptor; any other driver
  // gives 0. The descriptor driver's handle holds the descriptor plus one, so descriptor 0 still
  // passes the non-null check.
  if (f->handle && f->drv.read == zqfile_get_default_drv()->read)
    fd = os_file_get_fd(reinterpret_cast<os_file*>(f->handle));
  else if (f->handle && f->drv.read == zqfile_drv_find(ZQFILE_DRV_FD)->read)
    fd = static_cast<int>(f->handle - 1);
  ZQUNLOCK(f);
  return fd;
}
