#define LOG_TAG "zqz"
#include "libzqz/libzqz.h"
#include "libzqz/zqz_behind.h"

#include <cerrno>
#include <cstring>

#include "libpack/pack_split.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/guid.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "libzqz/zqz_inter.h"
#include "libzqz/zqz_priv.h"

namespace {

void head_new(zqz_handle* h) {
  zqz_head& hd = h->head;
  std::memcpy(hd.magic, "ZQZ1", 4);
  h->endian = 1;
  hd.major_ver = 1;
  hd.minor_ver = 0;
  hd.pack_type = ZCOMP_LZ4;
  hd.block_len = 0;
  hd.sector_size = 512;
  hd.writing = ZQZ_WRITING;
  hd.length = 0;
  hd.granule = ZQZ_GRANULE;
  hd.table_off = 0;
  guid_get_buf(hd.guid, sizeof(hd.guid));
  h->is_new = 1;
  h->head_pending = 1;
}

// A table offset in the header that no offset table can have: the records
// alone give the image's bytes, so it is read by walking them, and the
// user learns why that is.
void table_unusable(const char* path, int64_t off, const char* why) {
  LOG_DBG("off_cache=%lld %s\n", static_cast<long long>(off), why);
  os_color_write_line(stderr, 0,
                      "warning: [%s]: the image's offset table cannot be used (the table offset at header offset "
                      "40 is %lld, %s): the image is read record by record\n",
                      path, static_cast<long long>(off), why);
}

// Decodes the header and checks what an open relies on. 0, or the verrno.
// What refuses the image goes into the error record, naming the image
// (path) and the field, which the open's refusal tells.
int head_decode(zqz_handle* h, const char* path, const uint8_t* b, int64_t file_size) {
  zqz_head& hd = h->head;
  std::memcpy(hd.magic, b, 4);
  if (std::memcmp(b, "ZQZ0", 4) == 0) {
    h->endian = 0;
  } else if (std::memcmp(b, "ZQZ1", 4) == 0) {
    h->endian = 1;
  } else {
    ERRP_SET(h->errp, VERR_INVALID_MAGIC,
             "[%s]: the file does not start with a zqz header (its first 4 bytes, the magic, are neither ZQZ0 nor "
             "ZQZ1): it is no zqz image, or its header is damaged",
             path);
    return VERR_INVALID_MAGIC;
  }
  const int e = h->endian;
  hd.major_ver = mem_get_u16(e, b, 4);
  hd.minor_ver = mem_get_u16(e, b, 6);
  hd.pack_type = mem_get_u32(e, b, 8);
  hd.block_len = mem_get_u32(e, b, 12);
  if (hd.block_len == 0 || hd.block_len > ZQZ_BLOCK_LEN_MAX) {
    LOG_DBG("block_len=%u error\n", hd.block_len);
    ERRP_SET(h->errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's block length (header offset 12) is %u, outside 1 to %u: the header is damaged",
             path, hd.block_len, ZQZ_BLOCK_LEN_MAX);
    return VERR_BAD_FILE_HEAD;
  }
  hd.sector_size = mem_get_u32(e, b, 16);
  hd.writing = mem_get_u32(e, b, 20);
  hd.length = static_cast<int64_t>(mem_get_u64(e, b, 24));
  if (hd.length < 0) {
    LOG_DBG("file_len=%lld < 0 error\n", static_cast<long long>(hd.length));
    ERRP_SET(h->errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's length (header offset 24) is %lld, below 0: the header is damaged", path,
             static_cast<long long>(hd.length));
  }
  hd.granule = mem_get_u32(e, b, 32);
  if (hd.granule == 0) hd.granule = ZQZ_GRANULE;
  // The index steps by the granule rounded down to whole blocks; a granule
  // below the block length has no step at all.
  if (hd.granule < hd.block_len) {
    LOG_DBG("granule=%u < block_len=%u error\n", hd.granule, hd.block_len);
    ERRP_SET(h->errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's granule (header offset 32) is %u, smaller than its block length (header offset 12) "
             "of %u: the header is damaged",
             path, hd.granule, hd.block_len);
    return VERR_BAD_FILE_HEAD;
  }
  hd.table_off = static_cast<int64_t>(mem_get_u64(e, b, 40));
  if (hd.table_off < 0) {
    table_unusable(path, hd.table_off, "below 0");
    hd.table_off = 0;
  } else if (hd.table_off != 0) {
    if (hd.table_off >= file_size - 8) {  // no sum: the offset may be near 2^63
      table_unusable(path, hd.table_off, "where the file has no room for a table");
      hd.table_off = 0;
    } else if ((file_size - hd.table_off - 8) % 8 != 0) {
      table_unusable(path, hd.table_off, "where no table ends at the end of the file");
      hd.table_off = 0;
    }
  }
  std::memcpy(hd.guid, b + 48, sizeof(hd.guid));
  return 0;
}

// false when closing the image file failed.
bool handle_free(zqz_handle* h) {
  zqz_behind_free(h);
  write_cache_info_close(&h->woff);
  off_cache_free(&h->off_cache);
  zcomp_close(&h->zcomp);
  zsplit_close(h->split);
  os_free(h->split);
  os_free(h->block_buf);
  os_free(h->zbuf);
  os_free(h->woff_name);
  const bool closed = !h->file || os_file_close(h->file) == 1;
  os_free(h);
  return closed;
}

// The rest of an open once the header is known: 0 or the verrno.
int open_existing(zqz_handle* h, const char* path, int64_t size, bool append) {
  uint8_t b[ZQZ_HEAD_LEN];
  const ssize_t n = os_file_pread(h->file, b, sizeof(b), 0);
  if (n < 0) {
    zqz_set_errno(h);
    return -1;
  }
  if (n != ZQZ_HEAD_LEN) {
    ERRP_SET(h->errp, VERR_BAD_FILE_HEAD, "[%s]: the image's header is cut: %zd of its %u bytes could be read", path,
             n, ZQZ_HEAD_LEN);
    return VERR_BAD_FILE_HEAD;
  }
  if (const int ret = head_decode(h, path, b, size)) return ret;
  h->wpos = size;
  const bool writer = !(h->oflags & OS_FILE_RDONLY);
  h->side_state = static_cast<uint8_t>(write_cache_info_state(h->woff_name, h->head.guid));
  // A side file of another image is left as it is (the writer keeps this
  // image's index in memory): it may be the very one a resume of that
  // image needs.
  if (writer && append && h->side_state == WOFF_DAMAGED) {
    ERRP_SET(h->errp, VERR_BAD_FILE_HEAD, "side file %s is not usable", h->woff_name);
    return VERR_BAD_FILE_HEAD;
  }
  const int64_t head_len = h->head.length;
  if (h->head.length >= 0 && h->head.table_off == 0 && zqz_recover_tail(h, size) < 0) return -1;
  // The header tells a writer at work whatever became of its side file.
  // Images of writers before that word leave the other marks: a writer
  // that was stopped leaves its side file; one that was killed may also
  // leave records its header does not count. A writer finishes an image
  // that still has its side file, offset table or not (a kill may land
  // between the two).
  h->unfinished = h->head.writing != 0 || h->head.length > head_len ||
                  (h->side_state == WOFF_OWN && (h->head.table_off == 0 || writer));
  // Every block has a record of at least 8 bytes: a header that claims more
  // blocks than the file can hold is damaged, and would size the granule
  // index (and the reads) after a length that does not exist.
  const int64_t blocks = h->head.length / h->head.block_len + (h->head.length % h->head.block_len != 0);
  if (h->head.length > 0 && blocks > (size - ZQZ_HEAD_LEN) / zqz_rec_size(0)) {
    LOG_DBG("file_len=%lld needs more records than %lld bytes hold\n", static_cast<long long>(h->head.length),
            static_cast<long long>(size));
    ERRP_SET(h->errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's length (header offset 24) is %lld bytes, more blocks than the file's %lld bytes can "
             "hold: the header is damaged, or the file is cut",
             path, static_cast<long long>(h->head.length), static_cast<long long>(size));
    return VERR_BAD_FILE_HEAD;
  }
  h->read_only = h->head.length % h->head.block_len != 0;
  if (h->head.length < 0) {
    // Refused by whoever asks for the size, with the reason already told.
  } else if (h->oflags & OS_FILE_RDONLY) {
    LOG_DBG("ro flag\n");
    if (zqz_off_cache_enable(h) != 0) {
      ERRP_SET(h->errp, VERR_NO_MEMORY,
               "[%s]: the image's offset table (at offset %lld, as header offset 40 gives it) is damaged: %s", path,
               static_cast<long long>(h->head.table_off), h->table_why ? h->table_why : "it cannot be read");
      return VERR_NO_MEMORY;
    }
  } else if (!h->read_only) {
    // Without the append flag a stale side file is replaced; the image's
    // own, which a resumed copy meets, keeps the index of the records before
    // the resume point.
    h->woff_fresh = !(append || zqz_side_file_fits(h));
  }
  const zqz_head& hd = h->head;
  LOG_DBG("endian=%d major_ver=%u minor_ver=%u\n", h->endian, hd.major_ver, hd.minor_ver);
  LOG_DBG("pack_type=%u block_len=%u  read_only=%u\n", hd.pack_type, hd.block_len, h->read_only);
  LOG_DBG("file_len=%llu sector_size=%u\n", static_cast<unsigned long long>(hd.length), hd.sector_size);
  LOG_DBG("off_cache=%llu off_cache_size=%u off_blksize=%u\n", static_cast<unsigned long long>(hd.table_off),
          static_cast<unsigned>(hd.table_off ? size - hd.table_off - 8 : 0), hd.granule);
  return 0;
}

}  // namespace

