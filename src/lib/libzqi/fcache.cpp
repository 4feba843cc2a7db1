// The write cache behind zqi devices: block map, block copies, reads that
// fall through to the raw device.
#define LOG_TAG "zqi"

#include "libzqi/fcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "libblock/bd.h"
#include "liblog/log2.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_var.h"
#include "libzqi/zqi_inter.h"

namespace {

// Byte order of the file: the readers of memory.h take big-endian for flag
// 0, the writers little-endian for flag 0.
int rd_flag(const fcache_head& h) { return h.endian == 0 ? 0 : 1; }
int wr_flag(const fcache_head& h) { return h.endian == 0 ? 1 : 0; }

// fmt names the file (path) and then the system's reason.
void fail_errno(errp_rec* errp, int verr_default, const char* fmt, const char* path) {
  const int eno = errno;
  ERRP_SET(errp, eno ? os_verr_get(eno) : verr_default, fmt, zqi_shown(path).c_str(), os_strerror_of(eno));
}

// The block covering offset and its byte range: checks that the request
// is sector aligned (a request may end unaligned exactly at the raw end) and
// lies inside the raw device.
bool check_range(fcache* h, size_t len, int64_t offset) {
  const uint64_t ss = h->head.sector_size;
  const uint64_t end = static_cast<uint64_t>(offset) + len;
  if (offset < 0 || offset % ss != 0 || (len % ss != 0 && end != h->head.raw_size) ||
      end > h->blocks * h->head.block_size || end < static_cast<uint64_t>(offset)) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    return false;
  }
  return true;
}

bool write_at(fcache* h, const void* buf, size_t len, int64_t off) {
  if (os_file_pwrit(h->file, buf, len, off) == static_cast<ssize_t>(len)) return true;
  PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "pwrit error: ");
  ERRP_SET(h->errp, VERR_DISK_FULL, "Disk is full.");
  return false;
}

bool write_head(fcache* h) {
  std::vector<uint8_t> buf(FCACHE_HEAD_SIZE + h->blocks * 8);
  fcache_head_encode(h->head, buf.data());
  for (uint64_t i = 0; i < h->blocks; ++i) mem_set_u64(wr_flag(h->head), buf.data(), FCACHE_HEAD_SIZE + i * 8, h->map[i]);
  if (!write_at(h, buf.data(), buf.size(), 0)) return false;
  h->head_pending = 0;
  return true;
}

// The raw device's bytes of block b (fewer for the last block).
bool read_raw_block(fcache* h, uint64_t b, uint8_t* out, size_t* got) {
  const uint64_t start = b * h->head.block_size;
  const uint64_t n = std::min<uint64_t>(h->head.block_size, h->head.raw_size - start);
  memset(out, 0, h->head.block_size);
  if (bd_pread(h->raw, out, n, static_cast<int64_t>(start)) != static_cast<ssize_t>(n)) {
    errp_copy(h->errp, &h->raw->err);
    if (h->errp && h->errp->verrno == 0) ERRP_SET(h->errp, VERR_GENERAL_FAILURE, "short read of the raw device");
    return false;
  }
  *got = static_cast<size_t>(n);
  return true;
}

// Gives block b a copy holding the raw device's content.
bool make_copy(fcache* h, uint64_t b) {
  if (h->memory) {
    std::unique_ptr<uint8_t[]> blk(new (std::nothrow) uint8_t[h->head.block_size]);
    if (!blk) {
      LOG_DBG("malloc %d failed\n", static_cast<int>(h->head.block_size));
      ERRP_SET(h->errp, VERR_DISK_FULL, "Disk is full.");
      return false;
    }
    size_t got = 0;
    if (!read_raw_block(h, b, blk.get(), &got)) return false;
    h->mem[b] = std::move(blk);
    return true;
  }
  const int64_t at = os_file_size(h->file);
  if (at < 0 || os_file_ftruncate(h->file, at + h->head.block_size) != 1) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "ftruncate error: ");
    ERRP_SET(h->errp, VERR_DISK_FULL, "Disk is full.");
    return false;
  }
  size_t got = 0;
  if (!read_raw_block(h, b, h->blk_buf.get(), &got)) return false;
  if (!write_at(h, h->blk_buf.get(), got, at)) return false;
  h->map[b] = static_cast<uint64_t>(at);
  return true;
}

