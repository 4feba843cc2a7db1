// VDI images as read-only block devices (name ending in ".vdi").
#define LOG_TAG "block2"

#include <cstring>
#include <new>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libvdi/libvdi.h"

namespace {

// The state behind the opaque handle that open returns and read and close take back; the library
// handle it holds is closed only in bdrv_vdi_close or on a failed open.
struct vdi_dev {
  vdi_handle* vdi;
};

vdi_dev* dev_of(void* handle) { return static_cast<vdi_dev*>(handle); }

// Returns 0 to claim the name and -1 to decline it: only a name that bd_local_path turns into a
// local path ending in ".vdi" is claimed.
int bdrv_vdi_probe(const char* name, uint32_t, void*) {
  std::string path;
  return bd_local_path(name, &path) && str_iends_with(path.c_str(), ".vdi") ? 0 : -1;
}

void* bdrv_vdi_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  // Any open that is not read-only is refused before the file is touched.
  if (!bd_read_only(args->flags)) {
    BD_ERR(dev, VERR_NOT_SUPPORTED, "oflag=0x%x Only read-only open files are supported", args->flags);
    return nullptr;
  }
  char path[URL_BUF_SIZE];
  if (url_get_path(name, path, sizeof(path)) != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  path_normalize(path);
  auto* d = new (std::nothrow) vdi_dev{};
  if (!d) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  // vdi_open writes its own failure into dev->err, so no BD_ERR is set here.
  d->vdi = vdi_open(path, OS_FILE_RDONLY, &dev->err);
  if (!d->vdi) {
    delete d;
    return nullptr;
  }
  const int64_t size = vdi_size(d->vdi);
  // On a negative size the library handle is closed and the state freed, so a failed open leaves
  // nothing behind.
  if (size < 0) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "failed to get VDI file size");
    vdi_close(d->vdi);
    delete d;
    return nullptr;
  }
  // The size is kept in dev->fsize, which both read and size answer from.
  dev->fsize = size;
  return d;
}

int bdrv_vdi_close(void* handle) {
  vdi_dev* d = dev_of(handle);
  vdi_close(d->vdi);
  delete d;
  return 0;
}

ssize_t bdrv_vdi_read(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  vdi_dev* d = dev_of(handle);
  // Reads are clipped to the disk: with fsize 1000, offset 900 and len 200, len becomes 100 and
  // 100 is returned; an offset at or past the end returns 0.
  if (offset >= dev->fsize) return 0;
  if (len > static_cast<uint64_t>(dev->fsize - offset)) len = static_cast<size_t>(dev->fsize - offset);
  if (len == 0) return 0;
  if (vdi_seek(d->vdi, offset, 0) < 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "offset=%lld outside the VDI disk", static_cast<long long>(offset));
    return -1;
  }
  return vdi_read(d->vdi, buf, len) < 0 ? -1 : static_cast<ssize_t>(len);
}

int64_t bdrv_vdi_size(bd_dev* dev, void*) { return dev->fsize; }

int bdrv_vdi_ioctl(bd_dev* dev, void*, int code, void* rec, int len) {
  return bd_ioctl_image(dev, code, rec, len, BD_CLASS_IMAGE, "vdi");
}

}  // namespace

const bd_drv bd_drv_vdi = {
    .type = BD_DRV_VDI,
    .name = "vdi",
    .bdrv_probe = bdrv_vdi_probe,
    .bdrv_open = bdrv_vdi_open,
    .bdrv_close = bdrv_vdi_close,
    .bdrv_read = bdrv_vdi_read,
    .bdrv_write = bd_no_write,
    .bdrv_size = bdrv_vdi_size,
    .bdrv_ioctl = bdrv_vdi_ioctl,
};

// Init only hands out the table and exit has nothing to release.
const bd_drv* bd_vdi_init() { return &bd_drv_vdi; }

void bd_vdi_exit() {}
