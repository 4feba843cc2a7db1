// Files and devices on a zqsd server (zqp:// and zqps://) as block devices.
// Reads and writes go out in chunks of the session's transfer block size;
// the packed slots hand packed blocks through unchanged; hashing, counting,
// filling and chained I/O run on the server, next to the data.
#define LOG_TAG "block2"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_job.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_flag.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libzqsd/libzqsd.h"

namespace {

struct zqsd_handle {
  zqsd_cli* cli;
  zqsd_cli_file* file;
  zqsd_dev_info info;
  // The owner's abort flag, asked by the network layer while it waits.
  net_abort abort;
};

zqsd_handle* hd(void* handle) { return static_cast<zqsd_handle*>(handle); }

int abort_asked(void* user, int) {
  return os_flag_get(static_cast<const volatile int32_t*>(user)) ? 1 : 0;
}

// The session's error text goes to the device, for the layer's messages.
void take_error(bd_dev* dev, zqsd_handle* h) {
  if (dev->err.verrno == 0) zqsd_cli_get_errp(h->cli, &dev->err);
}

// Ends a failed open. The session writes each call's outcome into the
// device's error record, so its own closing would leave "success" there:
// the failure that ended the open is put back.
void* open_failed(bd_dev* dev, zqsd_handle* h) {
  errp_rec cause{};
  errp_copy(&cause, &dev->err);
  if (h->file) zqsd_cli_close(h->file);
  zqsd_cli_exit(h->cli);
  os_free(h);
  errp_copy(&dev->err, &cause);
  return nullptr;
}

int bdrv_zqsd_probe(const char* name, uint32_t, void*) {
  // The session takes the scheme as written ("zqps" exactly means TLS):
  // a name it would not open the same way is not this driver's.
  return strncmp(name, "zqp://", 6) == 0 || strncmp(name, "zqps://", 7) == 0 ? 0 : 1;
}

void* bdrv_zqsd_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  // The texts on the heap: a remote device may lie at the bottom of nested
  // device opens, and the session's own connect takes its share of stack.
  std::vector<char> shown_buf(URL_BUF_SIZE), path_buf(URL_BUF_SIZE);
  const char* const shown = url_name_hide_fmt(name, shown_buf.data());
  auto* h = static_cast<zqsd_handle*>(os_calloc(1, sizeof(zqsd_handle)));
  if (!h) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->abort.cb = abort_asked;
  h->abort.user = const_cast<int32_t*>(args->abort);
  h->cli = zqsd_cli_connect(name, args->abort ? &h->abort : nullptr, &dev->err);
  if (!h->cli) {
    LOG_DBG("zqsd_cli_connect [%s] failed\n", shown);
    os_free(h);
    return nullptr;
  }
  char* const path = path_buf.data();
  if (url_get_path(name, path, URL_BUF_SIZE) != 0) {
    LOG_DBG("url_get_path [%s] failed\n", shown);
    BD_ERR(dev, VERR_INVALID_PARAMETER, "url_get_path failed");
    return open_failed(dev, h);
  }
  // The server keeps all-zero pieces out of the files it writes, as the
  // file driver does locally.
  args->flags |= OS_FILE_SAVE_SPACE;
  h->file = zqsd_cli_open(h->cli, path, args->flags);
  if (!h->file) {
    LOG_DBG("zqsd_cli_open [%s] oflag=0x%x error: %s\n", shown, args->flags, zqsd_cli_errstr(h->cli));
    return open_failed(dev, h);
  }
  if (zqsd_cli_ioctl(h->file, 0, &h->info, sizeof(h->info)) != 0) {
    LOG_DBG("zqsd_cli_ioctl get_info error: %s\n", zqsd_cli_errstr(h->cli));
    return open_failed(dev, h);
  }
  h->info.info[sizeof(h->info.info) - 1] = 0;
  // A size no device has (negative, or beyond what offsets can address) is
  // the server's fault, not a device to read to its end.
  if (h->info.len < 0 || h->info.len > INT64_MAX / 2) {
    BD_ERR(dev, VERR_BAD_FILE_DATA, "the server reports size %lld, which no device has",
           static_cast<long long>(h->info.len));
    return open_failed(dev, h);
  }
  dev->fsize = h->info.len;
  if (dev->sector_size == 0) dev->sector_size = h->info.sector_bytes;
  dev->keeps_position = 1;
  return h;
}

