// Reads and writes the disk held in a VDI image file through the image's block map. vdi_open reads
// and checks the header with vdi_head_decode, then allocates a map with one entry per block and
// two bitmaps with one bit per map page: loaded (the page has been read from the file) and dirty
// (the page has changed). vdi_read and vdi_write split each transfer at block boundaries and turn
// every position into a file offset with vdi_locate, which reads a map page the first time it is
// needed. A block without data reads as zeros; writing into one appends a new zero-filled block
// after the data. vdi_close writes the dirty pages and the header back, and every error goes to
// the errp given to vdi_open.
#define LOG_TAG "vdi"
#include "libvdi/libvdi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "liblog/log2.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"

namespace {

// Passed as the first argument of mem_get_u32 and mem_get_u64, because every field of a VDI header
// and block map is stored little-endian.
constexpr int kLE = 1;  // mem_get_* flag: little-endian

// Rounds up, so that a last page holding only part of the entries still counts. With E entries per
// page, blocks = 2E+1 gives (2E+1+E-1)/E = 3 pages, and the last holds one entry. The int64
// widening keeps a block count near 2^32 from overflowing.
int64_t pages_of(const vdi_head& hd) { return (int64_t{hd.blocks} + VDI_MAP_PAGE_ENTRIES - 1) / VDI_MAP_PAGE_ENTRIES; }

// Bit i lives in byte i/8, at position i%8 counted from the low bit. For example, i = 11 is bit 3
// of byte 1.
bool bit(const uint8_t* set, int64_t i) { return (set[i >> 3] >> (i & 7)) & 1; }
void set_bit(uint8_t* set, int64_t i) { set[i >> 3] = static_cast<uint8_t>(set[i >> 3] | (1u << (i & 7))); }

// A failed or short pread or pwrite can leave errno at 0. Turning that into EIO keeps the reported
// error from reading as success.
void errno_fail(vdi_handle* h) {
  if (errno == 0) errno = EIO;
  os_file_last_vperror(h->file, h->errp);
}

// Reads map page `page` into the map. 0, or -1 with errp filled.
int load_page(vdi_handle* h, int64_t page) {
  const vdi_head& hd = h->head;
  const int64_t first = page * VDI_MAP_PAGE_ENTRIES;
  // Only the last page can be partial. With blocks = E+5, page 1 reads 5 entries, which is 20
  // bytes, so a map that ends exactly at blocks*4 in the file still reads in full.
  const int64_t entries = std::min<int64_t>(VDI_MAP_PAGE_ENTRIES, int64_t{hd.blocks} - first);
  const size_t len = static_cast<size_t>(entries) * 4;
  uint8_t raw[VDI_MAP_PAGE];
  const int64_t at = int64_t{hd.map_offset} + page * VDI_MAP_PAGE;
  // Cleared so that a short read, which sets no errno of its own, is not reported with a stale
  // errno.
  errno = 0;
  const ssize_t n = os_file_pread(h->file, raw, len, at);
  if (n < 0) {
    errno_fail(h);
    return -1;
  }
  // A short read fails rather than leaving the rest of the page undefined in the map.
  if (static_cast<size_t>(n) != len) {
    LOG_DBG("block map page %lld: short read, %zd instead of %zu\n", static_cast<long long>(page), n, len);
    ERRP_SET(h->errp, VERR_BAD_FILE_DATA, "VDI block map cut short at page %lld", static_cast<long long>(page));
    return -1;
  }
  // Each entry is stored at its index in the whole map (first + i), so map[block] can be used
  // directly.
  for (int64_t i = 0; i < entries; ++i) h->map[first + i] = mem_get_u32(kLE, raw, static_cast<size_t>(i) * 4);
  // Set only after every entry is stored. A failed read leaves the page unloaded, so the next
  // access reads it again.
  set_bit(h->loaded, page);
  return 0;
}

// The file offset of disk offset `pos`: >= 0, -2 for a block without data
// (it reads as zeros), -1 on failure with errp filled.
int64_t vdi_locate(vdi_handle* h, int64_t pos) {
  const vdi_head& hd = h->head;
  // A position outside the disk gets the no-data answer. vdi_read and vdi_write check the range
  // before they get here.
  if (pos < 0 || static_cast<uint64_t>(pos) >= hd.disk_size) return -2;
  const int64_t block = pos / hd.block_size;
  const int64_t page = block / VDI_MAP_PAGE_ENTRIES;
  if (!bit(h->loaded, page) && load_page(h, page) != 0) return -1;
  const uint32_t entry = h->map[block];
  // Both markers mean the block has no data in the file, so reads of it give zeros.
  if (entry == VDI_BLOCK_FREE || entry == VDI_BLOCK_ZERO) return -2;
  // A data block the image does not hold (as qemu-img check counts them):
  // the map is damaged, or is not the map.
  if (entry >= hd.blocks_allocated) {
    ERRP_SET(h->errp, VERR_BAD_FILE_DATA,
             "VDI image malformed: block %lld's map entry names data block %u, but the image holds %u",
             static_cast<long long>(block), entry, hd.blocks_allocated);
    return -1;
  }
  // Both factors come from the file: a map entry and a block size near 2^32
  // point past any offset a file can have.
  int64_t at = 0;
  // With 1 MiB blocks, pos = 3 MiB + 10 lies in block 3. Its map entry e then gives e * 1 MiB +
  // data_offset + 10.
  if (__builtin_mul_overflow(int64_t{entry}, int64_t{hd.block_size}, &at) ||
      __builtin_add_overflow(at, int64_t{hd.data_offset} + (pos - block * hd.block_size), &at)) {
    LOG_DBG("block %lld: entry=%u block_size=%u data_offset=%u lie past any file offset\n",
            static_cast<long long>(block), entry, hd.block_size, hd.data_offset);
    ERRP_SET(h->errp, VERR_BAD_FILE_DATA,
             "VDI image malformed: block map entry %u of block %lld with blocks of %u bytes lies past any file offset",
             entry, static_cast<long long>(block), hd.block_size);
    return -1;
  }
  return at;
}

// Writes each dirty map page at its place in the file. The header is rewritten only when a page
// was written: a new block always dirties its page, so no written page means blocks_allocated is
// unchanged. Within this file, only vdi_close calls it.
int write_back(vdi_handle* h) {
  const vdi_head& hd = h->head;
  bool wrote = false;
  for (int64_t page = 0; page < pages_of(hd); ++page) {
    if (!bit(h->dirty, page)) continue;
    const int64_t first = page * VDI_MAP_PAGE_ENTRIES;
    const int64_t entries = std::min<int64_t>(VDI_MAP_PAGE_ENTRIES, int64_t{hd.blocks} - first);
    uint8_t raw[VDI_MAP_PAGE];
    for (int64_t i = 0; i < entries; ++i) mem_set_u32(0, raw, static_cast<size_t>(i) * 4, h->map[first + i]);
    const size_t len = static_cast<size_t>(entries) * 4;
    if (os_file_pwrit(h->file, raw, len, int64_t{hd.map_offset} + page * VDI_MAP_PAGE) !=
        static_cast<ssize_t>(len)) {
      errno_fail(h);
      return -1;
    }
    wrote = true;
  }
  if (!wrote) return 0;
  // The header goes back from the raw copy kept by vdi_head_decode, so every other field is
  // written exactly as it was read. Only blocks_allocated changes, at byte 388, where decode read
  // it.
  mem_set_u32(0, h->head.raw, 388, hd.blocks_allocated);
  if (os_file_pwrit(h->file, h->head.raw, VDI_HEAD_LEN, 0) != VDI_HEAD_LEN) {
    errno_fail(h);
    return -1;
  }
  return 0;
}

// delete[] on null does nothing, which lets vdi_open release a handle whose allocations only
// partly succeeded. It does not close the file; callers do that first.
void release(vdi_handle* h) {
  delete[] h->map;
  delete[] h->loaded;
  delete[] h->dirty;
  delete h;
}

}  // namespace