void zqz_set_errno(zqz_handle* h) { os_file_last_vperror(h->file, h->errp); }

namespace {
// errno was cleared before the write: whatever it holds now, the write set.
bool wrote_all(ssize_t w, size_t want) {
  if (w >= 0 && static_cast<size_t>(w) == want) return true;
  if (w >= 0 && errno == 0) errno = ENOSPC;
  return false;
}
}  // namespace

bool zqz_pwrite_all(zqz_handle* h, const void* buf, size_t len, int64_t foff) {
  errno = 0;
  return wrote_all(os_file_pwrit(h->file, buf, len, foff), len);
}

bool zqz_pwritev_all(zqz_handle* h, const iovec* list, int count, int64_t foff) {
  size_t want = 0;
  for (int i = 0; i < count; i++) want += list[i].iov_len;
  errno = 0;
  return wrote_all(os_file_pwritv(h->file, list, count, foff), want);
}

int zqz_write_head(zqz_handle* h) {
  const zqz_head& hd = h->head;
  const int w = !h->endian;
  uint8_t b[ZQZ_HEAD_LEN] = {};
  std::memcpy(b, hd.magic, 4);
  mem_set_u16(w, b, 4, hd.major_ver);
  mem_set_u16(w, b, 6, hd.minor_ver);
  mem_set_u32(w, b, 8, hd.pack_type);
  mem_set_u32(w, b, 12, hd.block_len);
  mem_set_u32(w, b, 16, hd.sector_size);
  mem_set_u32(w, b, 20, hd.writing);
  mem_set_u64(w, b, 24, static_cast<uint64_t>(hd.length));
  mem_set_u32(w, b, 32, hd.granule);
  mem_set_u64(w, b, 40, static_cast<uint64_t>(hd.table_off));
  std::memcpy(b + 48, hd.guid, sizeof(hd.guid));
  return zqz_pwrite_all(h, b, sizeof(b), 0);
}