int bdrv_zqsd_close(void* handle) {
  zqsd_handle* h = hd(handle);
  zqsd_cli_close(h->file);
  zqsd_cli_exit(h->cli);
  os_free(h);
  return 0;
}

// The server-side time-outs that windows servers want before the first
// read or write of a file.
int pending_read_timeout(bd_dev* dev, zqsd_handle* h) {
  if (!h->file->rto_pending) return 0;
  if (zqsd_cli_set_fd_read_timeout(h->file, h->cli->read_timeout - 1000) != 0) {
    take_error(dev, h);
    return -1;
  }
  h->file->rto_pending = 0;
  return 0;
}

void pending_write_timeout(zqsd_handle* h) {
  if (!h->file->wto_pending) return;
  // Only logged by the call: a write goes on without it.
  zqsd_cli_set_fd_write_timeout(h->file, h->cli->write_timeout);
  h->file->wto_pending = 0;
}

// Servers before positional commands need a seek; afterwards the commands
// go at the server's position (-1). Returns the offset for the commands,
// or -2 on failure.
int64_t place(bd_dev* dev, zqsd_handle* h, int64_t offset) {
  if (offset == -1) return -1;
  if (!h->cli->ge_1_6_4) {
    if (zqsd_cli_seek(h->file, offset, 0) < 0) {
      take_error(dev, h);
      return -2;
    }
    h->file->pos = offset;
    return -1;
  }
  h->file->pos = offset;
  return offset;
}

bool len_fits(bd_dev* dev, size_t len) {
  if (len <= static_cast<size_t>(INT_MAX / 2)) return true;
  BD_ERR(dev, VERR_INVALID_PARAMETER, "len=%zu is too large for one request", len);
  return false;
}

// Moves len bytes in chunks of the session's transfer size with step(at,
// count) for each chunk; stops at the first short chunk. Bounded by
// len / bs + 1 rounds: every round moves a full chunk or ends.
template <typename Step>
ssize_t chunked(bd_dev* dev, zqsd_handle* h, size_t len, Step step) {
  const size_t bs = h->cli->bs > 0 ? static_cast<size_t>(h->cli->bs) : 65536;
  size_t total = 0;
  size_t remain = len;
  while (remain > 0) {
    const int chunk = static_cast<int>(std::min(remain, bs));
    const int n = step(total, chunk);
    if (n < 0) {
      take_error(dev, h);
      return -1;
    }
    total += static_cast<size_t>(n);
    remain -= static_cast<size_t>(chunk);
    if (n < chunk) break;
  }
  return static_cast<ssize_t>(total);
}

ssize_t bdrv_zqsd_pread(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  zqsd_handle* h = hd(handle);
  if (pending_read_timeout(dev, h) != 0) return -1;
  const int64_t at = place(dev, h, offset);
  if (at == -2) return -1;
  auto* out = static_cast<uint8_t*>(buf);
  return chunked(dev, h, len, [&](size_t done, int chunk) {
    return at >= 0 ? zqsd_cli_pread(h->file, out + done, chunk, h->file->pos)
                   : zqsd_cli_read(h->file, out + done, chunk);
  });
}

ssize_t bdrv_zqsd_pwrite(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) {
  zqsd_handle* h = hd(handle);
  pending_write_timeout(h);
  const int64_t at = place(dev, h, offset);
  if (at == -2) return -1;
  const auto* in = static_cast<const uint8_t*>(buf);
  return chunked(dev, h, len, [&](size_t done, int chunk) {
    return at >= 0 ? zqsd_cli_pwrite(h->file, in + done, chunk, h->file->pos)
                   : zqsd_cli_write(h->file, in + done, chunk);
  });
}

// buf holds twice len: a block that did not pack smaller travels larger.
ssize_t bdrv_zqsd_preadz(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len, uint32_t* zlen) {
  zqsd_handle* h = hd(handle);
  if (!len_fits(dev, len) || pending_read_timeout(dev, h) != 0) return -1;
  const int64_t at = place(dev, h, offset);
  if (at == -2) return -1;
  int plen = 0;
  const int n = zqsd_cli_read_packed(h->file, buf, static_cast<int>(2 * len), static_cast<int>(len), at, &plen);
  if (n < 0) {
    take_error(dev, h);
    return -1;
  }
  *zlen = static_cast<uint32_t>(plen);
  return n;
}

