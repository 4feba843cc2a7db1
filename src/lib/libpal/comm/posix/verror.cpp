// Mapping between the operating system's errno and the system's verrno.
#include <cerrno>
#include <cstddef>

#include "libpal/comm/verr.h"
#include "libpal/pal_log.h"

namespace {
// A table row mapping from to to. find returns the first row whose from equals the key.
struct pair {
  int from;
  int to;
};

// errno -> verrno. Several errno values may share one verrno.
constexpr pair kErrnoToVerr[] = {
    {EPERM, -38},
    {ENOENT, -102},
    {ESRCH, -50},
    {EINTR, -39},
    {EIO, -250},
    {ENXIO, -258},
    {E2BIG, -42},
    {ENOEXEC, -608},
    {EBADF, -4},
    {ECHILD, -50},
    {EAGAIN, -52},
    {ENOMEM, -8},
    {EACCES, -38},
    {EFAULT, -6},
    {EBUSY, -138},
    {EEXIST, -105},
    {EXDEV, -119},
    {ENODEV, -102},
    {ENOTDIR, -103},
    {EISDIR, -127},
    {EINVAL, -2},
    {ENFILE, -106},
    {EMFILE, -106},
    {ENOTTY, -36},
    {ETXTBSY, -114},
    {EFBIG, -128},
    {ENOSPC, -152},
    {ESPIPE, -109},
    {EROFS, -113},
    {EPIPE, -301},
    {EDOM, -2},
    {ERANGE, -2},
    {EDEADLK, -365},
    {ENAMETOOLONG, -120},
    {ENOLCK, -115},
    {ENOSYS, -12},
    {ENOTEMPTY, -125},
    {ELOOP, -156},
    {ENODATA, -304},
    {ENONET, -405},
    {EPROTO, -466},
    {EOVERFLOW, -42},
    {ENOTUNIQ, -406},
    {EBADFD, -4},
    {EILSEQ, -58},
    {ERESTART, -39},
    {ENOTSOCK, -438},
    {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},
    {EPROTOTYPE, -441},
    {ENOPROTOOPT, -442},
    {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444},
    {EOPNOTSUPP, -37},
    {EPFNOSUPPORT, -446},
    {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},
    {EADDRNOTAVAIL, -449},
    {ENETDOWN, -450},
    {ENETUNREACH, -451},
    {ENETRESET, -452},
    {ECONNABORTED, -453},
    {ECONNRESET, -454},
    {ENOBUFS, -455},
    {EISCONN, -456},
    {ENOTCONN, -457},
    {ESHUTDOWN, -458},
    {ETOOMANYREFS, -459},
    {ETIMEDOUT, -40},
    {ECONNREFUSED, -461},
    {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465},
    {EALREADY, -437},
    {EINPROGRESS, -436},
    {EDQUOT, -152},
    {ENOMEDIUM, -121},
    {EMEDIUMTYPE, -122},
    {ECANCELED, -14},
};

// verrno -> errno: where several errno values give one verrno, this names the
// one that comes back; -70, -252 and -445 have rows of their own.
constexpr pair kVerrToErrno[] = {
    {0, 0},
    {-1, EPERM},
    {-2, EINVAL},
    {-4, EBADF},
    {-6, EFAULT},
    {-8, ENOMEM},
    {-12, ENOSYS},
    {-14, ECANCELED},
    {-36, ENOTTY},
    {-37, EOPNOTSUPP},
    {-38, EPERM},
    {-39, EINTR},
    {-40, ETIMEDOUT},
    {-42, E2BIG},
    {-50, ESRCH},
    {-52, EAGAIN},
    {-58, EILSEQ},
    {-70, ECANCELED},
    {-102, ENOENT},
    {-103, ENOTDIR},
    {-105, EEXIST},
    {-106, EMFILE},
    {-109, ESPIPE},
    {-113, EROFS},
    {-114, ETXTBSY},
    {-115, ENOLCK},
    {-119, EXDEV},
    {-120, ENAMETOOLONG},
    {-121, ENOMEDIUM},
    {-122, EMEDIUMTYPE},
    {-125, ENOTEMPTY},
    {-127, EISDIR},
    {-128, EFBIG},
    {-138, EBUSY},
    {-152, ENOSPC},
    {-156, ELOOP},
    {-250, EIO},
    {-252, ENXIO},
    {-258, ENXIO},
    {-301, EPIPE},
    {-304, ENODATA},
    {-365, EDEADLK},
    {-405, ENONET},
    {-406, ENOTUNIQ},
    {-436, EINPROGRESS},
    {-437, EALREADY},
    {-438, ENOTSOCK},
    {-439, EDESTADDRREQ},
    {-440, EMSGSIZE},
    {-441, EPROTOTYPE},
    {-442, ENOPROTOOPT},
    {-443, EPROTONOSUPPORT},
    {-444, ESOCKTNOSUPPORT},
    {-445, EOPNOTSUPP},
    {-446, EPFNOSUPPORT},
    {-447, EAFNOSUPPORT},
    {-448, EADDRINUSE},
    {-449, EADDRNOTAVAIL},
    {-450, ENETDOWN},
    {-451, ENETUNREACH},
    {-452, ENETRESET},
    {-453, ECONNABORTED},
    {-454, ECONNRESET},
    {-455, ENOBUFS},
    {-456, EISCONN},
    {-457, ENOTCONN},
    {-458, ESHUTDOWN},
    {-459, ETOOMANYREFS},
    {-461, ECONNREFUSED},
    {-464, EHOSTDOWN},
    {-465, EHOSTUNREACH},
    {-466, EPROTO},
    {-608, ENOEXEC},
};

// Linear scan in table order, so with a repeated key the earliest row wins. Returns null when no
// row matches.
template <size_t N>
const pair* find(const pair (&tab)[N], int key) {
  for (const pair& p : tab)
    if (p.from == key) return &p;
  return nullptr;
}
}  // namespace

// 0 maps to 0 without a lookup. Any errno without a row gives -1 and a logged warning. For
// example, ENOMEM gives -8.
int os_verr_get(int eno) {
  if (eno == 0) return 0;
  if (const pair* p = find(kErrnoToVerr, eno)) return p->to;
  LOG_WARN("unkown eno=%d\n", eno);
  return -1;
}

// Several errno values share a verrno in kErrnoToVerr, so the round trip is not exact. ENFILE and
// EMFILE both give -106, but -106 comes back as EMFILE. 0 maps to 0 through its own row. A code
// without a row gives EPERM and a warning.
int verr_2_posix(int verrno) {
  if (const pair* p = find(kVerrToErrno, verrno)) return p->to;
  LOG_WARN("unkown verrno = %d\n", verrno);
  return EPERM;
}

// errno and the return value always agree, so callers can use either one.
int verr_set_errno(int verrno) {
  int e = verr_2_posix(verrno);
  errno = e;
  return e;
}

// Same as verr_set_errno.
int os_set_verr(int verrno) { return verr_set_errno(verrno); }

int os_nop(int x) { return x; }
