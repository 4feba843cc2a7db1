// The payload blocks of a VHDX image as its region table, metadata and
// block table place them, checked before libvhdi reads them: the library
// reads a block whose table entry places it on the image's own headers,
// log, table or metadata as disk data, and reads states the format does
// not define, or that only a differencing image may hold, as zeros.
#include <algorithm>
#include <cstring>
#include <vector>

#include "libblock/bd_smif.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kHeaders[] = {64 << 10, 128 << 10};
constexpr uint64_t kRegionTable = 192 << 10;
constexpr size_t kTableSize = 64 << 10;
constexpr uint32_t kMaxRegions = 2047;  // the entries a region table holds

// The GUIDs as the file stores them (the first three fields little-endian).
constexpr uint8_t kBatRegion[16] = {0x66, 0x77, 0xc2, 0x2d, 0x23, 0xf6, 0x00, 0x42,
                                    0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08};
constexpr uint8_t kMetadataRegion[16] = {0x06, 0xa2, 0x7c, 0x8b, 0x90, 0x47, 0x9a, 0x4b,
                                         0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e};
constexpr uint8_t kFileParameters[16] = {0x37, 0x67, 0xa1, 0xca, 0x36, 0xfa, 0x43, 0x4d,
                                         0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7, 0x6b};
constexpr uint8_t kDiskSize[16] = {0x24, 0x42, 0xa5, 0x2f, 0x1b, 0xcd, 0x76, 0x48,
                                   0xb2, 0x11, 0x5d, 0xbe, 0xd8, 0x3b, 0xf4, 0xb8};
constexpr uint8_t kLogicalSector[16] = {0x1d, 0xbf, 0x41, 0x81, 0x6f, 0xa9, 0x09, 0x47,
                                        0xba, 0x47, 0xf2, 0x33, 0xa8, 0xfa, 0xab, 0x5f};
// Items the layout does not depend on, but without which qemu-img opens no
// image: the disk's identifier (page 83 data) and its physical sector size.
constexpr uint8_t kDiskId[16] = {0xab, 0x12, 0xca, 0xbe, 0xe6, 0xb2, 0x23, 0x45,
                                 0x93, 0xef, 0xc3, 0x09, 0xe0, 0x00, 0xc7, 0x46};
constexpr uint8_t kPhysicalSector[16] = {0xc7, 0x48, 0xa3, 0xcd, 0x5d, 0x44, 0x71, 0x44,
                                         0x9c, 0xc9, 0xe9, 0x88, 0x52, 0x51, 0xc5, 0x56};

// Block states of the table.
constexpr uint64_t kReserved = 4, kFullyPresent = 6, kPartlyPresent = 7;

uint32_t le32(const uint8_t* p, size_t off) { return mem_get_u32(1, p, off); }
uint64_t le64(const uint8_t* p, size_t off) { return mem_get_u64(1, p, off); }

struct area {
  uint64_t off, len;
};

bool within(uint64_t fsize, area a) { return a.off <= fsize && a.len <= fsize - a.off; }

// The log of the header with the highest sequence number: the one the
// library takes, though it checks neither header's checksum; it reads an
// image only when both headers carry the signature and version 1. 0; 1
// with *why; -1.
int find_log(os_file* file, area* log, const char** why) {
  uint64_t best = 0;
  for (size_t k = 0; k < 2; ++k) {
    uint8_t h[80];
    if (smif_read_all(file, h, sizeof(h), static_cast<int64_t>(kHeaders[k])) != 0) return -1;
    if (memcmp(h, "head", 4) != 0 || mem_get_u16(1, h, 66) != 1) {
      *why = k == 0 ? "the image's first header (at 64 KiB) is damaged: it lacks the signature \"head\" or version 1, "
                      "and the image is read only with both its headers whole"
                    : "the image's second header (at 128 KiB) is damaged: it lacks the signature \"head\" or version "
                      "1, and the image is read only with both its headers whole";
      return 1;
    }
    if (k > 0 && le64(h, 8) <= best) continue;
    best = le64(h, 8);
    *log = {le64(h, 72), le32(h, 68)};
  }
  return 0;
}

// The BAT and metadata regions of the region table. 0; 1 with *why; -1.
int find_regions(os_file* file, area* bat, area* meta, const char** why) {
  std::vector<uint8_t> t(kTableSize);
  if (smif_read_all(file, t.data(), t.size(), kRegionTable) != 0) return -1;
  const uint32_t n = le32(t.data(), 8);
  if (memcmp(t.data(), "regi", 4) != 0 || n > kMaxRegions) {
    *why = "the image's region table (at 192 KiB) is damaged: it lacks the signature \"regi\", or lists more "
           "regions than it can hold";
    return 1;
  }
  bool has_bat = false, has_meta = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = t.data() + 16 + 32 * i;
    const area a = {le64(e, 16), le32(e, 24)};
    if (memcmp(e, kBatRegion, 16) == 0) *bat = a, has_bat = true;
    if (memcmp(e, kMetadataRegion, 16) == 0) *meta = a, has_meta = true;
  }
  if (has_bat && has_meta) return 0;
  *why = "the image's region table (at 192 KiB) names no block table or no metadata region: it is damaged";
  return 1;
}

struct params {
  uint32_t block_size = 0;
  bool has_parent = false;
  uint64_t disk_size = 0;
  uint32_t sector_size = 0;
};

