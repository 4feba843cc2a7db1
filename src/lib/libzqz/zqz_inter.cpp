#define LOG_TAG "zqz"
#include "libzqz/zqz_inter.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libzqz/libzqz.h"
#include "libzqz/zqz_behind.h"
#include "libzqz/zqz_priv.h"

namespace {

constexpr uint32_t kEmptyBlockLen = 1 << 20;

// Reads the table record and checks it against the file. 0 with the entries
// in a new buffer (os_free it), -1 on read or allocation failures, -2 for a
// damaged table, with the check that failed in h->table_why for the user
// (and logged at debug level).
int table_read(zqz_handle* h, uint8_t** out, uint32_t* out_len) {
  *out = nullptr;
  *out_len = 0;
  const int64_t size = os_file_size(h->file);
  const int64_t toff = h->head.table_off;
  if (size < 0) return -1;
  if (toff <= 0 || toff + 8 >= size) {
    LOG_DBG("off_cache=%lld is not inside the file of %lld bytes\n", static_cast<long long>(toff),
            static_cast<long long>(size));
    h->table_why = "it lies outside the file";
    return -2;
  }
  uint32_t head = 0;
  uint32_t tail = 0;
  if (zqz_read_word(h, toff, &head) != 4 || zqz_read_word(h, size - 4, &tail) != 4) {
    zqz_set_errno(h);
    return -1;
  }
  const int64_t len = size - toff - 8;
  const uint32_t tlen = head & ~ZQZ_TABLE_BIT;
  if (head != tail) {
    LOG_DBG("off_cache tlen=%x != tlen1=%x\n", head, tail);
    h->table_why = "its length words before and after its entries differ: it is cut or damaged";
    return -2;
  }
  if (!(head & ZQZ_TABLE_BIT)) {
    LOG_DBG("off cache len data error\n");
    h->table_why = "its length word is no table's (its top bit is clear)";
    return -2;
  }
  if (tlen < 8 || tlen > ZQZ_OFF_TABLE_MAX || tlen % 8 != 0) {
    LOG_DBG("tlen=%u off cache len data error2\n", tlen);
    h->table_why = "its length word gives a length no table has";
    return -2;
  }
  if (tlen != len) {
    LOG_DBG("len=%u tlen=%u off cache len data error3\n", static_cast<unsigned>(len), tlen);
    h->table_why = "it does not end where the file ends: it is cut, or bytes follow it";
    return -2;
  }
  auto* buf = static_cast<uint8_t*>(os_malloc(tlen));
  if (!buf) return -1;
  if (os_file_pread(h->file, buf, tlen, toff + 4) != static_cast<ssize_t>(tlen)) {
    zqz_set_errno(h);
    os_free(buf);
    return -1;
  }
  *out = buf;
  *out_len = tlen;
  return 0;
}

// Entries point at records, which all lie before `limit`.
bool entries_inside(const zqz_handle* h, const uint8_t* buf, uint32_t len, int64_t limit) {
  for (uint32_t k = 0; k + 8 <= len; k += 8) {
    const auto foff = static_cast<int64_t>(mem_get_u64(h->endian, buf, k));
    if (foff < ZQZ_HEAD_LEN || foff >= limit) {
      LOG_DBG("entry %u foff=%lld is not inside the data (end %lld)\n", k / 8, static_cast<long long>(foff),
              static_cast<long long>(limit));
      return false;
    }
  }
  return true;
}

// The finish of an image that never took a record (an empty input): the
// empty disk is its header alone, with no index, saying no writer is at
// work. A file of 0 bytes is a writer stopped before its first record, so
// even an image whose block length no one set gets a header (the length
// is only needed to be valid: no record is cut by it).
int finish_empty(zqz_handle* h) {
  if (h->woff_open) {
    write_cache_info_close(&h->woff);
    h->woff_open = 0;
  }
  // Whatever lies at the side file's path belonged to what the file held
  // before it became this new image.
  if (unlink(h->woff_name) != 0 && errno != ENOENT) LOG_DBG("unlink %s: %s\n", h->woff_name, os_strerror());
  if (h->head.block_len == 0) h->head.block_len = kEmptyBlockLen;
  h->head.writing = 0;
  if (!zqz_write_head(h)) {
    h->head.writing = ZQZ_WRITING;
    zqz_set_errno(h);
    os_file_ftruncate(h->file, 0);
    return -1;
  }
  h->head_pending = 0;
  h->unfinished = 0;
  h->wpos = ZQZ_HEAD_LEN;
  return 0;
}

// The side file of a finished image goes. 0; 1 when it could not be
// removed (a folder that is read-only) and was emptied instead, which
// readers take for no side file, with the note in the image's error record;
// -1 when it could not even be emptied: left as it is, it would make the
// finished image look unfinished.
int drop_side_file(zqz_handle* h) {
  if (unlink(h->woff_name) == 0 || errno == ENOENT) return 0;
  const std::string why = os_strerror();
  os_file* f = os_file_open(h->woff_name, OS_FILE_WRONLY | OS_FILE_TRUNC);
  const bool emptied = f != nullptr;
  if (f) os_file_close(f);
  if (!emptied) {
    ERRP_SET(h->errp, VERR_WRITE_PROTECT,
             "the offset table is written, but the side file %s could neither be removed (%s) nor emptied: "
             "remove it, or the image reads as unfinished",
             h->woff_name, why.c_str());
    return -1;
  }
  ERRP_SET(h->errp, VERR_WRITE_PROTECT,
           "the image is finished, but its side file %s could not be removed (%s): it was emptied and can be "
           "deleted",
           h->woff_name, why.c_str());
  return 1;
}

// The last step of every finish: the length, then the word that says no
// writer is at work any more. 0, or -1 with the error record set (the
// image then still reads as unfinished).
int head_finished(zqz_handle* h) {
  if (h->len_dirty && !zqz_update_len(h, -1)) return -1;
  if (h->head.writing != 0 && !zqz_set_writing(h, 0)) {
    zqz_set_errno(h);
    return -1;
  }
  h->unfinished = 0;
  return 0;
}

}  // namespace

