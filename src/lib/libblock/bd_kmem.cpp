// Memory disk: a device that only has a size (dev://kmem_disk?size=S). It
// stores nothing and answers one read: a sector of zeros at offset 0.
#define LOG_TAG "block2"

#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_mem_common.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_url.h"

namespace {

int bdrv_kmem_probe(const char* name, uint32_t, void*) { return bd_mem_name_is(name, "kmem_disk") ? 0 : -1; }

void* bdrv_kmem_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  // A size of 0 or less, including the default 0, fails the open.
  int64_t size = url_get_query_size(name, "size", 0);
  if (size <= 0) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "failed to get mem disk size");
    return nullptr;
  }
  const auto avail = static_cast<int64_t>(os_mem_get_avail());
  if (avail <= 0) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "failed to get phy memory size");
    return nullptr;
  }
  // Values 1 to 99 are a share of available memory, so size=25 with 8 GiB available gives 2 GiB.
  // Values of 100 and up are bytes and must not exceed what is available.
  if (size < 100) {
    LOG_DBG("memory Percentage mode\n");
    size = bd_mem_percent(size);
  } else if (size > avail) {
    BD_ERR(dev, VERR_NO_MEMORY, "size=%lld avail=%lld size need <= avail", static_cast<long long>(size),
           static_cast<long long>(avail));
    return nullptr;
  }
  // The handle is a one-byte placeholder: the disk keeps nothing but its size in dev->fsize, and
  // close frees this byte.
  void* h = os_zalloc(1);
  if (!h) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  dev->fsize = size;
  return h;
}

int bdrv_kmem_close(void* handle) {
  os_free(handle);
  return 0;
}

ssize_t bdrv_kmem_read(bd_dev* dev, void*, int64_t offset, void* buf, size_t len) {
  // Only the exact first sector passes. With 512-byte sectors, offset 0 and len 512 succeed, while
  // offset 512 or len 4096 fail with VERR_NOT_SUPPORTED.
  if (offset != 0 || len != static_cast<size_t>(dev->sector_size)) {
    BD_ERR(dev, VERR_NOT_SUPPORTED, "a memory disk reads one sector at offset 0 only");
    return -1;
  }
  // The disk holds nothing: what it reads is zeros, never the caller's
  // leftovers.
  memset(buf, 0, len);
  return static_cast<ssize_t>(len);
}

// Every write fails, whatever its offset or length.
ssize_t bdrv_kmem_write(bd_dev* dev, void*, int64_t, const void*, size_t) {
  BD_ERR(dev, VERR_NOT_SUPPORTED, "a memory disk stores nothing");
  return -1;
}

// Reports the size fixed at open, not any amount of stored data.
int64_t bdrv_kmem_size(bd_dev* dev, void*) { return dev->fsize; }

// Device info and the other controls go through the shared image handler, under class
// BD_CLASS_IMAGE and the name kmem.
int bdrv_kmem_ioctl(bd_dev* dev, void*, int code, void* rec, int len) {
  return bd_ioctl_image(dev, code, rec, len, BD_CLASS_IMAGE, "kmem");
}

}  // namespace

// The block layer dispatches through this table; its probe selects it for kmem_disk names only.
const bd_drv bd_drv_kmem = {
    .type = BD_DRV_KMEM,
    .name = "kmem",
    .bdrv_probe = bdrv_kmem_probe,
    .bdrv_open = bdrv_kmem_open,
    .bdrv_close = bdrv_kmem_close,
    .bdrv_read = bdrv_kmem_read,
    .bdrv_write = bdrv_kmem_write,
    .bdrv_size = bdrv_kmem_size,
    .bdrv_ioctl = bdrv_kmem_ioctl,
};

const bd_drv* bd_kmem_init() { return &bd_drv_kmem; }
