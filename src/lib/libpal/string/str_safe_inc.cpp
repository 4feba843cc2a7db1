/*
 * Implements the bounded copy, append and format operations of str_safe.h. Copies go through
 * copy_imp and appends through cat_imp: both check the contract, cat_imp also finds the existing
 * terminator, and then both hand the work to copy_into at offset 0 or at that length. copy_into
 * either fits the text or applies the mode: overflow() empties the buffer and returns
 * STR_SAFE_OVERFLOW, or the text is cut at the buffer's last byte. The formatting forms rest on
 * vsnprintf through str_vsprintf_s_imp, and strcat_vprintf appends by formatting into the space
 * after the existing text.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// A broken contract stops the process like a failed hard assertion.
#define STR_CONTRACT(cond)                           \
  do {                                               \
    if (!(cond)) {                                   \
      LOG_ERR("expr[%s]: %s\n", "_Expr_val", #cond); \
      pl_assert_trap();                              \
    }                                                \
  } while (0)

// The public int `report` arguments map onto these, and any non-zero value selects kReport.
enum report_mode { kTrunc = 0, kReport = 1 };

// The text that did not fit may be anything a user typed (a password, a
// key, a signed URL): the report names the sizes only, at debug level,
// where a refusal of its own tells the user what went wrong.
int overflow(char* dest, size_t size, size_t need) {
  // Only the two sizes are logged, never any of the source.
  LOG_DBG("buf_size=%u need_size=%u\n", static_cast<unsigned>(size), static_cast<unsigned>(need));
  pl_dump_stack_at(LOG2_DBG);
  // buf[0] is emptied, not the write position, so an overflowing append drops the earlier text too
  // and the caller never sees a half-built result.
  dest[0] = 0;
  errno = ERANGE;
  return STR_SAFE_OVERFLOW;
}

// Copies src into dest (room bytes, terminator included). Returns 0, or the
// result of the overflow policy; `prefix` is the length already in the buffer.
int copy_into(char* buf, size_t size, size_t prefix, const char* src, long count, int mode) {
  char* dest = buf + prefix;
  const size_t room = size - prefix;
  // With count < 0 the copy goes byte by byte, so src is read no further than its terminator or
  // the room, whichever comes first.
  if (count < 0) {
    for (size_t i = 0; i < room; ++i) {
      dest[i] = src[i];
      if (!src[i]) return 0;
    }
    // The room ran out before a terminator: size 8, prefix 3 and src "hello" leave room 5, all of
    // it taken by letters, so need is 3 + 5 + 1 = 9.
    if (mode != kTrunc) return overflow(buf, size, prefix + strlen(src) + 1);
    // When truncating, the buffer's last byte becomes the terminator: "xyz" plus "hello" in 8
    // bytes gives "xyzhell".
    buf[size - 1] = 0;
    return 0;
  }
  // With a count, exactly n bytes of src are copied whatever they hold, so src must have n
  // readable bytes, and n plus a terminator must fit in room.
  const size_t n = static_cast<size_t>(count);
  if (n + 1 <= room) {
    memcpy(dest, src, n);
    dest[n] = 0;
    return 0;
  }
  if (mode != kTrunc) return overflow(buf, size, prefix + n + 1);
  // room - 1 bytes fill the buffer up to its last byte, which then takes the terminator.
  memcpy(dest, src, room - 1);
  buf[size - 1] = 0;
  return 0;
}

int copy_imp(char* dest, size_t size, const char* src, long count, int mode) {
  // A copy onto itself changes nothing, so it returns 0 before any check.
  if (dest == src) return 0;
  STR_CONTRACT((dest) != NULL && (size) > 0);
  // A null src empties the destination before the contract stops the process.
  if (!src) dest[0] = 0;
  STR_CONTRACT((src) != NULL);
  return copy_into(dest, size, 0, src, count, mode);
}

int cat_imp(char* dest, size_t size, const char* src, long count, int mode) {
  STR_CONTRACT((dest) != NULL && (size) > 0);
  if (!src) dest[0] = 0;
  STR_CONTRACT((src) != NULL);
  // The existing text must end within size bytes, and memchr looks no further than the buffer to
  // find its end.
  const void* nul = memchr(dest, 0, size);
  if (!nul) {
    dest[0] = 0;
    STR_CONTRACT(("String is not null terminated" && 0));
  }
  // i is the current length, which is where the appended text starts.
  const size_t i = static_cast<size_t>(static_cast<const char*>(nul) - dest);
  return copy_into(dest, size, i, src, count, mode);
}

}  // namespace

int str_safecopy_imp(char* dest, size_t size, const char* src, long count, int report) {
  return copy_imp(dest, size, src, count, report ? kReport : kTrunc);
}
int str_safecopy(char* dest, size_t size, const char* src) { return copy_imp(dest, size, src, -1, kReport); }
int str_safecopy_trunc(char* dest, size_t size, const char* src) {
  return copy_imp(dest, size, src, -1, kTrunc);
}
int str_safencopy(char* dest, size_t size, const char* src, long count) {
  return copy_imp(dest, size, src, count, kReport);
}
// The arguments come in (dest, src, size) order, and the result is the length actually kept, not a
// status.
int str_safecopy_len(char* dest, const char* src, size_t size) {
  copy_imp(dest, size, src, -1, kTrunc);
  return static_cast<int>(strlen(dest));
}
int str_safecopy_secret(char* dest, size_t size, const char* src) {
  return copy_imp(dest, size, src, -1, kReport);
}

int str_safecat_imp(char* dest, size_t size, const char* src, long count, int report) {
  return cat_imp(dest, size, src, count, report ? kReport : kTrunc);
}
int str_safecat(char* dest, size_t size, const char* src) { return cat_imp(dest, size, src, -1, kReport); }
int str_safecat_trunc(char* dest, size_t size, const char* src) {
  return cat_imp(dest, size, src, -1, kTrunc);
}
int str_safencat(char* dest, size_t size, const char* src, long count) {
  return cat_imp(dest, size, src, count, kReport);
}
int str_safecat_chr(char* dest, size_t size, char c) {
  // This is a one-character text; a c of 0 makes it empty, so nothing is appended and the result
  // is 0.
  const char s[2] = {c, 0};
  return cat_imp(dest, size, s, -1, kReport);
}
int str_safecat_secret(char* dest, size_t size, const char* src) {
  return cat_imp(dest, size, src, -1, kReport);
}

int str_vsprintf_s_imp(char* buf, size_t size, const char* fmt, va_list ap, int report) {
  // r is the whole length the formatted text needs, without terminator, whatever size allows.
  const int r = vsnprintf(buf, size, fmt, ap);
  // A negative r is an output or encoding error; the format is logged, but never the arguments.
  if (r < 0) {
    const int eno = errno;
    buf[0] = 0;
    LOG_ERR("buf_size=%u fmt=[%s] eno=[%d] [%s]\n", static_cast<unsigned>(size), fmt, eno, strerror(eno));
    pl_dump_stack();
    return r;
  }
  // The text fitted, and r is the length written.
  if (static_cast<size_t>(r) < size) return r;
  // When reporting, size 5 for "abcdefg" gives r = 7: the buffer is emptied and 7 is returned.
  if (report) {
    buf[0] = 0;
    LOG_DBG("buf_size=%u need_size=%u fmt=[%s]\n", static_cast<unsigned>(size), static_cast<unsigned>(r) + 1,
            fmt);
    pl_dump_stack_at(LOG2_DBG);
    return r;
  }
  // In the truncating case the same input leaves "abcd" and returns 4.
  return static_cast<int>(size - 1);  // vsnprintf already cut and terminated
}

int str_vsprintf_s(char* buf, size_t size, const char* fmt, va_list ap) {
  return str_vsprintf_s_imp(buf, size, fmt, ap, 1);
}
int str_vsprintf_s2(char* buf, size_t size, const char* fmt, va_list ap) {
  return str_vsprintf_s_imp(buf, size, fmt, ap, 0);
}

int str_sprintf_s(char* buf, size_t size, const char* fmt, ...) {
  // The buffer is checked here because str_vsprintf_s_imp writes buf[0] on failure without a check
  // of its own.
  STR_CONTRACT((buf) != NULL && (size) > 0);
  va_list ap;
  va_start(ap, fmt);
  const int r = str_vsprintf_s_imp(buf, size, fmt, ap, 1);
  va_end(ap);
  return r;
}

int str_sprintf_s2(char* buf, size_t size, const char* fmt, ...) {
  STR_CONTRACT((buf) != NULL && (size) > 0);
  va_list ap;
  va_start(ap, fmt);
  const int r = str_vsprintf_s_imp(buf, size, fmt, ap, 0);
  va_end(ap);
  return r;
}

int strcat_vprintf(char* buf, size_t size, const char* fmt, va_list ap, int report) {
  // strnlen keeps the scan inside size; len == size means the buffer holds no terminator, and
  // nothing is appended.
  const size_t len = strnlen(buf, size);
  if (len >= size) return -1;
  const int r = str_vsprintf_s_imp(buf + len, size - len, fmt, ap, report);
  // The append succeeds only when the piece fitted after the text: "ab" in 8 bytes plus "cde"
  // gives r = 3 < 6 and returns 5.
  if (r >= 0 && static_cast<size_t>(r) < size - len) return static_cast<int>(len + r);
  return -1;
}

int strcat_printf(char* buf, size_t size, const char* fmt, ...) {
  STR_CONTRACT((buf) != NULL && (size) > 0);
  va_list ap;
  va_start(ap, fmt);
  const int r = strcat_vprintf(buf, size, fmt, ap, 1);
  va_end(ap);
  return r;
}

int strcat_printf2(char* buf, size_t size, const char* fmt, ...) {
  STR_CONTRACT((buf) != NULL && (size) > 0);
  va_list ap;
  va_start(ap, fmt);
  const int r = strcat_vprintf(buf, size, fmt, ap, 0);
  va_end(ap);
  return r;
}
