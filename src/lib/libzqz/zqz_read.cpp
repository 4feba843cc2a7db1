// Reads decompressed bytes, single blocks or raw packed records from a zqz image. Records follow
// the header back to back, each a length word, the packed bytes padded to four, and the length
// word again, so reaching a block means walking length words from a known point: the cursor
// (cur_off, cur_foff), a granule index entry, or the first record. Each visited position is added
// to the index when it is on. zqz_pread reads whole aligned blocks straight into the caller's
// buffer and unpacks partial ones into block_buf, which doubles as a one-block cache keyed by
// cache_off.
#define LOG_TAG "zqz"
#include <algorithm>
#include <cstring>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"
#include "libzqz/libzqz.h"
#include "libzqz/zqz_behind.h"
#include "libzqz/zqz_priv.h"

namespace {

using ull = unsigned long long;

// Every cursor move goes through here so that, with the index on, each position the cursor reaches
// becomes a later starting point for walks.
void cursor_set(zqz_handle* h, int64_t foff, int64_t off) {
  h->cur_foff = foff;
  h->cur_off = off;
  if (h->off_cache_on) off_cache_add(&h->off_cache, off, foff);
}

// Puts the record cursor on the record of logical offset off (a multiple of
// the block length below the length), starting from the nearest point known:
// the cursor, a granule entry, or the first record. 0 or -1.
int zqz_get_block_offset(zqz_handle* h, int64_t off) {
  zqz_behind_wait(h);
  // Offset 0 is the record right after the header, so no walk is needed.
  if (off == 0) {
    cursor_set(h, ZQZ_HEAD_LEN, 0);
    return 0;
  }
  if (off == h->cur_off) {
    cursor_set(h, h->cur_foff, off);
    return 0;
  }
  const off_cache_item* item = h->off_cache_on ? off_cache_find(&h->off_cache, off) : nullptr;
  // A walk cannot go backwards, so an entry beyond the target is reported as damaged data.
  if (item && item->off > off) {
    LOG_DBG("op.boff=%llu > offset=%llu error\n", static_cast<ull>(item->off), static_cast<ull>(off));
    ERRP_SET(h->errp, VERR_BAD_FILE_DATA, nullptr);
    return -1;
  }
  int64_t lo = item ? item->off : 0;
  int64_t foff = item ? item->foff : ZQZ_HEAD_LEN;
  // The cursor wins when it lies between the entry and the target: with the entry at block 0, the
  // cursor at block 5 and the target at block 7, two records are walked instead of seven.
  if (h->cur_off < off && h->cur_off > lo) {
    lo = h->cur_off;
    foff = h->cur_foff;
  }
  const int64_t blk = h->head.block_len;
  // n is the number of records to step over: with a block length of 65536, lo 0 and off 196608,
  // three length words are read.
  for (int64_t n = (off - lo) / blk; n > 0; n--) {
    uint32_t zlen = 0;
    const int got = zqz_read_word(h, foff, &zlen);
    if (got < 0) {
      zqz_set_errno(h);
      return -1;
    }
    // With the table bit cleared, a table record met on the way is checked only by its length,
    // like any other record.
    zlen &= ~ZQZ_TABLE_BIT;
    // No record holds more than twice the block length, so a longer word, or the end of the file,
    // means the image is damaged.
    if (got == 0 || zlen > 2 * blk) {
      LOG_DBG("zlen=0x%x data baby error!\n", zlen);
      ERRP_SET(h->errp, VERR_BAD_FILE_DATA, "record at file offset %lld is %s", static_cast<long long>(foff),
               got == 0 ? "past the end of the file" : "too long");
      return -1;
    }
    lo += blk;
    // For example, zlen 5 gives 8 + 8 = 16 bytes on file.
    foff += zqz_rec_size(zlen);
    if (h->off_cache_on) off_cache_add(&h->off_cache, lo, foff);
  }
  h->cur_foff = foff;
  h->cur_off = off;
  return 0;
}

}  // namespace