bool set_map_entry(fcache* h, uint64_t b) {
  uint8_t e[8];
  mem_set_u64(wr_flag(h->head), e, 0, h->map[b]);
  return write_at(h, e, sizeof(e), static_cast<int64_t>(FCACHE_HEAD_SIZE + b * 8));
}

bool has_copy(const fcache* h, uint64_t b) { return h->memory ? h->mem[b] != nullptr : h->map[b] != 0; }

bool cache_writable(const fcache* h) { return h->memory || (h->file && !h->read_only); }

}  // namespace

int fcache_head_decode(const uint8_t* buf, size_t len, const char* path, fcache_head* head, errp_rec* errp) {
  const std::string name = zqi_shown(path);
  if (len < FCACHE_HEAD_SIZE) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD, "[%s] invalid head", name.c_str());
    return VERR_BAD_FILE_HEAD;
  }
  if (memcmp(buf, "ZQI0", 4) == 0) {
    head->endian = 0;
  } else if (memcmp(buf, "ZQI1", 4) == 0) {
    head->endian = 1;
  } else {
    ERRP_SET(errp, VERR_INVALID_MAGIC, "[%s] invalid magic", name.c_str());
    return VERR_INVALID_MAGIC;
  }
  memcpy(head->magic, buf, 4);
  const int f = rd_flag(*head);
  head->major = mem_get_u16(f, buf, 4);
  head->minor = mem_get_u16(f, buf, 6);
  head->sector_size = mem_get_u32(f, buf, 8);
  head->block_size = mem_get_u32(f, buf, 12);
  head->raw_size = mem_get_u64(f, buf, 16);
  // The block arithmetic divides by both sizes.
  if (head->sector_size == 0 || head->block_size == 0 || head->block_size % head->sector_size != 0 ||
      head->block_size > FCACHE_BLOCK_SIZE_MAX || head->raw_size > static_cast<uint64_t>(INT64_MAX)) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD, "[%s] invalid head: sector_size=%u block_size=%u", name.c_str(),
             head->sector_size, head->block_size);
    return VERR_BAD_FILE_HEAD;
  }
  return 0;
}

void fcache_head_encode(const fcache_head& head, uint8_t* buf) {
  const int f = wr_flag(head);
  memcpy(buf, head.endian == 0 ? "ZQI0" : "ZQI1", 4);
  mem_set_u16(f, buf, 4, head.major);
  mem_set_u16(f, buf, 6, head.minor);
  mem_set_u32(f, buf, 8, head.sector_size);
  mem_set_u32(f, buf, 12, head.block_size);
  mem_set_u64(f, buf, 16, head.raw_size);
}

namespace {

// True when the open file is the one named base in the directory dirfd.
bool same_file_at(os_file* file, int dirfd, const char* base) {
  struct stat at {}, got {};
  const int fd = os_file_get_fd(file);
  return fd >= 0 && fstatat(dirfd, base, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &got) == 0 &&
         at.st_ino == got.st_ino && at.st_dev == got.st_dev;
}

// Opens (or, with write access, creates) the cache file; *created tells that
// this open made it, *fresh that it holds nothing yet.
bool open_cache_file(fcache* h, const char* path, uint32_t oflags, bool* fresh, bool* created) {
  if (os_is_dir(path) == 1) {
    const std::string shown = zqi_shown(path);
    LOG_DBG("cache_file=[%s] is_dir\n", shown.c_str());
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "cache_file=[%s] is_dir", shown.c_str());
    return false;
  }
  const bool exists = os_file_exists(path) == 1;
  h->read_only = zqi_oflags_read_only(oflags) ? 1 : 0;
  *fresh = !exists;
  if (!exists && h->read_only) return true;  // nothing is created without write access
  // The file holds copies of the device's blocks: only its owner may read
  // it, and no link planted in its place is followed.
  uint32_t fl = (h->read_only ? OS_O_RDONLY : OS_O_RDWR) | OS_O_NOFOLLOW | OS_O_NONBLOCK | OS_O_CLOEXEC;
  if (!exists) fl |= OS_O_CREAT | OS_O_EXCL;
  // Reached (and made) without a link another user planted on the way; what
  // the name then opens must be what the walk found there.
  std::string base;
  const int dirfd = zqi_walk_parent(path, !exists, "cache file", &base, h->errp);
  if (dirfd == -2) return false;
  if (dirfd < 0) {
    fail_errno(h->errp, VERR_GENERAL_FAILURE, "open %s failed [%s]", path);
    return false;
  }
  h->file = os_file_open3(path, fl, 0600);
  const bool same = !h->file || same_file_at(h->file, dirfd, base.c_str());
  ::close(dirfd);
  if (!same) {
    ERRP_SET(h->errp, VERR_ACCESS_DENIED, "cache file [%s] refused: its directory changed while it was opened",
             zqi_shown(path).c_str());
    return false;
  }
  if (!h->file && errno == ELOOP) {
    zqi_refuse_file("cache file", path, "is a symbolic link, not followed", h->errp);
    return false;
  }
  if (!h->file) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "os_file_open url=%s oflag=0x%x error: ", zqi_shown(path).c_str(), fl);
    fail_errno(h->errp, VERR_GENERAL_FAILURE, "open %s failed [%s]", path);
    return false;
  }
  // What another user could have put there or may still change would go
  // into the view, and blocks of the device into their file.
  if (exists) {
    os_file_stat st{};
    if (os_file_get_stat(h->file, &st) != 1) {
      fail_errno(h->errp, VERR_GENERAL_FAILURE, "stat %s failed [%s]", path);
      return false;
    }
    if (zqi_check_own_file(st.mode, st.uid, st.nlink, "cache file", path, h->errp) != 0) return false;
  }
  *created = !exists;
  if (os_file_size(h->file) == 0) *fresh = true;
  return true;
}

