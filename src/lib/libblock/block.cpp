#define LOG_TAG "block2"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libblock/bd_lazy.h"
#include "libblock/bd_part.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libzqcli/client.h"

namespace {

constexpr size_t kNameSize = URL_BUF_SIZE;

// The layer's own query keys: they change how the device is opened.
struct open_keys {
  uint32_t query_flags = 0;
  int32_t vol_idx = 0;
  int64_t vol_start = 0;  // bytes, from the partition table
  int64_t vol_size = 0;
};

// The byte window of volume keys->vol_idx, read from the table of the whole
// device: vol_idx and sector_off (an offset inside the volume) are left out of
// the name the table is read through; the caller's flags are kept, so the
// table comes from the same bytes (parsed image or raw file) as the data.
int find_volume(const char* name, uint32_t flags, open_keys* keys, errp_rec* errp) {
  std::unique_ptr<char[]> whole(new (std::nothrow) char[kNameSize]);
  if (!whole) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return VERR_NO_MEMORY;
  }
  if (str_safecopy(whole.get(), kNameSize, name) != 0 || url_set_query_int(whole.get(), "vol_idx", 0) != 0 ||
      url_del_query(whole.get(), "sector_off") != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return VERR_INVALID_PARAMETER;
  }
  // The table is read through a device opened inside this open: nothing
  // large stays on the stack meanwhile.
  std::unique_ptr<char[]> text(new (std::nothrow) char[4096]);
  if (!text) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return VERR_NO_MEMORY;
  }
  const int rc =
      libpart_get_vol(whole.get(), flags, keys->vol_idx, &keys->vol_start, &keys->vol_size, text.get());
  if (rc != 0) {
    LOG_DBG("libpart_get_vol vol_idx=%d error: %s\n", keys->vol_idx, text.get());
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", text.get());
    return VERR_INVALID_PARAMETER;
  }
  return 0;
}

int read_query_keys(bd_dev* dev, char* name, uint32_t caller_flags, open_keys* keys, errp_rec* errp) {
  if (!strchr(name, '?')) return 0;
  const int rc = bd_cipher_open(dev, name, errp);
  if (rc != 0) return rc;
  char flags[256];
  if (url_query_exist(name, "flags")) {
    url_get_query_str(name, "flags", "", flags, sizeof(flags));
    keys->query_flags = os_sflag2pf(flags);
  }
  dev->sector_size = url_get_query_int(name, "sector_size", 0);
  keys->vol_idx = url_get_query_int(name, "vol_idx", 0);
  return keys->vol_idx != 0 ? find_volume(name, caller_flags, keys, errp) : 0;
}

// A name of a scheme that no driver claims is refused: read as a plain
// file it would make a remote or fault-injection run silently do something
// else.
const bd_drv* pick_driver(const char* name, uint32_t caller_flags, errp_rec* errp) {
  if (url_is_plain_path(name) && !(caller_flags & BD_OPEN_PROBE)) return &bd_drv_file;
  const bd_drv* drv = bd_find_drv(name, caller_flags);
  if (!drv && bd_file_serves(name)) drv = &bd_drv_file;  // the registry is not started
  if (!drv) {
    std::unique_ptr<char[]> scheme(new (std::nothrow) char[URL_PART_SIZE]);
    if (scheme && url_get_protocol(name, scheme.get()) != 0) scheme[0] = 0;
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "no driver serves [%s://] names", scheme ? scheme.get() : "");
  }
  return drv;
}

}  // namespace

int bd_name_drv_check(const char* name, uint32_t flags, errp_rec* errp) {
  // A session name is served by the URL its client file gives, known at
  // the open only.
  if (!name || strncmp(name, "///", 3) == 0) return 0;
  const bd_drv* drv = pick_driver(name, flags, errp);
  if (!drv) return VERR_NOT_SUPPORTED;
  if (!bd_read_only(flags) && (flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) &&
      bd_drv_can(drv, BD_CAP_READ_ONLY)) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "the [%s] driver that serves the name reads, and never writes",
             drv->name);
    return VERR_NOT_SUPPORTED;
  }
  return 0;
}

