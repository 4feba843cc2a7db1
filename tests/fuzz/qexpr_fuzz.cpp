// The rule-filter compiler: any rule text loads or is refused with a
// reason, a loaded set filters a record, and its dump loads back to the same
// rules.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qparser.h"

namespace {

int lookup(const char* name, value2* out, void*) {
  if (strcmp(name, "level") == 0) {
    out->type = VAL2_U8;
    out->v.u32 = 5;
    return 0;
  }
  if (strcmp(name, "sec") == 0) {
    out->type = VAL2_U64;
    out->v.u64 = 1700000000;
    return 0;
  }
  if (strcmp(name, "tag") == 0 || strcmp(name, "msg") == 0) {
    out->type = VAL2_STR;
    out->v.str = name[0] == 't' ? "dd_a" : "disk error at sector 12";
    return 0;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (fuzz_init(), true);
  (void)once;
  // Includes would read arbitrary files: keep them out of the input.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  if (text.find("include") != std::string::npos) return 0;
  qexpr* set = qexpr_new(nullptr);
  char err[QPARSER_ERR_SIZE];
  if (qexpr_load_str(set, text.c_str(), err) == 0) {
    const int d = qexpr_filter_drop(set, lookup, nullptr);
    FUZZ_CHECK(d == 0 || d == 1, "verdict %d", d);
    char* dump = qexpr_dump_rules_str(set);
    qexpr* back = qexpr_new(nullptr);
    FUZZ_CHECK(qexpr_load_str(back, dump, err) == 0, "dump does not load: [%s]: %s", dump, err);
    FUZZ_CHECK(qexpr_crc64(back) == qexpr_crc64(set), "dump loads to other rules: [%s]", dump);
    FUZZ_CHECK(qexpr_filter_drop(back, lookup, nullptr) == d, "reloaded rules judge otherwise: [%s]", dump);
    os_free(dump);
    qexpr_free(back);
  } else {
    FUZZ_CHECK(err[0] != '\0', "refused without a reason");
  }
  qexpr_free(set);
  return 0;
}
