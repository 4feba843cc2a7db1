// Numbered control calls of block devices and the device information.
#define LOG_TAG "block2"

#include <cstring>
#include <memory>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libblock/bd_priv.h"
#include "libzqi/libzqi.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

// bd_sector_size_valid accepts only the sizes in this array. The text lists the same values, so
// the two must change together.
const int32_t bd_sector_sizes[4] = {512, 1024, 2048, 4096};
const char* const bd_sector_sizes_text = "512 1024 2048 4096";

namespace {

// Reported as the algorithm set for BLOCK_GET_HASH_ALGO on local devices. A zqsd server answers
// that code itself.
constexpr uint64_t kAllHashAlgos = 0xfff;

// Every code the layer does not answer ends here. Marking the info stale makes the next known_info
// ask the driver again. The three packing and info queries leave the cache alone, so drv_info can
// fill it without the same call clearing it.
int to_driver(bd_dev* dev, int code, void* rec, int len) {
  // Questions about packing change nothing; anything else may.
  if (code != BLOCK_GET_PACK_TYPE && code != BLOCK_GET_PACK_INFO && code != BLOCK_GET_DRV_INFO)
    bd_info_stale(dev);
  // A driver with no ioctl entry answers every code as not supported, through bd_not_supported.
  if (!dev->drv->bdrv_ioctl) return bd_not_supported(dev);
  return dev->drv->bdrv_ioctl(dev, dev->handle, code, rec, len);
}

// The fill writer writes through the device, so its offsets are
// volume-relative and the device adds the volume start.
// A stop is a short write of nothing: the fill ends there and says how far
// it got, which a wipe's report must tell.
ssize_t fill_write(void* target, const void* buf, size_t len, void*, int64_t offset) {
  auto* dev = static_cast<bd_dev*>(target);
  // Checked before each piece, so a stop takes effect between pieces. bd_stop_asked has already
  // put VERR_CANCELLED in the device error.
  if (bd_stop_asked(dev)) return 0;
  if (!dev->cipher) {
    // fill_on is raised only for this one write and is lowered whatever the write returns.
    dev->fill_on = 1;
    const ssize_t n = bd_pwrite(dev, const_cast<void*>(buf), len, offset);
    dev->fill_on = 0;
    return n;
  }
  // Enciphering works in place: the fill buffer must stay plain for the
  // next piece.
  std::unique_ptr<uint8_t, decltype(&os_free)> copy(static_cast<uint8_t*>(os_malloc(len)), os_free);
  // A failed allocation is recorded on the device, and -1 goes back to the fill writer as a failed
  // write.
  if (!copy) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  memcpy(copy.get(), buf, len);
  // bd_pwrite gets the copy, not buf, so buf keeps the plain fill. The unique_ptr frees the copy
  // once the write returns.
  return bd_pwrite(dev, copy.get(), len, offset);
}

int pwritex_init_code(bd_dev* dev, const bd_pwritex_init_param* p) {
  // Any earlier writer is torn down and the context zeroed before init. A repeated init, or a
  // change of fill, therefore starts from an empty context.
  pwritex_exit(&dev->fill);
  dev->fill = pwritex_ctx{};
  dev->fill.write = fill_write;
  dev->fill.vperror = bd_vperror;
  // The device is the target handed back to fill_write. On failure the writer's error is copied
  // into dev->err, where BLOCK_GET_LAST_ERROR finds it.
  if (pwritex_init(&dev->fill, dev, p->fill, p->bufsize) != 0) {
    errp_copy(&dev->err, &dev->fill.errp);
    return -1;
  }
  return 0;
}

int pwritex_code(bd_dev* dev, const bd_pwritex_param* p) {
  // A negative offset or length is refused before the writer is touched.
  if (p->offset < 0 || p->len < 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return VERR_INVALID_PARAMETER;
  }
  // A null buffer means BLOCK_PWRITEX_INIT has not succeeded on this device. That init must come
  // first because it sets the buffer size.
  if (!dev->fill.buffer) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "fill writer not initialised");
    return VERR_INVALID_PARAMETER;
  }
  // A different fill value re-initialises the writer with the buffer size already chosen. Callers
  // can therefore change the fill on any call without a fresh init.
  if (p->fill != dev->fill.fill) {
    bd_pwritex_init_param init{p->fill, dev->fill.bufsize};
    if (pwritex_init_code(dev, &init) != 0) return -1;
  }
  const int64_t n = pwritex_exec(&dev->fill, p->len, p->offset);
  if (n < 0) {
    errp_copy(&dev->err, &dev->fill.errp);
    return -1;
  }
  return static_cast<int>(n);
}

