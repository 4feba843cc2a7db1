/*
 * Checks the small hashes against published values and independent implementations: a Python
 * SipHash module, a pure-Perl MurmurHash3 and the xxhsum tool, each fed the same short and long
 * inputs.
 */
#include "libpal/hash/hash_small.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {
// Lengths 1 to 5, 16 and 17, 43 and 1004 fall on both sides of word and block edges.
const std::vector<std::string> kInputs = {"a",
                                          "ab",
                                          "abc",
                                          "abcd",
                                          "hello",
                                          "The quick brown fox jumps over the lazy dog",
                                          "0123456789abcdef",
                                          "0123456789abcdefg",
                                          std::string(1000, 'z') + "tail"};

// Published values of Bob Jenkins' one-at-a-time hash.
TEST(HashSmall, OneAtATimeKnownValues) {
  EXPECT_EQ(hash_one_at_a_time("a", 1), 0xca2e9442u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(hash_one_at_a_time(fox, 43), 0x519e91f5u);
  // A null pointer or a zero length gives 0.
  EXPECT_EQ(hash_one_at_a_time(nullptr, 3), 0u);
  EXPECT_EQ(hash_one_at_a_time("a", 0), 0u);
}

// SipHash-2-4 against the python siphashc module with a zero key.
TEST(HashSmall, SipHash24MatchesSiphashc) {
  // Builds one Python program that hashes every input in order and, last, an empty one, printing
  // one number per line.
  std::string code = "import siphashc\nfor h in [";
  for (const auto& s : kInputs) {
    char b[3];
    std::string hex;
    // The comma operator appends each two-digit hex byte right after formatting it.
    for (unsigned char c : s) snprintf(b, sizeof(b), "%02x", c), hex += b;
    code += "'" + hex + "',";
  }
  code += "'']:\n    print(siphashc.siphash(bytes(16), bytes.fromhex(h)))\n";
  std::istringstream in(run_python(code));
  for (const auto& s : kInputs) {
    unsigned long long want = 0;
    in >> want;
    EXPECT_EQ(hash_siphash24(s.data(), s.size()), want) << s;
  }
  unsigned long long empty = 0;
  in >> empty;
  EXPECT_EQ(hash_siphash24("", 0), empty);
}

// MurmurHash3 x86_128 against perl's Digest::MurmurHash3::PurePerl.
TEST(HashSmall, Murmur3x86_128MatchesPerl) {
  for (const auto& s : kInputs) {
    // The input rides as a shell argument in single quotes, so inputs here must hold no quote.
    const std::string out = run_shell(
        "perl -MDigest::MurmurHash3::PurePerl -e 'printf \"%08x %08x %08x %08x\", "
        "murmur128($ARGV[0])' '" +
        s + "'");
    const hash_u128 h = hash_murmur3_128(s.data(), s.size());
    char got[40];
    // Formats the four 32-bit words the way the Perl printf does, so the strings compare directly.
    snprintf(got, sizeof(got), "%08x %08x %08x %08x", h.h[0], h.h[1], h.h[2], h.h[3]);
    EXPECT_EQ(got, out) << s;
  }
}

TEST(HashSmall, Xxh64MatchesXxhsum) {
  char path[] = "/tmp/zq_xxh64_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& s : kInputs) {
    FILE* f = fopen(path, "wb");
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
    // cut keeps the 16 hex digits of the 64-bit digest and ends the line, hence the newline in the
    // expected text.
    const std::string out = run_shell(std::string("xxhsum -H1 ") + path + " 2>/dev/null | cut -c1-16");
    char got[20];
    snprintf(got, sizeof(got), "%016llx\n", static_cast<unsigned long long>(hash_xxh64(s.data(), s.size())));
    EXPECT_EQ(got, out) << s;
  }
  std::remove(path);
}
}  // namespace
