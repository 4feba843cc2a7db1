// Why libvmdk could not open a VMDK file, told from the file itself: the
// library names only its own step ("unable to read grain table"). The file
// is checked in the order the library reads it (its sparse header, the
// descriptor, the grain directories), and the first fault found is told
// with the field that holds it; the library's trace decides only whether
// the descriptor's text is at fault, and gives the words when the file
// shows none.
#define LOG_TAG "block2"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_smif.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"

namespace {

constexpr uint32_t kFlagNewlineTest = 1;
constexpr size_t kMaxDescriptor = 1 << 20;
constexpr char kSignature[] = "# Disk DescriptorFile";

uint32_t le32(const uint8_t* p, size_t off) { return mem_get_u32(1, p, off); }
uint64_t le64(const uint8_t* p, size_t off) { return mem_get_u64(1, p, off); }

// Whether count sectors at sector at lie inside a file of size bytes; no
// sum or product of the fields is formed unchecked.
bool inside(uint64_t at, uint64_t count, uint64_t size) {
  const uint64_t sectors = size / 512;
  return at <= sectors && count <= sectors - at;
}

bool says(const std::string& trace, const char* words) { return trace.find(words) != std::string::npos; }

std::string text_at(os_file* file, uint64_t at, uint64_t sectors) {
  std::vector<char> text(static_cast<size_t>(std::min<uint64_t>(sectors, kMaxDescriptor / 512)) * 512);
  if (text.empty() || smif_read_padded(file, text.data(), text.size(), at * 512) < 0) return "";
  return std::string(text.data(), std::find(text.begin(), text.end(), '\0') - text.begin());
}

bool signed_descriptor(const std::string& text) {
  const size_t lead = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  return text.compare(lead, sizeof(kSignature) - 1, kSignature) == 0;
}

// What is wrong with a descriptor's text, as far as the trace says the
// text is at fault (the library's steps that read it are its
// descriptor_file and extent_descriptor functions); "" when it does not.
std::string descriptor_text(const std::string& text, const std::string& trace) {
  if (!signed_descriptor(text) || says(trace, "descriptor file signature"))
    return "the image's descriptor does not start with its signature line (" + std::string(kSignature) +
           "): it is damaged";
  if (says(trace, "unsupported disk type"))
    return "the image's descriptor names a disk type (createType) the library does not know: it is damaged";
  if (says(trace, "libvmdk_descriptor_file_read_extents") || says(trace, "libvmdk_extent_descriptor_") ||
      says(trace, "libfvalue_"))
    return "an extent line of the image's descriptor (under # Extent description) is damaged";
  if (says(trace, "libvmdk_descriptor_file_")) return "the image's descriptor text is damaged";
  return "";
}

// A grain directory (what: its name, field: the header field that
// places it) of count tables at sector gd: what is wrong with it or the
// tables it places, or "".
std::string directory(os_file* file, uint64_t size, uint64_t gd, uint64_t count, uint32_t entries,
                      const char* what, const char* field) {
  const std::string name = std::string("the image's ") + what + " (" + field + " in its sparse header)";
  if (count > size || !inside(gd, (count * 4 + 511) / 512, size))
    return name + " lies past the end of the file: the header is damaged, or the file is cut";
  const uint64_t table = (uint64_t{entries} * 4 + 511) / 512;
  uint8_t d[65536];
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t slot = i % (sizeof(d) / 4);
    if (slot == 0 && smif_read_padded(file, d, sizeof(d), gd * 512 + i * 4) < 0) return "";
    const uint32_t at = le32(d, slot * 4);
    if (at != 0 && !inside(at, table, size))
      return name + " places grain table " + std::to_string(i) + " past the end of the file: the file is cut or " +
             "damaged";
  }
  return "";
}

