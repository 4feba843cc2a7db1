/*
 * Turns an fopen-style mode and a share value into open flags for the file layer and flags for the
 * object. The first character picks read, write (create and truncate) or append. After it, 'b',
 * 't' and '+' are each taken once, and any other character ends the scan: "rb+" gives read-write
 * binary, while "rw" stays read-only. Share 16 adds nothing, 128 adds read sharing only to
 * read-only opens, and any unlisted value fails with VERR_INVALID_PARAMETER. Either output pointer
 * may be null.
 */
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/vfile/zqfile.h"

int zqfile_parse_mode(const char* mode, int share, uint32_t* open_flags, uint32_t* obj_flags) {
  if (!mode) return -1;
  uint32_t of = 0;
  uint32_t ff = 0;
  switch (mode[0]) {
    case 'r':
      of = OS_FILE_RDONLY;
      ff = ZQF_RDONLY;
      break;
    case 'w':
      of = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC;
      ff = ZQF_WRONLY;
      break;
    case 'a':
      of = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_APPEND;
      ff = ZQF_WRONLY | ZQF_APPEND;
      break;
    default:
      return -1;
  }
  bool rw = false;
  for (const char* p = mode + 1; *p; ++p) {
    if (*p == 'b' && !(ff & ZQF_BINARY)) {
      ff |= ZQF_BINARY;
    } else if (*p == 't' && !(ff & ZQF_BINARY)) {
    } else if (*p == '+' && !rw) {
      rw = true;
      // '+' swaps the access bits for read-write and leaves neither object access flag set; the
      // create, truncate and append bits stay.
      of = (of & ~uint32_t{OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR}) | OS_FILE_RDWR;
      ff &= ~uint32_t{ZQF_WRONLY | ZQF_RDONLY};
    } else {
      break;
    }
  }
  switch (share) {
    case 16:
      break;
    case 32:
      of |= OS_FILE_SHARE_READ | OS_FILE_SHARE_DELETE;
      break;
    case 48:
      of |= OS_FILE_SHARE_WRITE | OS_FILE_SHARE_DELETE;
      break;
    case 64:
      of |= OS_FILE_SHARE_READ | OS_FILE_SHARE_WRITE | OS_FILE_SHARE_DELETE;
      break;
    case 128:
      if ((of & (OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)) == OS_FILE_RDONLY) of |= OS_FILE_SHARE_READ;
      break;
    default:
      os_set_verr(VERR_INVALID_PARAMETER);
      return -1;
  }
  if (open_flags) *open_flags = of;
  if (obj_flags) *obj_flags = ff;
  return 0;
}