// Chained requests carry their base offset; the driver needs it absolute.
// Deciphering does not fit the chained form, so a device with a cipher
// refuses it.
int chain_code(bd_dev* dev, int code, bd_cpio_param* p, int len) {
  // Refused before the request is copied or checked.
  if (dev->cipher) {
    BD_ERR(dev, VERR_NOT_SUPPORTED, "chained I/O on an encrypted device: %s", verr2str(VERR_NOT_SUPPORTED));
    return VERR_NOT_SUPPORTED;
  }
  // The first 8 bytes of the request hold its base offset, so a shorter request cannot be rebased.
  if (!p->req || p->req_len < 8) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return VERR_INVALID_PARAMETER;
  }
  // The request is rebased in a private copy, so the caller's buffer is left unchanged.
  std::unique_ptr<uint8_t, decltype(&os_free)> req(static_cast<uint8_t*>(os_malloc(p->req_len)), os_free);
  if (!req) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return VERR_NO_MEMORY;
  }
  memcpy(req.get(), p->req, p->req_len);
  uint64_t base = 0;
  // The base is read little-endian, with byte 0 lowest. A base of 0x1000 on a volume starting at
  // 0x100000 reaches the driver as 0x101000, written back in the same byte order.
  for (int i = 7; i >= 0; --i) base = (base << 8) | req.get()[i];
  base += static_cast<uint64_t>(dev->vol_start);
  for (int i = 0; i < 8; ++i) req.get()[i] = static_cast<uint8_t>(base >> (8 * i));
  // The reply buffer and capacity pass through as given; only the request is replaced.
  bd_cpio_param abs{req.get(), p->req_len, p->reply, p->capacity};
  (void)len;
  // Sent through to_driver, not bd_ioctl, so the rebased request is not rebased again.
  return to_driver(dev, code, &abs, sizeof(abs));
}

// The layer's part of code 28: size, sector size and position are its own.
void complete_info(bd_dev* dev, bd_drv_info* info) {
  // The layer's sector size replaces whatever the driver reported.
  info->sector_size = dev->sector_size;
  // A volume reports its own size. A vol_size of zero falls back to the whole device: vol_size 0
  // with fsize 8 MiB gives 8 MiB.
  info->size = dev->vol_size != 0 ? dev->vol_size : dev->fsize;
}

// Code 28 asked by a caller: the driver answers afresh, and what it tells
// is kept for the layer's own codes.
int drv_info(bd_dev* dev, bd_drv_info* info) {
  const int rc = to_driver(dev, BLOCK_GET_DRV_INFO, info, sizeof(*info));
  // On failure nothing is cached and drv_known keeps its value.
  if (rc < 0) return rc;
  complete_info(dev, info);
  // If the driver does not keep a position, the layer's own is used. If it does, its absolute
  // position is made volume-relative, and a position before the volume start becomes 0.
  if (!dev->keeps_position)
    info->position = dev->position;
  else
    info->position = info->position >= dev->vol_start ? bd_offset_2_rel(dev, info->position) : 0;
  // The answer is kept for known_info, which uses it while drv_known stays set.
  dev->drv_cls = info->cls;
  dev->drv_pos = info->position;
  str_safecopy_trunc(dev->drv_text, sizeof(dev->drv_text), info->info);
  dev->drv_known = 1;
  return rc;
}

// Code 28 as the layer's own codes (7, 9, 10, 29) use it: the driver is
// asked only when something may have changed since it last told.
int known_info(bd_dev* dev, bd_drv_info* info) {
  // Without a kept answer the driver is asked, and that call also fills the cache.
  if (!dev->drv_known) return drv_info(dev, info);
  *info = bd_drv_info{};
  // Only class, text and position come from the cache. complete_info still takes size and sector
  // size fresh from the device.
  info->cls = dev->drv_cls;
  str_safecopy_trunc(info->info, sizeof(info->info), dev->drv_text);
  complete_info(dev, info);
  // The same position rule as drv_info, applied to the cached driver position.
  info->position = dev->keeps_position ? dev->drv_pos : dev->position;
  return 0;
}

int32_t size_type_of(int32_t cls) {
  // Only the low byte of the class decides. Any class other than disk, image or file counts as
  // unlimited, streams included.
  switch (cls & 0xff) {
    case BD_CLASS_DISK:
    case BD_CLASS_IMAGE:
      return BLOCK_SIZE_FIXED;
    case BD_CLASS_FILE:
      return BLOCK_SIZE_EXTENSIBLE;
    default:
      return BLOCK_SIZE_UNLIMITED;
  }
}

