#define LOG_TAG "zqz"
#include <sys/uio.h>

#include <cerrno>

#include "libpack/pack_split.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libzqz/libzqz.h"
#include "libzqz/zqz_behind.h"
#include "libzqz/zqz_inter.h"
#include "libzqz/zqz_priv.h"

namespace {

// Writes one record of zlen packed bytes, given as count ranges, at wpos
// (the header first when it is pending). False with errno set as
// zqz_pwritev_all sets it.
bool write_record(zqz_handle* h, const iovec* data, int count, uint32_t zlen) {
  if (h->head_pending) {
    if (!zqz_write_head(h)) return false;
    h->wpos = ZQZ_HEAD_LEN;
    h->head_pending = 0;
  }
  uint8_t word[4];
  mem_set_u32(!h->endian, word, 0, zlen);
  static const uint8_t kPad[3] = {};
  const size_t pad = static_cast<size_t>(zqz_rec_size(zlen) - 8 - zlen);
  iovec list[ZSPLIT_MAX_RANGES + 3];
  int n = 0;
  list[n++] = {word, 4};
  for (int i = 0; i < count; i++) list[n++] = data[i];
  list[n++] = {const_cast<uint8_t*>(kPad), pad};
  list[n++] = {word, 4};
  return zqz_pwritev_all(h, list, n, h->wpos);
}

// The split packer, made on the first block large enough for it.
zsplit* splitter(zqz_handle* h) {
  if (h->split || h->split_off) return h->split;
  auto* s = static_cast<zsplit*>(os_zalloc(sizeof(zsplit)));
  if (s && zsplit_open(s, 0) == 0) {
    h->split = s;
  } else {
    os_free(s);
    h->split_off = 1;
  }
  return h->split;
}

// Appends one record (zqz_pwritez once the data is known to be packed);
// behind: the ranges are the split packer's, and a full block's record may
// be written by the image's writing thread.
int append(zqz_handle* h, int64_t off, const iovec* data, int count, uint32_t len, uint32_t zlen, bool behind);

}  // namespace

int zqz_pwrite(zqz_handle* h, int64_t off, const void* buf, uint32_t len) {
  CHK_ASSERT(h && (buf || len == 0), -1);
  if (len == 0) return zqz_behind_settle(h);
  if (len > h->head.block_len) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  if (zqz_pack_init(h) != 0) return -1;
  if (h->head.pack_type == ZCOMP_LZ4 && len >= 2 * uint32_t{ZSPLIT_MIN_PIECE} && !h->read_only) {
    const iovec* list = nullptr;
    int count = 0;
    zsplit* s = splitter(h);
    // Packs while the record of the block before may still be being written.
    const int zlen = s ? zsplit_pack(s, buf, static_cast<int>(len), &list, &count) : 0;
    if (zqz_behind_settle(h) != 0) return -1;
    if (zlen > 0 && static_cast<uint64_t>(zlen) <= 2ull * len)
      return append(h, off, list, count, len, static_cast<uint32_t>(zlen), true);
  }
  if (zqz_behind_settle(h) != 0) return -1;
  if (zqz_buf_reserve(h, 2 * size_t{len}, 0) != 0) return -1;
  const int zlen = zcomp_pack(&h->zcomp, buf, static_cast<int>(len), h->zbuf, static_cast<int>(2 * len));
  if (zlen <= 0) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "packing a block of %u bytes failed", len);
    return -1;
  }
  return zqz_pwritez(h, off, h->zbuf, len, static_cast<uint32_t>(zlen));
}

int zqz_pwritez(zqz_handle* h, int64_t off, const void* zbuf, uint32_t len, uint32_t zlen) {
  CHK_ASSERT(h, -1);
  if (zqz_behind_settle(h) != 0) return -1;
  if (!h->read_only && zlen == 0) return zqz_pwrite(h, off, zbuf, len);
  const iovec one{const_cast<void*>(zbuf), zlen};
  return append(h, off, &one, zbuf ? 1 : 0, len, zlen, false);
}