namespace {

// The sector size a driver reported; 0 means it has none to tell.
int check_sector_size(bd_dev* dev, errp_rec* errp) {
  const int32_t raw = dev->sector_size;
  if (raw != 0 && !bd_sector_size_valid(raw)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported sector_size=%d", raw);
    return VERR_INVALID_PARAMETER;
  }
  int32_t ss = 0;
  if (bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof(ss)) < 0) {
    errp_copy(errp, &dev->err);
    return -1;
  }
  dev->sector_size = ss;
  LOG_DBG("fsize=%lld sector_size=%d\n", static_cast<long long>(dev->fsize), ss);
  return 0;
}

int set_window(bd_dev* dev, const char* name, const open_keys& keys, errp_rec* errp) {
  const int64_t sector_off = url_get_query_i64(name, "sector_off", 0);
  LOG_DBG("sector_offset=%lld\n", static_cast<long long>(sector_off));
  // The name check refuses a negative count and one past 63 bits at 512
  // bytes a sector; a larger sector size can still carry the product past.
  if (sector_off < 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key [sector_off] has a negative value");
    return VERR_INVALID_PARAMETER;
  }
  if (sector_off > INT64_MAX / dev->sector_size) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key [sector_off]: %lld sectors of %d bytes lie past 2^63 bytes",
             static_cast<long long>(sector_off), dev->sector_size);
    return VERR_INVALID_PARAMETER;
  }
  int64_t start = 0, size = 0;
  const bool have_vol = keys.vol_idx != 0;
  const int rc = bd_vol_window(dev->fsize, have_vol, keys.vol_start, keys.vol_size,
                               sector_off * dev->sector_size, &start, &size, errp);
  if (rc != 0) return rc;
  LOG_DBG("%d_vol_start=%lld vol_size=%lld\n", have_vol ? 1 : 2, static_cast<long long>(start),
          static_cast<long long>(size));
  dev->vol_start = start;
  dev->vol_size = size;
  dev->vol_bounded = have_vol ? 1 : 0;
  if (bd_set_offset(dev, 0) < 0) {
    errp_copy(errp, &dev->err);
    return -1;
  }
  return 0;
}

// The time-outs of the client file go into the name where it lacks them.
// Every reader takes the defaults on its own, so they need no room in it,
// and a name as long as a name may be keeps working. A name too long to take
// a time-out the file sets is refused: the run would go on without it.
int add_timeouts(char* work, errp_rec* errp) {
  static const struct {
    const char* key;
    int def;
  } kTimeouts[] = {{"connect_timeout", 6}, {"read_timeout", 15}, {"write_timeout", 8}};
  for (const auto& t : kTimeouts) {
    if (url_query_exist(work, t.key)) continue;
    const int v = zq_conf_get_int(t.key);
    if (v == t.def) continue;
    const std::string item = std::string(t.key) + "=" + std::to_string(v);
    if (strlen(work) + 1 + item.size() >= kNameSize) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER,
               "the name has no room for [%s] of the client file: a name with its keys holds at most %zu "
               "characters",
               t.key, kNameSize - 1);
      return VERR_INVALID_PARAMETER;
    }
    url_set_query_int_mode(work, t.key, v, URL_SET_NOT_EXIST);
  }
  return 0;
}

// The name as lines show it, as a string of its own; null when memory runs
// out.
char* shown_name(const char* name) {
  std::unique_ptr<char[]> shown(new (std::nothrow) char[URL_BUF_SIZE]);
  return shown ? os_strdup(bd_name_hide(name, shown.get())) : nullptr;
}

