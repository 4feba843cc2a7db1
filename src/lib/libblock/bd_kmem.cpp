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

int probe(const char* name, uint32_t, void*) { return bd_mem_name_is(name, "kmem_disk") ? 0 : -1; }

void* open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  int64_t size = url_get_query_size(name, "size", 0);
  if (size <= 0) {
    LOG_ERR("failed to get mem disk size\n");
    BD_ERR(dev, -1, "failed to get mem disk size");
    return nullptr;
  }
  const auto avail = static_cast<int64_t>(os_mem_get_avail());
  if (avail <= 0) {
    LOG_ERR("failed to get phy memory size\n");
    BD_ERR(dev, -1, "failed to get phy memory size");
    return nullptr;
  }
  if (size < 100) {
    LOG_DBG("memory Percentage mode\n");
    size = bd_mem_percent(size);
  } else if (size > avail) {
    LOG_ERR("size=%lld avail=%lld size need <= avail\n", static_cast<long long>(size),
            static_cast<long long>(avail));
    BD_ERR(dev, -8, "size=%lld avail=%lld size need <= avail", static_cast<long long>(size),
           static_cast<long long>(avail));
    return nullptr;
  }
  void* h = os_zalloc(1);
  if (!h) {
    BD_ERR(dev, -8, nullptr);
    return nullptr;
  }
  dev->fsize = size;
  return h;
}

int close(void* handle) {
  os_free(handle);
  return 0;
}

ssize_t read(bd_dev* dev, void*, int64_t offset, void* buf, size_t len) {
  if (offset != 0 || len != static_cast<size_t>(dev->sector_size)) return -1;
  // The disk holds nothing: what it reads is zeros, never the caller's
  // leftovers.
  memset(buf, 0, len);
  return static_cast<ssize_t>(len);
}

ssize_t write(bd_dev*, void*, int64_t, const void*, size_t) { return -1; }

int64_t size(bd_dev* dev, void*) { return dev->fsize; }

int ioctl(bd_dev* dev, void*, int code, void* rec, int len) {
  return bd_mem_ioctl(dev, code, rec, len, "kmem");
}

}  // namespace

const bd_drv bd_drv_kmem = {
    BD_DRV_KMEM, nullptr, "kmem",  nullptr, nullptr, probe, open,
    close,       read,    nullptr, write,   nullptr, size,  ioctl,
};
