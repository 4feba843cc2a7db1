/*
 * Tests the zcomp codec wrapper through its public calls: a caller fills in a name or an id, calls
 * zcomp_open_ex, then packs or unpacks, then calls zcomp_close. The cases cover how a codec is
 * picked, reopening after a close, the size bound for packed output, lz4 blocks exchanged with
 * Python's lz4.block, the "none" codec's copy, and the page-aligned work buffer that zcomp keeps.
 */
#include "libpack/pack_ex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// One open attempt: the name and id set before zcomp_open_ex, its expected return, and the id the
// struct holds afterwards.
struct open_case {
  const char* name;
  int id;
  int ret;
  int id_after;
};

TEST(zcomp, OpensByExactNameOrById) {
  // A non-empty name wins over the id ("none" with id 1 ends as 0), matching is case-sensitive,
  // and an empty name falls back to the id, where a failed open leaves the id unchanged.
  const open_case cases[] = {
      {"lz4", 0, 0, 1}, {"LZ4", 1, -1, 1}, {"none", 1, 0, 0}, {"", 2, -1, 2},
      {"", 0, 0, 0},    {"", 1, 0, 1},     {"", -1, -1, -1},  {"zstd", 0, -1, 0},
  };
  for (const auto& c : cases) {
    zcomp z{};
    std::strcpy(z.name, c.name);
    z.id = c.id;
    EXPECT_EQ(zcomp_open_ex(&z), c.ret) << c.name << " " << c.id;
    EXPECT_EQ(z.id, c.id_after) << c.name << " " << c.id;
    zcomp_close(&z);
  }
}

TEST(zcomp, ReopensTheSameCodecAfterClose) {
  zcomp z{};
  std::strcpy(z.name, "lz4");
  ASSERT_EQ(zcomp_open_ex(&z), 0);
  EXPECT_EQ(zcomp_close(&z), 0);
  EXPECT_EQ(z.inst, nullptr);
  EXPECT_EQ(zcomp_pack(&z, "a", 1, z.open_arg, 16), -1) << "nothing open";
  ASSERT_EQ(zcomp_open_ex(&z), 0);
  // The name kept through the close picks lz4 again.
  EXPECT_EQ(zcomp_inst_id(z.inst), 1);
  zcomp_close(&z);
}

TEST(zcomp, Bound) {
  // The expected values follow n + n/255 + 16, for example 255 + 1 + 16 = 272; any input above
  // 0x7E000000 gives 0.
  EXPECT_EQ(zcomp_bound(0x7E000000), 0x7E7E7E8Eu);
  EXPECT_EQ(zcomp_bound(0x7E000001), 0u);
  EXPECT_EQ(zcomp_bound(255), 272u);
  EXPECT_EQ(zcomp_bound(0xFFFFFFFF), 0u);
}

// lz4 output is a plain LZ4 block: the reference library unpacks it, and we
// unpack what the reference packs.
TEST(zcomp, Lz4BlocksMatchTheReferenceLibrary) {
  zcomp z{};
  z.id = 1;
  ASSERT_EQ(zcomp_open_ex(&z), 0);
  std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> packed(zcomp_bound(static_cast<uint32_t>(zeros.size())));
  const int n = zcomp_pack(&z, zeros.data(), static_cast<int>(zeros.size()), packed.data(),
                           static_cast<int>(packed.size()));
  ASSERT_GT(n, 0);
  // A megabyte of zeros must pack far below its size.
  ASSERT_LT(n, 1 << 14);
  std::string hex;
  for (int i = 0; i < n; i++)
    hex += "0123456789abcdef"[packed[i] >> 4], hex += "0123456789abcdef"[packed[i] & 15];
  EXPECT_EQ(run_python("import lz4.block\nd = lz4.block.decompress(bytes.fromhex('" + hex +
                       "'), uncompressed_size=1 << 20)\nprint(len(d), d.count(0))\n"),
            "1048576 1048576\n");
  // The reference block is a 0..255 ramp repeated 64 times, 16384 bytes, with no size prefix.
  const std::string theirs = run_python(
      "import lz4.block\nprint(lz4.block.compress(bytes(range(256)) * 64, store_size=False).hex())\n");
  std::vector<uint8_t> in;
  for (size_t i = 0; i + 1 < theirs.size(); i += 2)
    in.push_back(static_cast<uint8_t>(std::stoi(theirs.substr(i, 2), nullptr, 16)));
  std::vector<uint8_t> out(1 << 14);
  ASSERT_EQ(
      zcomp_unpack(&z, in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size())),
      1 << 14);
  for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], i % 256);
  EXPECT_LT(zcomp_unpack(&z, in.data(), static_cast<int>(in.size()), out.data(), 100), 0)
      << "output too small";
  EXPECT_LT(zcomp_unpack(&z, "\xff\xff\xff", 3, out.data(), 100), 0) << "corrupt input";
  zcomp_close(&z);
}

TEST(zcomp, NoneCopiesOnlyWhatFits) {
  zcomp z{};
  std::strcpy(z.name, "none");
  ASSERT_EQ(zcomp_open_ex(&z), 0);
  char out[8] = {};
  EXPECT_EQ(zcomp_unpack(&z, "abcdefgh", 8, out, 8), 8);
  EXPECT_EQ(std::memcmp(out, "abcdefgh", 8), 0);
  EXPECT_LT(zcomp_unpack(&z, "abcdefghi", 9, out, 8), 0);
  // Packing reports a misfit as 0, while unpacking gives a negative result.
  EXPECT_EQ(zcomp_pack(&z, "abcdefghi", 9, out, 8), 0) << "does not fit";
  zcomp_close(&z);
}

TEST(zcomp, AlignedWorkBufferIsReusedWhileLargeEnough) {
  zcomp z{};
  void* a = zcomp_alloc_align_pagesize(&z, 1000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
  // A smaller request returns the buffer already held.
  EXPECT_EQ(zcomp_alloc_align_pagesize(&z, 500), a);
  void* b = zcomp_alloc_align_pagesize(&z, 100000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(z.abuf_size, 100000u);
  z.id = 0;
  ASSERT_EQ(zcomp_open_ex(&z), 0);  // closes: the buffer goes too
  EXPECT_EQ(z.abuf, nullptr);
  void* out = nullptr;
  // The last argument is the expected unpacked length.
  EXPECT_EQ(zcomp_unpack_align(&z, "abcd", 4, &out, 4), 4);
  EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
  EXPECT_EQ(zcomp_unpack_align(&z, "abcd", 4, &out, 5), -1) << "not the expected length";
  zcomp_close(&z);
}

}  // namespace
