// The words of a libyal library's refusal, for a line that tells what the
// image driver could not find out itself.
#include <string>

#include "libblock/bd_smif.h"

std::string smif_library_words(const std::string& trace) {
  std::string line = trace.substr(0, trace.find('\n'));
  const size_t colon = line.find(": ");
  if (colon != std::string::npos) line = line.substr(colon + 2);
  while (!line.empty() && (line.back() == '.' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}
