#include "libpal/hash/hash_crc.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_util.h"

// The reference is written from the algorithm's description in python.
TEST(HashCrc16, MatchesAReferenceOverRandomData) {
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
    if (hex != "-")
      for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(hash_crc16(bytes.data(), bytes.size(), static_cast<uint16_t>(init)), want) << hex;
    ++rows;
  }
  EXPECT_EQ(rows, 8);
}
