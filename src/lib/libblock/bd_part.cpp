// The partition reader's entry from device names: the table comes through the
// block layer.
#define LOG_TAG "part"
#include <cstring>
#include <memory>
#include <new>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libblock/bd_part.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

ssize_t dev_read(void* user, int64_t off, void* buf, size_t len) {
  return bd_pread_buf(static_cast<bd_dev*>(user), buf, len, off);
}

const char* dev_error(void* user) { return bd_get_last_error(static_cast<bd_dev*>(user)); }

}  // namespace

int libpart_get(const char* path, uint32_t open_flags, part_list* list, char* errtext) {
  errtext[0] = '\0';
  // Read-only; the caller's probing bit decides whether an image file is
  // parsed, so the table and the volume's data come from the same bytes.
  bd_dev* dev = bd_open2s_text(path, OS_FILE_RDONLY | (open_flags & BD_OPEN_PROBE), nullptr, errtext);
  if (dev == nullptr) {
    // Heap, not stack: this runs inside the open of the volume's device.
    std::unique_ptr<char[]> shown(new (std::nothrow) char[URL_BUF_SIZE]);
    if (shown) LOG_DBG("open [%s] error: %s\n", url_name_hide(path, shown.get()), errtext);
    return -1;
  }
  bd_dev_info info{};
  if (bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)) < 0) {
    str_safecopy_trunc(errtext, 4096, bd_get_last_error(dev));
    bd_close(dev);
    return -1;
  }
  part_source src{};
  src.read = dev_read;
  src.last_error = dev_error;
  src.user = dev;
  src.size = info.size;
  src.sector_size = static_cast<uint32_t>(info.sector_size);
  src.is_kmem = bd_dev_can(dev, BD_CAP_SIZE_ONLY) ? 1 : 0;
  str_safecopy_trunc(src.info, sizeof(src.info), info.info);
  const int rc = libpart_list_src(&src, list, errtext);
  bd_close(dev);
  return rc;
}

int libpart_get_vol(const char* path, uint32_t open_flags, int vol_idx, int64_t* start, int64_t* size,
                    char* errtext) {
  part_list list{};
  const int rc = libpart_get(path, open_flags, &list, errtext);
  if (rc != 0) return rc;
  const int vrc = libpart_list_vol(&list, vol_idx, start, size, errtext);
  libpart_free(&list);
  return vrc;
}