int zqz_off_cache_write_buf(zqz_handle* h, const uint8_t* entries, uint32_t len) {
  CHK_ASSERT(h && entries && len % 8 == 0 && len <= ZQZ_OFF_TABLE_MAX, -1);
  zqz_behind_wait(h);
  if (h->head.table_off == 0) {
    h->head.table_off = os_file_size(h->file);
    if (h->head.table_off < 0) return -1;
  }
  const int64_t toff = h->head.table_off;
  uint8_t word[4];
  mem_set_u32(!h->endian, word, 0, len | ZQZ_TABLE_BIT);
  uint8_t where[8];
  mem_set_u64(!h->endian, where, 0, static_cast<uint64_t>(toff));
  const bool ok = zqz_pwrite_all(h, word, 4, toff) && zqz_pwrite_all(h, entries, len, toff + 4) &&
                  zqz_pwrite_all(h, word, 4, toff + 4 + len) &&
                  // A rewritten shorter table must still end the file.
                  os_file_ftruncate(h->file, toff + 8 + len) && zqz_pwrite_all(h, where, 8, 40);
  if (!ok) {
    zqz_set_errno(h);
    return -1;
  }
  return 0;
}

int zqz_woff_cache_write_to_file(zqz_handle* h) {
  CHK_ASSERT(h, -1);
  // A record that failed behind the last write fails the finish: the
  // caller learns that the image ends before that block.
  if (zqz_behind_settle(h) != 0) return -1;
  LOG_VERB("==>\n");
  if (h->head_pending) return finish_empty(h);
  // A finished image that took no record since: only a side file left by a
  // writer stopped between writing the table and removing it may remain.
  if (h->head.table_off != 0 && !h->woff_open) {
    const int ret = h->side_state == WOFF_OWN ? drop_side_file(h) : 0;
    return ret >= 0 && head_finished(h) != 0 ? -1 : ret;
  }
  if (zqz_woff_ensure(h) != 0) return -1;
  uint8_t* entries = nullptr;
  uint32_t len = 0;
  // The index kept in memory leaves the other image's side file alone.
  const bool in_memory = h->woff.in_memory;
  int ret = in_memory ? write_cache_info_take(&h->woff, &entries, &len) : 0;
  write_cache_info_close(&h->woff);
  h->woff_open = 0;
  if (!in_memory) ret = write_cache_info_get(h->woff_name, h->head.guid, &entries, &len);
  if (ret == 0 && len > 0) ret = zqz_off_cache_write_buf(h, entries, len);
  os_free(entries);
  if (ret == 0) {
    ret = in_memory ? 0 : drop_side_file(h);
    return ret >= 0 && head_finished(h) != 0 ? -1 : ret;
  }
  // The side file stays: without it a resume would take the image for a
  // finished one and append a second copy behind the records.
  const std::string why = h->errp && h->errp->verrno != 0 ? errp_str(h->errp) : "";
  ERRP_SET(h->errp, VERR_WRITE_PROTECT, "writing the offset table from %s failed%s%s", h->woff_name,
           why.empty() ? "" : ": ", why.c_str());
  return ret;
}

