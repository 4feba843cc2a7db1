// The shared slots of table-driven drivers. Offsets reaching them are
// absolute; these devices keep no position of their own, so -1 never does.
#define LOG_TAG "block2"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "libblock/bd_comm.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

// Both table types start with an int32 tag. A value equal to BD_COMM_OPS selects bd_comm_ops; any
// other value is treated as a bd_plugin.
int32_t kind_of(const void* ops) { return *static_cast<const int32_t*>(ops); }
const bd_comm_ops* as_ops(const comm_dev* c) { return static_cast<const bd_comm_ops*>(c->ops); }
const bd_plugin* as_plugin(const comm_dev* c) { return static_cast<const bd_plugin*>(c->ops); }

// The plug-in's last failure as the device's last error.
void plugin_error(bd_dev* dev, const comm_dev* c) {
  // An errno of 0 from the plug-in still records a failure, as a generic device I/O error.
  const int eno = as_plugin(c)->last_errno(c->h);
  const int verr = eno != 0 ? os_verr_get(eno) : VERR_DEV_IO_ERROR;
  BD_ERR(dev, verr, "%s", eno != 0 ? os_strerror_of(eno) : verr2str(verr));
}

// The bytes of a request of len at offset that lie before the end of a
// device of size bytes.
size_t within(int64_t size, int64_t offset, size_t len) {
  // With size 1000, offset 900 and len 200, left is 100, so 100 is returned; an offset of 1000 or
  // more returns 0.
  if (offset >= size) return 0;
  const auto left = static_cast<uint64_t>(size - offset);
  return len > left ? static_cast<size_t>(left) : len;
}

}  // namespace

// Dispatches on the table kind. A comm table's open also gets the abort handle, the device's error
// record, the name and the open arguments; a plug-in gets only a message buffer. Size and sector
// size are read once into dev, and a negative size becomes 0. The returned comm_dev is freed by
// comm_plugin_close.
void* comm_plugin_open(const char* path, bd_open_args* args) {
  bd_dev* dev = args->dev;
  const void* ops = args->priv;
  void* h = nullptr;
  int64_t size = 0;
  int32_t ss = 0;
  int32_t cls = BD_CLASS_IMAGE;
  if (kind_of(ops) == BD_COMM_OPS) {
    const auto* t = static_cast<const bd_comm_ops*>(ops);
    h = t->open(path, args->flags, args->abort, &dev->err, args->name, args);
    if (!h) return nullptr;
    if (t->cls) cls = t->cls(h);
    size = t->size(h);
    ss = t->sector_size(h);
  } else {
    const auto* p = static_cast<const bd_plugin*>(ops);
    // Zero-filled, so a plug-in that writes no message leaves msg[0] at 0 and the fallback text is
    // used.
    std::unique_ptr<char[]> msg(new (std::nothrow) char[ZQ_DISK_PLUG_MSG_SIZE]());
    if (!msg) {
      BD_ERR(dev, VERR_NO_MEMORY, nullptr);
      return nullptr;
    }
    h = p->open(path, args->flags, msg.get());
    if (!h) {
      // Terminates the message even if the plug-in filled all ZQ_DISK_PLUG_MSG_SIZE bytes.
      msg[ZQ_DISK_PLUG_MSG_SIZE - 1] = 0;
      BD_ERR(dev, VERR_GENERAL_FAILURE, "%s", msg[0] ? msg.get() : "plug-in open failed");
      return nullptr;
    }
    // A plug-in with no is_fixed_size counts as a file, which may grow.
    cls = p->is_fixed_size && p->is_fixed_size(h) != 0 ? BD_CLASS_IMAGE : BD_CLASS_FILE;
    size = p->fsize(h);
    ss = p->sector_size(h);
  }
  auto* c = static_cast<comm_dev*>(os_zalloc(sizeof(comm_dev)));
  // The handle is closed through its own table so it is not left open when the wrapper cannot be
  // allocated.
  if (!c) {
    if (kind_of(ops) == BD_COMM_OPS)
      static_cast<const bd_comm_ops*>(ops)->close(h);
    else
      static_cast<const bd_plugin*>(ops)->close(h);
    BD_ERR(dev, VERR_NO_MEMORY, "Memory allocation failed.");
    return nullptr;
  }
  c->h = h;
  c->cls = cls;
  c->ops = ops;
  dev->fsize = size < 0 ? 0 : size;
  dev->sector_size = ss;
  return c;
}

int comm_plugin_close(void* handle) {
  auto* c = static_cast<comm_dev*>(handle);
  // A null handle counts as closed and returns 0.
  if (!c) return 0;
  // A back end that stores its data at close (the VMDK writer's tables and
  // header) must be able to fail the close.
  int rc = 0;
  // Only a comm table's close result is reported; a plug-in's close result is ignored.
  if (kind_of(c->ops) == BD_COMM_OPS)
    rc = as_ops(c)->close(c->h) < 0 ? -1 : 0;
  else
    as_plugin(c)->close(c->h);
  os_free(c);
  return rc;
}

