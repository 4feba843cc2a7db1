// The blocks of a VHD image as its own footer, header and table place
// them, checked before libvhdi reads them: the library takes the footer at
// the end without its checksum, reads a table too short for the disk past
// its end, takes any block size and any size of a fixed disk, reads a
// block that a table entry places on the image's own header as disk data,
// and takes a block's sector bitmap from wherever its entry points (a block
// moved onto another one reads with its sectors zeroed at random); and it
// refuses what it does not read without a word of why.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "libblock/bd_smif.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_read.h"

namespace {

constexpr size_t kFooter = 512;
constexpr size_t kDynHeader = 1024;
constexpr uint32_t kFixed = 2, kDynamic = 3, kDifferencing = 4;
constexpr uint32_t kUnallocated = 0xffffffff;
constexpr uint32_t kVersion = 0x00010000;  // 1.0, of the footer and the dynamic header

uint32_t be32(const uint8_t* p, size_t off) { return mem_get_u32(0, p, off); }
uint64_t be64(const uint8_t* p, size_t off) { return mem_get_u64(0, p, off); }

// The one's complement of the byte sum, the checksum field counted as 0.
bool footer_sums(const uint8_t* f) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kFooter; ++i) sum += i >= 64 && i < 68 ? 0 : f[i];
  return ~sum == be32(f, 64);
}

// What the library takes of the footer at the end without checking its
// checksum: the format version, where the dynamic header is, the size the
// disk was made with (which it reads as the disk's) and the disk type.
bool same_for_library(const uint8_t* a, const uint8_t* b) {
  return memcmp(a + 12, b + 12, 12) == 0 && memcmp(a + 40, b + 40, 8) == 0 && memcmp(a + 60, b + 60, 4) == 0;
}

// The blocks (indexes into starts) whose stretches of the file overlap
// another's: a table entry moved them, and which of two holds the disk's
// data cannot be told. starts: (file offset, block index), sorted.
void overlapping(const std::vector<std::pair<uint64_t, uint64_t>>& starts, uint64_t len, smif_vhdi_map* m) {
  for (size_t k = 1; k < starts.size(); ++k) {
    if (starts[k].first - starts[k - 1].first >= len) continue;
    for (const uint64_t i : {starts[k - 1].second, starts[k].second})
      m->bad.emplace_back(i, "the block overlaps another block in the image file: a table entry was changed, and "
                             "which of them holds the disk's data cannot be told");
  }
}

// The dynamic header and the table of a dynamic or differencing image.
int read_table(smif_vhdi_map* m, os_file* file, const uint8_t* footer, const char** why) {
  const uint64_t fsize = m->file_size;
  const uint64_t hdr = be64(footer, 16);
  if (hdr > fsize || kDynHeader > fsize - hdr) {
    *why = "the image's dynamic header lies beyond the end of the image file";
    return 1;
  }
  uint8_t h[kDynHeader];
  if (smif_read_all(file, h, sizeof(h), static_cast<int64_t>(hdr)) != 0) return -1;
  if (memcmp(h, "cxsparse", 8) != 0) {
    *why = "the image's dynamic header is damaged";
    return 1;
  }
  if (be32(h, 24) != kVersion) {
    *why = "the image's dynamic header gives a format version (header_version) other than 1.0, the only one read: "
           "the header is damaged";
    return 1;
  }
  const uint64_t table = be64(h, 16);
  const uint64_t entries = be32(h, 28);
  const uint64_t bs = be32(h, 32);
  if (bs < 512 || (bs & (bs - 1)) != 0) {
    *why = "the block size in the image's dynamic header is not a power of two of at least 512 bytes";
    return 1;
  }
  if (m->media_size == 0 && entries > 0) {
    *why = "the image's footer gives its size as 0 bytes (current_size), though its block table has entries: the "
           "footer is damaged";
    return 1;
  }
  if (entries * bs < m->media_size) {
    *why = "the image's block table is too short for its size";
    return 1;
  }
  if (table > fsize || entries * 4 > fsize - table) {
    *why = "the image's block table lies beyond the end of the image file";
    return 1;
  }
  if (smif_overlaps(table, entries * 4, 0, kFooter) || smif_overlaps(table, entries * 4, hdr, kDynHeader)) {
    *why = "the image's block table lies on its header";
    return 1;
  }
  m->block_size = bs;
  const uint64_t used = m->media_size / bs + (m->media_size % bs != 0);
  std::vector<uint8_t> raw(used * 4);
  if (smif_read_all(file, raw.data(), raw.size(), static_cast<int64_t>(table)) != 0) return -1;
  // Each block's sector bitmap, padded to whole sectors, precedes its data.
  const uint64_t bitmap = (bs / 512 / 8 + 511) / 512 * 512;
  const uint64_t data_end = fsize - kFooter;
  std::vector<std::pair<uint64_t, uint64_t>> starts;
  for (uint64_t i = 0; i < used; ++i) {
    const uint32_t e = be32(raw.data(), 4 * i);
    if (e == kUnallocated) continue;
    const uint64_t start = uint64_t{e} * 512, len = bitmap + bs;
    if (smif_overlaps(start, len, 0, kFooter) || smif_overlaps(start, len, hdr, kDynHeader) ||
        smif_overlaps(start, len, table, entries * 4)) {
      *why = "a block's entry in the image's table places it on the image's header or table";
      return 1;
    }
    // A block that runs past the end is damage enough: it is no witness
    // against the block it may overlap.
    if (start > data_end || len > data_end - start)
      m->bad.emplace_back(i, "the block lies beyond the end of the image file");
    else
      starts.emplace_back(start, i);
  }
  std::sort(starts.begin(), starts.end());
  overlapping(starts, bitmap + bs, m);
  std::stable_sort(m->bad.begin(), m->bad.end(),
                   [](const std::pair<uint64_t, const char*>& a, const std::pair<uint64_t, const char*>& b) {
                     return a.first < b.first;
                   });
  m->bad.erase(std::unique(m->bad.begin(), m->bad.end(),
                           [](const std::pair<uint64_t, const char*>& a, const std::pair<uint64_t, const char*>& b) {
                             return a.first == b.first;
                           }),
               m->bad.end());
  return 0;
}

}  // namespace

