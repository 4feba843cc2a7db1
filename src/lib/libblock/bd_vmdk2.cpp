// streamOptimized VMDK files opened for writing (name ending in ".vmdk");
// VMDK files opened for reading go to the image driver. The back end is the
// VMDK writer; these slots only bound requests by the device size and
// answer the control calls.
#define LOG_TAG "block2"

#include <new>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libvmdk/libvmdk.h"

namespace {

struct vmdk2_dev {
  vmdk_handle* vmdk;
  int32_t cls;
};

vmdk2_dev* dev_of(void* handle) { return static_cast<vmdk2_dev*>(handle); }

int bdrv_vmdk2_probe(const char* name, uint32_t flags, void*) {
  if (flags & OS_FILE_RDONLY) return -1;
  if (url_get_type(name) != URL_TYPE_FILE) return -1;
  char path[4096];
  if (url_get_path(name, path, sizeof(path)) < 0) return -1;
  return str_iends_with(path, ".vmdk") ? 0 : -1;
}

void* bdrv_vmdk2_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  vmdk_handle* vh = vmdk_comm_open(name, args->flags, &dev->err);
  if (!vh) return nullptr;
  auto* d = new (std::nothrow) vmdk2_dev{vh, static_cast<int32_t>(vmdk_comm_class(vh))};
  if (!d) {
    vmdk_handle_release(vh);
    BD_ERR(dev, VERR_NO_MEMORY, "Memory allocation failed.");
    return nullptr;
  }
  dev->fsize = vmdk_comm_size(vh);
  dev->sector_size = static_cast<int32_t>(vmdk_comm_sector_size(vh));
  return d;
}

int bdrv_vmdk2_close(void* handle) {
  vmdk2_dev* d = dev_of(handle);
  const int rc = vmdk_comm_close(d->vmdk);
  delete d;
  return rc;
}

ssize_t bdrv_vmdk2_read(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  if (offset >= dev->fsize || len == 0) return 0;
  if (len > static_cast<uint64_t>(dev->fsize - offset)) len = static_cast<size_t>(dev->fsize - offset);
  const ssize_t n = vmdk_comm_pread(dev_of(handle)->vmdk, buf, len, offset);
  return n < 0 ? -1 : n;
}

ssize_t bdrv_vmdk2_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) {
  vmdk2_dev* d = dev_of(handle);
  if ((d->cls & 0xff) == BD_CLASS_IMAGE) {
    if (offset > dev->fsize) {
      LOG_ERR("roffset=%ld > fsize=%ld\n", static_cast<long>(offset), static_cast<long>(dev->fsize));
      return 0;
    }
    if (len > static_cast<uint64_t>(dev->fsize - offset)) len = static_cast<size_t>(dev->fsize - offset);
  }
  if (len == 0) return 0;
  const ssize_t n = vmdk_pwrite(d->vmdk, buf, len, offset);
  return n < 0 ? -1 : n;
}

int64_t bdrv_vmdk2_size(bd_dev* dev, void*) { return dev->fsize; }

int bdrv_vmdk2_ioctl(bd_dev* dev, void* handle, int code, void* rec, int len) {
  vmdk2_dev* d = dev_of(handle);
  if (code == BLOCK_SYNC) return vmdk_comm_sync(d->vmdk) == 0 ? 0 : -1;
  return bd_ioctl_image(dev, code, rec, len, d->cls, "vmdk2");
}

}  // namespace

const bd_drv bd_drv_vmdk2 = {
    .type = BD_DRV_VMDK2,
    .priv = nullptr,
    .name = "vmdk2",
    .support_exts = nullptr,
    .support_open = nullptr,
    .bdrv_probe = bdrv_vmdk2_probe,
    .bdrv_open = bdrv_vmdk2_open,
    .bdrv_close = bdrv_vmdk2_close,
    .bdrv_read = bdrv_vmdk2_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_vmdk2_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_vmdk2_size,
    .bdrv_ioctl = bdrv_vmdk2_ioctl,
};

const bd_drv* bd_vmdk2_init() { return &bd_drv_vmdk2; }

void bd_vmdk2_exit() {}
