// The section walk of an EWF segment file that the image driver makes when
// libewf finds no data in an image: the whole input is the segment file.
//
// Properties: the walk never fails unsafely and always ends; a damaged
// segment has a reason and a place inside the file; the segment cut at
// that place is damaged as well, at the same place or before it.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libblock/bd_smif.h"
#include "libpal/os/os_file.h"

namespace {

int walk(const std::string& path, const uint8_t* data, size_t size, smif_ewf_walk* w) {
  fuzz_write_file(path, data, size);
  os_file* file = os_file_open(path.c_str(), OS_FILE_RDONLY);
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
  if (r != 1) return 0;
  FUZZ_CHECK(w.why != nullptr, "damaged without a reason");
  FUZZ_CHECK(w.bad_at >= 0 && static_cast<uint64_t>(w.bad_at) <= size, "damage at %lld of %zu",
             static_cast<long long>(w.bad_at), size);
  smif_ewf_walk cut;
  const int c = walk(seg, data, static_cast<size_t>(w.bad_at), &cut);
  FUZZ_CHECK(c == 1 && cut.bad_at <= w.bad_at, "cut at its damage (%lld), the segment walks (%d, %lld)",
             static_cast<long long>(w.bad_at), c, static_cast<long long>(cut.bad_at));
  return 0;
}