int zqz_set_writing(zqz_handle* h, uint32_t word) {
  uint8_t b[4];
  mem_set_u32(!h->endian, b, 0, word);
  if (!zqz_pwrite_all(h, b, sizeof(b), 20)) return 0;
  h->head.writing = word;
  return 1;
}

int zqz_read_word(zqz_handle* h, int64_t foff, uint32_t* out) {
  uint8_t w[4];
  const ssize_t n = os_file_pread(h->file, w, sizeof(w), foff);
  if (n < 0) return -1;
  if (n != 4) return 0;
  *out = mem_get_u32(h->endian, w, 0);
  return 4;
}

zqz_handle* zqz_open(const char* path, uint32_t oflags, errp_rec* errp) {
  CHK_ASSERT(path, nullptr);
  const bool append = oflags & OS_FILE_APPEND;
  if (oflags & OS_FILE_RDONLY)
    oflags &= ~(OS_FILE_WRONLY | OS_FILE_RDWR | OS_FILE_APPEND | OS_FILE_CREATE);
  else if (oflags & (OS_FILE_WRONLY | OS_FILE_RDWR))
    oflags = (oflags & ~(OS_FILE_WRONLY | OS_FILE_APPEND)) | OS_FILE_RDWR;
  else
    oflags |= OS_FILE_RDONLY;
  auto* h = static_cast<zqz_handle*>(os_zalloc(sizeof(zqz_handle)));
  if (h) os_asprintf(&h->woff_name, "%s_off", path);
  if (!h || !h->woff_name) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    if (h) os_free(h);
    return nullptr;
  }
  // A writer keeps its side file beside the image: a name the system will
  // not take for it is refused before the image is made.
  if (!(oflags & OS_FILE_RDONLY) && os_path_fits(h->woff_name) != 0) {
    // Named by its length: the image's name, quoted by the line that tells
    // this, may be as long as a path may be, and the reason ends the line.
    const char* slash = strrchr(h->woff_name, '/');
    ERRP_SET(errp, VERR_FILENAME_TOO_LONG,
             "its side file, named as the image with \"_off\" added, would have a name of %zu characters (%zu in "
             "its last part), longer than the system takes: %s",
             strlen(h->woff_name), strlen(slash ? slash + 1 : h->woff_name), strerror(ENAMETOOLONG));
    os_free(h->woff_name);
    os_free(h);
    return nullptr;
  }
  os_file* f = os_file_open(path, oflags);
  if (!f) {
    os_file_open_vperror(errp);
    os_free(h->woff_name);
    os_free(h);
    return nullptr;
  }
  h->file = f;
  h->oflags = oflags;
  h->errp = errp;
  h->cur_foff = ZQZ_HEAD_LEN;
  h->cache_off = -1;
  const int64_t size = os_file_size(f);
  int ret = 0;
  if (size < 0) {
    zqz_set_errno(h);
    ret = -1;
  } else if (size > 0 && size < ZQZ_HEAD_LEN) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD, "[%s]: the image's header is cut: the file holds %lld of its %u bytes", path,
             static_cast<long long>(size), ZQZ_HEAD_LEN);
    ret = VERR_BAD_FILE_HEAD;
  } else if (size == 0) {
    head_new(h);
    // Read, a file of 0 bytes is an image whose writer stopped before its
    // first record: a finished image, even of an empty disk, has a header.
    h->unfinished = (oflags & OS_FILE_RDONLY) != 0;
  } else {
    ret = open_existing(h, path, size, append);
  }
  if (ret != 0) {
    handle_free(h);
    return nullptr;
  }
  return h;
}

