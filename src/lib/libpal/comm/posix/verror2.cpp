// Texts of errno values and the error record.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

const char* os_strerror_of(int eno) { return eno == 0 ? "ok" : strerror(eno); }
const char* os_strerror() { return os_strerror_of(errno); }
const char* os_last_strerror() { return os_strerror_of(errno); }

char* os_strerror_buf(int eno, char* buf, unsigned size) {
  if (!buf || size == 0) return buf;
  if (eno == 0) {
    str_safecopy_trunc(buf, size, "ok");
  } else {
    char tmp[1024];
    const char* t = strerror_r(eno, tmp, sizeof tmp);  // GNU form
    str_safecopy_trunc(buf, size, t ? t : "");
  }
  str_trim(buf);
  if (!buf[0])
    str_sprintf_s2(buf, size, "unkown os_errno=%u (0x%x)", static_cast<unsigned>(eno),
                   static_cast<unsigned>(eno));
  return buf;
}

namespace {

// Where the own lines after the message begin.
size_t lines_start(const errp_rec* errp) { return strnlen(errp->msg, sizeof errp->msg - 1) + 1; }

// The own lines end right after the message: there are none.
void end_lines(errp_rec* errp) {
  const size_t at = lines_start(errp);
  if (at < sizeof errp->msg) errp->msg[at] = 0;
}

// The size of the message's own lines with the empty one that ends them
// (0 when the message fills the field).
size_t lines_size(const errp_rec* errp) {
  const size_t start = lines_start(errp);
  size_t at = start;
  while (at < sizeof errp->msg && errp->msg[at]) at += strnlen(errp->msg + at, sizeof errp->msg - at) + 1;
  return at < sizeof errp->msg ? at + 1 - start : 0;
}

}  // namespace

static void errp_fill(errp_rec* errp, const char* file, int line, const char* func, int verrno,
                      const char* fmt, va_list ap) {
  errp->file = file;
  errp->func = func;
  errp->line = line;
  errp->verrno = verrno;
  errp->msg[0] = 0;
  // Cut to the field as vsnprintf cuts: a long message is still useful.
  if (fmt) vsnprintf(errp->msg, sizeof errp->msg, fmt, ap);
  end_lines(errp);
}

void errp_set(errp_rec* errp, const char* file, int line, const char* func, int verrno, const char* fmt,
              ...) {
  if (!errp) return;
  va_list ap;
  va_start(ap, fmt);
  errp_fill(errp, file, line, func, verrno, fmt, ap);
  va_end(ap);
}

void errp_set2(errp_rec* errp, const char* file, int line, const char* func, int verrno, const char* extra,
               const char* fmt, ...) {
  if (!errp) return;
  va_list ap;
  va_start(ap, fmt);
  errp_fill(errp, file, line, func, verrno, fmt, ap);
  va_end(ap);
  if (!str_ends_with(errp->msg, " ")) str_safecat(errp->msg, sizeof errp->msg, " ");
  str_safecat(errp->msg, sizeof errp->msg, extra ? extra : "");
  end_lines(errp);
}

const char* errp_str(const errp_rec* errp) { return errp->msg[0] ? errp->msg : verr2str(errp->verrno); }

void errp_copy(errp_rec* dst, const errp_rec* src) {
  if (dst == src) return;
  dst->file = src->file;
  dst->line = src->line;
  dst->func = src->func;
  dst->verrno = src->verrno;
  str_safecopy(dst->msg, sizeof dst->msg, src->msg);
  end_lines(dst);
  // The lines go with the message, or none of them.
  const size_t n = lines_size(src);
  if (n > 1 && lines_start(src) == lines_start(dst))
    memcpy(dst->msg + lines_start(dst), src->msg + lines_start(src), n);
}

void errp_add_line(errp_rec* errp, const char* line) {
  if (!errp || !line || !*line) return;
  const size_t have = lines_size(errp);
  if (have == 0) return;
  // The new line goes where the empty one stood, and a new empty one after it.
  const size_t at = lines_start(errp) + have - 1, n = strlen(line);
  if (at + n + 2 > sizeof errp->msg) return;
  memcpy(errp->msg + at, line, n + 1);
  errp->msg[at + n + 1] = 0;
}

const char* errp_lines(const errp_rec* errp) {
  if (!errp || lines_size(errp) == 0) return "";
  return errp->msg + lines_start(errp);
}
