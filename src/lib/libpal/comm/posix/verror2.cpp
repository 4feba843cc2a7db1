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

static void errp_fill(errp_rec* errp, const char* file, int line, const char* func, int verrno,
                      const char* fmt, va_list ap) {
  errp->file = file;
  errp->func = func;
  errp->line = line;
  errp->verrno = verrno;
  errp->msg[0] = 0;
  // Cut to the field as vsnprintf cuts: a long message is still useful.
  if (fmt) vsnprintf(errp->msg, sizeof errp->msg, fmt, ap);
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
}

const char* errp_str(const errp_rec* errp) { return errp->msg[0] ? errp->msg : verr2str(errp->verrno); }

void errp_copy(errp_rec* dst, const errp_rec* src) {
  if (dst == src) return;
  dst->file = src->file;
  dst->line = src->line;
  dst->func = src->func;
  dst->verrno = src->verrno;
  str_safecopy(dst->msg, sizeof dst->msg, src->msg);
}