ssize_t bdrv_zqsd_pwritez(bd_dev* dev, void* handle, int64_t offset, const void* zbuf, size_t len,
                          uint32_t zlen) {
  zqsd_handle* h = hd(handle);
  if (!len_fits(dev, len) || zlen > INT_MAX) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  pending_write_timeout(h);
  const int64_t at = place(dev, h, offset);
  if (at == -2) return -1;
  const int n = zqsd_cli_write_packed(h->file, zbuf, static_cast<int>(zlen), static_cast<int>(len), at);
  if (n < 0) {
    take_error(dev, h);
    return -1;
  }
  return n;
}

int64_t bdrv_zqsd_size(bd_dev* dev, void* handle) {
  zqsd_handle* h = hd(handle);
  const int64_t size = zqsd_cli_fsize(h->file);
  if (size < 0) take_error(dev, h);
  return size < 0 ? -1 : size;
}

int fail(bd_dev* dev, zqsd_handle* h, int rc) {
  if (rc >= 0) return rc;
  take_error(dev, h);
  return -1;
}

// The chained request list travels to the server, its reply list back.
int chain(bd_dev* dev, zqsd_handle* h, int code, void* rec, int len) {
  auto* p = bd_rec<bd_cpio_param>(dev, rec, len);
  if (!p) return -1;
  if (p->req_len > INT_MAX || p->capacity > INT_MAX) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  const int n = code == BLOCK_CPREAD ? zqsd_cli_cpread(h->file, p->req, static_cast<int>(p->req_len), p->reply,
                                                       static_cast<int>(p->capacity))
                                     : zqsd_cli_cpwrite(h->file, p->req, static_cast<int>(p->req_len), p->reply,
                                                        static_cast<int>(p->capacity));
  return fail(dev, h, n);
}

