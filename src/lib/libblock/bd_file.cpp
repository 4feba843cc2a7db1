// Local files and disk devices through the file layer.
#define LOG_TAG "block2"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/os/os_file_stream.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_chain.h"

namespace {

struct bd_file {
  os_file* file;
  os_file_info info;
  file_chain_io io;
  // Finishing may cut the file only when this run made its contents: it
  // created the file or opened it with truncation.
  uint8_t may_cut;
  // Pipes, sockets and terminals wait for their other end: such waits give
  // up when the owner sets the abort flag.
  bool is_stream;
  // A stream that cannot seek (a FIFO, a socket, a terminal) is read and
  // written where it stands, like standard input and output: its offsets
  // mean nothing and its size is unknown.
  bool sequential;
  os_file_stream stream;
  volatile int32_t* abort;
};

ssize_t io_pread(void* file, void* buf, size_t len, int64_t offset) {
  return os_file_pread(static_cast<os_file*>(file), buf, len, offset);
}
ssize_t io_pwrite(void* file, const void* buf, size_t len, int64_t offset) {
  return os_file_pwrit(static_cast<os_file*>(file), buf, len, offset);
}
void io_error(void* file, errp_rec* errp) { os_file_last_vperror(static_cast<os_file*>(file), errp); }

int fail(bd_dev* dev) {
  BD_ERR_ERRNO(dev);
  return -1;
}

void open_failed(bd_dev* dev) { os_file_open_vperror(&dev->err); }

int timeout_ms(const char* name, const char* key, int def) {
  return std::clamp(url_get_query_int(name, key, def), 1, 600) * 1000;
}

int bdrv_file_probe(const char* name, uint32_t, void*) { return bd_file_serves(name) ? 0 : -1; }

// The standard streams go one way each: opened the other way, every read or
// write would fail, so the open says it in the user's words instead.
const char* stream_words(const os_file_ops* ops) {
  if (ops == &os_stdin_file_ops) return "standard input";
  if (ops == &os_stdout_file_ops) return "standard output";
  return ops == &os_stderr_file_ops ? "standard error" : nullptr;
}

// An open for reading and writing is how every output is opened: on a
// stream that goes one way, it is taken as the way the stream goes.
int refuse_one_way(bd_dev* dev, const os_file* f, uint32_t flags) {
  const bool writes = !(flags & OS_FILE_RDONLY) && (flags & (OS_FILE_WRONLY | OS_FILE_RDWR));
  const bool reads = !writes;
  const char* what = stream_words(f->ops);
  if (what && reads && !f->ops->read && !f->ops->pread) {
    BD_ERR(dev, VERR_NOT_SUPPORTED, "%s is written, never read", what);
    return -1;
  }
  if (what && writes && !f->ops->writ && !f->ops->pwrit) {
    BD_ERR(dev, VERR_NOT_SUPPORTED, "%s is read, never written", what);
    return -1;
  }
  return 0;
}

// A FIFO opened for reading as well as writing would be its own reader: the
// open would not wait for the real one, and bytes still in the pipe when the
// run closes it would be lost unseen. It is opened for writing only, as dd does.
uint32_t fifo_flags(const char* path, uint32_t flags) {
  struct stat st;
  if (!(flags & OS_FILE_RDWR) || (flags & (OS_FILE_RDONLY | OS_FILE_WRONLY))) return flags;
  if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return flags;
  return (flags & ~uint32_t{OS_FILE_RDWR}) | OS_FILE_WRONLY;
}

namespace {

// A path's failure at level verb, with the reason errno holds. A folder of
// the path may spell a URL: no password of it is shown.
void log_path_error(const char* fmt, const char* path) {
  const int eno = errno;
  char shown[URL_BUF_SIZE];
  url_value_shown(path, shown, sizeof shown);
  errno = eno;
  PL_LOG(LOG2_VERB | LOG2_F_ERRNO, fmt, shown);
}

}  // namespace

void* bdrv_file_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  // On the heap: a file may lie at the bottom of nested device opens.
  std::vector<char> path_buf(URL_BUF_SIZE);
  char* const path = path_buf.data();
  if (url_get_path(name, path, URL_BUF_SIZE) != 0) {
    BD_ERR(dev, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  const uint32_t flags = fifo_flags(path, args->flags | OS_FILE_SAVE_SPACE);
  const bool writable = flags & (OS_FILE_WRONLY | OS_FILE_RDWR);
  const bool creates = (flags & OS_FILE_CREATE) && os_file_exists(path) < 0;
  // Waiting for a FIFO's other end gives up on a stop, as its reads do.
  int hold[2];
  if (os_file_stream_wait_fifo(path, writable, args->abort, hold) < 0) {
    log_path_error("wait for the other end of [%s] error: ", path);
    open_failed(dev);
    return nullptr;
  }
  os_file* f = os_file_open(path, flags);
  os_file_stream_fifo_release(hold);
  if (!f) {
    log_path_error("os_file_open [%s] error: ", path);
    open_failed(dev);
    return nullptr;
  }
  if (refuse_one_way(dev, f, flags) != 0) {
    os_file_close(f);
    return nullptr;
  }
  os_file_info info{};
  if (os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)) != 1) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "OS_FILE_GET_INFO error: ");
    open_failed(dev);
    os_file_close(f);
    return nullptr;
  }
  os_file_set_read_timeout(f, static_cast<uint32_t>(timeout_ms(name, "read_timeout", 15)));
  os_file_set_write_timeout(f, static_cast<uint32_t>(timeout_ms(name, "write_timeout", 8)));
  auto* h = static_cast<bd_file*>(os_zalloc(sizeof(bd_file)));
  if (!h) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    os_file_close(f);
    return nullptr;
  }
  h->file = f;
  h->info = info;
  h->io = file_chain_io{io_pread, io_pwrite, io_error};
  h->may_cut = creates || (flags & OS_FILE_TRUNC);
  h->is_stream = os_file_stream_init(&h->stream, f, writable);
  // Asked of the descriptor: the standard streams' drivers keep no offset.
  h->sequential = h->is_stream && lseek(h->stream.fd, 0, SEEK_CUR) < 0;
  h->abort = args->abort;
  if (h->sequential) {
    h->info.type = OS_FILE_TYPE_STREAM;
    h->info.size = 0;
    h->info.offset = 0;
  }
  // The layer's 512 stands in for a size nobody gave: the file layer's
  // answer (a disk's logical sector, 4096 on some) is the device's own.
  if (dev->sector_size == 0 || !url_query_exist(name, "sector_size"))
    dev->sector_size = static_cast<int32_t>(info.block_size);
  dev->fsize = h->info.size;
  dev->keeps_position = 1;
  // A local file or disk takes preads from several threads at once. Not so
  // a stream, which waits for its other end and moves as it is read,
  // standard input, whose reads move it too, or direct I/O, which switches
  // itself off and back on, for the whole file, around a read it cannot take.
  dev->reads_shared = f->ops == &os_local_file_ops && !h->is_stream && !(flags & OS_FILE_DIRECT);
  return h;
}

