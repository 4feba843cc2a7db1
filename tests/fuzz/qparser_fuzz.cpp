// Rule text: the parser never reads or writes outside its input and fields,
// and what it writes back reads back to the same text.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (fuzz_init(), true);
  (void)once;
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  char err[QPARSER_ERR_SIZE];
  char* out = qparser_format(text.c_str(), err);
  FUZZ_CHECK((out != nullptr) == (qparser_check(text.c_str(), err) == 0), "format and check disagree");
  if (out) {
    char* again = qparser_format(out, err);
    FUZZ_CHECK(again != nullptr, "written rules do not parse: [%s]: %s", out, err);
    FUZZ_CHECK(strcmp(out, again) == 0, "rules change when written twice: [%s] -> [%s]", out, again);
    os_free(again);
    os_free(out);
  }
  return 0;
}
