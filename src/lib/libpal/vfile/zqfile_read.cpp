// Buffered reading, line reads and pushing bytes back.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_utf.h"
#include "libpal/vfile/zqfile_imp.h"
#include "libpal/vfile/zqfile_stream.h"

namespace {

// Sets the end-of-file or error flag for a read result of 0 or below.
ssize_t read_flagged(zqfile* f, void* buf, size_t len) {
  const ssize_t r = zqf_drv_read(f, buf, len);
  if (r == 0) f->flags |= ZQF_EOF;
  if (r < 0) f->flags |= ZQF_ERR;
  return r;
}

// Called with the read buffer empty. Reads n - 1 bytes straight into dst
// and then a buffer's worth, of which the first byte completes dst; returns
// the bytes given to dst (0 at end of file or on failure).
size_t refill(zqfile* f, uint8_t* dst, size_t n) {
  if (f->wbase && f->wpos > f->wbase) {
    __zqfile_writv(f, nullptr, 0);
    if (!f->wend) return 0;
  }
  f->wbase = f->wpos = f->wend = nullptr;
  if (f->flags & ZQF_WRONLY) {
    f->flags |= ZQF_ERR;
    return 0;
  }
  if (f->flags & ZQF_EOF) return 0;
  const size_t direct = f->buf_size ? n - 1 : n;
  size_t got = 0;
  if (direct) {
    const ssize_t r = read_flagged(f, dst, direct);
    if (r <= 0) return 0;
    got = static_cast<size_t>(r);
    if (got < direct || !f->buf_size) return got;
  }
  const ssize_t r = read_flagged(f, f->buf, f->buf_size);
  f->rpos = f->rend = f->buf;
  if (r <= 0) return got;
  f->rend = f->buf + r;
  dst[n - 1] = *f->rpos++;
  return n;
}

int getc_binary(zqfile* f) {
  if (f->rpos && f->rpos < f->rend) return *f->rpos++;
  uint8_t c;
  return refill(f, &c, 1) == 1 ? c : -1;
}

int getc_locked(zqfile* f) {
  if (f->flags & ZQF_BINARY) return getc_binary(f);
  for (;;) {  // ends at the first byte that is not a carriage return, or -1
    const int c = getc_binary(f);
    if (c != '\r') return c;
  }
}

size_t read_locked(zqfile* f, uint8_t* dst, size_t n) {
  size_t done = 0;
  if (!(f->flags & ZQF_BINARY)) {
    for (; done < n; ++done) {
      const int c = getc_locked(f);
      if (c < 0) break;
      dst[done] = static_cast<uint8_t>(c);
    }
    return done;
  }
  if (f->rpos && f->rpos < f->rend) {
    done = std::min(n, static_cast<size_t>(f->rend - f->rpos));
    memcpy(dst, f->rpos, done);
    f->rpos += done;
  }
  while (done < n) {
    const size_t r = refill(f, dst + done, n - done);
    if (r == 0) break;
    done += r;
  }
  return done;
}

}  // namespace

ssize_t zqf_drv_read(zqfile* f, void* buf, size_t len) {
  if (!f->drv.read) {
    errno = ENOTSUP;
    return -1;
  }
  zqfile_crypt_fn crypt = zqf_crypt_fn();
  const bool ciphered = f->crypt_ctx && crypt;
  const int64_t pos = ciphered ? zqf_drv_seek(f, 0, SEEK_CUR) : 0;
  const ssize_t r = f->drv.read(f->handle, buf, len);
  if (r > 0 && ciphered && crypt(f->crypt_ctx, 0, buf, static_cast<size_t>(r), pos) < 0) return -1;
  return r;
}

size_t zqfile_fread(void* buf, size_t size, size_t count, zqfile* f) {
  if (size == 0 || count == 0 || count > SIZE_MAX / size) return 0;
  ZQLOCK(f);
  const size_t n = read_locked(f, static_cast<uint8_t*>(buf), size * count);
  ZQUNLOCK(f);
  return n / size;
}

int zqfile_fgetc(zqfile* f) {
  ZQLOCK(f);
  const int c = getc_locked(f);
  ZQUNLOCK(f);
  return c;
}

int zqfile_getchar() { return zqfile_fgetc(zq_stdin); }