bool read_existing(fcache* h, const char* path) {
  uint8_t buf[FCACHE_HEAD_SIZE];
  const ssize_t n = os_file_pread(h->file, buf, sizeof(buf), 0);
  if (n < 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "os_file_pread url=%s error: ", zqi_shown(path).c_str());
    fail_errno(h->errp, VERR_GENERAL_FAILURE, "read [%s] failed [%s]", path);
    return false;
  }
  if (fcache_head_decode(buf, static_cast<size_t>(n), path, &h->head, h->errp) != 0) return false;
  LOG_DBG("endian=%d\n", h->head.endian);
  if (static_cast<int64_t>(h->head.raw_size) != bd_size(h->raw)) {
    ERRP_SET(h->errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", zqi_shown(path).c_str());
    return false;
  }
  return true;
}

bool load_map(fcache* h, const char* path, bool existing) {
  h->blocks = (h->head.raw_size + h->head.block_size - 1) / h->head.block_size;
  h->sectors_per_block = h->head.block_size / h->head.sector_size;
  const uint64_t map_len = h->blocks * 8;
  if (existing && os_file_size(h->file) < static_cast<int64_t>(FCACHE_HEAD_SIZE + map_len)) {
    ERRP_SET(h->errp, VERR_BAD_FILE_HEAD, "[%s] invalid head_2", zqi_shown(path).c_str());
    return false;
  }
  try {
    if (h->memory)
      h->mem.resize(h->blocks);
    else
      h->map.assign(h->blocks, 0);
  } catch (const std::bad_alloc&) {
    LOG_DBG("malloc blen=%zu alloc failed\n", static_cast<size_t>(map_len));
    ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
    return false;
  }
  if (!existing) return true;
  std::vector<uint8_t> raw(map_len);
  const ssize_t n = os_file_pread(h->file, raw.data(), raw.size(), FCACHE_HEAD_SIZE);
  if (n < 0) {
    fail_errno(h->errp, VERR_GENERAL_FAILURE, "read [%s] failed [%s]", path);
    return false;
  }
  if (static_cast<uint64_t>(n) != map_len) {
    ERRP_SET(h->errp, VERR_BAD_FILE_HEAD, "[%s] invalid head_2", zqi_shown(path).c_str());
    return false;
  }
  // A copy inside the header or the map, or past the file's end, would be
  // written over the cache's own bookkeeping by the next write.
  const uint64_t data_start = FCACHE_HEAD_SIZE + map_len;
  const auto file_size = static_cast<uint64_t>(os_file_size(h->file));
  for (uint64_t i = 0; i < h->blocks; ++i) {
    const uint64_t at = mem_get_u64(rd_flag(h->head), raw.data(), i * 8);
    if (at != 0 && (at < data_start || at > file_size || file_size - at < h->head.block_size)) {
      ERRP_SET(h->errp, VERR_BAD_FILE_HEAD, "[%s] invalid map entry %llu=%llu", zqi_shown(path).c_str(),
               static_cast<unsigned long long>(i), static_cast<unsigned long long>(at));
      return false;
    }
    h->map[i] = at;
  }
  return true;
}