ssize_t comm_plugin_read(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  auto* c = static_cast<comm_dev*>(handle);
  if (offset < 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  // Reads are clipped to the cached size for both kinds, so a read at or past the end returns 0
  // without calling the back end.
  len = within(dev->fsize, offset, len);
  if (len == 0) return 0;
  if (kind_of(c->ops) == BD_COMM_OPS) {
    const ssize_t n = as_ops(c)->pread(c->h, buf, len, offset);
    // No error is recorded here, unlike on the plug-in path.
    return n < 0 ? -1 : n;
  }
  const ssize_t n = as_plugin(c)->pread(c->h, buf, len, offset);
  if (n >= 0) return n;
  plugin_error(dev, c);
  return -1;
}

ssize_t comm_plugin_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) {
  auto* c = static_cast<comm_dev*>(handle);
  if (offset < 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  // Only the image class is clipped; a file-class write may go past the end, and the size grows at
  // the end of this function.
  if ((c->cls & 0xff) == BD_CLASS_IMAGE) {
    // This only logs: the write is still clipped to 0 bytes below.
    if (offset > dev->fsize) {
      LOG_ERR("roffset=%ld > fsize=%ld\n", static_cast<long>(offset), static_cast<long>(dev->fsize));
    }
    len = within(dev->fsize, offset, len);
    if (len == 0) {
      // A caller that sees 0 bytes written must learn why.
      BD_ERR(dev, VERR_EOF, "end of device: offset=%lld size=%lld", static_cast<long long>(offset),
             static_cast<long long>(dev->fsize));
      return 0;
    }
  }
  ssize_t n;
  if (kind_of(c->ops) == BD_COMM_OPS) {
    n = as_ops(c)->pwrite(c->h, buf, len, offset);
    if (n < 0) {
      // A back end that stores what it took later may now hold less.
      dev->fsize = std::min(dev->fsize, std::max<int64_t>(0, as_ops(c)->size(c->h)));
      return -1;
    }
  } else {
    n = as_plugin(c)->pwrite(c->h, buf, len, offset);
    if (n < 0) {
      plugin_error(dev, c);
      return -1;
    }
  }
  // With offset 4096, n 512 and fsize 4096, fsize becomes 4608.
  if (offset + n > dev->fsize) dev->fsize = offset + n;
  return n;
}

// Answered from the cached size, not from the back end.
int64_t comm_plugin_size(bd_dev* dev, void*) { return dev->fsize; }

int comm_plugin_ioctl(bd_dev* dev, void* handle, int code, void* rec, int len) {
  auto* c = static_cast<comm_dev*>(handle);
  const bool ops = kind_of(c->ops) == BD_COMM_OPS;
  switch (code) {
    case BLOCK_SYNC: {
      // Both table kinds may leave sync null, which is reported as not supported.
      int (*sync)(void*) = ops ? as_ops(c)->sync : as_plugin(c)->sync;
      if (!sync) {
        BD_ERR(dev, VERR_NOT_SUPPORTED, "Not supported.");
        return -1;
      }
      if (sync(c->h) >= 0) return 0;
      if (!ops) plugin_error(dev, c);
      return -1;
    }
    case BLOCK_FINISH:
      // Finish and abandon exist only on comm tables; otherwise control falls through to "Not
      // supported".
      if (!ops || !as_ops(c)->finish) break;
      if (as_ops(c)->finish(c->h) >= 0) return 0;
      // What the back end holds now is less than was written to it.
      dev->fsize = std::max<int64_t>(0, as_ops(c)->size(c->h));
      return -1;
    case BLOCK_ABANDON:
      if (!ops || !as_ops(c)->abandon) break;
      as_ops(c)->abandon(c->h);
      return 0;
    case BLOCK_GET_PACK_TYPE:
      // Always reports pack type 0, so these devices never take part in packed transport. A bad
      // record returns VERR_INVALID_PARAMETER rather than -1.
      if (auto* type = bd_rec<int32_t>(dev, rec, len)) {
        *type = 0;
        return 0;
      }
      return VERR_INVALID_PARAMETER;
    case BLOCK_GET_DRV_INFO:
      if (auto* info = bd_rec<bd_drv_info>(dev, rec, len)) {
        info->cls = c->cls;
        str_sprintf_s(info->info, sizeof(info->info), "bd_type=%s",
                      ops ? as_ops(c)->drv->name : as_plugin(c)->name);
        return 0;
      }
      return VERR_INVALID_PARAMETER;
    default:
      break;
  }
  BD_ERR(dev, VERR_NOT_SUPPORTED, "Not supported.");
  return -1;
}