int zqz_close(zqz_handle* h) {
  if (!h) return 0;
  LOG_DBG("h=0x%p oflag=%x\n", static_cast<void*>(h), h->oflags);
  // A record that failed behind the last write and was not reported yet
  // fails the close: the image ends before that block.
  int ret = zqz_behind_settle(h);
  if (h->oflags & OS_FILE_RDWR) {
    if (h->len_dirty && !zqz_update_len(h, -1)) ret = -1;
    if (h->woff_open) write_cache_info_close(&h->woff);
  }
  if (!handle_free(h)) ret = -1;
  return ret;
}

int64_t zqz_size(zqz_handle* h) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  LOG_DBG("file_len=%lld\n", static_cast<long long>(h->head.length));
  return h->head.length;
}

int zqz_set_offset(zqz_handle* h, int64_t offset) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  if (offset < 0 || (!(h->oflags & OS_FILE_RDONLY) && offset > h->head.length)) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Offset cannot be greater than file length");
    return -1;
  }
  h->position = offset;
  return 0;
}

int64_t zqz_get_offset(zqz_handle* h) {
  zqz_behind_wait(h);
  return h ? h->position : -1;
}
int zqz_is_new(zqz_handle* h) { return h ? h->is_new : 0; }
int zqz_is_unfinished(zqz_handle* h) { return h ? h->unfinished : 0; }
uint32_t zqz_get_pack_type(zqz_handle* h) { return h ? h->head.pack_type : 0; }
uint32_t zqz_get_block_len(zqz_handle* h) { return h ? h->head.block_len : 0; }
uint32_t zqz_get_sector_size(zqz_handle* h) { return h ? h->head.sector_size : 0; }
int zqz_get_class(zqz_handle* h) {
  zqz_behind_wait(h);
  return h && h->read_only ? 5 : 2;
}

