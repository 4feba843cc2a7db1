/*
 * Packs NUL-terminated strings, or iovec pieces, back to back into one buffer through the packer
 * class. In strict mode a piece that does not fit fails the call with -1, and earlier pieces stay
 * in the buffer. In truncating mode the last piece is cut to the room left, and a full buffer gets
 * a NUL in its last byte. Success returns the bytes used.
 */
#include "libpal/memory/mem_str.h"

#include <cstdarg>
#include <cstring>

#include "libpal/os/os_assert.h"

namespace {

bool fits(size_t slen, size_t blen) {
  CHK_ASSERT(slen <= blen, false);
  return true;
}

// One packing pass over a buffer.
class packer {
 public:
  packer(void* buf, size_t size, bool trunc) : buf_(static_cast<char*>(buf)), size_(size), trunc_(trunc) {}

  // Appends one piece; false when packing must stop (failed or full).
  bool add(const void* data, size_t slen) {
    const size_t blen = size_ - used_;
    // In strict mode, a piece longer than the room left fails through the CHK_ASSERT in fits
    // before anything of it is copied.
    if (!trunc_ && !fits(slen, blen)) {
      failed_ = true;
      return false;
    }
    // Copies what fits; in strict mode that is always slen.
    const size_t n = slen < blen ? slen : blen;
    memcpy(buf_ + used_, data, n);
    used_ += n;
    // Size 8 with "abc", "hello": 4 bytes, then 4 of 6. The buffer is full, so byte 7 ('l')
    // becomes NUL and the result is 8.
    if (trunc_ && used_ == size_) {
      if (size_) buf_[size_ - 1] = 0;
      return false;
    }
    return true;
  }

  int result() const { return failed_ ? -1 : static_cast<int>(used_); }

 private:
  char* buf_;
  size_t size_;
  bool trunc_;
  size_t used_ = 0;
  bool failed_ = false;
};

int pack_strs(char* buf, size_t size, bool trunc, const char* text, va_list ap) {
  CHK_ASSERT(buf, -1);
  packer p(buf, size, trunc);
  // The variadic list ends at the first null pointer; a null text gives 0. Each string is copied
  // with its NUL (strlen + 1).
  for (const char* t = text; t; t = va_arg(ap, const char*)) {
    if (!p.add(t, strlen(t) + 1)) break;
  }
  return p.result();
}

int pack_iov(void* buf, size_t size, const struct iovec* pieces, size_t count, bool trunc) {
  CHK_ASSERT(buf && (pieces || count == 0), -1);
  packer p(buf, size, trunc);
  for (size_t i = 0; i < count; i++) {
    if (!p.add(pieces[i].iov_base, pieces[i].iov_len)) break;
  }
  return p.result();
}

}  // namespace

int mem_pack_strs(char* buf, size_t size, const char* text, ...) {
  va_list ap;
  va_start(ap, text);
  const int r = pack_strs(buf, size, false, text, ap);
  va_end(ap);
  return r;
}

int mem_pack_strs_trunc(char* buf, size_t size, const char* text, ...) {
  va_list ap;
  va_start(ap, text);
  const int r = pack_strs(buf, size, true, text, ap);
  va_end(ap);
  return r;
}

int mem_pack_iov(void* buf, size_t size, const struct iovec* pieces, size_t count) {
  return pack_iov(buf, size, pieces, count, false);
}

int mem_pack_iov_trunc(void* buf, size_t size, const struct iovec* pieces, size_t count) {
  return pack_iov(buf, size, pieces, count, true);
}