// Copies the header, then reads its fields at fixed offsets. The signature is checked first
// because the other fields mean nothing without it. After that the checks run in order, and the
// first one that fails fills errp and returns its code; 0 comes back only when all of them pass.
int vdi_head_decode(const uint8_t* raw, int64_t file_size, vdi_head* hd, const char* name, errp_rec* errp) {
  std::memcpy(hd->raw, raw, VDI_HEAD_LEN);
  hd->signature = mem_get_u32(kLE, raw, 64);
  if (hd->signature != VDI_SIGNATURE) {
    LOG_DBG("Unexpected header size or the magic number has lost its magic.\n");
    ERRP_SET(errp, VERR_BAD_FILE_HEAD,
             "[%s]: the file is no VDI image, or its header is damaged: it lacks the VDI signature (0xBEDA107F at "
             "byte 64)",
             name);
    return VERR_BAD_FILE_HEAD;
  }
  hd->image_type = mem_get_u32(kLE, raw, 76);
  hd->map_offset = mem_get_u32(kLE, raw, 340);
  hd->data_offset = mem_get_u32(kLE, raw, 344);
  hd->disk_size = mem_get_u64(kLE, raw, 368);
  hd->block_size = mem_get_u32(kLE, raw, 376);
  hd->blocks = mem_get_u32(kLE, raw, 384);
  hd->blocks_allocated = mem_get_u32(kLE, raw, 388);
  // The header as qemu-img checks it: what it refuses is damage, or a kind
  // of image neither reads.
  const uint32_t version = mem_get_u32(kLE, raw, 68), sector = mem_get_u32(kLE, raw, 360);
  // Computed in 64 bits, since both factors are below 2^32. For example, 1000 blocks of 1 MiB
  // cover any disk size up to 1000 MiB.
  const uint64_t room = uint64_t{hd->blocks} * hd->block_size;
  if (version != VDI_VERSION) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's header gives version %u.%u (at byte 68), and only version 1.1 is read: the header is "
             "damaged, or of an older VDI",
             name, version >> 16, version & 0xffff);
  } else if (hd->map_offset % 512 != 0) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's block map offset (at byte 340) is 0x%x, not a multiple of 512: the header is damaged",
             name, hd->map_offset);
  } else if (hd->data_offset % 512 != 0) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's data offset (at byte 344) is 0x%x, not a multiple of 512: the header is damaged", name,
             hd->data_offset);
  } else if (sector != 512) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's sector size (at byte 360) is %u, not 512: the header is damaged", name, sector);
  } else if (hd->block_size != VDI_BLOCK_SIZE) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's block size (at byte 376) is %u bytes, not the 1 MiB of VDI images: the header is "
             "damaged",
             name, hd->block_size);
  } else if (hd->disk_size > room) {
    // room is whole sectors: qemu-img's disk size in sectors fits as well.
    ERRP_SET(errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's block map (%u blocks of 1 MiB, at byte 384) does not cover its disk size (%llu bytes, "
             "at byte 368): the header is damaged",
             name, hd->blocks, static_cast<unsigned long long>(hd->disk_size));
  } else if (!std::all_of(raw + 424, raw + 440, [](uint8_t b) { return b == 0; })) {
    // Any non-zero byte in bytes 424 to 439, or in bytes 440 to 455 for the next check, counts as
    // a set UUID.
    ERRP_SET(errp, VERR_NOT_SUPPORTED,
             "[%s]: the image's header names a linked image (a link UUID at byte 424), and such an image is not read",
             name);
  } else if (!std::all_of(raw + 440, raw + 456, [](uint8_t b) { return b == 0; })) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED,
             "[%s]: the image's header names a parent image (a parent UUID at byte 440): it holds only what changed "
             "against that disk, and is not read",
             name);
  } else if (hd->blocks > VDI_BLOCKS_MAX) {
    ERRP_SET(errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's block count (at byte 384) is %u, more than a VDI image holds: the header is damaged",
             name, hd->blocks);
  } else if (hd->image_type != VDI_TYPE_NORMAL && hd->image_type != VDI_TYPE_FIXED) {
    // An undo or differencing image holds only what changed against its
    // parent: read alone, the parent's data would read as zeros.
    LOG_DBG("image_type=%u: only normal and fixed VDI images are supported\n", hd->image_type);
    ERRP_SET(errp, VERR_NOT_SUPPORTED,
             "[%s]: the image is of type %u (at byte 76), neither a normal nor a fixed one: an undo or differencing "
             "image holds only changes against a parent disk, and no other type is read",
             name, hd->image_type);
  } else if (int64_t{hd->map_offset} + int64_t{hd->blocks} * 4 > file_size) {
    // Every position is mapped through a map of `blocks` entries.
    ERRP_SET(errp, VERR_BAD_FILE_HEAD,
             "[%s]: the image's block map (%u entries at offset %u) lies beyond the end of the image file: the file "
             "is cut, or its header is damaged",
             name, hd->blocks, hd->map_offset);
  } else {
    return 0;
  }
  // Returns the code that the failing check just placed in errp.
  LOG_DBG("%s\n", errp_str(errp));
  return errp->verrno;
}