bool smif_overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
  if (a_len == 0 || b_len == 0) return false;
  return a <= b ? b - a < a_len : a - b < b_len;
}

int smif_read_all(os_file* file, void* buf, size_t len, int64_t off) {
  const ssize_t n = file_pread_full(file, nullptr, buf, len, off);
  if (n >= 0 && static_cast<size_t>(n) < len) errno = EIO;
  return n < 0 || static_cast<size_t>(n) < len ? -1 : 0;
}

int smif_vhd_map_open(smif_vhdi_map* m, os_file* file, const char** why) {
  *m = smif_vhdi_map{};
  const int64_t fsize = os_file_size(file);
  if (fsize < 0) return -1;
  m->file_size = static_cast<uint64_t>(fsize);
  if (m->file_size < kFooter) {
    *why = "the image file is cut: it holds less than the 512 bytes of a VHD footer";
    return 1;
  }
  uint8_t end[kFooter];
  if (smif_read_all(file, end, sizeof(end), fsize - static_cast<int64_t>(kFooter)) != 0) return -1;
  // A dynamic image keeps a copy at its start, which qemu reads; the
  // library reads the end. A damaged end whose fields the library takes are
  // the copy's still reads as qemu reads it.
  uint8_t copy[kFooter];
  const bool has_copy = m->file_size >= 2 * kFooter;
  if (has_copy && smif_read_all(file, copy, sizeof(copy), 0) != 0) return -1;
  const bool copy_whole = has_copy && memcmp(copy, "conectix", 8) == 0 && footer_sums(copy);
  if (memcmp(end, "conectix", 8) != 0) {
    *why = copy_whole ? "the image file is cut or damaged at its end: the footer there, which the disk is read by, "
                        "is missing (its copy at the start is whole)"
                      : "the image's footer is missing or damaged: the file is cut, or is no VHD image";
    return 1;
  }
  const uint32_t type = be32(end, 60);
  const uint8_t* footer = end;
  if (type == kDynamic || type == kDifferencing) {
    *why = "the image's footer is missing or damaged";
    if (!has_copy) return 1;
    if (!copy_whole) {
      *why = "the copy of the image's footer at its start is missing or fails its checksum";
      return 1;
    }
    if (!footer_sums(end)) {
      if (!same_for_library(end, copy)) {
        *why = "the image's footer fails its checksum and differs from its copy at the start";
        return 1;
      }
      footer = copy;
    }
  } else if (!footer_sums(end)) {
    *why = "the image's footer fails its checksum";
    return 1;
  }
  if (be32(footer, 12) != kVersion) {
    *why = "the image's footer gives a format version (file_format_version) other than 1.0, the only one read: the "
           "footer is damaged";
    return 1;
  }
  // The disk has the size it has now; the library reads the size it was
  // made with.
  m->media_size = be64(footer, 48);
  if (be64(end, 40) != m->media_size) {
    *why = "the image's footer gives an original size other than its current size, and the library reads the "
           "original";
    return 1;
  }
  *why = nullptr;
  if (type == kFixed) {
    // The library would read the file's other bytes, and then past its
    // end, for as long as the footer says.
    if (m->media_size == 0 && m->file_size > kFooter) {
      *why = "the image's footer gives its size as 0 bytes (current_size), though the file holds a disk: the "
             "footer is damaged";
      return 1;
    }
    if (m->media_size > m->file_size - kFooter) {
      *why = "the image's footer gives a size (current_size) larger than the file holds: the file is cut, or the "
             "footer is damaged";
      return 1;
    }
    return 0;
  }
  if (type != kDynamic && type != kDifferencing) {
    *why = "the image's footer names a disk type that is neither fixed nor dynamic nor differencing";
    return 1;
  }
  const int r = read_table(m, file, end, why);
  if (r == 0) *why = nullptr;
  return r;
}

int smif_vhdi_map_check(const smif_vhdi_map* m, int64_t offset, int64_t len, int64_t* bad_off, int64_t* bad_len,
                        const char** why) {
  if (offset < 0 || len <= 0 || m->block_size == 0 || m->bad.empty()) return 0;
  const uint64_t bs = m->block_size;
  const uint64_t first = static_cast<uint64_t>(offset) / bs;
  const uint64_t last = (static_cast<uint64_t>(offset) + static_cast<uint64_t>(len) - 1) / bs;
  auto it = std::lower_bound(m->bad.begin(), m->bad.end(), first,
                             [](const std::pair<uint64_t, const char*>& b, uint64_t i) { return b.first < i; });
  if (it == m->bad.end() || it->first > last) return 0;
  // The stretch runs over the bad blocks that follow this one without a gap.
  uint64_t end = it->first + 1;
  for (auto next = it + 1; next != m->bad.end() && next->first == end && end <= last; ++next) ++end;
  const int64_t from = std::max<int64_t>(offset, static_cast<int64_t>(it->first * bs));
  const int64_t to = std::min<int64_t>(offset + len, static_cast<int64_t>(std::min<uint64_t>(end * bs, INT64_MAX)));
  *bad_off = from;
  *bad_len = to - from;
  *why = it->second;
  return 1;
}