std::string sparse_file(os_file* file, uint64_t size, const uint8_t* first, const uint8_t* h,
                        const std::string& trace) {
  const uint32_t flags = le32(h, 8), entries = le32(h, 44);
  const uint64_t capacity = le64(h, 12), grain = le64(h, 20);
  if (grain == 0 || (grain & (grain - 1)) != 0)
    return "the image's grain size (grainSize in its sparse header) is " + std::to_string(grain) +
           " sectors, which is no power of 2: the header is damaged";
  if ((flags & kFlagNewlineTest) && memcmp(h + 73, "\n \r\n", 4) != 0)
    return "the image's newline test (the four bytes after uncleanShutdown in its sparse header) is changed: the "
           "file is damaged, or was copied as text";
  if (const uint16_t algo = mem_get_u16(1, h, 77); algo > 1)
    return "the image's compression (compressAlgorithm in its sparse header) is " + std::to_string(algo) +
           ", which no VMDK image has: the header is damaged";
  const uint64_t desc_at = le64(first, 28), desc_sectors = le64(first, 36);
  if (desc_at != 0 && desc_sectors != 0) {
    if (!inside(desc_at, desc_sectors, size))
      return "the image's descriptor (descriptorOffset and descriptorSize in its sparse header) lies past the end "
             "of the file: the header is damaged, or the file is cut";
    std::string why = descriptor_text(text_at(file, desc_at, desc_sectors), trace);
    if (!why.empty()) return why;
  }
  // Sizes out of these ranges are refused before the library reads them.
  if (entries == 0 || entries > 512 || grain > (uint64_t{1} << 21)) return "";
  const uint64_t span = grain * entries;
  const uint64_t count = capacity / span + (capacity % span != 0);
  if (const uint64_t rgd = le64(h, 48); rgd != 0) {
    std::string why = directory(file, size, rgd, count, entries, "redundant grain directory", "rgdOffset");
    if (!why.empty()) return why;
  }
  return directory(file, size, le64(h, 56), count, entries, "grain directory", "gdOffset");
}

// A descriptor file: its text, and the extent files it names in its
// directory.
std::string descriptor_file(os_file* file, uint64_t size, const char* path, const std::string& trace) {
  const std::string text = text_at(file, 0, size / 512 + 1);
  if (!signed_descriptor(text)) {
    if (text.compare(0, 4, "COWD") == 0) return "";
    return "the file starts with neither a sparse header (the magic KDMV) nor a descriptor (" +
           std::string(kSignature) + "): it is damaged, or no VMDK image";
  }
  const char* slash = strrchr(path, '/');
  const std::string dir = slash ? std::string(path, slash - path + 1) : std::string();
  for (size_t p = 0; p < text.size();) {
    const size_t e = std::min(text.find_first_of("\r\n", p), text.size());
    const size_t lead = text.find_first_not_of(" \t", p);
    const std::string line = lead < e ? text.substr(lead, e - lead) : "";
    p = e + 1;
    uint64_t sectors = 0;
    std::string type, name;
    os_file_stat st{};
    if (!smif_vmdk_extent_line(line, &sectors, &type, &name) || name.empty()) continue;
    const std::string at = name[0] == '/' ? name : dir + name;
    if (os_stat(at.c_str(), &st) != 0 && errno == ENOENT)
      return "[" + at + "], an extent file its descriptor names, is missing";
  }
  return descriptor_text(text, trace);
}

}  // namespace

std::string smif_vmdk_refusal(const char* path, const std::string& trace) {
  std::string why;
  os_file* file = os_file_open(path, OS_FILE_RDONLY);
  const int64_t size = file ? os_file_size(file) : -1;
  uint8_t first[512], h[512];
  if (size == 0) {
    why = "the file is empty";
  } else if (size > 0) {
    const int r = smif_vmdk_header(file, size, first, h, &why);
    if (r == 0) why = sparse_file(file, static_cast<uint64_t>(size), first, h, trace);
    if (r == 2) why = descriptor_file(file, static_cast<uint64_t>(size), path, trace);
  }
  if (file) os_file_close(file);
  if (why.empty()) why = "the library cannot read the image (" + smif_library_words(trace) + "): it is damaged";
  return why;
}
