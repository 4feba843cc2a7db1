// zqz images as a reader meets them: the image file and its side file come
// from the input. Input layout: a 16-bit little-endian length n, then n bytes
// of side file (n = 0xFFFF: no side file), then the image.
//
// Properties: opening and reading never fail unsafely, a byte range read in
// one call equals the same range read in small pieces, and the buffers a
// read makes are no larger than the file and the disk call for.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpal/os/os_file.h"
#include "libzqz/libzqz.h"

namespace {

constexpr size_t kMaxRead = 1 << 20;  // bytes of disk data compared per input

// Reads [off, off + len) in one call; the byte count, or -1.
ssize_t read_whole(const std::string& path, int64_t off, uint8_t* buf, size_t len) {
  errp_rec err{};
  zqz_handle* h = zqz_open(path.c_str(), OS_FILE_RDONLY, &err);
  if (!h) return -1;
  const ssize_t n = zqz_pread(h, off, buf, len);
  zqz_close(h);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t side_len = data[0] | (data[1] << 8);
  data += 2;
  size -= 2;
  const std::string img = fuzz_scratch_dir() + "/disk.zqz";
  const std::string side = img + "_off";
  if (side_len == 0xFFFF) {
    remove(side.c_str());
  } else {
    const size_t n = std::min(side_len, size);
    fuzz_write_file(side, data, n);
    data += n;
    size -= n;
  }
  fuzz_write_file(img, data, size);

  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
  if (h) {
    const int64_t length = zqz_size(h);
    const uint32_t block_len = zqz_get_block_len(h);
    if (length > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(length, kMaxRead));
      std::vector<uint8_t> whole(want), pieces(want);
      const ssize_t n = zqz_pread(h, 0, whole.data(), want);
      // The same range in pieces, on a handle whose cursor and index now
      // stand elsewhere.
      const size_t step = 1 + size % 4099;
      bool ok = true;
      for (size_t off = 0; off < want && ok; off += step) {
        const size_t len = std::min(step, want - off);
        const ssize_t r = zqz_pread(h, static_cast<int64_t>(off), pieces.data() + off, len);
        ok = r == static_cast<ssize_t>(len);
      }
      if (n == static_cast<ssize_t>(want) && ok)
        FUZZ_CHECK(whole == pieces, "a range read in one call differs from the same range read in pieces");
      // A fresh handle reads the same bytes as the one that read before.
      std::vector<uint8_t> fresh(want);
      if (n == static_cast<ssize_t>(want) && read_whole(img, 0, fresh.data(), want) == n)
        FUZZ_CHECK(whole == fresh, "a second open reads other bytes");
      // The end of the disk, then record reads at block boundaries.
      uint8_t tail[4096];
      const int64_t end_len = std::min<int64_t>(length, sizeof tail);
      zqz_pread(h, length - end_len, tail, static_cast<size_t>(end_len));
      if (block_len > 0 && block_len <= kMaxRead) {
        std::vector<uint8_t> zbuf(2 * static_cast<size_t>(block_len));
        const int64_t blocks = (length + block_len - 1) / block_len;
        for (int64_t b : {int64_t{0}, blocks / 2, blocks - 1, int64_t{1}}) {
          uint32_t zlen = 0;
          if (b >= 0 && b < blocks)
            zqz_preadz(h, b * static_cast<int64_t>(block_len), zbuf.data(), block_len, &zlen);
        }
      }
    }
    // The header does not size the reader's buffers: no record is longer
    // than the file, no block holds more than the disk.
    FUZZ_CHECK(h->zbuf_len <= size && h->block_buf_len <= static_cast<size_t>(std::max<int64_t>(length, 0)),
               "buffers of %zu and %zu bytes for a file of %zu bytes and a disk of %lld", h->zbuf_len,
               h->block_buf_len, size, static_cast<long long>(length));
    zqz_close(h);
  }

  // A writer's open with the append flag checks the side file it would keep.
  errp_rec werr{};
  h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &werr);
  if (h) zqz_close(h);
  return 0;
}