// The handle keeps errp, and later calls on the handle write to it, so it must outlive the handle.
// On every failure the file is closed, the handle freed and null returned.
vdi_handle* vdi_open(const char* path, uint32_t oflags, errp_rec* errp) {
  auto* h = new (std::nothrow) vdi_handle{};
  if (!h) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->errp = errp;
  h->file = os_file_open(path, oflags);
  if (!h->file) {
    os_file_open_vperror(errp);
    // The opener's error line tells the user; the log keeps it as one line.
    LOG_DBG("Error opening file: %s\n", errp_str(errp));
    delete h;
    return nullptr;
  }
  uint8_t raw[VDI_HEAD_LEN];
  // The file size goes to vdi_head_decode, which refuses a block map that lies beyond the end of
  // the file.
  const int64_t file_size = os_file_size(h->file);
  const ssize_t n = os_file_pread(h->file, raw, sizeof(raw), 0);
  // A negative count is a read error. Anything else shorter than the header means the file is too
  // small to be an image.
  if (n != static_cast<ssize_t>(sizeof(raw))) {
    LOG_DBG("Unexpected header size or the magic number has lost its magic.\n");
    if (n < 0)
      os_file_last_vperror(h->file, errp);
    else
      ERRP_SET(errp, VERR_BAD_FILE_HEAD, "[%s]: the image file is cut: it holds %lld bytes, less than the 512 of a VDI "
               "header", path, static_cast<long long>(file_size));
    os_file_close(h->file);
    delete h;
    return nullptr;
  }
  if (vdi_head_decode(raw, file_size, &h->head, path, errp) != 0) {
    os_file_close(h->file);
    delete h;
    return nullptr;
  }
  // One bit per map page, rounded up to whole bytes, plus one spare byte. For example, 9 pages
  // give 2 + 1 = 3 bytes.
  const size_t bits = static_cast<size_t>((pages_of(h->head) + 7) / 8) + 1;
  // At least one entry, so that an image of zero blocks still gets a non-null array.
  h->map = new (std::nothrow) uint32_t[std::max<uint32_t>(h->head.blocks, 1)];
  if (!h->map) LOG_ERR("Error allocating pageMap.\n");
  // The () zero-fills the bitmap, so no page starts as loaded or dirty.
  h->loaded = new (std::nothrow) uint8_t[bits]();
  if (!h->loaded) LOG_ERR("Error allocating pageBitmap.\n");
  h->dirty = new (std::nothrow) uint8_t[bits]();
  if (!h->dirty) LOG_DBG("Error allocating dirtyBitmap.\n");
  if (!h->map || !h->loaded || !h->dirty) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    os_file_close(h->file);
    release(h);
    return nullptr;
  }
  return h;
}