bd_dev* open_imp(const char* name, uint32_t flags, volatile int32_t* abort, errp_rec* errp) {
  if (!name || !*name) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  char* work = static_cast<char*>(os_malloc(kNameSize));
  bd_dev* dev = static_cast<bd_dev*>(os_zalloc(sizeof(bd_dev)));
  if (!work || !dev || str_safecopy_secret(work, kNameSize, name) != 0) {
    if (!work || !dev)
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    else
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "the name is longer than %zu characters", kNameSize - 1);
    os_free(work);
    os_free(dev);
    return nullptr;
  }
  // A session name (///session/path) opens the session's URL. Every name
  // is trimmed (and unquoted) once, here: the driver probed with it is the
  // driver that opens it.
  if (strncmp(name, "///", 3) == 0 && conf_client_path_2_url(name, work, errp) != 0) {
    os_free(work);
    os_free(dev);
    return nullptr;
  }
  url_text_normalize(work);
  dev->sector_size = 512;
  open_keys keys;
  const bd_drv* drv = nullptr;
  int rc = bd_name_check(work, flags, errp);
  if (rc == 0) rc = add_timeouts(work, errp);
  if (rc == 0) rc = read_query_keys(dev, work, flags, &keys, errp);
  if (rc == 0) drv = pick_driver(work, flags, errp);
  if (rc != 0 || !drv) {
    bd_cipher_close(dev);
    os_free(work);
    os_free(dev);
    return nullptr;
  }
  dev->drv = drv;
  dev->abort = abort;
  // The path as lines show it; made before the driver opens, on the heap:
  // a driver may open another device inside this open (a write cache its
  // raw device), so this frame stays small.
  dev->path = shown_name(name);
  if (!dev->path) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    bd_cipher_close(dev);
    os_free(work);
    os_free(dev);
    return nullptr;
  }
  LOG_DBG("open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n", dev->path,
          flags | keys.query_flags, keys.vol_idx, static_cast<long long>(keys.vol_start),
          static_cast<long long>(keys.vol_size), drv->name);

  uint32_t open_flags = flags | keys.query_flags;
  // A window lies within a device that goes on past it: never cut, and
  // never made by the open (a new device has nothing to open a window in,
  // and the open that failed would leave it behind, also on a server).
  if (bd_window_key(work)) open_flags &= ~static_cast<uint32_t>(OS_FILE_TRUNC | OS_FILE_CREATE);
  bd_open_args args{abort, open_flags, keys.vol_idx, dev, drv->priv, name};
  dev->handle = bd_drv_load_libs(drv, work, &dev->err) == 0 ? drv->bdrv_open(work, &args) : nullptr;
  if (!dev->handle) {
    errp_copy(errp, &dev->err);
    bd_cipher_close(dev);
    os_free(dev->path);
    os_free(work);
    os_free(dev);
    return nullptr;
  }
  rc = check_sector_size(dev, errp);
  if (rc == 0) rc = set_window(dev, work, keys, errp);
  os_free(work);
  if (rc != 0) {
    bd_close(dev);
    return nullptr;
  }
  return dev;
}

// The absolute driver offset of a volume-relative one.
int64_t drv_offset(bd_dev* dev, int64_t offset) {
  if (offset != -1) return offset + dev->vol_start;
  return dev->keeps_position ? -1 : dev->position + dev->vol_start;
}

// Bytes of len at abs that lie inside a bounded volume; the whole len for
// other devices.
size_t in_volume(const bd_dev* dev, size_t len, int64_t abs) {
  if (!dev->vol_bounded) return len;
  const int64_t rel = abs == -1 ? dev->position : abs - dev->vol_start;
  if (rel < 0 || rel >= dev->vol_size) return 0;
  return static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(dev->vol_size - rel)));
}

