// The section walk of an EWF segment file that the image driver makes when
// libewf finds no data in an image or cannot open it, and the words of
// that refusal: the whole input is the segment file.
//
// Properties: the walk never fails unsafely and always ends; a damaged
// segment has a reason and a place inside the file, and a section named at
// fault has its descriptor there; the segment cut at that place is damaged
// as well, at the same place or before it; the refusal names the segment.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libblock/bd_smif.h"
#include "libpal/os/os_file.h"

namespace {

int walk(const std::string& path, const uint8_t* data, size_t size, smif_ewf_walk* w) {
  os_file* file = fuzz_open_file(path, data, size);
  if (!file) return -1;
  const int r = smif_ewf_walk_segment(file, w);
  os_file_close(file);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string seg = fuzz_scratch_dir() + "/disk.E01";
  smif_ewf_walk w;
  const int r = walk(seg, data, size, &w);
  if (r < 0) return 0;
  FUZZ_CHECK(r <= 2, "walk result %d", r);
  char* names[] = {const_cast<char*>(seg.c_str())};
  const std::string said = smif_ewf_refusal(names, 1, "f: unable to open handle.");
  FUZZ_CHECK(said.rfind("[" + seg + "]: ", 0) == 0, "the refusal [%s] does not name the segment", said.c_str());
  if (r != 1) return 0;
  FUZZ_CHECK(w.why != nullptr, "damaged without a reason");
  FUZZ_CHECK(!smif_ewf_walk_text(w).empty(), "damage without words");
  FUZZ_CHECK(w.bad_at >= 0 && static_cast<uint64_t>(w.bad_at) <= size, "damage at %lld of %zu",
             static_cast<long long>(w.bad_at), size);
  if (w.section[0]) {
    const size_t n = strlen(w.section);
    FUZZ_CHECK(static_cast<uint64_t>(w.bad_at) + n <= size && memcmp(data + w.bad_at, w.section, n) == 0,
               "no %s section at %lld", w.section, static_cast<long long>(w.bad_at));
  }
  smif_ewf_walk cut;
  const int c = walk(seg, data, static_cast<size_t>(w.bad_at), &cut);
  FUZZ_CHECK(c == 1 && cut.bad_at <= w.bad_at, "cut at its damage (%lld), the segment walks (%d, %lld)",
             static_cast<long long>(w.bad_at), c, static_cast<long long>(cut.bad_at));
  return 0;
}