// The map is written back before the file closes. A failure in the write-back or the close gives
// -1, but the handle is freed either way and must not be used again. Here a close counts as good
// only when os_file_close returns 1.
int vdi_close(vdi_handle* h) {
  if (!h) return 0;
  int rc = write_back(h);
  if (os_file_close(h->file) != 1) rc = -1;
  release(h);
  return rc;
}

// The size of the virtual disk taken from the header, not the size of the image file.
int64_t vdi_size(vdi_handle* h) { return static_cast<int64_t>(h->head.disk_size); }

// whence 0, 1 and 2 count from the start, from the current position and from the disk's end. The
// target must lie inside the disk, so a target at or past the disk size, or below 0, gives -1 and
// leaves pos unchanged.
int64_t vdi_seek(vdi_handle* h, int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == 1) base = h->pos;
  else if (whence == 2) base = vdi_size(h);
  else if (whence != 0) return -1;
  int64_t to = 0;
  if (__builtin_add_overflow(base, offset, &to) || to < 0 || to >= vdi_size(h)) return -1;
  h->pos = to;
  return to;
}

ssize_t vdi_read(vdi_handle* h, void* buf, size_t len) {
  const vdi_head& hd = h->head;
  // The whole transfer must end at or before the disk's end; no partial read is done. A length of
  // 0 always passes.
  if (len > static_cast<uint64_t>(vdi_size(h) - h->pos)) {
    ERRP_SET(h->errp, VERR_EOF, "read of %zu bytes at %lld passes the end of the disk", len,
             static_cast<long long>(h->pos));
    return -1;
  }
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {  // bounded: every piece is at least one byte
    // A piece never crosses a block boundary. With pos 100 bytes before a boundary and len 300,
    // the pieces are 100 and then 200 bytes.
    const int64_t in_block = h->pos % hd.block_size;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(len - done, hd.block_size - in_block));
    const int64_t at = vdi_locate(h, h->pos);
    if (at == -1) return -1;
    // A block without data is answered with zeros, and the file is not read.
    if (at == -2) {
      std::memset(out + done, 0, piece);
    } else {
      errno = 0;
      const ssize_t n = os_file_pread(h->file, out + done, piece, at);
      if (n < 0) {
        errno_fail(h);
        return -1;
      }
      // A block that the map places beyond the end of the file: the image is
      // truncated or damaged, and zeros in its place would pass for data.
      if (static_cast<size_t>(n) != piece) {
        LOG_DBG("Short read at %lld, %zd instead of %zu\n", static_cast<long long>(at), n, piece);
        ERRP_SET(h->errp, VERR_BAD_FILE_DATA, "VDI image truncated: block data at %lld missing",
                 static_cast<long long>(at));
        return -1;
      }
    }
    done += piece;
    // pos advances piece by piece. After a failure part-way, it stays at the first byte not
    // transferred, and the earlier pieces are already in buf.
    h->pos += static_cast<int64_t>(piece);
  }
  return static_cast<ssize_t>(len);
}

