// The sparse header of a VMDK image in one file (monolithicSparse,
// streamOptimized) and the descriptor it holds, checked before libvmdk
// reads them. libvmdk takes the header's grain size and table sizes as they
// stand and reads a disk of some other bytes where they lie, and it reads
// the disk the descriptor describes (its size, a parent disk) where qemu-img
// reads the file itself as the header gives it. An image whose header
// qemu-img refuses, or whose descriptor tells another disk than its header,
// is refused here, naming the field. The data of such a file is the file
// itself, whatever name its descriptor gives it (a renamed or copied image
// keeps its original's name there): it is handed to libvmdk as such.
#define LOG_TAG "block2"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "libblock/bd_smif.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"

namespace {

constexpr uint32_t kMagic = 0x564d444b;  // "KDMV"
constexpr uint32_t kMaxVersion = 3;
constexpr uint32_t kMaxTableEntries = 512;
constexpr uint64_t kMaxGrain = 0x200000;  // sectors: grains of 1 GiB
constexpr uint64_t kMaxDirectory = 32ULL << 20;
constexpr uint64_t kGdAtEnd = ~0ULL;  // the directory's place is in the footer
constexpr uint32_t kFlagCompressed = 1U << 16;
constexpr uint16_t kDeflate = 1;
constexpr uint32_t kMarkerFooter = 3, kMarkerEnd = 0;
constexpr size_t kMaxDescriptor = 1 << 20;

uint32_t le32(const uint8_t* p, size_t off) { return mem_get_u32(1, p, off); }
uint64_t le64(const uint8_t* p, size_t off) { return mem_get_u64(1, p, off); }

// The fields of a sparse header that decide what is read: 0, or 1 with
// *why when qemu-img refuses them or the two readers would read them apart.
int check_fields(const uint8_t* h, int64_t file_size, std::string* why) {
  const uint32_t version = le32(h, 4), flags = le32(h, 8), entries = le32(h, 44);
  const uint64_t capacity = le64(h, 12), grain = le64(h, 20), overhead = le64(h, 64);
  if (version > kMaxVersion) {
    *why = "the image's sparse header names a version (version) this reader does not know";
  } else if (grain > kMaxGrain || grain == 0) {
    *why = "the image's grain size (grainSize in its sparse header) is none a VMDK image has: the header is damaged";
  } else if (entries > kMaxTableEntries || entries == 0) {
    *why = "the image's grain tables (numGTEsPerGT in its sparse header) are of a size no VMDK image has: the header "
           "is damaged";
  } else if (capacity > static_cast<uint64_t>(INT64_MAX) / 512) {
    *why = "the image's size (capacity in its sparse header) is larger than any disk's: the header is damaged";
  } else if (capacity / (grain * entries) + (capacity % (grain * entries) != 0) > kMaxDirectory) {
    *why = "the image's grain directory is larger than any VMDK image's (capacity, grainSize and numGTEsPerGT in its "
           "sparse header): the header is damaged";
  } else if (overhead > static_cast<uint64_t>(file_size) / 512 + (file_size % 512 != 0)) {
    *why = "the image file ends before its first grain (overHead in its sparse header): it is cut or damaged";
  } else if (((flags & kFlagCompressed) != 0) != (mem_get_u16(1, h, 77) == kDeflate)) {
    *why = "the image's sparse header tells compressed grains (flags) and its compression (compressAlgorithm) "
           "apart: the header is damaged";
  } else {
    return 0;
  }
  return 1;
}

// The header a streamOptimized image keeps at its end, in its footer,
// when the first names its directory's place there. 0; 1 with *why when
// there is no footer; -1 with errno.
int read_footer(os_file* file, int64_t file_size, uint8_t* h, std::string* why) {
  uint8_t f[1536] = {};
  if (file_size >= static_cast<int64_t>(sizeof(f)) + 512 &&
      smif_read_padded(file, f, sizeof(f), static_cast<uint64_t>(file_size) - sizeof(f)) < 0)
    return -1;
  const bool footer = file_size >= static_cast<int64_t>(sizeof(f)) + 512 && le64(f, 0) == 0 && le32(f, 8) == 0 &&
                      le32(f, 12) == kMarkerFooter && le32(f, 512) == kMagic && le64(f, 1024) == 0 &&
                      le32(f, 1032) == 0 && le32(f, 1036) == kMarkerEnd;
  if (!footer) {
    *why = "the image keeps its grain directory's place in a footer (gdOffset in its sparse header) but ends "
           "without one: it is cut or damaged";
    return 1;
  }
  memcpy(h, f + 512, 512);
  return 0;
}

bool key_is(const std::string& line, const char* key, std::string* value) {
  const size_t n = strlen(key);
  size_t at = 0;
  if (line.size() < n || strncasecmp(line.c_str(), key, n) != 0) return false;
  at = n;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at >= line.size() || line[at] != '=') return false;
  ++at;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  *value = line.substr(at);
  if (value->size() >= 2 && value->front() == '"' && value->back() == '"') *value = value->substr(1, value->size() - 2);
  return true;
}

}  // namespace

