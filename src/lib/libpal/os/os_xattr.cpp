/*
 * Wraps the no-follow extended-attribute calls and adds a file-layer driver that exposes one
 * attribute's value as a file. Open either copies the current value into a heap buffer (read mode)
 * or starts empty. Reads and writes move a private position inside that buffer, and close writes
 * the whole buffer back with one lsetxattr if anything was written. The listing helpers query a
 * size, allocate, then fetch.
 */
#include "libpal/os/os_xattr.h"

#include <linux/limits.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"

ssize_t os_getxattr(const char* path, const char* name, void* value, size_t size) {
  return lgetxattr(path, name, value, size);
}

int os_setxattr(const char* path, const char* name, const void* value, size_t size, int flag) {
  return lsetxattr(path, name, value, size, pl_setxattr_flag_2_os(flag));
}

int os_removexattr(const char* path, const char* name) { return lremovexattr(path, name); }

ssize_t os_listxattr(const char* path, char* list, size_t size) { return llistxattr(path, list, size); }

int os_setxattr_flag_2_pl(int flag) {
  if (flag == 0 || flag == XATTR_CREATE || flag == XATTR_REPLACE) return flag;
  LOG_ERR("flag=%d error: unspport\n", flag);
  return 0;
}

// Flags 0, 1 and 2 pass through unchanged; any other value is logged and becomes 0, which lets
// lsetxattr either create or replace.
int pl_setxattr_flag_2_os(int flag) {
  if (flag == 0 || flag == 1 || flag == 2) return flag;
  LOG_ERR("flag=%d error: unspport\n", flag);
  return 0;
}