// Syncing is the caller's request (BLOCK_SYNC, conv=fsync), not part of a
// close. Closing also brings a save-space file to its full length; a file
// left short, or a failed close, fails the call.
int bdrv_file_close(void* handle) {
  auto* h = static_cast<bd_file*>(handle);
  if (h->is_stream) os_file_stream_exit(&h->stream);
  const bool ok = os_file_close(h->file) == 1;
  os_free(h);
  return ok ? 0 : -1;
}

ssize_t bdrv_file_read(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  auto* h = static_cast<bd_file*>(handle);
  if (h->is_stream && os_file_stream_wait(&h->stream, false, h->abort) < 0) return fail(dev);
  const bool here = offset == -1 || h->sequential;
  const ssize_t n = here ? os_file_read(h->file, buf, len) : os_file_pread(h->file, buf, len, offset);
  if (n < 0) fail(dev);
  return n;
}

ssize_t bdrv_file_read_shared(void* handle, int64_t offset, void* buf, size_t len, errp_rec* errp) {
  auto* h = static_cast<bd_file*>(handle);
  const ssize_t n = os_file_pread(h->file, buf, len, offset);
  if (n < 0) os_file_last_vperror(h->file, errp);
  return n;
}

ssize_t bdrv_file_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) {
  auto* h = static_cast<bd_file*>(handle);
  const int64_t at = h->sequential ? -1 : offset == -1 ? os_file_offset(h->file) : offset;
  ssize_t n;
  if (h->is_stream && h->stream.kind != OS_FILE_STREAM_CHAR) {
    n = os_file_stream_write(&h->stream, h->file, buf, len, h->abort);
  } else if (h->is_stream && os_file_stream_wait(&h->stream, true, h->abort) < 0) {
    n = -1;
  } else if (offset == -1 || h->sequential) {
    n = os_file_write(h->file, buf, len);
  } else if (dev->fill_on && h->file->save_space) {
    // Past the save-space writer, which would punch the zeros of a fill.
    iovec one{const_cast<void*>(buf), len};
    n = os_file_pwritv(h->file, &one, 1, offset);
  } else {
    n = os_file_pwrit(h->file, buf, len, offset);
  }
  if (n < 0) return fail(dev);
  // The file layer's mark is the one finishing cuts to. Its save-space
  // writer raises it; the other paths stored every byte, and finishing must
  // not cut those away either.
  os_file* f = h->file;
  if (f->save_space && at >= 0 && at + n > f->high_water) f->high_water = at + n;
  return n;
}

