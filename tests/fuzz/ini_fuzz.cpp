// ini text: whatever the reader accepts, written back and read again, gives
// the same entries with the same values and comments; and written text is a
// fixed point of reading and writing. The lines the reader tells it did not
// use are lines of the text, in order, and a line too long is told exactly
// when the load fails for it, as its last.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libconf/ini/dictionary.h"
#include "libconf/ini/iniparser.h"
#include "libpal/string/str_buf.h"

namespace {

struct dict_del {
  void operator()(dictionary* d) const { dictionary_destroy(d); }
};
using dict_ptr = std::unique_ptr<dictionary, dict_del>;

// The text the writer makes of d, or false when it refuses d: what it cannot
// write so that it reads back the same it must refuse, never write changed.
bool write_text(const dictionary* d, std::string* out) {
  str_buf* b = str_buf_new();
  FUZZ_CHECK(b != nullptr, "out of memory");
  const bool ok = ini_write_text(d, b) == 0;
  *out = ok && str_buf_get(b) ? str_buf_get(b) : "";
  str_buf_free(b);
  return ok;
}

int no_report(const char*, ...) { return 0; }

using told_list = std::vector<std::pair<int, int>>;

void note_fault(int kind, int line, void* user) { static_cast<told_list*>(user)->push_back({kind, line}); }

void check_told(const told_list& told, const std::string& text, bool loaded) {
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  int last = 0;
  for (size_t i = 0; i < told.size(); ++i) {
    const auto [kind, line] = told[i];
    FUZZ_CHECK(kind == INI_FAULT_NOT_A_LINE || kind == INI_FAULT_TOO_LONG, "fault kind %d", kind);
    FUZZ_CHECK(line > last && line <= lines, "fault at line %d after %d of %d lines", line, last, lines);
    FUZZ_CHECK(kind != INI_FAULT_TOO_LONG || (i + 1 == told.size() && !loaded), "line %d too long, yet read on",
               line);
    last = line;
  }
}

std::string shown(const char* s) { return s ? std::string("[").append(s).append("]") : "(null)"; }

// Every entry of a is in b with the same value and comment, and b has no
// other entries.
void check_same(const dictionary* a, const dictionary* b, const std::string& in, const std::string& out) {
  FUZZ_CHECK(a->n == b->n, "%d entries read, %d read back\n--- read:\n%s\n--- written:\n%s", a->n, b->n, in.c_str(),
             out.c_str());
  for (int i = 0; i < a->size; ++i) {
    const char* key = a->key[i];
    if (!key) continue;
    const int j = dictionary_find(b, key);
    FUZZ_CHECK(j >= 0, "entry %s lost\n--- read:\n%s\n--- written:\n%s", shown(key).c_str(), in.c_str(), out.c_str());
    const char* va = a->val[i];
    const char* vb = b->val[j];
    FUZZ_CHECK((va == nullptr) == (vb == nullptr) && (!va || strcmp(va, vb) == 0),
               "entry %s: value %s read back as %s\n--- read:\n%s\n--- written:\n%s", shown(key).c_str(),
               shown(va).c_str(), shown(vb).c_str(), in.c_str(), out.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  ini_set_error_callback(no_report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  told_list told;
  ini_set_fault_callback(note_fault, &told);
  dict_ptr first(ini_parse_text(text.c_str()));
  ini_set_fault_callback(nullptr, nullptr);
  check_told(told, text, first != nullptr);
  if (!first) return 0;
  std::string written;
  if (!write_text(first.get(), &written)) return 0;
  dict_ptr second(ini_parse_text(written.c_str()));
  FUZZ_CHECK(second != nullptr, "written text does not read\n--- read:\n%s\n--- written:\n%s", text.c_str(),
             written.c_str());
  check_same(first.get(), second.get(), text, written);
  std::string again;
  FUZZ_CHECK(write_text(second.get(), &again), "text it wrote is refused when read and written again\n%s",
             written.c_str());
  FUZZ_CHECK(again == written, "written text changes when read and written again\n--- first:\n%s\n--- second:\n%s",
             written.c_str(), again.c_str());
  return 0;
}
