// VHD and VHDX headers and tables as the image driver checks them once
// libvhdi opened the image: the whole input is the image file, a VHDX when
// it starts with the VHDX signature (as the driver chooses).
//
// Properties: the open and the checks never fail unsafely; a refusal has a
// reason; the blocks named unreadable are in ascending order, each once,
// and lie within the disk; a stretch named unreadable lies inside the range
// checked, with a reason, and starts where checking the range block by
// block finds the first unreadable one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libblock/bd_smif.h"
#include "libpal/os/os_file.h"

namespace {

constexpr int64_t kMaxSpan = 1 << 22;

void check_ranges(const smif_vhdi_map& m) {
  const int64_t disk = static_cast<int64_t>(std::min<uint64_t>(m.media_size, INT64_MAX / 2));
  const auto block = static_cast<int64_t>(m.block_size);
  for (int64_t base : {int64_t{0}, std::max<int64_t>(0, disk - kMaxSpan)}) {
    const int64_t len = std::min(kMaxSpan, disk - base);
    if (len <= 0) continue;
    int64_t bad_off = -1, bad_len = 0;
    const char* why = nullptr;
    const int r = smif_vhdi_map_check(&m, base, len, &bad_off, &bad_len, &why);
    if (r > 0) {
      FUZZ_CHECK(why != nullptr, "unreadable without a reason");
      FUZZ_CHECK(bad_off >= base && bad_len > 0 && bad_off + bad_len <= base + len,
                 "stretch %lld+%lld outside %lld+%lld", static_cast<long long>(bad_off),
                 static_cast<long long>(bad_len), static_cast<long long>(base), static_cast<long long>(len));
    }
    int64_t first = -1;
    for (int64_t at = base; at < base + len && first < 0 && block > 0;) {
      const int64_t n = std::min(block - at % block, base + len - at);
      int64_t o = 0, l = 0;
      if (smif_vhdi_map_check(&m, at, n, &o, &l, &why) > 0) first = o;
      at += n;
    }
    FUZZ_CHECK(first == (r > 0 ? bad_off : -1), "the range's first unreadable stretch is at %lld, by block %lld",
               static_cast<long long>(r > 0 ? bad_off : -1), static_cast<long long>(first));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string img = fuzz_scratch_dir() + "/disk.vhd";
  fuzz_write_file(img, data, size);
  os_file* file = os_file_open(img.c_str(), OS_FILE_RDONLY);
  if (!file) return 0;
  smif_vhdi_map m;
  const char* why = nullptr;
  const bool vhdx = size >= 8 && memcmp(data, "vhdxfile", 8) == 0;
  const int r = vhdx ? smif_vhdx_map_open(&m, file, &why) : smif_vhd_map_open(&m, file, &why);
  os_file_close(file);
  if (r != 0) {
    FUZZ_CHECK(r < 0 || why != nullptr, "refused without a reason");
    return 0;
  }
  FUZZ_CHECK((m.block_size & (m.block_size - 1)) == 0, "block size %llu", static_cast<unsigned long long>(m.block_size));
  FUZZ_CHECK(m.bad.empty() || m.block_size > 0, "unreadable blocks without a table");
  for (size_t i = 0; i < m.bad.size(); ++i) {
    FUZZ_CHECK(m.bad[i].second != nullptr, "an unreadable block without a reason");
    FUZZ_CHECK(i == 0 || m.bad[i - 1].first < m.bad[i].first, "unreadable blocks out of order");
    FUZZ_CHECK(m.bad[i].first * m.block_size < m.media_size, "block %llu past the disk",
               static_cast<unsigned long long>(m.bad[i].first));
  }
  check_ranges(m);
  return 0;
}