ssize_t read_abs(bd_dev* dev, void* buf, size_t len, int64_t abs) {
  bd_info_stale(dev);
  len = in_volume(dev, len, abs);
  if (len == 0) return 0;  // the end of the volume
  if (dev->cipher && bd_crypt_check(dev, len, abs) != 0) return -1;
  const ssize_t n = dev->drv->bdrv_read(dev, dev->handle, abs, buf, len);
  if (n <= 0 || !dev->cipher) return n;
  // A partial unit cannot be deciphered on its own.
  if (n % 512 != 0) {
    BD_ERR(dev, VERR_LOCK_FAILED, "read of %zd bytes at offset=%lld is not a whole number of 512-byte units",
           n, static_cast<long long>(abs));
    return -1;
  }
  return bd_cipher_apply(dev, 0, abs, buf, static_cast<size_t>(n)) == 0 ? n : -1;
}

bool can_write(bd_dev* dev) {
  if (dev->drv->bdrv_write) return true;
  BD_ERR(dev, VERR_NOT_IMPLEMENTED, nullptr);
  return false;
}

ssize_t write_abs(bd_dev* dev, void* buf, size_t len, int64_t abs) {
  if (!can_write(dev)) return -1;
  bd_info_stale(dev);
  // A write never spills into the next volume: what does not fit is a short
  // write, as at the end of a disk.
  const size_t fit = in_volume(dev, len, abs);
  if (fit == 0 && len != 0) {
    BD_ERR(dev, VERR_DISK_FULL, nullptr);
    return -1;
  }
  len = fit;
  if (dev->cipher) {
    if (bd_crypt_check(dev, len, abs) != 0) return -1;
    if (bd_cipher_apply(dev, 1, abs, buf, len) != 0) return -1;
  }
  return dev->drv->bdrv_write(dev, dev->handle, abs, buf, len);
}

ssize_t advance(bd_dev* dev, ssize_t n) {
  if (n > 0) dev->position += n;
  return n;
}

}  // namespace

void bd_err_errno(bd_dev* dev, const char* file, int line, const char* func) {
  const int eno = errno;
  char text[256];
  errp_set(&dev->err, file, line, func, os_verr_get(eno), "%s", os_strerror_buf(eno, text, sizeof(text)));
  errno = eno;
}

int bd_vol_window(int64_t fsize, bool have_vol, int64_t vstart, int64_t vsize, int64_t dev_offset,
                  int64_t* start, int64_t* size, errp_rec* errp) {
  // The offset is measured inside what it moves into: the volume, or the
  // whole device.
  const int64_t room = have_vol ? vsize : fsize;
  if (dev_offset != 0 && dev_offset >= room) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "dev_offset=%llu >= %llu",
             static_cast<unsigned long long>(dev_offset), static_cast<unsigned long long>(room));
    return VERR_INVALID_PARAMETER;
  }
  if (!have_vol) {
    *start = dev_offset;
    *size = fsize - dev_offset;
    return 0;
  }
  // A volume never reaches past the device's end: an image cut short keeps
  // what it holds, and one that ends before the window starts has none.
  const uint64_t s = static_cast<uint64_t>(vstart) + static_cast<uint64_t>(dev_offset);
  int64_t n = 0;
  if (vstart >= 0 && s < static_cast<uint64_t>(fsize))
    n = std::min(vsize - dev_offset, fsize - static_cast<int64_t>(s));
  if (n <= 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]",
             static_cast<unsigned long long>(s), 0ULL);
    return -1;
  }
  *start = static_cast<int64_t>(s);
  *size = n;
  return 0;
}

const char* bd_window_key(const char* name) {
  if (url_get_query_int(name, "vol_idx", 0) != 0) return "vol_idx";
  if (url_get_query_i64(name, "sector_off", 0) != 0) return "sector_off";
  return nullptr;
}

bd_dev* bd_open2s(const char* name, uint32_t flags, volatile int32_t* abort, errp_rec* errp) {
  if (errp) return open_imp(name, flags, abort, errp);
  // An error record is 4 KiB, and opens nest: kept off the stack.
  std::unique_ptr<errp_rec> local(new (std::nothrow) errp_rec{});
  return local ? open_imp(name, flags, abort, local.get()) : nullptr;
}

