/*
 * Checks the byte-order helpers and memory probing against references: fixed bytes, random buffers
 * compared with Python's struct module, and page and physical sizes compared with os.sysconf. The
 * random test builds one Python program whose print lines follow the order of the C++ reads and
 * then the writes. It then parses the output back in that same order, so adding or reordering a
 * case on one side only misaligns every later comparison.
 */
#include "libpal/memory/memory.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

TEST(ByteOrder, KnownBytes) {
  const unsigned char b[] = {0x12, 0x34, 0x56, 0x78};
  // Flag 0 reads the stored bytes most significant first and flag 1 reverses them, while the
  // writers use the opposite flag meaning, so writing with 1 reproduces the input order.
  EXPECT_EQ(mem_get_u32(0, b, 0), 0x12345678u);
  EXPECT_EQ(mem_get_u32(1, b, 0), 0x78563412u);
  unsigned char out[4];
  mem_set_u32(1, out, 0, 0x12345678u);
  EXPECT_EQ(hex(out, 4), "12345678");
  mem_set_u32(0, out, 0, 0x12345678u);
  EXPECT_EQ(hex(out, 4), "78563412");
}

// Readers and writers at unaligned offsets against python's struct module.
// Readers: flag 0 is big-endian ('>'), writers: flag 0 is little-endian ('<').
TEST(ByteOrder, AgreesWithPythonStruct) {
  // The fixed seed gives the same buffer and written values on every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(42);
  std::vector<unsigned char> buf(64);
  for (auto& c : buf) c = static_cast<unsigned char>(rng());
  std::ostringstream py;
  py << "import struct\nb=bytes.fromhex('" << hex(buf.data(), buf.size()) << "')\n";
  struct read_case {
    char fmt;
    int width;
  };
  const read_case reads[] = {{'H', 2}, {'I', 4}, {'Q', 8}};
  std::vector<uint64_t> ours;
  for (const auto& r : reads) {
    for (int flag : {0, 1}) {
      // The largest offset, 55, with width 8 reads bytes 55 to 62, which stays inside the 64-byte
      // buffer for every width.
      for (size_t off : {0, 1, 3, 7, 13, 55}) {
        uint64_t v = r.width == 2   ? mem_get_u16(flag, buf.data(), off)
                     : r.width == 4 ? mem_get_u32(flag, buf.data(), off)
                                    : mem_get_u64(flag, buf.data(), off);
        ours.push_back(v);
        py << "print(struct.unpack_from('" << (flag ? '<' : '>') << r.fmt << "', b, " << off << ")[0])\n";
      }
    }
  }
  std::vector<std::string> written;
  for (const auto& r : reads) {
    for (int flag : {0, 1}) {
      // The shift keeps only the top 8*width bits, so the value fits its width exactly: for width
      // 2 the shift is 48, leaving a 16-bit value.
      const uint64_t v = rng() >> (64 - 8 * r.width);
      // Writing at offset 3 of a zeroed 12-byte buffer tests unaligned stores, and 3+8 still fits.
      unsigned char out[12] = {};
      if (r.width == 2) mem_set_u16(flag, out, 3, static_cast<uint16_t>(v));
      if (r.width == 4) mem_set_u32(flag, out, 3, static_cast<uint32_t>(v));
      if (r.width == 8) mem_set_u64(flag, out, 3, v);
      written.push_back(hex(out + 3, r.width));
      py << "print(struct.pack('" << (flag ? '>' : '<') << r.fmt << "', " << v << ").hex())\n";
    }
  }
  // Python prints all the read results first and then the packed hex strings, matching the order
  // of the two loops above.
  std::istringstream ref(run_python(py.str()));
  for (uint64_t v : ours) {
    uint64_t want = 0;
    ref >> want;
    EXPECT_EQ(v, want);
  }
  for (const auto& w : written) {
    std::string want;
    ref >> want;
    EXPECT_EQ(w, want);
  }
}

TEST(MemInit, PageSizeAndPhysicalMemory) {
  mem_init();
  std::istringstream ref(
      run_python("import os\nprint(os.sysconf('SC_PAGE_SIZE'), "
                 "os.sysconf('SC_PHYS_PAGES')*os.sysconf('SC_PAGE_SIZE'))\n"));
  int32_t page = 0;
  uint64_t phys = 0;
  ref >> page >> phys;
  EXPECT_EQ(mem_pagesize, page);
  EXPECT_EQ(mem_phys_size, phys);
}

}  // namespace