bool smif_vmdk_extent_line(const std::string& line, uint64_t* sectors, std::string* type, std::string* name) {
  size_t at = line.find_first_of(" \t");
  const std::string access = line.substr(0, at);
  if (access != "RW" && access != "RDONLY" && access != "NOACCESS") return false;
  auto word = [&](std::string* out) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) return false;
    if (line[at] == '"') {
      const size_t end = line.find('"', at + 1);
      if (end == std::string::npos) return false;
      *out = line.substr(at + 1, end - at - 1);
      at = end + 1;
    } else {
      const size_t end = line.find_first_of(" \t", at);
      *out = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? line.size() : end;
    }
    return true;
  };
  std::string size;
  if (!word(&size) || !word(type) || !word(name)) return false;
  if (size.empty() || size.size() > 19 || size.find_first_not_of("0123456789") != std::string::npos) {
    *sectors = ~0ULL;
  } else {
    *sectors = std::stoull(size);
  }
  return true;
}

namespace {

// Whether the descriptor text names a parent disk: 0 when it names none;
// 1 with *why when it does, or lacks the parent's content id. qemu-img
// reads that id as the hexadecimal number after the first "parentCID=" of
// the text, and refuses an image without one; libvmdk takes any id but
// ffffffff for a parent's, and qemu-img a parentFileNameHint line too.
int parent_named(const std::string& desc, bool hint, std::string* why) {
  const size_t cid = desc.find("parentCID=");
  if (cid == std::string::npos) {
    *why = "the image's descriptor has no parent content id (parentCID): it is damaged";
    return 1;
  }
  size_t at = cid + 10;
  while (at < desc.size() && isspace(static_cast<unsigned char>(desc[at]))) ++at;
  if (desc.size() - at >= 2 && desc[at] == '0' && (desc[at + 1] | 0x20) == 'x') at += 2;
  const size_t end = std::min(desc.find_first_not_of("0123456789abcdefABCDEF", at), desc.size());
  const std::string hex = desc.substr(at, end - at);
  if (hex.empty()) {
    *why = "the image's descriptor has no parent content id (parentCID): it is damaged";
    return 1;
  }
  const size_t lead = std::min(hex.find_first_not_of('0'), hex.size());
  if (hint || strcasecmp(hex.c_str() + lead, "ffffffff") != 0) {
    *why = "the image holds the changes to a parent disk (parentCID or parentFileNameHint in its descriptor), and "
           "parent disks are not read";
    return 1;
  }
  return 0;
}

// The descriptor text: what the image's header does not tell. 0; 1 with
// *why; -1 with errno.
int check_descriptor(os_file* file, const uint8_t* h, uint64_t capacity, smif_vmdk_file* out, std::string* why) {
  const uint64_t at = le64(h, 28), sectors = le64(h, 36);
  if (at == 0 || sectors == 0) return 0;  // an extent of a set, described elsewhere
  std::vector<char> text(static_cast<size_t>(std::min<uint64_t>(sectors, kMaxDescriptor / 512)) * 512);
  if (smif_read_padded(file, text.data(), text.size(), at > UINT64_MAX / 512 ? UINT64_MAX : at * 512) < 0) return -1;
  const std::string desc(text.data(), std::find(text.begin(), text.end(), '\0') - text.begin());
  int extents = 0;
  bool hint = false;
  uint64_t extent_sectors = 0;
  std::string type, value;
  for (size_t p = 0; p < desc.size();) {
    const size_t e = std::min(desc.find_first_of("\r\n", p), desc.size());
    const size_t lead = desc.find_first_not_of(" \t", p);
    const std::string line = lead < e ? desc.substr(lead, e - lead) : "";
    p = e + 1;
    if (line.empty() || line[0] == '#') continue;
    hint = hint || key_is(line, "parentFileNameHint", &value);
    if (smif_vmdk_extent_line(line, &extent_sectors, &type, &value)) {
      ++extents;
      out->name = value;
    }
  }
  if (parent_named(desc, hint, why) != 0) return 1;
  if (extents != 1 || type != "SPARSE") {
    *why = "the image's descriptor does not describe the one sparse extent its header makes it: it is damaged";
  } else if (extent_sectors != capacity) {
    *why = "the image's size in its descriptor's extent differs from the size its sparse header gives (capacity): "
           "it is damaged";
  } else {
    out->self = true;
    return 0;
  }
  return 1;
}

}  // namespace

int smif_vmdk_header(os_file* file, int64_t size, uint8_t* first, uint8_t* h, std::string* why) {
  if (smif_read_padded(file, first, 512, 0) < 0) return -1;
  if (le32(first, 0) != kMagic) return 2;
  memcpy(h, first, 512);
  if (le64(first, 56) == kGdAtEnd) return read_footer(file, size, h, why);
  return 0;
}

int smif_vmdk_check(os_file* file, smif_vmdk_file* out, std::string* why) {
  *out = smif_vmdk_file{};
  const int64_t size = os_file_size(file);
  if (size < 0) return -1;
  uint8_t h[512], first[512];
  const int r = smif_vmdk_header(file, size, first, h, why);
  if (r == 2) return 0;
  if (r != 0) return r;
  out->sparse = true;
  if (check_fields(h, size, why) != 0) return 1;
  return check_descriptor(file, first, le64(h, 12), out, why);
}

int smif_vmdk_open_check(const char* path, smif_vmdk_file* out, std::string* why) {
  *out = smif_vmdk_file{};
  os_file* file = os_file_open(path, OS_FILE_RDONLY);
  if (!file) return -1;
  const int rc = smif_vmdk_check(file, out, why);
  const int eno = errno;
  os_file_close(file);
  errno = eno;
  return rc;
}
