/*
 * Checks the CRC-8, -16, -32 and -64 helpers against standard check values, a Python reference for
 * CRC-16 and zlib for CRC-32. The cases include running CRCs fed the previous result as init, null
 * input and whole files.
 */
#include "libpal/hash/hash_crc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "support/test_util.h"

// The reference is written from the algorithm's description in python.
TEST(HashCrc16, MatchesAReferenceOverRandomData) {
  // The Python reference stores each table entry with its two bytes swapped. For each byte it
  // indexes by the low byte of data XOR crc, then shifts the crc right by eight; odd lengths start
  // from a random init, even ones from zero.
  const std::string out = run_python(R"(
import random
def table():
    t = []
    for i in range(256):
        r = i << 8
        for _ in range(8):
            r = ((r << 1) ^ 0x8005) if r & 0x8000 else (r << 1)
            r &= 0xFFFF
        t.append(((r & 0xFF) << 8) | (r >> 8))
    return t
T = table()
def crc(data, init):
    c = init
    for b in data:
        c = T[(b ^ c) & 0xFF] ^ (c >> 8)
    return c & 0xFFFF
rnd = random.Random(7)
for n in [0, 1, 2, 15, 16, 17, 255, 1000]:
    d = bytes(rnd.randrange(256) for _ in range(n))
    init = rnd.randrange(65536) if n % 2 else 0
    print(d.hex() or '-', init, crc(d, init))
)");
  std::istringstream in(out);
  std::string hex;
  unsigned init, want;
  int rows = 0;
  while (in >> hex >> init >> want) {
    std::string bytes;
    // An empty input prints '-' rather than empty hex, which the >> parsing could not read as a
    // field.
    if (hex != "-")
      for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(hash_crc16(bytes.data(), bytes.size(), static_cast<uint16_t>(init)), want) << hex;
    ++rows;
  }
  EXPECT_EQ(rows, 8);
}

TEST(HashCrc, CatalogueCheckValues) {
  const char* s = "123456789";
  EXPECT_EQ(hash_crc8(s, 9, 0), 0xF4);
  EXPECT_EQ(hash_crc32(s, 9, 0), 0xCBF43926u);
  // Feeding the CRC of the first five bytes as init to the last four gives the one-shot CRC of all
  // nine.
  EXPECT_EQ(hash_crc32(s + 5, 4, hash_crc32(s, 5, 0)), 0xCBF43926u);
  EXPECT_EQ(hash_crc64(s, 9, 0), 0xE9C6D914C4B8D9CAULL);
  EXPECT_STREQ(hash_crc32_hex(s, 9), "cbf43926");
  // The hex text carries no leading zeros: the CRC of nothing, 0, prints as "0".
  EXPECT_STREQ(hash_crc32_hex("", 0), "0");
}

// Null data gives 0 whatever the length and init; the first call's log line names the failing
// check.
TEST(HashCrc, NullDataGivesZero) {
  stderr_capture cap;
  EXPECT_EQ(hash_crc8(nullptr, 5, 7), 0);
  EXPECT_NE(cap.text().find("expr[data]"), std::string::npos);
  EXPECT_EQ(hash_crc32(nullptr, 5, 7), 0u);
  EXPECT_EQ(hash_crc64(nullptr, 5, 7), 0u);
  EXPECT_EQ(hash_crc16(nullptr, 5, 7), 0);
}

// zlib's crc32, running and one-shot, over lengths around the 8-byte stride.
TEST(HashCrc, Crc32MatchesZlib) {
  const std::string out = run_python(R"(
import random, zlib
rnd = random.Random(3)
for n in [1, 7, 8, 9, 15, 16, 17, 63, 64, 1000, 4099]:
    d = bytes(rnd.randrange(256) for _ in range(n))
    prev = rnd.randrange(1 << 32)
    print(d.hex(), prev, zlib.crc32(d), zlib.crc32(d, prev))
)");
  std::istringstream in(out);
  std::string hex;
  unsigned long prev, want, want_running;
  int rows = 0;
  while (in >> hex >> prev >> want >> want_running) {
    std::string b;
    for (size_t i = 0; i < hex.size(); i += 2)
      b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(hash_crc32(b.data(), b.size(), 0), want) << b.size();
    // The running form matches zlib.crc32(d, prev), so the third argument continues an earlier
    // CRC.
    EXPECT_EQ(hash_crc32(b.data(), b.size(), static_cast<uint32_t>(prev)), want_running) << b.size();
    ++rows;
  }
  EXPECT_EQ(rows, 11);
}

TEST(HashCrc, Crc32FileMatchesZlibAndFailsOnMissingFile) {
  char path[] = "/tmp/zq_crc_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  run_shell(std::string("head -c 5000001 /dev/urandom > ") + path);
  uint32_t crc = 0;
  ASSERT_EQ(hash_crc32_file(path, &crc), 0);
  const std::string want =
      run_python(std::string("import zlib\nprint(zlib.crc32(open('") + path + "','rb').read()))");
  // Python's print ends in a newline, so the expected text does too.
  EXPECT_EQ(std::to_string(crc) + "\n", want);
  std::remove(path);
  stderr_capture cap;
  // A missing file fails with -1; the capture keeps its log line out of the test output.
  EXPECT_EQ(hash_crc32_file("/nonexistent/zq_crc", &crc), -1);
}