// Write caches this thread is opening, one inside another's open.
thread_local int t_chain_depth = 0;

// Opens the raw device, which may itself be a write cache: this runs once
// for every level of a chain, and the levels' frames add up on the stack,
// so the names live on the heap.
bool open_raw(fcache* h, const fcache_param* p, bd_dev_info* info) {
  if (t_chain_depth >= FCACHE_CHAIN_MAX) {
    ERRP_SET(h->errp, VERR_NOT_SUPPORTED,
             "more than %d write caches lie one over another's view: at most %d may", FCACHE_CHAIN_MAX,
             FCACHE_CHAIN_MAX);
    return false;
  }
  std::unique_ptr<char[]> url(new (std::nothrow) char[URL_BUF_SIZE]);
  std::unique_ptr<char[]> shown(new (std::nothrow) char[URL_BUF_SIZE]);
  if (!url || !shown) {
    ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
    return false;
  }
  if (zqi_raw_url(p, url.get(), URL_BUF_SIZE, h->errp) != 0) return false;
  LOG_DBG("url=[%s]\n", url_name_hide(url.get(), shown.get()));
  const uint32_t raw_flags = (p->oflags & ~0x3fu) | OS_FILE_RDONLY;
  ++t_chain_depth;
  h->raw = bd_open2s(url.get(), raw_flags, p->abort, h->errp);
  --t_chain_depth;
  if (!h->raw) {
    LOG_DBG("bd_open2s url=%s oflag=0x%x error: %s\n", shown.get(), raw_flags, errp_str(h->errp));
    return false;
  }
  if (bd_ioctl(h->raw, GET_DEV_INFO, info, sizeof(*info)) != 0) {
    errp_copy(h->errp, &h->raw->err);
    return false;
  }
  if (zqi_refuse_sizeless(*info, h->errp) != 0) return false;
  return true;
}

// The cache over the open raw device. Not inlined into the open: its
// buffers stay out of the frame that is live while the raw device opens.
[[gnu::noinline]] bool open_cache(fcache* h, const fcache_param* p, const bd_dev_info& info) {
  const char* cf = p->cache_file ? p->cache_file : "";
  LOG_DBG("cache_file=[%s]\n", zqi_shown(cf).c_str());
  bool fresh = true;
  bool created = false;
  std::string path = "memory";
  if (strcmp(cf, "memory") == 0) {
    h->memory = 1;
    h->read_only = zqi_oflags_read_only(p->oflags) ? 1 : 0;
  } else {
    // It runs at the deepest level of a chain too: no large buffer on the
    // stack.
    constexpr size_t kPath = 4096;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kPath]);
    if (!buf) {
      ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
      return false;
    }
    if (zqi_cache_path(p, buf.get(), kPath, h->errp) != 0) return false;
    path = buf.get();
    LOG_DBG("cache_file_real=[%s]\n", zqi_shown(buf.get()).c_str());
    if (!open_cache_file(h, buf.get(), p->oflags, &fresh, &created)) return false;
    if (!fresh && !read_existing(h, buf.get())) return false;
  }
  if (fresh) {
    memcpy(h->head.magic, "ZQI1", 4);
    h->head.endian = 1;
    h->head.major = 1;
    h->head.minor = 0;
    h->head.sector_size = static_cast<uint32_t>(info.sector_size);
    h->head.raw_size = static_cast<uint64_t>(info.size);
    h->head.block_size = FCACHE_BLOCK_SIZE;
    h->head_pending = h->file ? 1 : 0;
  }
  if (!load_map(h, path.c_str(), !fresh)) return false;
  // The project names the cache: it is written once the cache proved usable
  // (an existing one, made over a device of this size), and a cache made for
  // a project that cannot be written goes. A refused open leaves the project
  // naming the device it was made for.
  if (!h->memory && !fcache_files_made(h, p, path.c_str(), created, !fresh)) return false;
  h->max_size = p->max_size;
  if (!h->memory) {
    h->blk_buf.reset(new (std::nothrow) uint8_t[h->head.block_size]);
    if (!h->blk_buf) {
      ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
      return false;
    }
  }
  h->cache_read = p->cache_read ? 1 : 0;
  LOG_DBG("cache_read=%d block_size=%d\n", h->cache_read, static_cast<int>(h->head.block_size));
  return true;
}

}  // namespace

