// VDI images as the reader meets them: the whole input is the image file.
//
// Properties: opening and reading never fail unsafely, a range read in one
// call equals the same range read in pieces, and a read never reports more
// than it was asked for.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpal/os/os_file.h"
#include "libvdi/libvdi.h"

namespace {
constexpr size_t kMaxRead = 1 << 20;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string img = fuzz_scratch_dir() + "/disk.vdi";
  fuzz_write_file(img, data, size);
  errp_rec err{};
  vdi_handle* h = vdi_open(img.c_str(), OS_FILE_RDONLY, &err);
  if (!h) return 0;
  const int64_t length = vdi_size(h);
  FUZZ_CHECK(length >= 0, "negative disk size");
  // Reads near the start, and around the end of the disk (which may lie far
  // beyond the file: those blocks read as zeros or fail).
  for (int64_t base : {int64_t{0}, length > int64_t{kMaxRead} ? length - int64_t{kMaxRead} : int64_t{0}}) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - base, kMaxRead));
    if (want == 0) continue;
    std::vector<uint8_t> whole(want), pieces(want);
    if (vdi_seek(h, base, 0) != base) continue;
    const ssize_t n = vdi_read(h, whole.data(), want);
    FUZZ_CHECK(n == -1 || n == static_cast<ssize_t>(want), "read returned %zd of %zu", n, want);
    if (n < 0) continue;
    const size_t step = 1 + size % 5003;
    bool ok = true;
    for (size_t off = 0; off < want && ok; off += step) {
      const size_t len = std::min(step, want - off);
      ok = vdi_seek(h, base + static_cast<int64_t>(off), 0) >= 0 && vdi_read(h, pieces.data() + off, len) == static_cast<ssize_t>(len);
    }
    if (ok) FUZZ_CHECK(whole == pieces, "a range read in one call differs from the same range read in pieces");
  }
  vdi_close(h);
  return 0;
}