// The items of the metadata region the table's layout depends on, and
// those qemu-img needs besides. 0, 1 when one is missing or lies outside
// the region, -1.
int read_params(os_file* file, area meta, params* p) {
  std::vector<uint8_t> t(std::min<uint64_t>(meta.len, kTableSize));
  if (t.size() < 32) return 1;
  if (smif_read_all(file, t.data(), t.size(), static_cast<int64_t>(meta.off)) != 0) return -1;
  if (memcmp(t.data(), "metadata", 8) != 0) return 1;
  const uint32_t n = mem_get_u16(1, t.data(), 10);
  int found = 0;
  for (uint32_t i = 0; i < n && 32 + 32 * (i + 1) <= t.size(); ++i) {
    const uint8_t* e = t.data() + 32 + 32 * i;
    const uint64_t off = le32(e, 16), len = le32(e, 20);
    const bool fp = memcmp(e, kFileParameters, 16) == 0, ds = memcmp(e, kDiskSize, 16) == 0,
               ls = memcmp(e, kLogicalSector, 16) == 0;
    if (memcmp(e, kDiskId, 16) == 0) found |= 8;
    if (memcmp(e, kPhysicalSector, 16) == 0) found |= 16;
    if (!fp && !ds && !ls) continue;
    uint8_t v[8] = {};
    if (len < (ls ? 4 : 8) || off > meta.len || len > meta.len - off) return 1;
    if (smif_read_all(file, v, ls ? 4 : 8, static_cast<int64_t>(meta.off + off)) != 0) return -1;
    if (fp) p->block_size = le32(v, 0), p->has_parent = (le32(v, 4) & 2) != 0;
    if (ds) p->disk_size = le64(v, 0);
    if (ls) p->sector_size = le32(v, 0);
    found |= fp ? 1 : ds ? 2 : 4;
  }
  return found == 31 ? 0 : 1;
}

}  // namespace

int smif_vhdx_map_open(smif_vhdi_map* m, os_file* file, const char** why) {
  *m = smif_vhdi_map{};
  const int64_t fsize = os_file_size(file);
  if (fsize < 0) return -1;
  m->file_size = static_cast<uint64_t>(fsize);
  if (m->file_size < kRegionTable + kTableSize) {
    *why = "the image file is cut: it holds less than its first 256 KiB, where its headers and region table lie";
    return 1;
  }
  char id[8];
  if (smif_read_all(file, id, sizeof(id), 0) != 0) return -1;
  if (memcmp(id, "vhdxfile", 8) != 0) {
    *why = "the image's file identifier is damaged: the file does not start with \"vhdxfile\"";
    return 1;
  }
  area log{}, bat{}, meta{};
  int r = find_log(file, &log, why);
  if (r == 0) r = find_regions(file, &bat, &meta, why);
  if (r != 0) return r;
  if (!within(m->file_size, bat) || !within(m->file_size, meta)) {
    *why = "the image's block table or metadata lies beyond the end of the image file: the file is cut, or its region "
           "table is damaged";
    return 1;
  }
  params p;
  if ((r = read_params(file, meta, &p)) != 0) {
    if (r > 0)
      *why = "the image's metadata is damaged: its block size, size, sector sizes or disk identifier is missing";
    return r;
  }
  const uint64_t bs = p.block_size;
  if (bs < kMiB || bs > 256 * kMiB || (bs & (bs - 1)) != 0 || (p.sector_size != 512 && p.sector_size != 4096) ||
      p.disk_size == 0 || p.disk_size > (64ULL << 40)) {
    *why = "the image's metadata gives a block size, sector size or size the format does not allow";
    return 1;
  }
  // A sector bitmap entry follows each chunk of payload entries.
  const uint64_t ratio = (uint64_t{1} << 23) * p.sector_size / bs;
  const uint64_t blocks = p.disk_size / bs + (p.disk_size % bs != 0);
  const uint64_t last = blocks - 1 + (blocks - 1) / ratio;
  if (last >= bat.len / 8) {
    *why = "the image's block table is too short for its size";
    return 1;
  }
  std::vector<uint8_t> raw((last + 1) * 8);
  if (smif_read_all(file, raw.data(), raw.size(), static_cast<int64_t>(bat.off)) != 0) return -1;
  const area meta_areas[] = {{0, kMiB}, log, bat, meta};
  m->block_size = bs;
  m->media_size = p.disk_size;
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint64_t e = le64(raw.data(), 8 * (i + i / ratio));
    const uint64_t state = e & 7, off = e >> 20 << 20;
    if (state == kReserved) {
      m->bad.emplace_back(i, "the block's state in the image's table is not one the format defines");
      continue;
    }
    if (state == kPartlyPresent && !p.has_parent) {
      m->bad.emplace_back(i, "the block is partly present, which only a block of a differencing image can be");
      continue;
    }
    if (state != kFullyPresent && state != kPartlyPresent) continue;
    for (const area& a : meta_areas) {
      if (smif_overlaps(off, bs, a.off, a.len)) {
        *why = "a block's entry in the image's table places it on the image's headers, log, table or metadata";
        return 1;
      }
    }
    // The disk's last block holds only what is left of the disk.
    const uint64_t used = std::min(bs, p.disk_size - i * bs);
    if (off > m->file_size || used > m->file_size - off)
      m->bad.emplace_back(i, "the block lies beyond the end of the image file");
  }
  *why = nullptr;
  return 0;
}

int smif_vhdi_is_vhdx(os_file* file, const char* path) {
  char sig[8] = {};
  const int64_t size = os_file_size(file);
  if (size < 0) return -1;
  if (smif_read_all(file, sig, sizeof(sig), 0) == 0 && memcmp(sig, "vhdxfile", 8) == 0) return 1;
  if (!str_iends_with(path, ".vhdx")) return 0;
  char cookie[8] = {};
  return size < 512 || smif_read_all(file, cookie, sizeof(cookie), size - 512) != 0 ||
         memcmp(cookie, "conectix", 8) != 0;
}
