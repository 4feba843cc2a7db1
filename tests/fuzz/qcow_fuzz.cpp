// QCOW tables as the image driver checks them before libqcow reads a
// cluster: the whole input is the image file.
//
// Properties: the open and the checks never fail unsafely; a stretch named
// unreadable lies inside the range checked, with a reason; the first
// stretch found over a range starts where checking the range cluster by
// cluster finds the first unreadable one.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libblock/bd_smif.h"
#include "libpal/os/os_file.h"

namespace {
constexpr int64_t kMaxSpan = 1 << 20;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string img = fuzz_scratch_dir() + "/disk.qcow2";
  os_file* file = fuzz_open_file(img, data, size);
  if (!file) return 0;
  smif_qcow_map m;
  const char* why = nullptr;
  if (smif_qcow_map_open(&m, file, &why) != 0) {
    FUZZ_CHECK(why != nullptr, "refused without a reason");
    os_file_close(file);
    return 0;
  }
  const int64_t disk = static_cast<int64_t>(std::min<uint64_t>(m.media_size, INT64_MAX / 2));
  const int64_t cluster = int64_t{1} << m.cluster_bits;
  for (int64_t base : {int64_t{0}, std::max<int64_t>(0, disk - kMaxSpan)}) {
    const int64_t len = std::min(kMaxSpan, disk - base);
    if (len <= 0) continue;
    int64_t bad_off = -1, bad_len = 0;
    const int r = smif_qcow_map_check(&m, base, len, &bad_off, &bad_len, &why);
    if (r < 0) continue;
    if (r > 0) {
      FUZZ_CHECK(why != nullptr, "unreadable without a reason");
      FUZZ_CHECK(bad_off >= base && bad_len > 0 && bad_off + bad_len <= base + len,
                 "stretch %lld+%lld outside %lld+%lld", static_cast<long long>(bad_off),
                 static_cast<long long>(bad_len), static_cast<long long>(base), static_cast<long long>(len));
    }
    int64_t first = -1;
    for (int64_t at = base; at < base + len && first < 0;) {
      const int64_t n = std::min(cluster - at % cluster, base + len - at);
      int64_t o = 0, l = 0;
      const int k = smif_qcow_map_check(&m, at, n, &o, &l, &why);
      if (k < 0) break;
      if (k > 0) first = o;
      at += n;
    }
    FUZZ_CHECK(first == (r > 0 ? bad_off : -1), "the range's first unreadable stretch is at %lld, by cluster %lld",
               static_cast<long long>(r > 0 ? bad_off : -1), static_cast<long long>(first));
  }
  os_file_close(file);
  return 0;
}