fcache* libfcache_open(const fcache_param* p) {
  LOG_DBG("==>\n");
  auto* h = new (std::nothrow) fcache;
  if (!h) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->errp = p->errp;
  bd_dev_info info{};
  if (!open_raw(h, p, &info) || !open_cache(h, p, info)) {
    libfcache_abandon(h);
    libfcache_close(h);
    return nullptr;
  }
  return h;
}

void libfcache_close(fcache* h) {
  if (!h) return;
  LOG_DBG("==>\n");
  if (h->raw) bd_close(h->raw);
  if (h->file) os_file_close(h->file);
  delete h;
}

ssize_t libfcache_pwrite(fcache* h, const void* buf, size_t len, int64_t offset) {
  if (!check_range(h, len, offset)) return -1;
  if (h->read_only || (!h->memory && !h->file)) {
    ERRP_SET(h->errp, VERR_WRITE_PROTECT, "the write cache is open read-only");
    return -1;
  }
  if (!h->memory && h->head_pending && !write_head(h)) return -1;
  const auto* src = static_cast<const uint8_t*>(buf);
  const uint64_t bs = h->head.block_size;
  size_t done = 0;
  while (done < len) {
    const uint64_t pos = static_cast<uint64_t>(offset) + done;
    const uint64_t b = pos / bs;
    const uint64_t in = pos % bs;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bs - in, len - done));
    const bool fresh = !has_copy(h, b);
    if (fresh && !make_copy(h, b)) return -1;
    if (h->memory) {
      memcpy(h->mem[b].get() + in, src + done, n);
    } else {
      if (!write_at(h, src + done, n, static_cast<int64_t>(h->map[b] + in))) return -1;
      if (fresh && !set_map_entry(h, b)) return -1;
    }
    done += n;
  }
  return static_cast<ssize_t>(len);
}

ssize_t libfcache_pread(fcache* h, void* buf, size_t len, int64_t offset) {
  if (!check_range(h, len, offset)) return -1;
  auto* dst = static_cast<uint8_t*>(buf);
  const uint64_t bs = h->head.block_size;
  size_t done = 0;
  while (done < len) {
    const uint64_t pos = static_cast<uint64_t>(offset) + done;
    const uint64_t b = pos / bs;
    const uint64_t in = pos % bs;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bs - in, len - done));
    if (h->memory && h->mem[b]) {
      memcpy(dst + done, h->mem[b].get() + in, n);
    } else if (!h->memory && h->map[b] != 0) {
      const ssize_t r = os_file_pread(h->file, dst + done, n, static_cast<int64_t>(h->map[b] + in));
      if (r != static_cast<ssize_t>(n)) {
        PL_LOG(LOG2_DBG | LOG2_F_ERRNO,
               "pread offset=%llilen=%d rlen=%d  error: ", static_cast<long long>(pos), static_cast<int>(n),
               static_cast<int>(r));
        ERRP_SET(h->errp, VERR_DEV_NO_SUCH_DEVICE, "Device i/o: No such device or address.");
        return -1;
      }
    } else {
      if (bd_pread(h->raw, dst + done, n, static_cast<int64_t>(pos)) != static_cast<ssize_t>(n)) {
        errp_copy(h->errp, &h->raw->err);
        return -1;
      }
      if (h->cache_read && cache_writable(h) && (h->max_size == 0 || h->read_cached < h->max_size) &&
          libfcache_pwrite(h, dst + done, n, static_cast<int64_t>(pos)) == static_cast<ssize_t>(n))
        h->read_cached += static_cast<int64_t>(n);
    }
    done += n;
  }
  return static_cast<ssize_t>(len);
}

int libfcache_sync(fcache* h) {
  if (h->memory || !h->file || h->read_only) return 0;
  return os_file_fsync(h->file) == 1 ? 0 : -1;
}