char* zqfile_fgets(char* buf, int n, zqfile* f) {
  if (n <= 0 || !buf) return nullptr;
  buf[0] = 0;
  if (n == 1) return buf;
  ZQLOCK(f);
  char* p = buf;
  size_t room = static_cast<size_t>(n) - 1;
  bool eol = false;
  while (room && !eol) {
    if (f->rpos && f->rpos < f->rend) {
      const size_t avail = std::min(room, static_cast<size_t>(f->rend - f->rpos));
      const auto* nl = static_cast<const uint8_t*>(memchr(f->rpos, '\n', avail));
      const size_t k = nl ? static_cast<size_t>(nl - f->rpos) + 1 : avail;
      memcpy(p, f->rpos, k);
      f->rpos += k;
      p += k;
      room -= k;
      eol = nl != nullptr;
      continue;
    }
    // The buffer is empty: one byte brings the next buffer's worth. It is
    // taken as it is, so that a line reads alike wherever a refill falls.
    const int c = getc_binary(f);
    if (c < 0) break;
    *p++ = static_cast<char>(c);
    --room;
    eol = c == '\n';
  }
  const bool failed = p == buf || (f->flags & ZQF_ERR);
  ZQUNLOCK(f);
  if (failed) {
    buf[0] = 0;
    return nullptr;
  }
  *p = 0;
  const size_t len = static_cast<size_t>(p - buf);
  if (len >= 2 && buf[len - 2] == '\r' && buf[len - 1] == '\n') {
    buf[len - 2] = '\n';
    buf[len - 1] = 0;
  } else if (buf[len - 1] == '\r') {
    buf[len - 1] = 0;
  }
  return buf;
}

char* zqfile_gets(char* buf, int n) { return zqfile_fgets(buf, n, zq_stdin); }

char* zqgets_to_utf8(char* buf, int n, zqfile* f) {
  if (!zqfile_fgets(buf, n, f)) return nullptr;
  if (f->code_page == 65001) return buf;
  char* utf8 = str_iconv_to_utf8(static_cast<int>(f->code_page), buf);
  if (!utf8) {
    LOG_ERR("str_iconv_to_utf8 failed\n");
    return nullptr;
  }
  str_safecopy_trunc(buf, static_cast<size_t>(n), utf8);
  os_free(utf8);
  return buf;
}

ssize_t zqfile_getline(char** line, size_t* cap, zqfile* f) {
  if (!line || !cap) return -1;
  ZQLOCK(f);
  size_t len = 0;
  ssize_t result = -1;
  for (;;) {  // ends at "\n", at end of input or when memory runs out
    const int c = getc_locked(f);
    if (c < 0) {
      if (len) result = static_cast<ssize_t>(len);
      break;
    }
    if (!*line || len + 2 > *cap) {
      const size_t grown = *line ? *cap + *cap / 4 + 64 : std::max<size_t>(*cap, 64);
      char* p = static_cast<char*>(os_realloc(*line, grown));
      if (!p) break;
      *line = p;
      *cap = grown;
    }
    (*line)[len++] = static_cast<char>(c);
    (*line)[len] = 0;
    if (c == '\n') {
      result = static_cast<ssize_t>(len);
      break;
    }
  }
  ZQUNLOCK(f);
  return result;
}

int zqfile_ungetc(int c, zqfile* f) {
  if (c == -1) return -1;
  ZQLOCK(f);
  int r = -1;
  if (!f->rpos) {
    if (zqf_flush_locked(f) == 0) f->rpos = f->rend = f->buf;
  }
  if (f->rpos && f->rpos > f->buf - 8) {
    *--f->rpos = static_cast<uint8_t>(c);
    f->flags &= ~ZQF_EOF;
    r = static_cast<uint8_t>(c);
  }
  ZQUNLOCK(f);
  return r;
}

int zqfile_skip_bom(zqfile* f) {
  static const uint8_t kBom[3] = {0xef, 0xbb, 0xbf};
  ZQLOCK(f);
  uint8_t head[3];
  size_t got = 0;
  for (int i = 0; i < 3 && got < 3; ++i) {  // a pipe may deliver in pieces
    const ssize_t r = zqf_drv_read(f, head + got, 3 - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  int r = 0;
  if (got == 3 && memcmp(head, kBom, 3) == 0) {
    f->code_page = 65001;
    r = 1;
  } else if (got && zqf_drv_seek(f, -static_cast<int64_t>(got), SEEK_CUR) < 0) {
    // Cannot move back (a pipe): the bytes wait in the unget area.
    f->rpos = f->buf - got;
    f->rend = f->buf;
    memcpy(f->rpos, head, got);
  }
  ZQUNLOCK(f);
  return r;
}
