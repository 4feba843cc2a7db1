// Shared helpers of the zqz tests: scratch directory, reproducible block
// contents, and the independent reader/writer script.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "libzqz/libzqz.h"
#include "libzqz/zqz_inter.h"
#include "support/test_util.h"

namespace zqz_test {

enum class data_kind { random, compressible, mixed };

// Bytes [off, off + len) of a reproducible disk: random, or runs of one byte
// value with the offset stamped in every 4 KiB (compressible), or mostly
// compressible with a random 64 KiB piece every MiB (mixed).
inline void fill(data_kind kind, uint64_t off, uint8_t* out, size_t len) {
  for (size_t i = 0; i < len;) {
    const uint64_t pos = off + i;
    const uint64_t page = pos / 4096;
    const size_t n = std::min<size_t>(len - i, 4096 - pos % 4096);
    const bool rnd = kind == data_kind::random || (kind == data_kind::mixed && (pos >> 16) % 16 == 3);
    if (rnd) {
      std::mt19937_64 gen(page * 0x9E3779B97F4A7C15ull + 1);
      uint8_t p[4096];
      for (size_t k = 0; k < sizeof(p); k += 8) {
        const uint64_t v = gen();
        std::memcpy(p + k, &v, 8);
      }
      std::memcpy(out + i, p + pos % 4096, n);
    } else {
      uint8_t p[4096];
      std::memset(p, static_cast<int>(page % 251), sizeof(p));
      std::memcpy(p, &page, sizeof(page));
      std::memcpy(out + i, p + pos % 4096, n);
    }
    i += n;
  }
}

inline std::vector<uint8_t> make(data_kind kind, uint64_t off, size_t len) {
  std::vector<uint8_t> v(len);
  fill(kind, off, v.data(), len);
  return v;
}

class scratch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `size` bytes of `kind` as a new image through the library.
  void write_image(const std::string& img, uint32_t block, uint64_t size, data_kind kind, bool finish,
                   uint32_t pack = ZCOMP_LZ4) {
    errp_rec err{};
    zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_CREATE, &err);
    ASSERT_NE(h, nullptr) << errp_str(&err);
    ASSERT_EQ(zqz_set_pack_type(h, pack), 0);
    ASSERT_EQ(zqz_set_block_len(h, block), 0);
    std::vector<uint8_t> buf(block);
    for (uint64_t off = 0; off < size; off += block) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(block, size - off));
      fill(kind, off, buf.data(), n);
      ASSERT_EQ(zqz_pwrite(h, -1, buf.data(), n), static_cast<int>(n)) << errp_str(&err);
    }
    if (finish) {
      EXPECT_EQ(zqz_woff_cache_write_to_file(h), 0) << errp_str(&err);
    }
    EXPECT_EQ(zqz_close(h), 0);
  }

  // The disk as a plain file, for cmp.
  void write_raw(const std::string& file, uint64_t size, data_kind kind) {
    std::ofstream out(file, std::ios::binary);
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t off = 0; off < size; off += buf.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
      fill(kind, off, buf.data(), n);
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    }
  }

  static std::string ref(const std::string& args) {
    return run_shell(std::string(ZQ_PYTHON) + " " + test_data_path("lib/libzqz/zqz_ref.py") + " " + args);
  }

  temp_dir tmp_{"zqz_test"};
  std::string dir_;
};

// Read system calls made so far by this process.
inline long read_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

}  // namespace zqz_test