int dev_info(bd_dev* dev, bd_dev_info* out) {
  bd_drv_info info{};
  const int rc = known_info(dev, &info);
  if (rc < 0) return rc;
  *out = bd_dev_info{};
  out->cls = info.cls;
  // A volume of a partition table is a fixed window, whatever holds it.
  out->size_type = dev->vol_bounded ? BLOCK_SIZE_FIXED : size_type_of(info.cls);
  out->size_type_name = bd_size_type_name(out->size_type);
  out->vol_start = dev->vol_start;
  out->size = info.size;
  out->position = info.position;
  // A sector size not listed in bd_sector_sizes is reported as 512.
  out->sector_size = bd_sector_size_valid(info.sector_size) ? info.sector_size : 512;
  // The text is terminated at its last byte before any string call, in case the driver filled the
  // whole array.
  info.info[sizeof(info.info) - 1] = 0;
  // Text starting "bd_type=", as bd_ioctl_image writes it, names the device type directly. What
  // follows the 8-character prefix becomes dev_type, and no info text is copied.
  if (str_begins_with(info.info, "bd_type=")) {
    str_safecopy_trunc(out->dev_type, sizeof(out->dev_type), info.info + 8);
    return 0;
  }
  const int32_t cls = info.cls & 0xff;
  // Otherwise the type follows the class's low byte: stream gives "dev", disk "disk", image
  // "bdev", anything else "file".
  const char* type = cls == BD_CLASS_STREAM  ? "dev"
                     : cls == BD_CLASS_DISK  ? "disk"
                     : cls == BD_CLASS_IMAGE ? "bdev"
                                             : "file";
  str_safecopy(out->dev_type, sizeof(out->dev_type), type);
  // An image's info text is dropped; other classes pass it on.
  if (cls != BD_CLASS_IMAGE) str_safecopy_trunc(out->info, sizeof(out->info), info.info);
  return 0;
}

// Codes the layer answers for every device, server-side ones included. When handled comes back
// false, the return value means nothing and the caller goes on.
int layer_code(bd_dev* dev, int code, void* rec, int len, bool* handled) {
  *handled = true;
  switch (code) {
    // Each record passes through bd_rec first. When the record does not fit, the code returns
    // VERR_INVALID_PARAMETER.
    case BLOCK_SET_OFFSET:
      return bd_rec<int64_t>(dev, rec, len) ? bd_set_offset(dev, *static_cast<int64_t*>(rec))
                                            : VERR_INVALID_PARAMETER;
    case BLOCK_GET_OFFSET:
    case BLOCK_GET_SECTOR_SIZE:
    case BLOCK_GET_SIZE_TYPE: {
      // All three read from dev_info, which uses the kept driver answer when there is one.
      bd_dev_info info;
      const int rc = dev_info(dev, &info);
      if (rc < 0) return rc;
      if (code == BLOCK_GET_OFFSET) {
        if (!bd_rec<int64_t>(dev, rec, len)) return VERR_INVALID_PARAMETER;
        *static_cast<int64_t*>(rec) = info.position;
      } else {
        if (!bd_rec<int32_t>(dev, rec, len)) return VERR_INVALID_PARAMETER;
        *static_cast<int32_t*>(rec) = code == BLOCK_GET_SECTOR_SIZE ? info.sector_size : info.size_type;
      }
      return 0;
    }
    case BLOCK_GET_VOLUME:
      // Answered from the layer's own volume fields; the driver is not asked.
      if (!bd_rec<bd_volume>(dev, rec, len)) return VERR_INVALID_PARAMETER;
      *static_cast<bd_volume*>(rec) = bd_volume{dev->vol_start, dev->vol_size};
      return 0;
    case BLOCK_GET_DRV_INFO:
      return bd_rec<bd_drv_info>(dev, rec, len) ? drv_info(dev, static_cast<bd_drv_info*>(rec))
                                                : VERR_INVALID_PARAMETER;
    case GET_DEV_INFO:
      return bd_rec<bd_dev_info>(dev, rec, len) ? dev_info(dev, static_cast<bd_dev_info*>(rec))
                                                : VERR_INVALID_PARAMETER;
    case BLOCK_GET_LAST_ERROR:
      if (!bd_rec<errp_rec>(dev, rec, len)) return VERR_INVALID_PARAMETER;
      // The device's last error is copied out and left in place.
      errp_copy(static_cast<errp_rec*>(rec), &dev->err);
      return 0;
    case BLOCK_GET_PATH:
      if (!bd_rec<const char*>(dev, rec, len)) return VERR_INVALID_PARAMETER;
      *static_cast<const char**>(rec) = dev->path;
      return 0;
    default:
      *handled = false;
      return 0;
  }
}

