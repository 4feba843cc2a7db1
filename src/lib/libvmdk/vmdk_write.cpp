// Writing grains in order, and the close of an incomplete image.
#define LOG_TAG "tag"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "liblog/log2.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libvmdk/libvmdk.h"
#include "libvmdk/vmdk_zpipe.h"

namespace {

constexpr int kLE = 1;

uint32_t table_entry(const vmdk_handle* h, int64_t grain) {
  return mem_get_u32(kLE, h->gd_buf, h->dir_sectors * VMDK_SECTOR + static_cast<uint64_t>(grain) * 4);
}

uint32_t grain_len(const vmdk_handle* h, int64_t grain) {
  return static_cast<uint64_t>(grain) == h->whole_grains ? h->partial_bytes : h->grain_bytes;
}

int fill_grain(vmdk_handle* h) {
  const uint32_t size = grain_len(h, h->cur_grain);
  if (h->fill_start == 0 && h->fill_end >= size) return 0;
  if (table_entry(h, h->cur_grain) != 0) {
    LOG_DBG("Unimplemented read-modify-write.\n");
    ERRP_SET(h->errp, VERR_NOT_IMPLEMENTED, "VMDK grain %lld is stored already", static_cast<long long>(h->cur_grain));
    return -1;
  }
  std::memset(h->grain_buf, 0, h->fill_start);
  if (h->fill_end < size) std::memset(h->grain_buf + h->fill_end, 0, size - h->fill_end);
  h->fill_start = 0;
  h->fill_end = size;
  return 0;
}

// Hands the current grain to the deflate pipe; it is stored in order later.
int flush_grain(vmdk_handle* h) {
  if (h->cur_grain < 0 || h->fill_end <= h->fill_start) return 0;
  if (fill_grain(h) != 0) return -1;
  if (table_entry(h, h->cur_grain) != 0) {
    LOG_DBG("Cannot update already written grain\n");
    ERRP_SET(h->errp, VERR_NOT_IMPLEMENTED, "VMDK grain %lld is stored already", static_cast<long long>(h->cur_grain));
    return -1;
  }
  if (vmdk_zpipe_submit(h->zpipe, h->cur_grain, grain_len(h, h->cur_grain)) != 0) return -1;
  h->fill_start = h->fill_end = 0;
  h->grain_buf = nullptr;
  return 0;
}

int write_at(vmdk_handle* h, const void* buf, size_t len, uint64_t sector) {
  errno = 0;
  const ssize_t n = os_file_pwrit(h->file, buf, len, static_cast<int64_t>(sector * VMDK_SECTOR));
  if (n == static_cast<ssize_t>(len)) return 0;
  if (n >= 0) {
    LOG_DBG("Short write. Disk full?\n");
    if (errno == 0) errno = ENOSPC;
  }
  os_file_last_vperror(h->file, h->errp);
  return -1;
}

void mark_broken(vmdk_handle* h) { h->broken = 1; }

// The header with the resume point of what is stored so far (or complete).
int write_head(vmdk_handle* h, int64_t stored) {
  vmdk_head& hd = h->head;
  if (stored == h->fsize) {
    std::memcpy(hd.magic, "KDMV", 4);
    hd.resume_offset = 0;
    hd.resume_sector = 0;
    hd.resume_level = 0;
  } else {
    hd.resume_offset = static_cast<uint64_t>(stored - stored % h->grain_bytes);
    hd.resume_sector = static_cast<uint32_t>(h->next_sector);
    hd.resume_level = static_cast<uint8_t>(h->pack_level);
  }
  uint8_t raw[VMDK_SECTOR];
  vmdk_head_encode(&hd, raw);
  return write_at(h, raw, sizeof(raw), 0);
}

}  // namespace