bd_dev* bd_open2s_text(const char* name, uint32_t flags, volatile int32_t* abort, char* msg) {
  std::unique_ptr<errp_rec> err(new (std::nothrow) errp_rec{});
  if (!err) {
    if (msg) str_safecopy_trunc(msg, 4096, verr2str(VERR_NO_MEMORY));
    return nullptr;
  }
  bd_dev* dev = bd_open2s(name, flags, abort, err.get());
  if (!dev && msg) str_safecopy_trunc(msg, 4096, errp_str(err.get()));
  return dev;
}

bd_dev* bd_open2s_text2(const char* name, uint32_t flags, char* msg) {
  return bd_open2s_text(name, flags, nullptr, msg);
}

int bd_close(bd_dev* dev) { return bd_close_err(dev, nullptr); }

int bd_close_err(bd_dev* dev, errp_rec* errp) {
  if (!dev) return -1;
  bd_jobs_close(dev);
  bd_cipher_close(dev);
  pwritex_exit(&dev->fill);
  int rc = 0;
  if (dev->handle && dev->drv && dev->drv->bdrv_close) rc = dev->drv->bdrv_close(dev->handle);
  if (rc != 0 && errp) errp_copy(errp, &dev->err);
  os_free(dev->path);
  os_free(dev);
  return rc;
}

ssize_t bd_pread(bd_dev* dev, void* buf, size_t len, int64_t offset) {
  CHK_ASSERT(dev && buf, -1);
  return read_abs(dev, buf, len, drv_offset(dev, offset));
}

ssize_t bd_pread_shared(bd_dev* dev, void* buf, size_t len, int64_t offset, errp_rec* errp) {
  if (!bd_dev_reads_shared(dev) || !buf || offset < 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  const int64_t abs = offset + dev->vol_start;
  len = in_volume(dev, len, abs);
  if (len == 0) return 0;  // the end of the volume
  return dev->drv->bdrv_read_shared(dev->handle, abs, buf, len, errp);
}

ssize_t bd_pwrite(bd_dev* dev, void* buf, size_t len, int64_t offset) {
  CHK_ASSERT(dev && buf, -1);
  return write_abs(dev, buf, len, drv_offset(dev, offset));
}

ssize_t bd_preadz(bd_dev* dev, void* buf, size_t len, uint32_t* zlen, int64_t offset) {
  CHK_ASSERT(dev && buf, -1);
  const int64_t abs = drv_offset(dev, offset);
  if (!dev->readz_on) return read_abs(dev, buf, len, abs);
  OS_ASSERT(dev->drv->bdrv_readz != nullptr);
  bd_info_stale(dev);
  return dev->drv->bdrv_readz(dev, dev->handle, abs, buf, len, zlen);
}

ssize_t bd_pwritez(bd_dev* dev, void* buf, size_t len, uint32_t zlen, int64_t offset) {
  CHK_ASSERT(dev && buf, -1);
  if (!can_write(dev)) return -1;
  const int64_t abs = drv_offset(dev, offset);
  if (!dev->writez_on) return write_abs(dev, buf, len, abs);
  OS_ASSERT(dev->drv->bdrv_writez != nullptr);
  bd_info_stale(dev);
  return dev->drv->bdrv_writez(dev, dev->handle, abs, buf, len, zlen);
}

ssize_t bd_read(bd_dev* dev, void* buf, size_t len) { return advance(dev, bd_pread(dev, buf, len, -1)); }
ssize_t bd_readz(bd_dev* dev, void* buf, size_t len, uint32_t* zlen) {
  return advance(dev, bd_preadz(dev, buf, len, zlen, -1));
}
ssize_t bd_write(bd_dev* dev, void* buf, size_t len) { return advance(dev, bd_pwrite(dev, buf, len, -1)); }
ssize_t bd_writez(bd_dev* dev, void* buf, size_t len, uint32_t zlen) {
  return advance(dev, bd_pwritez(dev, buf, len, zlen, -1));
}

int bd_set_offset(bd_dev* dev, int64_t offset) {
  CHK_ASSERT(dev, -1);
  if (offset == -1) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return VERR_INVALID_PARAMETER;
  }
  int64_t abs = bd_offset_2_abs(dev, offset);
  if (dev->keeps_position) {
    const int rc = dev->drv->bdrv_ioctl
                       ? dev->drv->bdrv_ioctl(dev, dev->handle, BLOCK_SET_OFFSET, &abs, sizeof(abs))
                       : -37;
    if (rc < 0) {
      bd_info_stale(dev);
      if (rc == VERR_NOT_SUPPORTED) BD_ERR(dev, VERR_NOT_SUPPORTED, nullptr);
      return rc;
    }
  }
  dev->position = offset;
  // The driver is where it was told to be.
  dev->drv_pos = offset;
  return 0;
}