namespace {
// A packer or buffers made for other parameters must be made again.
void pack_reset(zqz_handle* h) {
  zcomp_close(&h->zcomp);
  os_free(h->block_buf);
  os_free(h->zbuf);
  h->block_buf = h->zbuf = nullptr;
  h->block_buf_len = h->zbuf_len = 0;
  h->pack_on = 0;
  h->cache_valid = 0;
}
}  // namespace

int zqz_set_pack_type(zqz_handle* h, uint32_t id) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  if (id != h->head.pack_type) pack_reset(h);
  h->head.pack_type = id;
  return 0;
}

int zqz_set_block_len(zqz_handle* h, uint32_t n) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  // Records already appended were cut at the old length.
  if (!h->is_new || !h->head_pending) return -1;
  if (n > ZQZ_BLOCK_LEN_MAX) {
    LOG_ERR("len=%u error: max=%u\n", n, ZQZ_BLOCK_LEN_MAX + 1);
    return -1;
  }
  if (n != h->head.block_len) pack_reset(h);
  h->head.block_len = n;
  return 0;
}

int zqz_set_sector_size(zqz_handle* h, uint32_t n) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  h->head.sector_size = n;
  return 0;
}

int zqz_update_len(zqz_handle* h, int64_t offset) {
  CHK_ASSERT(h, 0);
  if (zqz_behind_settle(h) != 0) return 0;
  if (offset != -1) h->head.length = offset;
  if (h->head_pending) return 1;  // the header carries it when it is written
  uint8_t b[8];
  mem_set_u64(!h->endian, b, 0, static_cast<uint64_t>(h->head.length));
  if (!zqz_pwrite_all(h, b, sizeof(b), 24)) {
    LOG_DBG("os_file_pwrit 8 error\n");
    zqz_set_errno(h);
    return 0;
  }
  h->len_dirty = 0;
  return 1;
}

int zqz_truncate(zqz_handle* h, int64_t offset) {
  CHK_ASSERT(h, 0);
  if (zqz_behind_settle(h) != 0) return 0;
  if (offset != 0) {
    ERRP_SET(h->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return 0;
  }
  if (!os_file_ftruncate(h->file, 0)) {
    zqz_set_errno(h);
    return 0;
  }
  // An empty file is a new image again: the next append writes the header
  // and starts a fresh side file.
  h->head.length = 0;
  h->head.table_off = 0;
  h->head.writing = ZQZ_WRITING;
  h->head_pending = 1;
  h->read_only = h->len_dirty = h->cache_valid = 0;
  h->wpos = 0;
  h->cur_foff = ZQZ_HEAD_LEN;
  h->cur_off = h->position = 0;
  if (h->woff_open) write_cache_info_close(&h->woff);
  h->woff_open = 0;
  return 1;
}

int zqz_sync(zqz_handle* h) {
  CHK_ASSERT(h, 0);
  if (zqz_behind_settle(h) != 0) return 0;
  // The length in the header belongs to the data being made durable: an
  // image synced after its last append reads back whole.
  if (h->len_dirty && !zqz_update_len(h, -1)) return 0;
  // An image closed for growth still has appended data to make durable.
  if (!os_file_fsync(h->file)) {
    zqz_set_errno(h);
    return 0;
  }
  return 1;
}

int zqz_pack_init(zqz_handle* h) {
  CHK_ASSERT(h, -1);
  if (h->pack_on) return 0;
  if (h->head.block_len == 0) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "block length is not set");
    return -1;
  }
  zcomp_close(&h->zcomp);
  h->zcomp = ::zcomp{};
  h->zcomp.id = static_cast<int32_t>(h->head.pack_type);
  if (zcomp_open_ex(&h->zcomp) != 0) {
    LOG_DBG("zcomp_open_ex pack_type=%d failed\n", static_cast<int>(h->head.pack_type));
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "pack type %u is not available", h->head.pack_type);
    return -1;
  }
  h->cache_valid = 0;
  h->cache_off = -1;
  h->pack_on = 1;
  return 0;
}

int zqz_buf_reserve(zqz_handle* h, size_t zlen, size_t blen) {
  CHK_ASSERT(h, -1);
  const bool block_moves = blen > h->block_buf_len;
  if (!os_buf_reserve(&h->zbuf, &h->zbuf_len, zlen) || !os_buf_reserve(&h->block_buf, &h->block_buf_len, blen)) {
    ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  if (block_moves) h->cache_valid = 0;
  return 0;
}
