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

int probe(const char* name, uint32_t, void*) { return bd_mem_name_is(name, "umem_disk") ? 0 : -1; }

void* open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  int64_t size = url_get_query_size(name, "size", 0);
  if (size > 0 && size < 100) size = bd_mem_percent(size);
  if (size <= 0) {
    BD_ERR(dev, -1, "failed to get mem disk size");
    return nullptr;
  }
  mem_disk* disk = mem_disk_alloc(size);
  if (!disk) {
    BD_ERR(dev, -8, nullptr);
    return nullptr;
  }
  dev->fsize = size;
  return disk;
}

int close(void* handle) {
  mem_disk_free(static_cast<mem_disk*>(handle));
  return 0;
}

// The part of [offset, offset + len) inside the disk.
size_t clip(bd_dev* dev, int64_t offset, size_t len) {
  if (offset < 0 || offset >= dev->fsize) return 0;
  const auto left = static_cast<uint64_t>(dev->fsize - offset);
  return len < left ? len : static_cast<size_t>(left);
}

ssize_t read(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  len = clip(dev, offset, len);
  if (len == 0) return 0;
  return mem_disk_read(static_cast<mem_disk*>(handle), buf, len, offset);
}

ssize_t write(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) {
  len = clip(dev, offset, len);
  if (len == 0) return 0;
  const int64_t n = mem_disk_write(static_cast<mem_disk*>(handle), buf, len, offset);
  if (n < 0) {
    BD_ERR(dev, -8, nullptr);
    return -1;
  }
  return n;
}

int64_t size(bd_dev* dev, void*) { return dev->fsize; }

int ioctl(bd_dev* dev, void*, int code, void* rec, int len) {
  return bd_mem_ioctl(dev, code, rec, len, "mem");
}

}  // namespace

const bd_drv bd_drv_mem = {
    BD_DRV_MEM, nullptr, "mem",   nullptr, nullptr, probe, open,
    close,      read,    nullptr, write,   nullptr, size,  ioctl,
};
