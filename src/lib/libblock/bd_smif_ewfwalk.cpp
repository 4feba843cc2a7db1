// The sections of an EWF segment file as they lie on disk. libewf opens an
// image whose first sections are cut or damaged and then finds no volume in
// it: it reports a disk of 0 bytes, which reads as an empty disk. The walk
// tells such an image from one that is empty.
#include <cstring>

#include <zlib.h>

#include "libblock/bd_smif.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"

namespace {

constexpr size_t kFileHeader = 13;
constexpr size_t kDescriptor = 76;
constexpr uint8_t kEwf1[] = {0x09, 0x0d, 0x0a, 0xff, 0x00};  // after "EVF" or "LVF"
constexpr uint8_t kEwf2[] = {0x0d, 0x0a, 0x81, 0x00};        // after "EVF2" or "LEF2"

bool is_type(const uint8_t* d, const char* type) {
  const size_t n = strlen(type);
  return memcmp(d, type, n) == 0 && d[n] == 0;
}

int damaged(smif_ewf_walk* w, uint64_t at, const char* why) {
  w->bad_at = static_cast<int64_t>(at);
  w->why = why;
  return 1;
}

}  // namespace

int smif_ewf_walk_segment(os_file* file, smif_ewf_walk* w) {
  *w = smif_ewf_walk{};
  const int64_t size = os_file_size(file);
  if (size < 0) return -1;
  const auto fsize = static_cast<uint64_t>(size);
  uint8_t h[kFileHeader];
  if (fsize < kFileHeader) return damaged(w, 0, "the segment's file header is cut");
  if (smif_read_all(file, h, sizeof(h), 0) != 0) return -1;
  if ((memcmp(h, "EVF2", 4) == 0 || memcmp(h, "LEF2", 4) == 0) && memcmp(h + 4, kEwf2, sizeof(kEwf2)) == 0) return 2;
  if ((memcmp(h, "EVF", 3) != 0 && memcmp(h, "LVF", 3) != 0) || memcmp(h + 3, kEwf1, sizeof(kEwf1)) != 0)
    return damaged(w, 0, "the segment's file header is damaged");
  // Each section starts after the one before it, so the walk ends.
  for (uint64_t at = kFileHeader;;) {
    if (at > fsize || kDescriptor > fsize - at) return damaged(w, at, "a section descriptor is cut");
    uint8_t d[kDescriptor];
    if (smif_read_all(file, d, sizeof(d), static_cast<int64_t>(at)) != 0) return -1;
    if (adler32(1, d, 72) != mem_get_u32(1, d, 72)) return damaged(w, at, "a section descriptor fails its checksum");
    if (is_type(d, "done") || is_type(d, "next")) return 0;
    const uint64_t next = mem_get_u64(1, d, 16);
    if (next > fsize) return damaged(w, at, "a section reaches past the end of the segment file");
    if (next <= at) return damaged(w, at, "a section's next section does not follow it");
    uint8_t n[4];
    if (is_type(d, "table") && next - at >= kDescriptor + sizeof(n)) {
      if (smif_read_all(file, n, sizeof(n), static_cast<int64_t>(at + kDescriptor)) != 0) return -1;
      w->chunks += mem_get_u32(1, n, 0);
    }
    at = next;
  }
}