int64_t bd_offset_2_abs(bd_dev* dev, int64_t offset) { return drv_offset(dev, offset); }

int64_t bd_offset_2_rel(bd_dev* dev, int64_t offset) {
  if (offset == -1) return 0;
  OS_ASSERT(offset >= dev->vol_start);
  return offset - dev->vol_start;
}

ssize_t bd_pread_buf(bd_dev* dev, void* buf, size_t len, int64_t offset) {
  CHK_ASSERT(dev && buf, -1);
  if (offset == -1 || offset < 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  const int64_t ss = std::clamp<int64_t>(dev->sector_size, 512, 4096);
  alignas(64) uint8_t sector[4096];
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const int64_t pos = offset + static_cast<int64_t>(done);
    if (pos % ss == 0 && len - done >= static_cast<size_t>(ss)) {
      // Whole sectors go straight into the caller's buffer, in one read.
      const size_t whole = (len - done) / static_cast<size_t>(ss) * static_cast<size_t>(ss);
      const ssize_t n = bd_pread(dev, out + done, whole, pos);
      if (n < 0) return -1;
      if (n == 0) break;  // the end of the device
      done += static_cast<size_t>(n);
      continue;
    }
    const int64_t first = pos - pos % ss;
    const ssize_t n = bd_pread(dev, sector, static_cast<size_t>(ss), first);
    if (n < 0) return -1;
    const int64_t skip = pos - first;
    if (n <= skip) break;  // the end of the device
    const size_t take = std::min(len - done, static_cast<size_t>(n - skip));
    memcpy(out + done, sector + skip, take);
    done += take;
    if (n < ss) break;
  }
  return static_cast<ssize_t>(done);
}

int bd_crypt_check(bd_dev* dev, size_t len, int64_t offset) {
  CHK_ASSERT(dev, -1);
  if (len % 512 != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "len=%u crypt must 512 alignment", static_cast<unsigned>(len));
    return -1;
  }
  if (offset < 0 || offset % 512 != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, "offset=%lld crypt must 512 alignment",
           static_cast<long long>(offset));
    return -1;
  }
  return 0;
}

int64_t bd_size(bd_dev* dev) {
  CHK_ASSERT(dev, -1);
  if (dev->vol_size != 0) return dev->vol_size;
  return bd_size_ask(dev);
}

int64_t bd_size_ask(bd_dev* dev) {
  CHK_ASSERT(dev, -1);
  if (!dev->drv->bdrv_size) {
    BD_ERR(dev, VERR_NOT_SUPPORTED, nullptr);
    return -1;
  }
  return dev->drv->bdrv_size(dev, dev->handle);
}

int bd_get_last_errno(bd_dev* dev) { return dev ? dev->err.verrno : -2; }

const char* bd_get_last_error(bd_dev* dev) {
  return dev ? errp_str(&dev->err) : verr2str(VERR_INVALID_PARAMETER);
}

void bd_vperror(void* dev, errp_rec* errp) {
  if (dev && errp) errp_copy(errp, &static_cast<bd_dev*>(dev)->err);
}
