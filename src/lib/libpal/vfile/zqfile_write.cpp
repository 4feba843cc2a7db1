// Buffered writing and flushing.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/pal_log.h"
#include "libpal/vfile/zqfile_imp.h"
#include "libpal/vfile/zqfile_stream.h"

namespace {

// One piece through the cipher hook (a copy is transformed, the caller's
// bytes stay as they are) and the driver.
ssize_t write_raw(zqfile* f, const void* data, size_t len) {
  if (!f->drv.write) {
    errno = ENOTSUP;
    return -1;
  }
  zqfile_crypt_fn crypt = zqf_crypt_fn();
  if (!f->crypt_ctx || !crypt) return f->drv.write(f->handle, data, len);
  const int64_t pos = zqf_drv_seek(f, 0, (f->flags & ZQF_APPEND) ? SEEK_END : SEEK_CUR);
  uint8_t tmp[8192];
  const size_t n = len < sizeof(tmp) ? len : sizeof(tmp);
  memcpy(tmp, data, n);
  if (crypt(f->crypt_ctx, 1, tmp, n, pos) < 0) return -1;
  return f->drv.write(f->handle, tmp, n);
}

// Newline conversion: each "\n" not preceded by "\r" in this call's data is
// written as "\r\n", in chunks of at most 8191 bytes. Returns the data bytes
// written (inserted '\r' not counted), or -1 when a chunk write fails.
ssize_t write_crlf(zqfile* f, const uint8_t* data, size_t len) {
  uint8_t chunk[8192];
  size_t done = 0;
  while (done < len) {
    size_t out = 0;
    size_t i = done;
    while (out < 8190 && i < len) {
      if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) chunk[out++] = '\r';
      chunk[out++] = data[i++];
    }
    size_t put = 0;
    while (put < out) {
      const ssize_t w = write_raw(f, chunk + put, out - put);
      if (w <= 0) {
        if (done == 0 && put == 0) return -1;
        break;
      }
      put += static_cast<size_t>(w);
    }
    if (put == out) {
      done = i;
      continue;
    }
    // Short write: count the data bytes whose output went out whole.
    size_t o = 0;
    for (size_t k = done; k < i; ++k) {
      const size_t need = (data[k] == '\n' && (k == 0 || data[k - 1] != '\r')) ? 2 : 1;
      if (o + need > put) break;
      o += need;
      ++done;
    }
    break;
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_piece(zqfile* f, const uint8_t* data, size_t len) {
  return (f->flags & ZQF_CRLF) ? write_crlf(f, data, len) : write_raw(f, data, len);
}

// All of data, going on after short writes; false when the driver fails.
bool write_all(zqfile* f, const uint8_t* data, size_t len, size_t* done) {
  *done = 0;
  while (*done < len) {
    const ssize_t w = write_piece(f, data + *done, len - *done);
    if (w <= 0) return false;
    *done += static_cast<size_t>(w);
  }
  return true;
}

size_t buffered_write(zqfile* f, const uint8_t* data, size_t n) {
  if (!f->wend) {
    if (f->flags & ZQF_RDONLY) {
      f->flags |= ZQF_ERR;
      return 0;
    }
    // Unread input goes back to the driver before the buffer turns over.
    if (zqf_flush_locked(f) != 0) {
      f->flags |= ZQF_ERR;
      return 0;
    }
    f->rpos = f->rend = nullptr;
    f->wbase = f->wpos = f->buf;
    f->wend = f->buf + f->buf_size;
  }
  if (n > static_cast<size_t>(f->wend - f->wpos)) {
    const ssize_t r = __zqfile_writv(f, data, n);
    return r < 0 ? 0 : static_cast<size_t>(r);
  }
  memcpy(f->wpos, data, n);
  f->wpos += n;
  return n;
}

}  // namespace

ssize_t zqf_drv_write(zqfile* f, const void* buf, size_t len) {
  return write_piece(f, static_cast<const uint8_t*>(buf), len);
}

ssize_t __zqfile_writv(zqfile* f, const void* data, size_t n) {
  size_t done = 0;
  const size_t pending = f->wbase ? static_cast<size_t>(f->wpos - f->wbase) : 0;
  bool ok = write_all(f, f->wbase, pending, &done);
  done = 0;
  if (ok) ok = write_all(f, static_cast<const uint8_t*>(data), n, &done);
  if (!ok) {
    f->wbase = f->wpos = f->wend = nullptr;
    f->flags |= ZQF_ERR;
    return static_cast<ssize_t>(done);
  }
  f->wbase = f->wpos = f->buf;
  f->wend = f->buf + f->buf_size;
  return static_cast<ssize_t>(n);
}

int zqf_flush_locked(zqfile* f) {
  if (f->wbase && f->wpos > f->wbase) {
    __zqfile_writv(f, nullptr, 0);
    if (!f->wend) return -1;
  }
  if (f->rpos && f->rpos < f->rend) {
    // Unread input: move the driver back over it. When it cannot move, the
    // input stays buffered rather than being lost.
    if (zqf_drv_seek(f, -(f->rend - f->rpos), SEEK_CUR) < 0) return -1;
  }
  f->rpos = f->rend = f->wbase = f->wpos = f->wend = nullptr;
  return 0;
}

size_t zqfile_fwrite(const void* buf, size_t size, size_t count, zqfile* f) {
  if (size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  ZQLOCK(f);
  const size_t n = buffered_write(f, static_cast<const uint8_t*>(buf), size * count);
  ZQUNLOCK(f);
  return n == size * count ? count : n / size;
}

int zqfile_fputc(int c, zqfile* f) {
  const uint8_t b = static_cast<uint8_t>(c);
  return zqfile_fwrite(&b, 1, 1, f) == 1 ? b : -1;
}

int zqfile_fputs(const char* text, zqfile* f) {
  const size_t len = strlen(text);
  ZQLOCK(f);
  int r = -1;
  if (buffered_write(f, reinterpret_cast<const uint8_t*>(text), len) == len &&
      buffered_write(f, reinterpret_cast<const uint8_t*>("\n"), 1) == 1)
    r = 1;
  ZQUNLOCK(f);
  return r;
}

static int zqfile_vfprintf(zqfile* f, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
static int zqfile_vfprintf(zqfile* f, const char* fmt, va_list ap) {
  char* text = nullptr;
  const int n = os_vasprintf(&text, fmt, ap);
  if (n < 0) return n;
  const size_t put = zqfile_fwrite(text, 1, static_cast<size_t>(n), f);
  os_free(text);
  return put == static_cast<size_t>(n) ? n : -1;
}

int zqfile_fprintf(zqfile* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = zqfile_vfprintf(f, fmt, ap);
  va_end(ap);
  return n;
}

int zqfile_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = zqfile_vfprintf(zq_stdout, fmt, ap);
  va_end(ap);
  return n;
}

int zqfile_putchar(int c) { return zqfile_fputc(c, zq_stdout); }
int zqfile_puts(const char* text) { return zqfile_fputs(text, zq_stdout); }

int zqfile_fflush(zqfile* f) {
  if (!f) return zqfile_flush_all();
  ZQLOCK(f);
  const int r = zqf_flush_locked(f);
  ZQUNLOCK(f);
  return r;
}