int64_t bdrv_file_size(bd_dev* dev, void* handle) {
  auto* h = static_cast<bd_file*>(handle);
  if (h->sequential) return 0;
  const int64_t n = os_file_size(h->file);
  if (n < 0) fail(dev);
  return n;
}

// The file layer's high-water mark is the end of what this open wrote, or
// where it last cut the file.
int finish(bd_dev* dev, bd_file* h) {
  if (h->sequential) return 0;
  os_file* f = h->file;
  // Disks and streams have no length of their own to settle.
  if (!f->save_space) return 0;
  const int64_t mark = f->high_water;
  const int64_t now = os_file_size(f);
  if (now < 0) return fail(dev);
  // Bytes past the copy are only stale when this run made the file; a file
  // opened without truncation keeps them.
  if (now > mark && !h->may_cut) {
    LOG_DBG("finish: keeping %lld bytes past %lld (file not truncated)\n", static_cast<long long>(now),
            static_cast<long long>(mark));
    return 0;
  }
  if (now != mark && os_file_ftruncate(f, mark) != 1) return fail(dev);
  return 0;
}

int drv_info(bd_dev* dev, bd_file* h, bd_drv_info* info) {
  info->cls = static_cast<int32_t>(h->info.type) | (h->sequential ? BD_CLASS_NO_SEEK : 0);
  info->size = h->sequential ? 0 : os_file_size(h->file);
  info->position = h->sequential ? 0 : os_file_offset(h->file);
  if (info->size < 0 || info->position < 0) return fail(dev);
  info->sector_size = dev->sector_size;
  str_safecopy_trunc(info->info, sizeof(info->info), h->info.model);
  return 0;
}

int bdrv_file_ioctl(bd_dev* dev, void* handle, int code, void* rec, int len) {
  auto* h = static_cast<bd_file*>(handle);
  switch (code) {
    case BLOCK_SYNC:
      // Nothing of a stream waits in storage to be flushed.
      if (h->sequential) return 0;
      return os_file_fsync(h->file) == 1 ? 0 : fail(dev);
    case BLOCK_SET_OFFSET:
      if (auto* off = bd_rec<int64_t>(dev, rec, len)) {
        // A stream stays where it is; the copy engine reads past a skip.
        if (h->sequential) return 0;
        return os_file_seek(h->file, *off, SEEK_SET) >= 0 ? 0 : fail(dev);
      }
      break;
    case BLOCK_TRUNCATE:
      if (auto* size = bd_rec<int64_t>(dev, rec, len))
        return os_file_ftruncate(h->file, *size) == 1 ? 0 : fail(dev);
      break;
    case BLOCK_FINISH:
      return finish(dev, h);
    case BLOCK_GET_PACK_TYPE:
      if (auto* type = bd_rec<int32_t>(dev, rec, len)) {
        *type = 0;
        return 0;
      }
      break;
    case BLOCK_CPREAD:
    case BLOCK_CPWRITE: {
      const auto* p = bd_rec<bd_cpio_param>(dev, rec, len);
      if (!p) break;
      const auto run = code == BLOCK_CPREAD ? file_chain_cpread_buf : file_chain_cpwrite_buf;
      return run(h->file, &h->io, p->req, p->req_len, p->reply, p->capacity, &dev->err);
    }
    case BLOCK_GET_DRV_INFO:
      if (auto* info = bd_rec<bd_drv_info>(dev, rec, len)) return drv_info(dev, h, info);
      break;
    default:
      return bd_not_supported(dev);
  }
  return VERR_INVALID_PARAMETER;
}

}  // namespace

bool bd_file_serves(const char* name) { return url_is_plain_path(name) || url_get_type(name) == URL_TYPE_FILE; }

const bd_drv bd_drv_file = {
    .type = BD_DRV_FILE,
    .name = "file",
    .bdrv_probe = bdrv_file_probe,
    .bdrv_open = bdrv_file_open,
    .bdrv_close = bdrv_file_close,
    .bdrv_read = bdrv_file_read,
    .bdrv_write = bdrv_file_write,
    .bdrv_size = bdrv_file_size,
    .bdrv_ioctl = bdrv_file_ioctl,
    .bdrv_read_shared = bdrv_file_read_shared,
};

const bd_drv* bd_file_init() { return &bd_drv_file; }
