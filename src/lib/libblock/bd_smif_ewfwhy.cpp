// Why libewf could not open an EWF set, told from its segment files: the
// library names only its own step ("unable to open handle using a file IO
// pool"). The segments are walked in the order the library reads them, and
// the first fault found is told with the segment and the section that hold
// it.
#include <cerrno>
#include <cstring>
#include <string>

#include "libblock/bd_smif.h"
#include "libpal/os/os_file.h"

namespace {

// What is wrong with segment i of the set, or "".
std::string segment_fault(const char* name, int i, int* format) {
  os_file* file = os_file_open(name, OS_FILE_RDONLY);
  if (!file) return std::string("the segment file cannot be opened: ") + strerror(errno);
  const int64_t size = os_file_size(file);
  smif_ewf_walk w;
  const int r = size == 0 ? 1 : smif_ewf_walk_segment(file, &w);
  const int eno = errno;
  os_file_close(file);
  if (size == 0) return "the segment file is empty";
  if (r < 0) return std::string("the segment file cannot be read: ") + strerror(eno);
  if (r == 1) return smif_ewf_walk_text(w);
  *format = r;
  if (r == 0 && w.segment != static_cast<uint32_t>(i + 1))
    return "its file header gives segment number " + std::to_string(w.segment) + ", where the set's segment " +
           std::to_string(i + 1) + " is due: it belongs to another set, or was renamed";
  return "";
}

}  // namespace

std::string smif_ewf_refusal(char* const names[], int count, const std::string& trace) {
  int format = 0;
  for (int i = 0; i < count; ++i) {
    const std::string why = segment_fault(names[i], i, &format);
    if (why.empty()) continue;
    return (i == 0 ? "[" : "segment [") + std::string(names[i]) + "]: " + why;
  }
  const std::string words = smif_library_words(trace);
  return "[" + std::string(count > 0 ? names[0] : "") + "]: the library cannot open the image" +
         (words.empty() ? std::string() : " (" + words + ")") +
         (format == 2 ? ": it is damaged, or a form of the format the library does not read" : ": it is damaged");
}
