// zqz images as block devices (name ending in ".zqz"). The image keeps its
// own position; packed slots move records without unpacking them, and the
// control calls expose the image's pack parameters to pack negotiation and
// write the offset table when a copy has finished.
#define LOG_TAG "block2"

#include <climits>
#include <cstring>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libzqz/libzqz.h"
#include "libzqz/zqz_inter.h"

namespace {

// The driver handle is the image's own handle.
zqz_handle* image(void* handle) { return static_cast<zqz_handle*>(handle); }

int64_t at(zqz_handle* zh, int64_t offset) { return offset == -1 ? zqz_get_offset(zh) : offset; }

// The image library takes 32-bit lengths; larger requests are not blocks.
bool len_fits(bd_dev* dev, size_t len) {
  if (len <= ZQZ_BLOCK_LEN_MAX * 2ull) return true;
  BD_ERR(dev, VERR_INVALID_PARAMETER, "len=%zu is larger than any zqz block", len);
  return false;
}

int bdrv_zqz_probe(const char* name, uint32_t, void*) {
  std::string path;
  return bd_local_path(name, &path) && str_iends_with(path.c_str(), ".zqz") ? 0 : -1;
}

void* bdrv_zqz_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  char path[URL_BUF_SIZE];
  if (url_get_path(name, path, sizeof(path)) != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  path_normalize(path);
  zqz_handle* zh = zqz_open(path, args->flags, &dev->err);
  if (!zh) return nullptr;
  const int64_t size = zqz_size(zh);
  if (size < 0) {
    LOG_DBG("zqz_size failed\n");
    zqz_close(zh);
    return nullptr;
  }
  dev->fsize = size;
  dev->keeps_position = 1;
  return zh;
}

// A failed header write or file close at close leaves an image whose header
// does not describe what was appended: the close fails.
int bdrv_zqz_close(void* handle) { return zqz_close(image(handle)) == 0 ? 0 : -1; }

ssize_t bdrv_zqz_pread(bd_dev*, void* handle, int64_t offset, void* buf, size_t len) {
  zqz_handle* zh = image(handle);
  return zqz_pread(zh, at(zh, offset), buf, len);
}

// len is the block length asked for; buf must hold twice that: a record
// that did not pack smaller may be larger than its block.
ssize_t bdrv_zqz_preadz(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len, uint32_t* zlen) {
  zqz_handle* zh = image(handle);
  if (!len_fits(dev, len)) return -1;
  return zqz_preadz(zh, at(zh, offset), buf, static_cast<uint32_t>(len), zlen);
}

ssize_t bdrv_zqz_pwrite(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) {
  zqz_handle* zh = image(handle);
  if (!len_fits(dev, len)) return -1;
  return zqz_pwrite(zh, at(zh, offset), buf, static_cast<uint32_t>(len));
}

ssize_t bdrv_zqz_pwritez(bd_dev* dev, void* handle, int64_t offset, const void* zbuf, size_t len,
                         uint32_t zlen) {
  zqz_handle* zh = image(handle);
  if (!len_fits(dev, len)) return -1;
  return zqz_pwritez(zh, at(zh, offset), zbuf, static_cast<uint32_t>(len), zlen);
}

int64_t bdrv_zqz_size(bd_dev*, void* handle) { return zqz_size(image(handle)); }

int pack_info_get(bd_dev* dev, zqz_handle* zh, bd_pack_info* info) {
  info->is_new = zqz_is_new(zh);
  info->pack_type = static_cast<int32_t>(zqz_get_pack_type(zh));
  info->sector_size = dev->sector_size;
  info->block_len = static_cast<int32_t>(zqz_get_block_len(zh));
  return 0;
}

int pack_info_set(bd_dev* dev, zqz_handle* zh, const bd_pack_info* info) {
  zqz_set_pack_type(zh, static_cast<uint32_t>(info->pack_type));
  if (zqz_set_block_len(zh, static_cast<uint32_t>(info->block_len)) != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "block_len=%d cannot be set on this image", info->block_len);
    return -1;
  }
  zqz_set_sector_size(zh, static_cast<uint32_t>(info->sector_size));
  dev->sector_size = static_cast<int32_t>(zqz_get_sector_size(zh));
  return 0;
}

int drv_info_get(zqz_handle* zh, bd_drv_info* info) {
  info->cls = zqz_get_class(zh) | (zqz_is_unfinished(zh) ? BD_CLASS_UNFINISHED : 0);
  info->position = zqz_get_offset(zh);
  if (info->position < 0) return -1;
  info->size = zqz_size(zh);
  str_safecopy_trunc(info->info, sizeof(info->info), "bd_type=zqz");
  return 0;
}

int bdrv_zqz_ioctl(bd_dev* dev, void* handle, int code, void* rec, int len) {
  zqz_handle* zh = image(handle);
  switch (code) {
    case BLOCK_SYNC:
      return zqz_sync(zh) == 1 ? 0 : -1;
    case BLOCK_SET_OFFSET:
      if (auto* off = bd_rec<int64_t>(dev, rec, len)) return zqz_set_offset(zh, *off) < 0 ? -1 : 0;
      break;
    case BLOCK_TRUNCATE:
      if (auto* size = bd_rec<int64_t>(dev, rec, len)) return zqz_truncate(zh, *size) == 1 ? 0 : -1;
      break;
    case BLOCK_FINISH: {
      // A note (a side file left) is told by the image library's record.
      const int rc = zqz_woff_cache_write_to_file(zh);
      return rc < 0 ? -1 : rc;
    }
    case BLOCK_SET_WRITE_BEHIND:
      if (auto* on = bd_rec<int32_t>(dev, rec, len)) return zqz_set_write_behind(zh, *on) == 0 ? 0 : -1;
      break;
    case BLOCK_GET_PACK_TYPE:
      if (auto* type = bd_rec<int32_t>(dev, rec, len)) {
        *type = static_cast<int32_t>(zqz_get_pack_type(zh));
        return 0;
      }
      break;
    case BLOCK_GET_PACK_INFO:
      if (auto* info = bd_rec<bd_pack_info>(dev, rec, len)) return pack_info_get(dev, zh, info);
      break;
    case BLOCK_SET_PACK_INFO:
      if (auto* info = bd_rec<bd_pack_info>(dev, rec, len)) return pack_info_set(dev, zh, info);
      break;
    case BLOCK_GET_DRV_INFO:
      if (auto* info = bd_rec<bd_drv_info>(dev, rec, len)) return drv_info_get(zh, info);
      break;
    default:
      return bd_not_supported(dev);
  }
  return VERR_INVALID_PARAMETER;
}

}  // namespace

const bd_drv bd_drv_zqz = {
    .type = BD_DRV_ZQZ,
    .name = "zqz",
    .bdrv_probe = bdrv_zqz_probe,
    .bdrv_open = bdrv_zqz_open,
    .bdrv_close = bdrv_zqz_close,
    .bdrv_read = bdrv_zqz_pread,
    .bdrv_readz = bdrv_zqz_preadz,
    .bdrv_write = bdrv_zqz_pwrite,
    .bdrv_writez = bdrv_zqz_pwritez,
    .bdrv_size = bdrv_zqz_size,
    .bdrv_ioctl = bdrv_zqz_ioctl,
};

const bd_drv* bd_zqz_init() { return &bd_drv_zqz; }

void bd_zqz_exit() {}
