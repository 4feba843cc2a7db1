// The header of a QCOW image and the tables it names, read at the open.
// An image whose header qemu-img will not take as a disk of its own (a
// field out of the range it reads, an encryption, a backing file, data
// kept in another file, features it does not know) is refused before
// libqcow reads it, naming the field: the library reads many of them as
// some other disk, or fails on every block. The clusters that hold the
// image's own tables are listed, so that a table entry placing the disk's
// data on one of them is told (qemu-img check finds the same).
#define LOG_TAG "block2"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "libblock/bd_smif.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_read.h"

namespace {

constexpr uint32_t kQcowMagic = 0x514649fb;  // "QFI\xfb"
// Offsets in version 2 and 3 tables (refcount table included): bits 9 to 55.
constexpr uint64_t kTableOffsetMask = 0x00fffffffffffe00ULL;
constexpr int64_t kMaxOffset = INT64_MAX;
// Incompatible features: those defined, then each that changes the read.
constexpr uint64_t kKnownFeatures = 0x1f;
constexpr uint64_t kCorrupt = 1ULL << 1;
constexpr uint64_t kExternalData = 1ULL << 2;
constexpr uint64_t kCompressionType = 1ULL << 3;
constexpr uint64_t kSubclusters = 1ULL << 4;
// Compatible features: lazy refcounts, the only one the library opens.
constexpr uint64_t kKnownCompatible = 1;
// Autoclear feature: the external data file is a raw image of the disk.
constexpr uint64_t kExternalDataRaw = 1ULL << 1;
// The largest tables qemu-img opens.
constexpr uint64_t kMaxL1Entries = (32ULL << 20) / 8;
constexpr uint64_t kMaxRefcountTable = 8ULL << 20;
constexpr uint32_t kMaxSnapshots = 65536;
constexpr uint32_t kMaxSnapshotExtra = 1024;
constexpr uint64_t kMaxSnapshotTable = 64ULL << 20;
constexpr uint32_t kSnapshotHead = 40;  // the fixed part of an entry
constexpr uint32_t kMaxBackingName = 1023;
constexpr uint32_t kMaxRefcountOrder = 6;  // 64-bit counts
// Header extensions.
constexpr uint32_t kExtEnd = 0;
constexpr uint32_t kExtBackingFormat = 0xe2792aca;
constexpr uint32_t kExtCrypto = 0x0537be77;
constexpr uint32_t kMaxBackingFormat = 15;

constexpr const char* kDamaged = "the image's header is damaged or cut";
constexpr const char* kAes = "the image is encrypted (crypt_method AES in its header), and encrypted images are not read";
constexpr const char* kLuks = "the image is encrypted (crypt_method LUKS in its header), and encrypted images are not read";
constexpr const char* kCryptUnknown =
    "the image's header names an encryption (crypt_method) no QCOW image has: the header is damaged";
constexpr const char* kBacking =
    "the image has a backing file (backing_file_offset in its header) and is read only with it, and backing files "
    "are not read";
constexpr const char* kBackingBad =
    "the image's backing file name (backing_file_offset, backing_file_size) lies outside its header: the header is "
    "damaged";

uint32_t be32(const uint8_t* p, size_t off) { return mem_get_u32(0, p, off); }
uint64_t be64(const uint8_t* p, size_t off) { return mem_get_u64(0, p, off); }

// Whether a table of entries of len bytes at off is one qemu-img reads:
// at a cluster's start, and ending at an offset a file can have.
bool table_placed(uint64_t off, uint64_t entries, uint64_t len, uint32_t cluster_bits) {
  if (entries > static_cast<uint64_t>(kMaxOffset) / len) return false;
  const uint64_t size = entries * len;
  if (off > static_cast<uint64_t>(kMaxOffset) - size) return false;
  return (off & ((1ULL << cluster_bits) - 1)) == 0;
}

// Version 1: the header fields beyond those the map reads. 0, or 1 with
// *why.
int check_v1(const uint8_t* h, const char** why) {
  const uint32_t crypt = be32(h, 36);
  if (crypt != 0) {
    *why = crypt == 1 ? kAes : kCryptUnknown;
    return 1;
  }
  const uint64_t name_at = be64(h, 8);
  const uint32_t name_len = be32(h, 16);
  if (name_at == 0) return 0;
  if (name_at > static_cast<uint64_t>(kMaxOffset) || name_len > kMaxBackingName) {
    *why = kBackingBad;
    return 1;
  }
  if (name_len != 0) {
    *why = kBacking;
    return 1;
  }
  return 0;
}

// The header extensions from start to end (within the first cluster, hc).
// 0, or 1 with *why.
int check_extensions(const uint8_t* hc, uint64_t start, uint64_t end, uint32_t crypt, const char** why) {
  for (uint64_t at = start; at < end;) {
    if (end - at < 8 || be32(hc, at + 4) > end - at - 8) {
      *why = "a header extension of the image runs past its header's end: the header is damaged";
      return 1;
    }
    const uint32_t type = be32(hc, at), len = be32(hc, at + 4);
    if (type == kExtEnd) return 0;
    if (type == kExtBackingFormat && len > kMaxBackingFormat) {
      *why = "the image's backing format header extension is longer than any format's name: the header is damaged";
      return 1;
    }
    if (type == kExtCrypto && crypt != 2) {
      *why = "the image's header has an encryption header extension but names no LUKS encryption: the header is "
             "damaged";
      return 1;
    }
    at += 8 + ((static_cast<uint64_t>(len) + 7) & ~7ULL);
  }
  return 0;
}

// Version 3: what qemu-img reads but the library does not open (it fails
// with no word of why). 0, or 1 with *why.
int check_library(const uint8_t* hc, uint64_t head_len, const char** why) {
  const uint64_t features = be64(hc, 72);
  if (features & kCorrupt) {
    *why = "the image is marked corrupt (incompatible_features in its header), and such an image is not read: "
           "qemu-img convert copies what it holds to a new image";
    return 1;
  }
  if (features & kSubclusters) {
    *why = "the image's L2 entries have subclusters (extended_l2 in its incompatible_features), which are not read: "
           "qemu-img convert -O qcow2 -o extended_l2=off copies it to an image without them";
    return 1;
  }
  if (features & kCompressionType) {
    *why = "the image's clusters are compressed with zstd (compression_type in its header), which is not read: "
           "qemu-img convert -O qcow2 -o compression_type=zlib copies it to an image that is read";
    return 1;
  }
  if (be64(hc, 80) & ~kKnownCompatible) {
    *why = "the image's header sets compatible features (compatible_features) that are not known, and such an "
           "image is not read: qemu-img convert copies it to an image without them";
    return 1;
  }
  if (head_len != 104 && head_len != 112) {
    *why = "the image's header length (header_length) is neither 104 nor 112, and no other is read: qemu-img "
           "convert copies it to an image that is read";
    return 1;
  }
  return 0;
}

// Versions 2 and 3: the fields of the header and its extensions (hc: the
// first cluster, zeros past the file's end) beyond those the map reads.
// 0, or 1 with *why.
int check_v2(smif_qcow_map* m, const uint8_t* hc, const char** why) {
  const uint64_t cluster = 1ULL << m->cluster_bits;
  const uint64_t head_len = m->version == 2 ? 72 : be32(hc, 100);
  if (head_len < (m->version == 2 ? 72 : 104) || head_len > cluster) {
    *why = "the image's header length (header_length) is not one of a version 3 header: the header is damaged";
    return 1;
  }
  const uint32_t crypt = be32(hc, 32);
  if (crypt != 0) {
    *why = crypt == 1 ? kAes : crypt == 2 ? kLuks : kCryptUnknown;
    return 1;
  }
  const uint64_t name_at = be64(hc, 8);
  const uint32_t name_len = be32(hc, 16);
  if (name_at > cluster ||
      (name_at != 0 && (name_len > kMaxBackingName || name_len > cluster - name_at))) {
    *why = kBackingBad;
    return 1;
  }
  if (name_at != 0 && name_len != 0) {
    *why = kBacking;
    return 1;
  }
  if (m->version == 3) {
    const uint64_t features = be64(hc, 72);
    if (features & ~kKnownFeatures) {
      *why = "the image needs features (incompatible_features in its header) this reader does not know";
      return 1;
    }
    if (features & kExternalData) {
      *why = "the image keeps its data in a separate file (an external data file), which is not read";
      return 1;
    }
    if (be64(hc, 88) & kExternalDataRaw) {
      *why = "the image's header marks an external data file as raw (autoclear_features) but names none: the "
             "header is damaged";
      return 1;
    }
    if (be32(hc, 96) > kMaxRefcountOrder) {
      *why = "the image's refcount width (refcount_order) is wider than 64 bits: the header is damaged";
      return 1;
    }
    const uint8_t packing = head_len > 104 ? hc[104] : 0;
    if (packing > 1 || (packing != 0) != ((features & kCompressionType) != 0)) {
      *why = "the image's compression type (compression_type) is unknown or disagrees with its features: the "
             "header is damaged";
      return 1;
    }
  }
  if (check_extensions(hc, head_len, name_at != 0 ? name_at : cluster, crypt, why) != 0) return 1;
  return m->version == 3 ? check_library(hc, head_len, why) : 0;
}

void add_range(smif_qcow_map* m, uint64_t off, uint64_t len) {
  if (len != 0) m->meta.emplace_back(off, off + len);
}

// The snapshot table at off (count entries): its stretch and those of the
// snapshots' L1 tables into m->meta. 0; 1 with *why when qemu-img would not
// read it; -1 with errno.
int list_snapshots(smif_qcow_map* m, uint64_t off, uint32_t count, const char** why) {
  if (count == 0) return 0;
  // The entries are read through a window of the file, not one read each:
  // a table may list 65536 of them.
  constexpr uint64_t kWindow = 64 * 1024;
  std::vector<uint8_t> window(kWindow);
  uint64_t window_at = 0;
  bool filled = false;
  uint64_t at = off;
  for (uint32_t i = 0; i < count; ++i) {
    at = (at + 7) & ~7ULL;
    if (!filled || at < window_at || at - window_at > kWindow - kSnapshotHead) {
      if (smif_read_padded(m->file, window.data(), window.size(), at) < 0) return -1;
      window_at = at;
      filled = true;
    }
    const uint8_t* e = window.data() + (at - window_at);
    const uint64_t l1_at = be64(e, 0), l1_entries = be32(e, 8);
    const uint32_t extra = be32(e, 36);
    if (extra > kMaxSnapshotExtra) {
      *why = "a snapshot of the image holds more extra data (extra_data_size) than any QCOW snapshot: its snapshot "
             "table is damaged";
      return 1;
    }
    at += kSnapshotHead + extra + mem_get_u16(0, e, 12) + mem_get_u16(0, e, 14);
    if (at - off > kMaxSnapshotTable) {
      *why = "the image's snapshot table is larger than any QCOW image's: it is damaged";
      return 1;
    }
    if (l1_entries <= kMaxL1Entries && table_placed(l1_at, l1_entries, 8, m->cluster_bits))
      add_range(m, l1_at, l1_entries * 8);
  }
  add_range(m, off, at - off);
  return 0;
}

// The stretches of the image's tables (versions 2 and 3), merged. 0; 1
// with *why; -1 with errno.
int list_tables(smif_qcow_map* m, const uint8_t* h, uint64_t l1_off, const char** why) {
  const uint32_t bits = m->cluster_bits;
  const uint64_t cluster = 1ULL << bits;
  add_range(m, 0, cluster);
  add_range(m, l1_off, m->l1.size() * 8);
  const uint64_t rt_off = be64(h, 48), rt_len = static_cast<uint64_t>(be32(h, 56)) << bits;
  add_range(m, rt_off, rt_len);
  // Only the part the file holds can name blocks; the rest reads as zeros.
  const uint64_t size = static_cast<uint64_t>(m->file_size);
  std::vector<uint8_t> rt(rt_off < size ? std::min(rt_len, size - rt_off) : 0);
  if (smif_read_padded(m->file, rt.data(), rt.size(), rt_off) < 0) return -1;
  for (size_t k = 0; k + 8 <= rt.size(); k += 8)
    if (const uint64_t block = be64(rt.data(), k) & kTableOffsetMask) add_range(m, block, cluster);
  const int r = list_snapshots(m, be64(h, 64), be32(h, 60), why);
  if (r != 0) return r;
  std::sort(m->meta.begin(), m->meta.end());
  size_t kept = 0;
  for (const auto& s : m->meta) {
    if (kept > 0 && s.first <= m->meta[kept - 1].second)
      m->meta[kept - 1].second = std::max(m->meta[kept - 1].second, s.second);
    else
      m->meta[kept++] = s;
  }
  m->meta.resize(kept);
  for (const uint64_t e : m->l1)
    if (const uint64_t l2 = e & kTableOffsetMask) m->l2_tables.push_back(l2 >> bits);
  std::sort(m->l2_tables.begin(), m->l2_tables.end());
  m->l2_tables.erase(std::unique(m->l2_tables.begin(), m->l2_tables.end()), m->l2_tables.end());
  return 0;
}

// Versions 2 and 3: where the header places the tables, as qemu-img takes
// them. 0, or 1 with *why.
int check_tables(const smif_qcow_map* m, const uint8_t* h, uint64_t l1_entries, const char** why) {
  const uint32_t bits = m->cluster_bits;
  if (l1_entries > kMaxL1Entries) {
    *why = "the image's L1 table (l1_size) is larger than any QCOW image's: the header is damaged";
    return 1;
  }
  if (!table_placed(be64(h, 40), l1_entries, 8, bits)) {
    *why = "the image's L1 table offset (l1_table_offset) is not a cluster's: the header is damaged";
    return 1;
  }
  if (be32(h, 56) == 0) {
    *why = "the image has no refcount table (refcount_table_clusters is 0), which every QCOW image has: the header "
           "is damaged";
    return 1;
  }
  if (be32(h, 56) > kMaxRefcountTable >> bits) {
    *why = "the image's refcount table (refcount_table_clusters) is larger than any QCOW image's: the header is "
           "damaged";
    return 1;
  }
  if (!table_placed(be64(h, 48), be32(h, 56), 1ULL << bits, bits)) {
    *why = "the image's refcount table offset (refcount_table_offset) is not a cluster's: the header is damaged";
    return 1;
  }
  if (be32(h, 60) > kMaxSnapshots) {
    *why = "the image's snapshot count (nb_snapshots) is larger than any QCOW image's: the header is damaged";
    return 1;
  }
  if (!table_placed(be64(h, 64), be32(h, 60), kSnapshotHead, bits)) {
    *why = "the image's snapshot table offset (snapshots_offset) is not a cluster's: the header is damaged";
    return 1;
  }
  return 0;
}

// Reads the header fields of the map: 0, or 1 with *why. *l1_off and
// *l1_entries: where the L1 table lies.
int read_head(smif_qcow_map* m, const uint8_t* h, int short_read, std::vector<uint8_t>* hc, uint64_t* l1_off,
              uint64_t* l1_entries, const char** why) {
  *why = kDamaged;
  if (be32(h, 0) != kQcowMagic) return 1;
  m->version = be32(h, 4);
  if (m->version == 1) {
    if (short_read && m->file_size < 48) return 1;
    m->media_size = be64(h, 24);
    m->cluster_bits = h[32];
    m->l2_bits = h[33];
    *l1_off = be64(h, 40);
    if (m->cluster_bits < 9 || m->cluster_bits > 16 || m->l2_bits < 6 || m->l2_bits > 16) return 1;
    const unsigned span = m->cluster_bits + m->l2_bits;
    *l1_entries = (m->media_size >> span) + ((m->media_size & ((1ULL << span) - 1)) != 0);
    if (*l1_entries > (1ULL << 25)) {
      *why = "the image's L1 table lies beyond the end of the image file";
      return 1;
    }
    return check_v1(h, why);
  }
  if (m->version != 2 && m->version != 3) {
    *why = "the image's version is not one this reader knows";
    return 1;
  }
  if (m->file_size < (m->version == 2 ? 72 : 104)) return 1;
  m->cluster_bits = be32(h, 20);
  m->media_size = be64(h, 24);
  *l1_entries = be32(h, 36);
  *l1_off = be64(h, 40);
  if (m->cluster_bits < 9 || m->cluster_bits > 21) return 1;
  m->l2_bits = m->cluster_bits - 3;
  hc->resize(size_t{1} << m->cluster_bits);
  if (smif_read_padded(m->file, hc->data(), hc->size(), 0) < 0) return -1;
  if (check_v2(m, hc->data(), why) != 0) return 1;
  const unsigned span = m->cluster_bits + m->l2_bits;
  const uint64_t needed = (m->media_size >> span) + ((m->media_size & ((1ULL << span) - 1)) != 0);
  if (*l1_entries < needed) {
    *why = "the image's L1 table is too short for its size";
    return 1;
  }
  return check_tables(m, hc->data(), *l1_entries, why);
}

}  // namespace

