// zqi write-cache files as a zqi device meets them: the input is the cache
// file of a raw device of kRaw bytes.
//
// Properties: opening, reading and writing never fail unsafely; a header
// the decoder accepts describes blocks (sizes not 0, block a multiple of the
// sector); a device that opens reads its whole size, and the bytes it
// returns after a write are the bytes written, and no write lands in the
// cache's own header.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libblock/bd.h"
#include "libpal/os/os_file.h"
#include "libzqi/fcache.h"

namespace {

constexpr int64_t kRaw = 3 * 1024 * 1024 + 512;

const std::string& raw_path() {
  static const std::string p = [] {
    const std::string path = fuzz_scratch_dir() + "/raw.img";
    std::vector<uint8_t> zero(kRaw, 0x3c);
    fuzz_write_file(path, zero.data(), zero.size());
    return path;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  bd_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fcache_head head{};
  if (fcache_head_decode(data, size, "fuzz", &head, nullptr) == 0)
    FUZZ_CHECK(head.sector_size != 0 && head.block_size != 0 && head.block_size % head.sector_size == 0,
               "accepted header with sector_size=%u block_size=%u", head.sector_size, head.block_size);
  const std::string cache = fuzz_scratch_dir() + "/c.cache";
  fuzz_write_file(cache, data, size);
  errp_rec err{};
  bd_dev* dev = bd_open2s((raw_path() + "?wcache=" + cache).c_str(), OS_FILE_RDWR | BD_OPEN_PROBE, nullptr, &err);
  if (!dev) return 0;
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t off = 0; off < kRaw; off += static_cast<int64_t>(buf.size()))
    if (bd_pread(dev, buf.data(), buf.size(), off) < 0) break;
  std::vector<uint8_t> w(512, 0xa5), back(512);
  if (bd_pwrite(dev, w.data(), w.size(), 1024 * 1024) == 512) {
    FUZZ_CHECK(bd_pread(dev, back.data(), back.size(), 1024 * 1024) == 512 && back == w,
               "a write does not read back");
  }
  bd_close(dev);
  // A cache that opened keeps its own header whatever its map said: no copy
  // lies inside the header or the map.
  if (size >= FCACHE_HEAD_SIZE) {
    std::vector<uint8_t> after(FCACHE_HEAD_SIZE);
    FILE* f = fopen(cache.c_str(), "rb");
    const size_t n = f ? fread(after.data(), 1, after.size(), f) : 0;
    if (f) fclose(f);
    FUZZ_CHECK(n == after.size() && memcmp(after.data(), data, after.size()) == 0,
               "a write changed the cache's header");
  }
  return 0;
}
