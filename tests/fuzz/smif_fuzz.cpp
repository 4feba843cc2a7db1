// Device names as the image driver reads them: the back end a path picks,
// and the settings of a new EWF image taken from the query.
//
// Properties: reading never fails unsafely; an accepted name gives a pack
// level of 0, 1 or 2 and case metadata that the header holds as typed; a
// refused one says why; the back end found for a path claims it by its
// patterns.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libblock/bd_smif.h"
#include "libpal/string/str_var.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  libyal_smif_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  smif_ewf_param p;
  errp_rec err{};
  if (smif_ewf_param_read(name.c_str(), &p, &err) == 0) {
    FUZZ_CHECK(p.pack_level >= 0 && p.pack_level <= 2, "pack_level=%d", p.pack_level);
    for (const auto& h : p.headers) {
      FUZZ_CHECK(memchr(h, 0, sizeof(h)) != nullptr, "header value not terminated");
      FUZZ_CHECK(smif_header_value_check(h) == nullptr, "a value the header cannot hold was taken");
    }
  } else {
    FUZZ_CHECK(errp_str(&err)[0] != 0, "refused without a reason");
  }
  if (const bd_smif_ops* o = smif_ops_find(name.c_str())) {
    std::string pats = o->patterns;
    for (char& c : pats)
      if (c == ';') c = '|';
    FUZZ_CHECK(pl_glob_match_list(name.c_str(), pats.c_str(), 1, 0) == 1, "%s claims a path it does not match",
               o->name);
  }
  return 0;
}