int size_of(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

int drv_info(bd_dev* dev, zqsd_handle* h, void* rec, int len) {
  auto* info = bd_rec<bd_drv_info>(dev, rec, len);
  if (!info) return -1;
  const int64_t pos = zqsd_cli_dev_offset(h->file);
  if (pos < 0) return fail(dev, h, -1);
  const int64_t size = zqsd_cli_fsize(h->file);
  if (size < 0) return fail(dev, h, -1);
  info->position = pos;
  info->size = size;
  info->cls = h->info.type;
  str_safecopy_trunc(info->info, sizeof(info->info), h->info.info);
  return 0;
}

int bdrv_zqsd_ioctl(bd_dev* dev, void* handle, int code, void* rec, int len) {
  zqsd_handle* h = hd(handle);
  zqsd_cli_file* f = h->file;
  switch (code) {
    case BLOCK_SYNC:
      return fail(dev, h, zqsd_cli_flush(f) == 0 ? 0 : -1);
    case BLOCK_SET_OFFSET: {
      auto* off = bd_rec<int64_t>(dev, rec, len);
      if (!off) return -1;
      return fail(dev, h, zqsd_cli_seek(f, *off, 0) < 0 ? -1 : 0);
    }
    case BLOCK_TRUNCATE: {
      auto* size = bd_rec<int64_t>(dev, rec, len);
      if (!size) return -1;
      if (zqsd_cli_truncate(f, *size) != 0) return fail(dev, h, -1);
      return fail(dev, h, zqsd_cli_seek(f, 0, 1) < 0 ? -1 : 0);
    }
    case BLOCK_FINISH:
      return 0;
    case BLOCK_GET_PACK_TYPE: {
      auto* type = bd_rec<int32_t>(dev, rec, len);
      if (!type) return -1;
      *type = h->cli->pack.id;
      return 0;
    }
    case BLOCK_CHAIN_SUPPORT: {
      auto* v = bd_rec<int32_t>(dev, rec, len);
      if (!v) return -1;
      *v = h->cli->ge_1_8_2 ? 1 : 0;
      return 0;
    }
    case BLOCK_CPREAD:
    case BLOCK_CPWRITE:
      return chain(dev, h, code, rec, len);
    case BLOCK_PWRITEX: {
      auto* p = bd_rec<bd_pwritex_param>(dev, rec, len);
      if (!p) return -1;
      const int64_t n = zqsd_cli_pwritex(f, static_cast<unsigned>(p->fill), static_cast<unsigned>(p->len), p->offset);
      return fail(dev, h, n < 0 ? -1 : static_cast<int>(n));
    }
    case BLOCK_HASH_INIT: {
      auto* p = bd_rec<bd_hash_param>(dev, rec, len);
      if (!p) return -1;
      p->state[sizeof(p->state) - 1] = 0;
      return fail(dev, h, zqsd_cli_hash_init(f, p->algo, p->bs, p->use_thread_pool, p->state) == 0 ? 0 : -1);
    }
    case BLOCK_HASH_CAL: {
      auto* p = bd_rec<bd_hash_cal_param>(dev, rec, len);
      if (!p) return -1;
      return fail(dev, h, zqsd_cli_hash_cal(f, p->offset, p->len, p->out, size_of(p->size)) == 0 ? 0 : -1);
    }
    case BLOCK_HASH_GET: {
      auto* p = bd_rec<bd_hash_get_param>(dev, rec, len);
      if (!p) return -1;
      return fail(dev, h, zqsd_cli_hash_get(f, p->algo, p->out, size_of(p->size)) == 0 ? 0 : -1);
    }
    case BLOCK_HASH_BS_GET: {
      auto* p = bd_rec<bd_hash_get_param>(dev, rec, len);
      if (!p) return -1;
      return fail(dev, h,
                  zqsd_cli_hash_get2(f, static_cast<char*>(p->out), size_of(p->size)) == 0 ? 0 : -1);
    }
    case BLOCK_BCOUNT_INIT: {
      auto* p = bd_rec<bd_bcount_param>(dev, rec, len);
      if (!p) return -1;
      p->state[sizeof(p->state) - 1] = 0;
      return fail(dev, h,
                  zqsd_cli_bcount_init(f, static_cast<int>(p->mode), p->bs, p->use_thread_pool, p->state) == 0
                      ? 0
                      : -1);
    }
    case BLOCK_BCOUNT_CAL: {
      auto* p = bd_rec<bd_hash_cal_param>(dev, rec, len);
      if (!p) return -1;
      return fail(dev, h, zqsd_cli_bcount_cal(f, p->offset, p->len, p->out, size_of(p->size)) == 0 ? 0 : -1);
    }
    case BLOCK_PWRITEX_INIT: {
      auto* p = bd_rec<bd_pwritex_init_param>(dev, rec, len);
      if (!p) return -1;
      return fail(dev, h,
                  zqsd_cli_pwritex_init(f, static_cast<unsigned>(p->fill), static_cast<unsigned>(p->bufsize)) == 0
                      ? 0
                      : -1);
    }
    case BLOCK_GET_HASH_ALGO: {
      auto* mask = bd_rec<uint64_t>(dev, rec, len);
      if (!mask) return -1;
      return fail(dev, h, zqsd_cli_hash_algo(f, mask) == 0 ? 0 : -1);
    }
    case BLOCK_GET_DRV_INFO:
      return drv_info(dev, h, rec, len);
    default:
      LOG_ERR("invliad cmd_code=%d\n", code);
      return bd_not_supported(dev);
  }
}

}  // namespace

const bd_drv bd_drv_zqsd = {
    .type = BD_DRV_ZQSD,
    .name = "zqsd",
    .bdrv_probe = bdrv_zqsd_probe,
    .bdrv_open = bdrv_zqsd_open,
    .bdrv_close = bdrv_zqsd_close,
    .bdrv_read = bdrv_zqsd_pread,
    .bdrv_readz = bdrv_zqsd_preadz,
    .bdrv_write = bdrv_zqsd_pwrite,
    .bdrv_writez = bdrv_zqsd_pwritez,
    .bdrv_size = bdrv_zqsd_size,
    .bdrv_ioctl = bdrv_zqsd_ioctl,
};

const bd_drv* bd_zqsd_init() {
  zqsd_cli_init();
  return &bd_drv_zqsd;
}

void bd_zqsd_exit() { zqsd_cli_lib_exit(); }