// Works like vdi_read, with the same range check and the same split into pieces. The difference is
// that a piece landing in a block without data first gives that block a place in the file.
ssize_t vdi_write(vdi_handle* h, const void* buf, size_t len) {
  vdi_head& hd = h->head;
  if (len > static_cast<uint64_t>(vdi_size(h) - h->pos)) {
    ERRP_SET(h->errp, VERR_EOF, "write of %zu bytes at %lld passes the end of the disk", len,
             static_cast<long long>(h->pos));
    return -1;
  }
  const auto* in = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {  // bounded: every piece is at least one byte
    const int64_t block = h->pos / hd.block_size;
    const int64_t in_block = h->pos % hd.block_size;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(len - done, hd.block_size - in_block));
    int64_t at = vdi_locate(h, h->pos);
    if (at == -1) return -1;
    if (at == -2) {
      // The next block number would equal the zero-block marker, so the map could no longer tell
      // the new block from an empty one.
      if (hd.blocks_allocated == VDI_BLOCK_ZERO) {
        ERRP_SET(h->errp, VERR_DISK_FULL, "VDI image has no free block numbers");
        return -1;
      }
      // A new block: zero-filled, then the piece goes into it.
      const int64_t base = int64_t{hd.blocks_allocated} * hd.block_size + hd.data_offset;
      std::unique_ptr<uint8_t[]> zero(new (std::nothrow) uint8_t[hd.block_size]());
      if (!zero) {
        ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
        return -1;
      }
      // The whole block is zeroed first. That way the rest of the block reads as zeros, and the
      // file grows to cover it before the piece is written.
      if (os_file_pwrit(h->file, zero.get(), hd.block_size, base) != static_cast<ssize_t>(hd.block_size)) {
        errno_fail(h);
        return -1;
      }
      // The map is changed only after the zero-fill succeeds, so a failed write leaves the block
      // unmapped. hd refers to h->head, so the new blocks_allocated is what write_back stores, and
      // the page's dirty bit makes write_back write it.
      h->map[block] = hd.blocks_allocated++;
      set_bit(h->dirty, block / VDI_MAP_PAGE_ENTRIES);
      at = base + in_block;
    }
    if (os_file_pwrit(h->file, in + done, piece, at) != static_cast<ssize_t>(piece)) {
      errno_fail(h);
      return -1;
    }
    done += piece;
    h->pos += static_cast<int64_t>(piece);
  }
  return static_cast<ssize_t>(len);
}
