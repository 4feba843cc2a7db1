// The sections of an EWF segment file as they lie on disk. libewf opens an
// image whose first sections are cut or damaged and then finds no volume in
// it: it reports a disk of 0 bytes, which reads as an empty disk. The walk
// tells such an image from one that is empty; and where the library
// refuses an image, it tells which section is at fault, where the library
// names only its own step.
#include <algorithm>
#include <cstring>
#include <string>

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

int damaged(smif_ewf_walk* w, uint64_t at, const char* why, const uint8_t* descriptor = nullptr) {
  w->bad_at = static_cast<int64_t>(at);
  w->why = why;
  if (descriptor) {
    memcpy(w->section, descriptor, 16);
    w->section[16] = 0;
  }
  return 1;
}

// Whether the len bytes at off end with the Adler-32 of the bytes before
// them, as the checksums of the format do: 1 when they do, 0 when not, -1
// with errno.
int sum_holds(os_file* file, uint64_t off, size_t len) {
  uint8_t b[1052];
  if (len > sizeof(b) || len < 4) return 1;
  if (smif_read_all(file, b, len, static_cast<int64_t>(off)) != 0) return -1;
  return adler32(1, b, static_cast<uInt>(len - 4)) == mem_get_u32(1, b, len - 4) ? 1 : 0;
}

// Whether the len bytes at off are one whole zlib stream: 1, 0, or -1 with
// errno.
int inflates(os_file* file, uint64_t off, uint64_t len) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 1;  // nothing to tell by
  uint8_t in[16384], out[16384];
  int rc = Z_OK;
  for (uint64_t done = 0; rc == Z_OK && done < len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(in), len - done));
    if (smif_read_all(file, in, n, static_cast<int64_t>(off + done)) != 0) {
      inflateEnd(&z);
      return -1;
    }
    done += n;
    z.next_in = in;
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out;
      z.avail_out = sizeof(out);
      rc = inflate(&z, Z_NO_FLUSH);
    } while (rc == Z_OK && z.avail_out == 0);
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // it wants more input
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? 1 : 0;
}

// The data of the section whose descriptor d lies at at, as far as the
// library checks it when it opens the image: 0 when it holds, 1 with the
// damage in w, -1 with errno. data is what the section's size gives, and
// lies inside the file.
int check_data(os_file* file, const uint8_t* d, uint64_t at, uint64_t data, smif_ewf_walk* w) {
  const uint64_t off = at + kDescriptor;
  int r = 1;
  const char* why = "fails its checksum";
  if (is_type(d, "header") || is_type(d, "header2") || is_type(d, "xheader") || is_type(d, "xhash")) {
    r = data == 0 ? 1 : inflates(file, off, data);
    why = "holds compressed text that is damaged";
  } else if (is_type(d, "volume") || is_type(d, "disk") || is_type(d, "data")) {
    // The two forms of the volume: EnCase's and SMART's.
    if (data == 1052 || data == 94) r = sum_holds(file, off, static_cast<size_t>(data));
  } else if (is_type(d, "table") || is_type(d, "table2")) {
    if (data < 24) return damaged(w, at, "is too short to hold its header", d);
    r = sum_holds(file, off, 24);
  } else if (is_type(d, "digest")) {
    if (data >= 80) r = sum_holds(file, off, 80);
  } else if (is_type(d, "hash")) {
    if (data >= 36) r = sum_holds(file, off, 36);
  }
  if (r < 0) return -1;
  return r == 1 ? 0 : damaged(w, at, why, d);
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
  w->segment = mem_get_u16(1, h, 9);
  // Each section starts after the one before it, so the walk ends.
  for (uint64_t at = kFileHeader;;) {
    if (at > fsize || kDescriptor > fsize - at) return damaged(w, at, "a section descriptor is cut");
    uint8_t d[kDescriptor];
    if (smif_read_all(file, d, sizeof(d), static_cast<int64_t>(at)) != 0) return -1;
    if (adler32(1, d, 72) != mem_get_u32(1, d, 72)) return damaged(w, at, "a section descriptor fails its checksum");
    if (is_type(d, "done") || is_type(d, "next")) return 0;
    const uint64_t next = mem_get_u64(1, d, 16);
    if (next > fsize) return damaged(w, at, "reaches past the end of the segment file: the file is cut", d);
    if (next <= at) return damaged(w, at, "is not followed by the section it names as the next", d);
    // The data the section's size gives, within what lies before the next.
    const uint64_t sized = mem_get_u64(1, d, 24);
    const uint64_t data = std::min(sized < kDescriptor ? 0 : sized - kDescriptor, next - at - kDescriptor);
    if (check_data(file, d, at, data, w) != 0) return w->why ? 1 : -1;
    uint8_t n[4];
    if (is_type(d, "table") && next - at >= kDescriptor + sizeof(n)) {
      if (smif_read_all(file, n, sizeof(n), static_cast<int64_t>(at + kDescriptor)) != 0) return -1;
      w->chunks += mem_get_u32(1, n, 0);
    }
    at = next;
  }
}

std::string smif_ewf_walk_text(const smif_ewf_walk& w) {
  const std::string at = "(at offset " + std::to_string(w.bad_at) + ")";
  if (!w.section[0]) return std::string(w.why ? w.why : "the segment is damaged") + " " + at;
  return std::string("the ") + w.section + " section " + at + " " + w.why;
}