namespace {

// The record of the block at off; with_data copies its packed bytes into
// buf, which holds cap bytes.
int read_record(zqz_handle* h, int64_t off, void* buf, uint64_t cap, uint32_t* zlen_out, int with_data) {
  // An offset of -1 means the block at the cursor.
  if (off == -1) off = h->cur_off;
  const int64_t blk = h->head.block_len;
  // Reading at or past the length is end of data (0), and is checked before the argument checks.
  if (off >= h->head.length) {
    LOG_DBG("offset=%llu>=f_len return 0\n", static_cast<ull>(off));
    return 0;
  }
  if (blk == 0 || off < 0 || off % blk != 0) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  if (zqz_get_block_offset(h, off) != 0) return -1;
  // disk is the logical size of this block: with a length of 150000 and a block length of 65536,
  // the block at 131072 holds 18928 bytes.
  const int disk = static_cast<int>(std::min(blk, h->head.length - off));
  const int64_t foff = h->cur_foff;
  uint32_t zlen = 0;
  const int got = zqz_read_word(h, foff, &zlen);
  if (got == 0) {
    LOG_DBG("offset=%llu foffset=%llu pread ret=0\n", static_cast<ull>(off), static_cast<ull>(foff));
    return 0;
  }
  if (got < 0) {
    zqz_set_errno(h);
    return -1;
  }
  // A table record where a data record should be means the data has ended; table_seen records that
  // it was met.
  if (zlen & ZQZ_TABLE_BIT) {
    h->table_seen = 1;
    if ((zlen & ~ZQZ_TABLE_BIT) > 2 * blk)
      LOG_DBG("offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<ull>(off),
              static_cast<ull>(foff), zlen);
    else
      LOG_DBG("offset=%llu foffset=%llu last_file_off ret=0\n", static_cast<ull>(off),
              static_cast<ull>(foff));
    return 0;
  }
  // A zero word is a bad-block record: the cursor still steps past its 8 bytes so the next read
  // goes on, but this read fails with an I/O error.
  if (zlen == 0) {
    LOG_DBG("zlen==0 bad block\n");
    ERRP_SET(h->errp, VERR_DEV_IO_ERROR, nullptr);
    cursor_set(h, foff + zqz_rec_size(0), off + disk);
    return -1;
  }
  if (zlen > 2 * blk) {
    LOG_DBG("offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<ull>(off), static_cast<ull>(foff),
            zlen);
    ERRP_SET(h->errp, VERR_BAD_FILE_DATA, nullptr);
    return -1;
  }
  if (with_data) {
    if (!buf || zlen > cap) {
      ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "record of %u bytes does not fit a buffer of %llu", zlen,
               static_cast<ull>(cap));
      return -1;
    }
    // The packed bytes start after the 4-byte length word.
    const ssize_t n = os_file_pread(h->file, buf, zlen, foff + 4);
    if (n < 0) {
      zqz_set_errno(h);
      return -1;
    }
    if (n != static_cast<ssize_t>(zlen)) {
      ERRP_SET(h->errp, VERR_DEV_IO_ERROR, "record at file offset %lld is cut short", static_cast<long long>(foff));
      // The cursor still moves past the cut record, so a following read does not land on it again.
      cursor_set(h, foff + zqz_rec_size(zlen), off + disk);
      return -1;
    }
  }
  *zlen_out = zlen;
  cursor_set(h, foff + zqz_rec_size(zlen), off + disk);
  return disk;
}

}  // namespace

// Returns the logical size of the block, 0 at the end of the data, or -1; *zlen_out gets the
// packed length.
int zqz_preadz_imp(zqz_handle* h, int64_t off, void* buf, uint32_t len, uint32_t* zlen_out, int with_data) {
  CHK_ASSERT(h && zlen_out, -1);
  zqz_behind_wait(h);
  if (len == 0) return 0;
  // The caller's buffer holds twice the length it asks for, the room a
  // block that did not pack smaller may take.
  return read_record(h, off, buf, 2ull * len, zlen_out, with_data);
}

int zqz_preadz(zqz_handle* h, int64_t off, void* buf, uint32_t len, uint32_t* zlen_out) {
  zqz_behind_wait(h);
  return zqz_preadz_imp(h, off, buf, len, zlen_out, 1);
}

