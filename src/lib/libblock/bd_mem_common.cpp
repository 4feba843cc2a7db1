#define LOG_TAG "block2"

#include "libblock/bd_mem_common.h"

#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

bool bd_mem_name_is(const char* name, const char* host) {
  if (url_get_type(name) != URL_TYPE_DEV) return false;
  char h[URL_PART_SIZE];
  return url_get_host(name, h) >= 0 && strcmp(h, host) == 0;
}

int64_t bd_mem_percent(int64_t percent) {
  const unsigned __int128 avail = os_mem_get_avail();
  return static_cast<int64_t>(avail * static_cast<uint64_t>(percent) / 100);
}

int bd_mem_ioctl(bd_dev* dev, int code, void* rec, int len, const char* type) {
  switch (code) {
    case BLOCK_GET_PACK_TYPE:
      if (auto* pack_type = bd_rec<int32_t>(dev, rec, len)) {
        *pack_type = 0;
        return 0;
      }
      return VERR_INVALID_PARAMETER;
    case BLOCK_GET_DRV_INFO:
      if (auto* info = bd_rec<bd_drv_info>(dev, rec, len)) {
        info->cls = BD_CLASS_IMAGE;
        info->size = dev->fsize;
        info->position = 0;
        info->sector_size = dev->sector_size;
        str_sprintf_s(info->info, sizeof(info->info), "bd_type=%s", type);
        return 0;
      }
      return VERR_INVALID_PARAMETER;
    default:
      return bd_not_supported(dev);
  }
}
