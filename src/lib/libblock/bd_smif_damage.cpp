// What an image's library read but could not vouch for.
#include <algorithm>

#include "libblock/bd_smif.h"

int smif_ewf_unverified(const bd_smif_ops* o, yal_h* h, uint64_t first, uint64_t last, uint64_t* bad_first,
                        uint64_t* bad_last) {
  if (!o->get_number_of_checksum_errors || !o->get_checksum_error) return 0;
  yal_err* err = nullptr;
  uint32_t n = 0;
  if (o->get_number_of_checksum_errors(h, &n, &err) != 1) {
    if (err) o->error_free(&err);
    return -1;
  }
  int found = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t start = 0, count = 0;
    if (o->get_checksum_error(h, i, &start, &count, &err) != 1) {
      if (err) o->error_free(&err);
      return -1;
    }
    if (count == 0 || start > last || start + count - 1 < first) continue;
    const uint64_t lo = std::max(start, first), hi = std::min(start + count - 1, last);
    *bad_first = found ? std::min(*bad_first, lo) : lo;
    *bad_last = found ? std::max(*bad_last, hi) : hi;
    found = 1;
  }
  return found;
}

// This libewf keeps no hold of the buffer of a chunk it could not read
// whole (its data missing or cut) and never frees it: a leak of the
// library's own that the leak checker of a test build would otherwise
// report as the program's, and fail the run of a damaged image for.
extern "C" const char* __lsan_default_suppressions() { return "leak:libewf_chunk_data_initialize\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