int zqz_off_cache_file(zqz_handle* h, int mode) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  const int ret = table_read(h, &buf, &len);
  if (ret != 0) return ret;
  const int set = entries_inside(h, buf, len, h->head.table_off)
                      ? off_cache_set_buf(&h->off_cache, mode, h->endian, buf, len)
                      : -2;
  os_free(buf);
  if (set != 0) {
    LOG_DBG("offset table of %u bytes does not fit the image\n", len);
    h->table_why = "its entries do not lead to the image's records in order";
  }
  return set;
}

int zqz_off_cache_enable(zqz_handle* h) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  if (h->off_cache_on) return 0;
  h->off_cache_on = 1;
  if (h->head.granule == 0) h->head.granule = ZQZ_GRANULE;
  if (off_cache_init(&h->off_cache, h->head.length, h->head.granule, h->head.block_len) != 0) return -1;
  if (h->head.table_off != 0) {
    const int ret = zqz_off_cache_file(h, OFF_CACHE_LOAD);
    if (ret != 0) LOG_DBG("zqz_off_cache_init_form_file failed\n");
    return ret;
  }
  LOG_DBG("load woff_name %s\n", h->woff_name);
  uint8_t* entries = nullptr;
  uint32_t len = 0;
  if (write_cache_info_get(h->woff_name, h->head.guid, &entries, &len) == 0 && len > 0) {
    // The side file only helps: entries it cannot give leave the walk.
    const int ret = entries_inside(h, entries, len, h->wpos)
                        ? off_cache_set_buf(&h->off_cache, OFF_CACHE_LOAD, h->endian, entries, len)
                        : -2;
    LOG_DBG("off_cache_set_buf woff_wlen=%u ret=%d\n", len, ret);
    if (ret != 0) {
      off_cache_free(&h->off_cache);
      off_cache_init(&h->off_cache, h->head.length, h->head.granule, h->head.block_len);
    }
  }
  os_free(entries);
  return 0;
}

