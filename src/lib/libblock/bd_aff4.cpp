// AFF4 images (local names ending in ".aff4") as read-only devices, read
// through an outside AFF4 library loaded at run time.
#define LOG_TAG "block2"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libblock/bd_comm.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dl.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"

namespace {

constexpr const char* kLibName = "libaff4.dll";

// Entry points of the loaded library, filled once and shared by every device; a device's handle is
// an int that the library's open gave.
struct aff4_lib {
  // Set to 1 before loading starts, so later opens never load the library again, whatever the
  // outcome.
  int state = 0;  // 0 not yet loaded, 1 loaded, 2 loading failed
  const char* (*version)() = nullptr;
  void (*init)() = nullptr;
  int (*open)(const char* path) = nullptr;
  int (*close)(int h) = nullptr;
  uint64_t (*object_size)(int h) = nullptr;
  int64_t (*read)(int h, uint64_t offset, void* buf, size_t len) = nullptr;
};

aff4_lib g_lib;

// Looks name up, stores it cast to the slot's function type, and reports whether it was found.
template <typename F>
bool sym(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(os_dlsym(lib, name));
  if (!*out) LOG_DBG("os_dlsym %s failed\n", name);
  return *out != nullptr;
}

// The library beside the program first, by its absolute path and only when
// no other user can change it; then the system's library search (never the
// working directory).
void* load_library() {
  char dir[4096];
  if (os_exe_get_dir(dir, sizeof(dir)) == 0) {
    const std::string local = std::string(dir) + kLibName;
    if (access(local.c_str(), F_OK) == 0) return bd_lib_dlopen_trusted(local.c_str(), "AFF4 library");
  }
  return os_dlopen2(kLibName);
}

// Loads the library and fills g_lib in a fixed order: library, AFF4_version (its text logged),
// AFF4_init (called), then open, close, object_size and read. Each step runs only when every
// earlier one succeeded, so AFF4_init is called only after AFF4_version was found. Any failure
// leaves state 2, and every later open refuses at once.
void libaff4_init() {
  g_lib.state = 1;
  LOG_DBG("==>\n");
  void* lib = load_library();
  bool ok = lib != nullptr;
  if (!ok) LOG_DBG("os_dlopen2 %s error: %s\n", kLibName, os_dlerror() ? os_dlerror() : "");
  if (ok && (ok = sym(lib, "AFF4_version", &g_lib.version))) {
    const char* v = g_lib.version();
    LOG_DBG("aff4_version=[%s]\n", v ? v : "");
  }
  if (ok && (ok = sym(lib, "AFF4_init", &g_lib.init))) g_lib.init();
  ok = ok && sym(lib, "AFF4_open", &g_lib.open) && sym(lib, "AFF4_close", &g_lib.close) &&
       sym(lib, "AFF4_object_size", &g_lib.object_size) && sym(lib, "AFF4_read", &g_lib.read);
  if (!ok) g_lib.state = 2;
  LOG_DBG("<==\n");
}

// Claims (0) a name whose local path ends in ".aff4"; any other name, or one with no local path,
// is declined (-1).
int bdrv_aff4_probe(const char* name, uint32_t, void*) {
  std::string path;
  return bd_local_path(name, &path) && str_iends_with(path.c_str(), ".aff4") ? 0 : -1;
}

void* bdrv_aff4_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  LOG_DBG("==>\n");
  if (!bd_read_only(args->flags)) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
    return nullptr;
  }
  // The library is loaded at the first open only.
  if (g_lib.state == 0) libaff4_init();
  if (g_lib.state == 2) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "libaff4 init failed\n");
    return nullptr;
  }
  char path[URL_BUF_SIZE];
  if (url_get_type(name) != URL_TYPE_FILE || url_get_path(name, path, sizeof(path)) != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "aff4: not a local path");
    return nullptr;
  }
  path_normalize(path);
  // Cleared so that the errno logged and reported after the library's open is its own.
  errno = 0;
  const int h = g_lib.open(path);
  LOG_DBG("open [%s] h=%d errno=%d\n", path, h, errno);
  if (h < 0) {
    BD_ERR_ERRNO(dev);
    return nullptr;
  }
  // The library's int is kept on the heap as the device handle; bdrv_aff4_close frees it.
  auto* handle = static_cast<int*>(os_malloc(sizeof(int)));
  if (!handle) {
    // The library's handle is closed here, since no device will own it.
    g_lib.close(h);
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  *handle = h;
  // The size is taken once, at open: reads clamp to it and bdrv_aff4_size returns it.
  dev->fsize = static_cast<int64_t>(g_lib.object_size(h));
  return handle;
}

int bdrv_aff4_close(void* handle) {
  auto* h = static_cast<int*>(handle);
  // A null handle has nothing to close and reports success.
  if (!h) return 0;
  g_lib.close(*h);
  os_free(h);
  return 0;
}

ssize_t bdrv_aff4_read(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  if (offset < 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  if (offset >= dev->fsize) return 0;
  // A read that runs past the end is shortened: with fsize 1000, offset 900 and len 512, len
  // becomes 100.
  if (static_cast<uint64_t>(dev->fsize - offset) < len) len = static_cast<size_t>(dev->fsize - offset);
  errno = 0;
  const int64_t n = g_lib.read(*static_cast<int*>(handle), static_cast<uint64_t>(offset), buf, len);
  if (n < 0) {
    BD_ERR_ERRNO(dev);
    return -1;
  }
  return static_cast<ssize_t>(n);
}

int64_t bdrv_aff4_size(bd_dev* dev, void*) { return dev->fsize; }

// Control calls go to the shared image handler, as an image device named "aff4".
int bdrv_aff4_ioctl(bd_dev* dev, void*, int code, void* rec, int len) {
  return bd_ioctl_image(dev, code, rec, len, BD_CLASS_IMAGE, "aff4");
}

}  // namespace

// The descriptor has no write slot.
const bd_drv bd_drv_aff4 = {
    .type = BD_DRV_AFF4,
    .name = "aff4",
    .bdrv_probe = bdrv_aff4_probe,
    .bdrv_open = bdrv_aff4_open,
    .bdrv_close = bdrv_aff4_close,
    .bdrv_read = bdrv_aff4_read,
    .bdrv_size = bdrv_aff4_size,
    .bdrv_ioctl = bdrv_aff4_ioctl,
};

const bd_drv* bd_aff4_init() { return &bd_drv_aff4; }

// Nothing is released: the library stays loaded and g_lib keeps its entry points.
void bd_aff4_exit() {}
