// RAM disk: a sparse disk held in process memory (dev://umem_disk?size=S).
#define LOG_TAG "block2"

#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_mem_common.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

int bdrv_mem_probe(const char* name, uint32_t, void*) { return bd_mem_name_is(name, "umem_disk") ? 0 : -1; }

void* bdrv_mem_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  int64_t size = url_get_query_size(name, "size", 0);
  // Values 1 to 99 are a percentage; larger values are bytes and, unlike the memory disk, are not
  // compared with available memory. A percentage of unknown memory becomes 0 and is refused next.
  if (size > 0 && size < 100) size = bd_mem_percent(size);
  if (size <= 0) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "failed to get mem disk size");
    return nullptr;
  }
  // The mem_disk itself is the handle, and dev->fsize is set only after it is allocated.
  mem_disk* disk = mem_disk_alloc(size);
  if (!disk) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  dev->fsize = size;
  return disk;
}

int bdrv_mem_close(void* handle) {
  mem_disk_free(static_cast<mem_disk*>(handle));
  return 0;
}

// The part of [offset, offset + len) inside the disk.
size_t clip(bd_dev* dev, int64_t offset, size_t len) {
  // An offset before the start or at or past the end yields 0 bytes.
  if (offset < 0 || offset >= dev->fsize) return 0;
  // With fsize 1000, offset 900 and len 512, left is 100, so 100 bytes are used.
  const auto left = static_cast<uint64_t>(dev->fsize - offset);
  return len < left ? len : static_cast<size_t>(left);
}

ssize_t bdrv_mem_read(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  // An access past the end becomes a short count or 0, never an error.
  len = clip(dev, offset, len);
  if (len == 0) return 0;
  const int64_t n = mem_disk_read(static_cast<mem_disk*>(handle), buf, len, offset);
  if (n < 0) {
    // A negative count from mem_disk_read is reported as VERR_INVALID_PARAMETER.
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  return n;
}

ssize_t bdrv_mem_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) {
  len = clip(dev, offset, len);
  if (len == 0) return 0;
  const int64_t n = mem_disk_write(static_cast<mem_disk*>(handle), buf, len, offset);
  if (n < 0) {
    // A failed write is reported as VERR_NO_MEMORY.
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  return n;
}

int64_t bdrv_mem_size(bd_dev* dev, void*) { return dev->fsize; }

int bdrv_mem_ioctl(bd_dev* dev, void*, int code, void* rec, int len) {
  return bd_ioctl_image(dev, code, rec, len, BD_CLASS_IMAGE, "mem");
}

}  // namespace

// The driver table for umem_disk names; close frees the mem_disk that open returned.
const bd_drv bd_drv_mem = {
    .type = BD_DRV_MEM,
    .name = "mem",
    .bdrv_probe = bdrv_mem_probe,
    .bdrv_open = bdrv_mem_open,
    .bdrv_close = bdrv_mem_close,
    .bdrv_read = bdrv_mem_read,
    .bdrv_write = bdrv_mem_write,
    .bdrv_size = bdrv_mem_size,
    .bdrv_ioctl = bdrv_mem_ioctl,
};

const bd_drv* bd_mem_init() { return &bd_drv_mem; }