int zqz_recover_tail(zqz_handle* h, int64_t file_size) {
  zqz_behind_wait(h);
  uint8_t* entries = nullptr;
  uint32_t len = 0;
  // Without a side file the image is finished, or its writer's side file is
  // gone (lost with a failed close, or not copied along). A writer walks the
  // records anyway: taking such an image for a finished one would append a
  // second copy behind records its header does not count. So does a reader
  // of an image whose header says its writer is at work.
  const bool side = write_cache_info_get(h->woff_name, h->head.guid, &entries, &len) == 0;
  if (!side && ((!(h->oflags & OS_FILE_RDWR) && h->head.writing == 0) || file_size <= ZQZ_HEAD_LEN)) return 0;
  const int64_t blk = h->head.block_len;
  const int64_t step = blk * (h->head.granule / blk);
  int64_t foff = ZQZ_HEAD_LEN;
  int64_t off = 0;
  if (len >= 8) {
    const auto last = static_cast<int64_t>(mem_get_u64(h->endian, entries, len - 8));
    if (last > ZQZ_HEAD_LEN && last < file_size) {
      foff = last;
      off = static_cast<int64_t>(len / 8) * step;
    }
  }
  os_free(entries);
  // Walk complete records (head and tail words agree) to the end of the file.
  int64_t last_foff = -1;
  uint32_t last_zlen = 0;
  while (foff + 8 <= file_size) {
    uint32_t zlen = 0;
    uint32_t tail = 0;
    if (zqz_read_word(h, foff, &zlen) != 4 || (zlen & ZQZ_TABLE_BIT) || zlen > 2 * blk) break;
    const int64_t end = foff + zqz_rec_size(zlen);
    if (end > file_size || zqz_read_word(h, end - 4, &tail) != 4 || tail != zlen) break;
    last_foff = foff;
    last_zlen = zlen;
    foff = end;
    off += blk;
  }
  // Without a complete record the walk stays at its start (the first record,
  // or the granule the side file names): what lies there is torn and is cut
  // like any torn tail, or the next record would land behind it.
  // The last record may be a short block whose length never reached the
  // header: unpack it to learn its size (into a buffer of its own, since the
  // handle's block buffer is sized by the disk's length).
  if (last_foff >= 0 && last_zlen != 0 && zqz_pack_init(h) == 0 && zqz_buf_reserve(h, last_zlen, 0) == 0 &&
      os_file_pread(h->file, h->zbuf, last_zlen, last_foff + 4) == static_cast<ssize_t>(last_zlen)) {
    auto* block = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(blk)));
    const int n = block ? zcomp_unpack(&h->zcomp, h->zbuf, static_cast<int>(last_zlen), block, static_cast<int>(blk)) : 0;
    os_free(block);
    if (n > 0) off -= blk - n;
  }
  if (off < h->head.length) return 0;  // records missing below the length: leave it to the reads
  // A writer without the side file's index rebuilds it from the records
  // (zqz_index_walk) before its first append.
  if (off > h->head.length) {
    LOG_WARN("file_len=%lld in the header, %lld in the records: writer stopped early\n",
             static_cast<long long>(h->head.length), static_cast<long long>(off));
    h->head.length = off;
    h->len_dirty = 1;
  }
  h->cur_foff = ZQZ_HEAD_LEN;
  h->cur_off = 0;
  if (!(h->oflags & OS_FILE_RDWR) || foff == file_size) return 0;
  LOG_WARN("cutting %lld bytes of a torn record at %lld\n", static_cast<long long>(file_size - foff),
           static_cast<long long>(foff));
  if (!os_file_ftruncate(h->file, foff)) {
    zqz_set_errno(h);
    return -1;
  }
  h->wpos = foff;
  return 0;
}

int zqz_index_walk(zqz_handle* h, uint8_t** out, uint32_t* out_len) {
  zqz_behind_wait(h);
  *out = nullptr;
  *out_len = 0;
  const int64_t blk = h->head.block_len;
  const int64_t step = blk * (h->head.granule / blk);
  std::vector<uint8_t> entries;
  int64_t foff = ZQZ_HEAD_LEN;
  for (int64_t off = 0; foff + 8 <= h->wpos; off += blk) {
    uint32_t zlen = 0;
    const int n = zqz_read_word(h, foff, &zlen);
    if (n < 0) {
      zqz_set_errno(h);
      return -1;
    }
    // The data ends at the file's end or an offset table.
    if (n == 0 || (zlen & ZQZ_TABLE_BIT)) break;
    if (zlen > 2 * blk) {
      ERRP_SET(h->errp, VERR_BAD_FILE_DATA, "the record at %lld is damaged", static_cast<long long>(foff));
      return -1;
    }
    if (off > 0 && step > 0 && off % step == 0) {
      if (entries.size() >= ZQZ_OFF_TABLE_MAX) break;
      uint8_t word[8];
      mem_set_u64(!h->endian, word, 0, static_cast<uint64_t>(foff));
      entries.insert(entries.end(), word, word + 8);
    }
    foff += zqz_rec_size(zlen);
  }
  if (entries.empty()) return 0;
  *out = static_cast<uint8_t*>(safe_malloc(entries.size()));
  std::memcpy(*out, entries.data(), entries.size());
  *out_len = static_cast<uint32_t>(entries.size());
  return 0;
}