int smif_qcow_map_open(smif_qcow_map* m, os_file* file, const char** why) {
  *m = smif_qcow_map{};
  m->file = file;
  m->file_size = os_file_size(file);
  if (m->file_size < 0) return -1;
  uint8_t h[112] = {};
  const ssize_t n = file_pread_full(file, nullptr, h, sizeof(h), 0);
  if (n < 0) return -1;
  std::vector<uint8_t> hc;
  uint64_t l1_off = 0, l1_entries = 0;
  const int r = read_head(m, h, static_cast<size_t>(n) < sizeof(h), &hc, &l1_off, &l1_entries, why);
  if (r != 0) return r;
  // The whole table is read at the open, as the library reads it.
  if (l1_off > static_cast<uint64_t>(m->file_size) || l1_entries * 8 > static_cast<uint64_t>(m->file_size) - l1_off) {
    *why = "the image's L1 table lies beyond the end of the image file";
    return 1;
  }
  std::vector<uint8_t> raw(l1_entries * 8);
  if (smif_read_padded(file, raw.data(), raw.size(), l1_off) < 0) return -1;
  m->l1.resize(l1_entries);
  for (size_t i = 0; i < m->l1.size(); ++i) m->l1[i] = be64(raw.data(), 8 * i);
  if (m->version != 1) {
    const int t = list_tables(m, hc.data(), l1_off, why);
    if (t != 0) return t;
  }
  // qemu-img reads a shorter file padded with zeros; the library does not
  // open it.
  if (m->file_size < 512) {
    *why = "the image file is cut: it holds less than the 512 bytes of its first sector, which the header is read "
           "from";
    return 1;
  }
  *why = nullptr;
  return 0;
}