ssize_t vmdk_pwrite(vmdk_handle* h, const void* buf, size_t len, int64_t offset) {
  // The header at sector 0 and the tables after it are final in a complete
  // image; grains written now would land on them.
  if (h->complete) {
    LOG_DBG("complete image: write at %lld refused\n", static_cast<long long>(offset));
    ERRP_SET(h->errp, VERR_WRITE_PROTECT, "VMDK image is complete; write it anew (truncate) to replace it");
    return -1;
  }
  if (h->broken) {
    ERRP_SET(h->errp, VERR_DEV_IO_ERROR, "VMDK image: an earlier grain could not be stored");
    return -1;
  }
  if (offset < h->w_offset) {
    LOG_DBG("pos=%ld < w_offset=%ld\n", static_cast<long>(offset), static_cast<long>(h->w_offset));
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
    return -1;
  }
  if (offset > h->fsize) {
    LOG_ERR("pos=%ld > fsize=%ld\n", static_cast<long>(offset), static_cast<long>(h->fsize));
    return 0;
  }
  len = static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(h->fsize - offset)));
  if (len == 0) return 0;
  const auto* in = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {  // bounded: each piece is at least one byte
    const int64_t pos = offset + static_cast<int64_t>(done);
    const int64_t grain = pos / h->grain_bytes;
    const auto at = static_cast<uint32_t>(pos % h->grain_bytes);
    const size_t piece = std::min<size_t>(len - done, h->grain_bytes - at);
    if (grain != h->cur_grain || !h->grain_buf) {
      if (grain != h->cur_grain && flush_grain(h) != 0) {
        mark_broken(h);
        return -1;
      }
      h->grain_buf = vmdk_zpipe_take(h->zpipe);
      if (!h->grain_buf) {
        mark_broken(h);
        return -1;
      }
      if (grain != h->cur_grain) {
        h->cur_grain = grain;
        h->fill_start = h->fill_end = 0;
      }
    }
    const auto end = static_cast<uint32_t>(at + piece);
    if (h->fill_end > h->fill_start && (end < h->fill_start || at > h->fill_end) && fill_grain(h) != 0) {
      mark_broken(h);
      return -1;
    }
    std::memcpy(h->grain_buf + at, in + done, piece);
    if (h->fill_end <= h->fill_start) {
      h->fill_start = at;
      h->fill_end = end;
    } else {
      h->fill_start = std::min(h->fill_start, at);
      h->fill_end = std::max(h->fill_end, end);
    }
    done += piece;
  }
  h->w_offset = offset + static_cast<int64_t>(len);
  return static_cast<ssize_t>(len);
}

int vmdk_start(vmdk_handle* h) {
  std::unique_ptr<char[]> desc(new (std::nothrow) char[VMDK_DESC_SECTORS * VMDK_SECTOR]());
  if (!desc) {
    ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  vmdk_descriptor(h, desc.get(), VMDK_DESC_SECTORS * VMDK_SECTOR);
  if (write_at(h, desc.get(), VMDK_DESC_SECTORS * VMDK_SECTOR, h->head.desc_offset) != 0) return -1;
  if (write_at(h, h->gd_buf, h->gd_bytes, h->head.gd_offset) != 0) return -1;
  return write_head(h, 0);
}

int vmdk_store(vmdk_handle* h) {
  if (!h->broken && (h->w_offset % h->grain_bytes == 0 || h->w_offset == h->fsize) && flush_grain(h) != 0)
    mark_broken(h);
  if (vmdk_zpipe_drain(h->zpipe) != 0) mark_broken(h);
  return h->broken ? -1 : 0;
}

int vmdk_finish(vmdk_handle* h) {
  vmdk_store(h);
  // After a failure only what was stored in order counts.
  const int64_t stored = h->broken ? h->done_offset : h->w_offset;
  if (stored == h->fsize) {
    std::unique_ptr<uint8_t[]> eos(new (std::nothrow) uint8_t[VMDK_SECTOR]());
    if (!eos || write_at(h, eos.get(), VMDK_SECTOR, h->next_sector) != 0) return -1;
  }
  // Tables and header were first written at create, so these writes land on
  // blocks the file has already: a full disk does not stop them.
  if (write_at(h, h->gd_buf, h->gd_bytes, h->head.gd_offset) != 0) return -1;
  if (write_head(h, stored) != 0) return -1;
  // The image can be resumed, but it does not hold all that was taken: the
  // error of the grain that failed stays the one reported.
  return h->broken ? -1 : 0;
}