namespace {
// The names of path's attributes ("a\0b\0"), empty when it has none.
bool list_names(const char* path, std::vector<char>* names) {
  // An attribute can be added between the size query and the fetch, making the fetch fail with
  // ERANGE. The loop then asks again, and gives up after 8 tries.
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t n = llistxattr(path, nullptr, 0);
    if (n < 0) return false;
    names->assign(static_cast<size_t>(n), '\0');
    if (n == 0) return true;
    const ssize_t got = llistxattr(path, names->data(), names->size());
    if (got >= 0) {
      names->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grew meanwhile: ask again
  }
  return false;
}

bool read_value(const char* path, const char* name, std::vector<uint8_t>* value) {
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t n = lgetxattr(path, name, nullptr, 0);
    if (n < 0) return false;
    value->assign(static_cast<size_t>(n), 0);
    if (n == 0) return true;
    const ssize_t got = lgetxattr(path, name, value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}
}  // namespace

char* os_get_file_xattr_info(const char* path) {
  CHK_ASSERT(path, nullptr);
  std::vector<char> names;
  if (!list_names(path, &names) || names.empty()) return nullptr;
  std::string text;
  // The list holds NUL-separated names, so each step skips one name and its terminator: "a\0bc\0"
  // gives offsets 0 and 2.
  for (size_t i = 0; i < names.size(); i += strlen(names.data() + i) + 1) {
    const char* name = names.data() + i;
    // Only the value's size is asked for; an attribute whose size query fails is logged and left
    // out of the text.
    const ssize_t n = lgetxattr(path, name, nullptr, 0);
    if (n < 0) {
      PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getxattr");
      continue;
    }
    char line[512];
    snprintf(line, sizeof(line), "%s\t%s\t%lld\n", name, "X", static_cast<long long>(n));
    text += line;
  }
  return text.empty() ? nullptr : os_strdup(text.c_str());
}

int os_llistxattr2(const char* path) {
  CHK_ASSERT(path, -1);
  std::vector<char> names;
  if (!list_names(path, &names)) return -1;
  for (size_t i = 0; i < names.size(); i += strlen(names.data() + i) + 1) {
    const char* name = names.data() + i;
    std::vector<uint8_t> value;
    if (!read_value(path, name, &value)) {
      PL_LOG(LOG2_ERR | LOG2_F_ERRNO, "getxattr");
      continue;
    }
    printf("%s: ", name);
    // Values carry no terminator, so the precision bounds the output by the value's length.
    printf("%.*s", static_cast<int>(value.size()), reinterpret_cast<const char*>(value.data()));
  }
  fflush(stdout);
  return 0;
}

namespace {
// State of one open attribute. value holds len meaningful bytes inside cap allocated ones, and pos
// is the next read or write offset, which pread and pwrit may set past len.
struct xattr_handle {
  char* path;
  char* name;
  uint8_t* value;
  uint32_t len;
  uint32_t pos;
  uint32_t cap;
  uint8_t dirty;  // written: the value is set when the handle closes
};

xattr_handle* xh(intptr_t h) { return reinterpret_cast<xattr_handle*>(h); }

void free_handle(xattr_handle* x) {
  os_free(x->path);
  os_free(x->name);
  os_free(x->value);
  os_free(x);
}

int xattr_sync(intptr_t) { return 0; }
int xattr_truncate(intptr_t, int64_t) { return 0; }
// The position moves only through read, write and the offset given to pread or pwrit.
int64_t xattr_seek(intptr_t, int64_t, int) { return -1; }
int64_t xattr_offset(intptr_t h) { return h ? xh(h)->pos : -1; }
int64_t xattr_size(intptr_t h) { return h ? xh(h)->len : -1; }
}  // namespace

// kind is ignored. Without OS_FILE_RDONLY the handle starts with no value. With it, the value is
// read now, and a missing attribute fails the open with lgetxattr's errno, which is kept across
// the frees.
intptr_t os_xattr_file_open(const char* path, const char* kind, const char* name, uint32_t flags) {
  (void)kind;
  CHK_ASSERT(path && name, 0);
  auto* x = static_cast<xattr_handle*>(os_zalloc(sizeof(xattr_handle)));
  if (!x) return 0;
  x->path = os_strdup(path);
  x->name = os_strdup(name);
  if (!x->path || !x->name) {
    free_handle(x);
    return 0;
  }
  if (flags & OS_FILE_RDONLY) {
    std::vector<uint8_t> value;
    if (!read_value(path, name, &value)) {
      const int eno = errno;
      free_handle(x);
      errno = eno;
      return 0;
    }
    // An empty attribute still gets a one-byte buffer, while len and cap stay 0.
    x->value = static_cast<uint8_t*>(os_memdup(value.data(), value.size() ? value.size() : 1));
    if (!x->value) {
      free_handle(x);
      return 0;
    }
    x->len = x->cap = static_cast<uint32_t>(value.size());
  }
  return reinterpret_cast<intptr_t>(x);
}

int os_xattr_file_close(intptr_t h) {
  CHK_ASSERT(h, 0);
  xattr_handle* x = xh(h);
  int rc = 1;
  // A value written in several pieces is set once, whole.
  if (x->dirty && lsetxattr(x->path, x->name, x->value, x->len, 0) != 0) rc = 0;
  // The errno of a failed lsetxattr is kept across the frees. The handle is freed whether or not
  // the set succeeded.
  const int eno = errno;
  free_handle(x);
  errno = eno;
  return rc;
}

ssize_t os_xattr_file_read(intptr_t h, void* buf, size_t len) {
  CHK_ASSERT(h && buf, -1);
  xattr_handle* x = xh(h);
  if (x->pos >= x->len) return 0;
  // With len 25, pos 20 and a request for 10 bytes, 5 bytes are copied and pos becomes 25.
  const size_t n = len < x->len - x->pos ? len : x->len - x->pos;
  memcpy(buf, x->value + x->pos, n);
  x->pos += static_cast<uint32_t>(n);
  return static_cast<ssize_t>(n);
}

ssize_t os_xattr_file_pread(intptr_t h, void* buf, size_t len, int64_t offset) {
  CHK_ASSERT(h && buf, -1);
  // An offset of -1 keeps the current position; any other offset becomes the position for this
  // call and later ones.
  if (offset != -1) xh(h)->pos = static_cast<uint32_t>(offset);
  return os_xattr_file_read(h, buf, len);
}

ssize_t os_xattr_file_writ(intptr_t h, const void* buf, size_t len) {
  CHK_ASSERT(h && buf, -1);
  xattr_handle* x = xh(h);
  if (len == 0) return 0;
  // end is computed in 64 bits, so pos plus len cannot wrap before it is checked against the
  // kernel's value limit.
  const uint64_t end = uint64_t(x->pos) + len;
  if (end > XATTR_SIZE_MAX) {
    errno = E2BIG;
    return -1;
  }
  if (end > x->cap) {
    // The capacity becomes twice the needed end, capped at the limit: writing 100 bytes at pos 0
    // into an empty handle allocates 200.
    const uint32_t cap = static_cast<uint32_t>(end * 2 < XATTR_SIZE_MAX ? end * 2 : XATTR_SIZE_MAX);
    auto* grown = static_cast<uint8_t*>(os_realloc(x->value, cap));
    if (!grown) return -1;
    x->value = grown;
    x->cap = cap;
  }
  // A write that starts past len zero-fills the gap first.
  if (x->pos > x->len) memset(x->value + x->len, 0, x->pos - x->len);
  memcpy(x->value + x->pos, buf, len);
  x->pos = static_cast<uint32_t>(end);
  if (x->pos > x->len) x->len = x->pos;
  x->dirty = 1;
  return static_cast<ssize_t>(len);
}

ssize_t os_xattr_file_pwrit(intptr_t h, const void* buf, size_t len, int64_t offset) {
  CHK_ASSERT(h && buf, -1);
  if (offset != -1) xh(h)->pos = static_cast<uint32_t>(offset);
  return os_xattr_file_writ(h, buf, len);
}

int os_xattr_file_ioctl(intptr_t h, uint32_t code, void* arg, uint32_t arg_size) {
  (void)arg_size;
  CHK_ASSERT(h, 0);
  // Reports the buffered value as a regular file of size len at the current position. Other codes,
  // or a null arg, return 0.
  if (code == OS_FILE_GET_INFO && arg) {
    auto* info = static_cast<os_file_info*>(arg);
    info->type = OS_FILE_TYPE_FILE;
    info->size = xh(h)->len;
    info->offset = xh(h)->pos;
    info->block_size = 512;
    return 1;
  }
  if (code == OS_FILE_GET_ERR_CLASS && arg) {
    *static_cast<uint32_t*>(arg) = static_cast<uint32_t>(os_eno_2_err_class(2, errno));
    return 1;
  }
  return 0;
}

// clang-format off
const os_file_ops os_xattr_file_ops = {
    "xattr", nullptr, nullptr, nullptr, os_xattr_file_open, os_xattr_file_close,
    os_xattr_file_read, os_xattr_file_writ, os_xattr_file_pread, os_xattr_file_pwrit,
    nullptr, nullptr, nullptr, nullptr,
    xattr_sync, xattr_truncate, xattr_seek, xattr_offset, xattr_size, os_xattr_file_ioctl};
// clang-format on