// Codes the layer answers for local devices; a zqsd server answers them
// for its own.
int local_code(bd_dev* dev, int code, void* rec, int len, bool* handled) {
  *handled = true;
  switch (code) {
    // bd_ioctl calls this only when the device's jobs are not on a server. Otherwise these codes
    // fall through to the driver.
    case BLOCK_GET_HASH_ALGO:
      if (!bd_rec<uint64_t>(dev, rec, len)) return VERR_INVALID_PARAMETER;
      *static_cast<uint64_t*>(rec) = kAllHashAlgos;
      return 0;
    case BLOCK_CHAIN_SUPPORT:
      if (!bd_rec<int32_t>(dev, rec, len)) return VERR_INVALID_PARAMETER;
      // Chained I/O goes past the layer's cipher and volume bounds.
      *static_cast<int32_t*>(rec) = bd_dev_can(dev, BD_CAP_CHAIN) && !dev->cipher && !dev->vol_bounded;
      return 0;
    case BLOCK_PWRITEX_INIT:
      return bd_rec<bd_pwritex_init_param>(dev, rec, len)
                 ? pwritex_init_code(dev, static_cast<bd_pwritex_init_param*>(rec))
                 : VERR_INVALID_PARAMETER;
    case BLOCK_PWRITEX:
      return bd_rec<bd_pwritex_param>(dev, rec, len) ? pwritex_code(dev, static_cast<bd_pwritex_param*>(rec))
                                                     : VERR_INVALID_PARAMETER;
    default:
      *handled = false;
      return 0;
  }
}

}  // namespace

// An unknown value gives "error size type", so the result is never null.
const char* bd_size_type_name(int32_t size_type) {
  switch (size_type) {
    case BLOCK_SIZE_FIXED:
      return "fixed size type";
    case BLOCK_SIZE_EXTENSIBLE:
      return "extensible size type";
    case BLOCK_SIZE_UNLIMITED:
      return "unlimited size type";
    default:
      return "error size type";
  }
}

// Only an exact match counts: 4095 or 8192 gives 0.
int bd_sector_size_valid(int32_t size) {
  for (int32_t s : bd_sector_sizes)
    if (s == size) return 1;
  return 0;
}

int bd_ioctl(bd_dev* dev, int code, void* rec, int len) {
  // This code is taken before the device check, so dev may be null. An error is recorded on the
  // device only when there is one.
  if (code == BLOCK_CACHE_NAME) {
    // No device is needed: the name alone gives the cache's default name.
    auto* p = static_cast<bd_cache_name_param*>(rec);
    if (!p || len < static_cast<int>(sizeof(*p)) || zqi_cache_name(p->name, p->out, p->size) != 0) {
      if (dev) BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
      return VERR_INVALID_PARAMETER;
    }
    return 0;
  }
  // Every other code needs a device with a driver.
  CHK_ASSERT(dev && dev->drv, VERR_INVALID_PARAMETER);
  // Truncation of a bounded volume is refused before any handler or driver sees it.
  if (code == BLOCK_TRUNCATE && dev->vol_bounded) {
    // The device goes on past the volume: cutting it would lose the volumes
    // behind this one.
    BD_ERR(dev, VERR_NOT_IMPLEMENTED, "a volume of a partition table cannot be truncated");
    return VERR_NOT_IMPLEMENTED;
  }
  bool handled = false;
  // A device with a cipher keeps its jobs here, next to the cipher.
  if (!bd_jobs_on_server(dev)) {
    const int rc = local_code(dev, code, rec, len, &handled);
    if (handled) return rc;
  }
  const int rc = layer_code(dev, code, rec, len, &handled);
  if (handled) return rc;
  // Chained reads and writes go to chain_code for rebasing and the cipher check.
  if (code == BLOCK_CPREAD || code == BLOCK_CPWRITE) {
    if (!bd_rec<bd_cpio_param>(dev, rec, len)) return VERR_INVALID_PARAMETER;
    return chain_code(dev, code, static_cast<bd_cpio_param*>(rec), len);
  }
  return to_driver(dev, code, rec, len);
}