namespace {

int append(zqz_handle* h, int64_t off, const iovec* data, int count, uint32_t len, uint32_t zlen, bool behind) {
  if (h->read_only) {
    ERRP_SET(h->errp, VERR_WRITE_PROTECT, nullptr);
    return -1;
  }
  const uint32_t blk = h->head.block_len;
  if (blk == 0) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "block length is not set");
    return -1;
  }
  if (zqz_woff_ensure(h) != 0) return -1;
  // Records after a table record would be out of reach of reads, and the
  // next finish would write over them.
  if (h->head.table_off != 0 && zqz_off_cache_reopen(h) != 0) return -1;
  if (off != -1 && off != h->head.length) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
    return -1;
  }
  if (len == 0) return 0;
  if (len > blk || zlen > 2 * blk || count == 0) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  // Before the first record of this open, the header of an image that
  // was finished says a writer is at work again (a new image's header is
  // written with it).
  if (!h->head_pending && h->head.writing == 0 && !zqz_set_writing(h, ZQZ_WRITING)) {
    zqz_set_errno(h);
    return -1;
  }
  // The header and a short last block (which ends the image) are written
  // here, so that only a plain record is ever in flight.
  if (behind && h->behind_on && len == blk && !h->head_pending && zqz_behind_post(h, data, count, len, zlen))
    return static_cast<int>(len);
  const int eno = zqz_append_record(h, data, count, len, zlen);
  if (eno != 0) {
    errno = eno;
    zqz_set_errno(h);
    return -1;
  }
  return static_cast<int>(len);
}

}  // namespace

int zqz_woff_ensure(zqz_handle* h) {
  if (h->woff_open) return 0;
  // Records of an unfinished image whose side file is gone or behind them:
  // the index they need is walked from the records, or the table written
  // at the finish would miss their granules.
  const bool rebuild = !h->head_pending && h->head.table_off == 0 && h->wpos > ZQZ_HEAD_LEN &&
                       !zqz_side_file_fits(h);
  // A new image's path may hold the side file of what the file held before;
  // an existing image's, the side file of another image.
  const int ret = h->side_state == WOFF_FOREIGN && !h->head_pending
                      ? write_cache_info_init_memory(&h->woff, h->endian, h->head.granule, h->head.block_len)
                      : write_cache_info_init(&h->woff, h->woff_name, h->head.guid, h->endian, h->head.granule,
                                              h->head.block_len, h->head_pending || h->woff_fresh || rebuild);
  if (ret != 0) {
    ERRP_SET(h->errp, VERR_WRITE_PROTECT, "side file %s is not usable", h->woff_name);
    return -1;
  }
  if (rebuild) {
    uint8_t* entries = nullptr;
    uint32_t len = 0;
    int ret = zqz_index_walk(h, &entries, &len);
    if (ret == 0 && write_cache_info_put(&h->woff, entries, len) != 0) {
      ERRP_SET(h->errp, VERR_WRITE_PROTECT, "side file %s is not usable", h->woff_name);
      ret = -1;
    }
    os_free(entries);
    if (ret != 0) {
      write_cache_info_close(&h->woff);
      return -1;
    }
  }
  h->woff_open = 1;
  h->woff_fresh = 0;
  return 0;
}

int zqz_append_record(zqz_handle* h, const iovec* data, int count, uint32_t len, uint32_t zlen) {
  const int64_t old_len = h->head.length;
  const int64_t start = h->head_pending ? 0 : h->wpos;
  bool ok = write_record(h, data, count, zlen);
  const bool last = len != h->head.block_len;
  if (ok) {
    h->head.length += len;
    h->len_dirty = 1;
    if (last) {
      h->read_only = 1;
      ok = zqz_update_len(h, -1);
    }
  }
  if (!ok) {
    const int eno = errno != 0 ? errno : EIO;
    os_file_ftruncate(h->file, start);
    if (start == 0) h->head_pending = 1;
    h->head.length = old_len;
    if (last) h->read_only = 0;
    return eno;
  }
  write_cache_info_set(&h->woff, old_len, h->wpos);
  h->wpos += zqz_rec_size(zlen);
  h->position += len;
  return 0;
}