int zqz_pread_block(zqz_handle* h, int64_t off, void* buf, uint32_t len) {
  CHK_ASSERT(h && buf, -1);
  zqz_behind_wait(h);
  if (zqz_pack_init(h) != 0) return -1;
  if (off == -1) off = h->cur_off;
  // A read into block_buf at the offset it already holds returns the cached length without
  // touching the file.
  const bool to_cache = buf == h->block_buf;
  if (to_cache && h->cache_valid && h->cache_off == off) return h->cache_len;
  // The cache is cleared before reading, so a failed read leaves no stale block marked as valid.
  if (to_cache) h->cache_valid = 0;
  // No record is longer than the file holding it.
  const auto zcap = static_cast<size_t>(std::min<int64_t>(2 * int64_t{h->head.block_len}, std::max<int64_t>(h->wpos, 0)));
  if (zqz_buf_reserve(h, zcap, 0) != 0) return -1;
  uint32_t zlen = 0;
  const int disk = read_record(h, off, h->zbuf, h->zbuf_len, &zlen, 1);
  if (disk <= 0) return disk;
  // Unpacking into no more than the record stands for catches a damaged
  // record before it can spill over the buffer.
  const int cap = static_cast<int>(std::min<uint32_t>(len, static_cast<uint32_t>(disk)));
  const int n = zcomp_unpack(&h->zcomp, h->zbuf, static_cast<int>(zlen), buf, cap);
  if (n <= 0) {
    ERRP_SET(h->errp, VERR_DEV_IO_ERROR, "record of block %lld does not unpack", static_cast<long long>(off));
    return -1;
  }
  if (to_cache) {
    h->cache_valid = 1;
    h->cache_off = off;
    h->cache_len = n;
  }
  return n;
}

ssize_t zqz_pread(zqz_handle* h, int64_t off, void* buf, size_t len) {
  CHK_ASSERT(h && (buf || len == 0), -1);
  zqz_behind_wait(h);
  // An offset of -1 reads at the current position.
  if (off == -1) off = h->position;
  if (off < 0) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  // Before the packer: a new image (the empty disk) has no block length.
  const int64_t length = h->head.length;
  if (off >= length) return 0;
  if (zqz_pack_init(h) != 0) return -1;
  len = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(len, INT64_MAX)), length - off));
  if (len == 0) return 0;
  const int64_t blk = h->head.block_len;
  auto* out = static_cast<uint8_t*>(buf);
  // A request that is exactly one aligned block, or the whole short last block, is unpacked
  // straight into the caller's buffer.
  if (off % blk == 0 && (static_cast<int64_t>(len) == blk ||
                         (static_cast<int64_t>(len) < blk && off + static_cast<int64_t>(len) == length))) {
    const int n = zqz_pread_block(h, off, out, static_cast<uint32_t>(len));
    if (n > 0) h->position = off + n;
    return n;
  }
  size_t done = 0;
  while (done < len) {
    const int64_t pos = off + static_cast<int64_t>(done);
    const int64_t in = pos % blk;
    const size_t want = static_cast<size_t>(std::min<int64_t>(blk - in, static_cast<int64_t>(len - done)));
    if (in == 0 && static_cast<int64_t>(want) == blk) {
      const int n = zqz_pread_block(h, pos, out + done, static_cast<uint32_t>(blk));
      if (n < 0) return -1;
      done += static_cast<size_t>(n);
      // A short block is the image's last, so the loop stops.
      if (n < blk) break;
      continue;
    }
    // No block holds more than the disk.
    const auto bcap = static_cast<uint32_t>(std::min(blk, length));
    if (zqz_buf_reserve(h, 0, bcap) != 0) return -1;
    // A partial block is unpacked into block_buf, so several small reads of the same block unpack
    // it only once.
    const int n = zqz_pread_block(h, pos - in, h->block_buf, bcap);
    if (n < 0) return -1;
    // The block ends before the wanted byte, so no more data is there.
    if (n <= in) break;
    const size_t take = std::min<size_t>(want, static_cast<size_t>(n - in));
    std::memcpy(out + done, h->block_buf + in, take);
    done += take;
    if (take < want) break;
  }
  // The position moves by the bytes actually returned, also when the loop stopped early.
  h->position = off + static_cast<int64_t>(done);
  return static_cast<ssize_t>(done);
}