// Goes through bd_ioctl, so the bounded-volume refusal applies.
int bd_truncate(bd_dev* dev, int64_t len) { return bd_ioctl(dev, BLOCK_TRUNCATE, &len, sizeof(len)); }

int bd_sync(bd_dev* dev) { return bd_ioctl(dev, BLOCK_SYNC, nullptr, 0); }

int bd_get_pack_type(bd_dev* dev) {
  int32_t type = 0;
  CHK_ASSERT(dev && dev->drv, -1);
  // Sent straight to the driver, past the layer's handlers. Any negative result becomes -1;
  // otherwise the type the driver wrote is returned.
  return to_driver(dev, BLOCK_GET_PACK_TYPE, &type, sizeof(type)) < 0 ? -1 : type;
}

int bd_get_pack_info(bd_dev* dev, bd_pack_info* info) {
  CHK_ASSERT(dev && dev->drv && info, -1);
  return to_driver(dev, BLOCK_GET_PACK_INFO, info, sizeof(*info));
}

int bd_set_pack_info(bd_dev* dev, const bd_pack_info* info) {
  CHK_ASSERT(dev && dev->drv && info, -1);
  return to_driver(dev, BLOCK_SET_PACK_INFO, const_cast<bd_pack_info*>(info), sizeof(*info));
}

int64_t bd_get_offset(bd_dev* dev) {
  int64_t pos = 0;
  // Any failure gives -1. On success the position is the volume-relative one from dev_info.
  return bd_ioctl(dev, BLOCK_GET_OFFSET, &pos, sizeof(pos)) < 0 ? -1 : pos;
}

int bd_get_drv_volume(bd_dev* dev, bd_volume* vol) {
  CHK_ASSERT(dev && dev->drv, -1);
  // Asks the driver directly. BLOCK_GET_VOLUME through bd_ioctl would instead be answered from the
  // layer's own fields.
  return to_driver(dev, BLOCK_GET_VOLUME, vol, sizeof(*vol));
}

int bd_extend_test(bd_dev* dev, int64_t offset, int64_t len) {
  CHK_ASSERT(dev && dev->drv, -1);
  // Returns 0 when the range fits or cannot be tested, 1 when it cannot fit, and -1 on error. A
  // device without BD_CAP_GROWS counts as fitting.
  if (!bd_dev_can(dev, BD_CAP_GROWS)) {
    LOG_DBG("not support\n");
    return 0;
  }
  bd_dev_info info;
  if (bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)) < 0) {
    LOG_DBG("bd_ioctl GET_DEV_INFO failed\n");
    return -1;
  }
  if (info.size_type == BLOCK_SIZE_UNLIMITED) return 0;
  // An offset of -1 stands for the current position.
  if (offset == -1) offset = info.position;
  if (offset + len <= info.size) return 0;
  // A fixed size cannot grow. dev_info reports every bounded volume as fixed, so such a volume
  // never reaches the truncation below, which bd_ioctl would refuse.
  if (info.size_type == BLOCK_SIZE_FIXED) {
    LOG_DBG("type==BLOCK_SIZE_FIXED failed\n");
    return 1;
  }
  // Sizes below are absolute: the driver's file, not the window.
  const int64_t old_size = dev->drv->bdrv_size ? dev->drv->bdrv_size(dev, dev->handle) : -1;
  // A driver without a size entry, or a failed size, makes the test an error.
  if (old_size < 0) return -1;
  // Growth is tested by really extending. With vol_start 0, size 100, offset 90 and len 20, the
  // file is truncated to 110, cut back to its old size, and the position restored. Only the first
  // truncate's result decides the answer.
  const int grown = bd_truncate(dev, dev->vol_start + offset + len);
  bd_truncate(dev, old_size);
  bd_set_offset(dev, info.position);
  return grown < 0 ? 1 : 0;
}

// Image drivers can send their codes here. It answers pack type 0, and a driver info whose
// "bd_type=" text dev_info turns into the device type. Any other code is not supported.
int bd_ioctl_image(bd_dev* dev, int code, void* rec, int len, int32_t cls, const char* type) {
  switch (code) {
    case BLOCK_GET_PACK_TYPE:
      if (auto* pack = bd_rec<int32_t>(dev, rec, len)) {
        *pack = 0;
        return 0;
      }
      return VERR_INVALID_PARAMETER;
    case BLOCK_GET_DRV_INFO:
      if (auto* info = bd_rec<bd_drv_info>(dev, rec, len)) {
        info->cls = cls;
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
