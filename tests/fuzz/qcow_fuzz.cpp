// QCOW tables as the image driver checks them before libqcow reads a
// cluster: the whole input is the image file.
//
// Properties: the open and the checks never fail unsafely; a stretch named
// unreadable lies inside the range checked, with a reason; the first
// stretch found over a range starts where checking the range cluster by
// cluster finds the first unreadable one; a range found readable reads
// whole, the library asked for runs of it in order and the rest zeroed
// (version 3 only).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libblock/bd_smif.h"
#include "libpal/os/os_file.h"

namespace {

constexpr int64_t kMaxSpan = 1 << 20;

// Reads a readable range with a stand-in for the library that fills what
// it is asked for with 0xab.
void check_read(smif_qcow_map* m, int64_t base, int64_t len) {
  std::vector<uint8_t> buf(static_cast<size_t>(len), 0xee);
  int64_t next = base;
  std::vector<bool> asked(buf.size(), false);
  const smif_qcow_lib_read lib = [&](void* to, size_t want, int64_t at) -> ssize_t {
    FUZZ_CHECK(want > 0 && at >= next && at + static_cast<int64_t>(want) <= base + len,
               "the library asked for %zu bytes at %lld (next %lld)", want, static_cast<long long>(at),
               static_cast<long long>(next));
    FUZZ_CHECK(to == buf.data() + (at - base), "the library's bytes of %lld go elsewhere", static_cast<long long>(at));
    memset(to, 0xab, want);
    for (size_t i = 0; i < want; ++i) asked[static_cast<size_t>(at - base) + i] = true;
    next = at + static_cast<int64_t>(want);
    return static_cast<ssize_t>(want);
  };
  const ssize_t n = smif_qcow_map_read(m, base, buf.data(), buf.size(), lib);
  if (n == -2) return;  // the file could not be read
  FUZZ_CHECK(n == len, "read %zd of %lld readable bytes", n, static_cast<long long>(len));
  for (size_t i = 0; i < buf.size(); ++i) {
    FUZZ_CHECK(buf[i] == (asked[i] ? 0xab : 0), "byte %zu is %u", i, buf[i]);
    FUZZ_CHECK(asked[i] || m->version == 3, "version %u zeroed byte %zu", m->version, i);
  }
}

}  // namespace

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
    if (r == 0) check_read(&m, base, len);
  }
  os_file_close(file);
  return 0;
}