int zqz_side_file_fits(zqz_handle* h) {
  zqz_behind_wait(h);
  uint8_t* entries = nullptr;
  uint32_t len = 0;
  if (write_cache_info_get(h->woff_name, h->head.guid, &entries, &len) != 0) return 0;
  const int64_t blk = h->head.block_len;
  const int64_t step = blk * (h->head.granule / blk);
  // One entry for every granule after the first that a record has begun.
  const int64_t want = h->head.length > 0 ? (h->head.length - 1) / step : 0;
  const bool fits = step > 0 && len / 8 == want && entries_inside(h, entries, len, h->wpos);
  os_free(entries);
  return fits;
}

int zqz_off_cache_reopen(zqz_handle* h) {
  zqz_behind_wait(h);
  uint8_t* entries = nullptr;
  uint32_t len = 0;
  if (table_read(h, &entries, &len) == 0 && h->woff.last_idx == 0)
    write_cache_info_put(&h->woff, entries, len);
  os_free(entries);
  if (zqz_off_cache_fix_del(h) != 0) {
    ERRP_SET(h->errp, VERR_WRITE_PROTECT, "removing the offset table failed");
    return -1;
  }
  h->wpos = os_file_size(h->file);
  return h->wpos < 0 ? -1 : 0;
}

int zqz_has_off_cache(zqz_handle* h) {
  zqz_behind_wait(h);
  return h && h->head.table_off != 0;
}

int zqz_off_cache_verify(zqz_handle* h) {
  zqz_behind_wait(h);
  return zqz_has_off_cache(h) ? zqz_off_cache_file(h, OFF_CACHE_VERIFY) : 0;
}

int zqz_off_cache_save(zqz_handle* h) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  if (h->off_cache.count < 2) return 0;
  const uint32_t len = 8 * (h->off_cache.count - 1);
  auto* buf = static_cast<uint8_t*>(os_malloc(len));
  if (!buf) return -1;
  int ret = off_cache_set_buf(&h->off_cache, OFF_CACHE_STORE, h->endian, buf, len);
  if (ret == 0) ret = zqz_off_cache_write_buf(h, buf, len);
  os_free(buf);
  return ret;
}

int zqz_off_cache_test(zqz_handle* h) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  LOG_DBG("count=%d\n", static_cast<int>(h->off_cache.count));
  if (zqz_pack_init(h) != 0) return -1;
  // No block holds more than the disk.
  const auto cap = static_cast<uint32_t>(std::max<int64_t>(1, std::min<int64_t>(h->head.block_len, h->head.length)));
  auto* buf = static_cast<uint8_t*>(os_malloc(cap));
  if (!buf) return -1;
  int ret = 0;
  for (uint32_t i = 0; i < h->off_cache.count; i++) {
    const off_cache_item& e = h->off_cache.items[i];
    LOG_DBG("off=%llu foff=%llu\n", static_cast<unsigned long long>(e.off),
            static_cast<unsigned long long>(e.foff));
    ret = zqz_pread_block(h, e.off, buf, cap);
    if (ret < 0)
      LOG_DBG("read errno=%d error:%s\n", h->errp ? h->errp->verrno : 0, h->errp ? errp_str(h->errp) : "");
  }
  os_free(buf);
  return ret;
}

int zqz_off_cache_fix_del(zqz_handle* h) {
  CHK_ASSERT(h, -1);
  zqz_behind_wait(h);
  // Only the header says where the table starts: the record cursor may have
  // moved on since a read met the table, and cutting there would lose data.
  if (h->head.table_off == 0) return 0;
  const uint8_t zero[8] = {};
  if (os_file_pwrit(h->file, zero, sizeof(zero), 40) != 8 || !os_file_ftruncate(h->file, h->head.table_off)) {
    LOG_ERRNO("truncate error: ");
    return -1;
  }
  h->head.table_off = 0;
  h->table_seen = 0;
  return 0;
}
