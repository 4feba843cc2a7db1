// Why a library refused to open an image, told by the part of the image it
// was reading: its error text says only "unable to open file", and the
// reason is the innermost step of its backtrace.
#include <algorithm>
#include <string>

#include "libblock/bd_smif.h"

namespace {

// Library functions (by a piece of their names) and the part of the image
// each reads.
struct part_name {
  const char* func;
  const char* part;
};
constexpr part_name kParts[] = {
    {"_file_footer_", "footer"},
    {"_dynamic_disk_header_", "dynamic header"},
    {"_image_header_", "header"},
    {"_region_table_", "region table"},
    {"_metadata_", "metadata"},
    {"_block_allocation_table_", "block table"},
    {"_file_information_", "file identifier"},
    {"libqcow_file_header_", "header"},
    {"_level1_table_", "L1 table"},
    {"_level2_table_", "L2 tables"},
};

const char* part_of(const std::string& func) {
  for (const part_name& p : kParts)
    if (func.find(p.func) != std::string::npos) return p.part;
  return nullptr;
}

}  // namespace

std::string smif_open_cause(const std::string& trace) {
  // One step a line, the innermost first: "function: what failed."
  std::string reason;
  const char* part = nullptr;
  for (size_t at = 0; at < trace.size() && !part;) {
    const size_t eol = std::min(trace.find('\n', at), trace.size());
    const std::string l = trace.substr(at, eol - at);
    at = eol + 1;
    const size_t colon = l.find(": ");
    if (colon == std::string::npos) continue;
    if (reason.empty()) {
      reason = l.substr(colon + 2);
      while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\r'))
        reason.pop_back();
    }
    part = part_of(l.substr(0, colon));
  }
  if (reason.empty()) return "the library cannot open the image, and does not say why";
  return part ? std::string("the library does not read the image's ") + part + " (" + reason + ")"
              : "the library cannot open the image (" + reason + ")";
}
