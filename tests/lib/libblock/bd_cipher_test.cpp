// Devices named with alg=aes and a key: the layer enciphers what it writes
// and deciphers what it reads, by 512-byte unit with the unit's absolute
// number on the device as tweak, as OpenSSL's XTS does with the key as both
// halves.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bd_fixture.h"
#include "liblog/log2.h"
#include "support/test_util.h"

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Python with the reference XTS loaded and KEY set.
std::string xts_python(const std::string& code) {
  return run_python("exec(open('" + test_data_path("support/xts_ref.py") +
                    "').read())\nKEY = bytes.fromhex('" + kKey + "')\n" + code);
}

class BdCipherTest : public BdTest {
 protected:
  std::string enc(const std::string& path, const std::string& more = "") {
    return path + "?alg=aes&key=" + kKey + more;
  }
};

}  // namespace

// What the device writes, OpenSSL deciphers at the same absolute offsets;
// what the reference enciphers, the device reads back as plain. Buffers below
// and above the pool's threshold, with and without a window (sector_off).
TEST_F(BdCipherTest, MatchesOpenSslAtAbsoluteOffsets) {
  const std::string plain = slurp(file);
  const std::string out = dir.path + "/out.img";
  const std::string ref = dir.path + "/ref.img";
  run_shell("truncate -s " + std::to_string(kFileSize) + " '" + out + "'");
  // The reference enciphers the whole file as a disk.
  EXPECT_EQ(xts_python("open('" + ref + "', 'wb').write(enc_ref(open('" + file +
                       "', 'rb').read(), 0, KEY))\n"
                       "print('ok')"),
            "ok\n");
  const struct {
    const char* more;
    int64_t window;  // bytes before relative offset 0
  } windows[] = {{"", 0}, {"&sector_off=8", 4096}};
  const struct {
    int64_t offset;  // volume-relative
    size_t len;
  } pieces[] = {{0, 512}, {1536, 4096}, {65536, 0x10000}, {131072, 0x10000 + 512}, {1 << 20, 1 << 20}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.more);
    bd_dev* dev = open(enc(out, w.more), OS_FILE_RDWR);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    bd_dev* in = open(enc(ref, w.more));
    ASSERT_NE(in, nullptr) << errp_str(&err);
    for (const auto& p : pieces) {
      SCOPED_TRACE(p.offset);
      const int64_t abs = w.window + p.offset;
      const std::string want = plain.substr(static_cast<size_t>(abs), p.len);
      std::string buf = want;
      ASSERT_EQ(bd_pwrite(dev, buf.data(), p.len, p.offset), static_cast<ssize_t>(p.len))
          << bd_get_last_error(dev);
      // The write enciphered the caller's buffer in place: it holds what the file holds.
      EXPECT_TRUE(buf == slurp(out).substr(static_cast<size_t>(abs), p.len));
      EXPECT_NE(buf, want);
      std::string back(p.len, '\0');
      ASSERT_EQ(bd_pread(dev, back.data(), p.len, p.offset), static_cast<ssize_t>(p.len));
      EXPECT_TRUE(back == want);
      ASSERT_EQ(bd_pread(in, back.data(), p.len, p.offset), static_cast<ssize_t>(p.len));
      EXPECT_TRUE(back == want) << "the reference's ciphertext did not decipher";
      EXPECT_EQ(xts_python("d = open('" + out + "', 'rb').read()[" + std::to_string(abs) + ":" +
                           std::to_string(abs + static_cast<int64_t>(p.len)) + "]\n" + "p = open('" + file +
                           "', 'rb').read()[" + std::to_string(abs) + ":" +
                           std::to_string(abs + static_cast<int64_t>(p.len)) + "]\n" +
                           "print(dec_openssl(d, " + std::to_string(abs) + ", KEY) == p)"),
                "True\n");
    }
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(bd_close(in), 0);
  }
}

// Only whole units at unit offsets: anything else fails without reaching the
// file, and a failed read hands out nothing deciphered.
TEST_F(BdCipherTest, PartialUnitsAreRefused) {
  const std::string before = slurp(file);
  bd_dev* dev = open(enc(file), OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(4096, 0x5a);
  const struct {
    size_t len;
    int64_t offset;
    const char* error;
  } cases[] = {{1000, 0, "len=1000 crypt must 512 alignment"},
               {512, 100, "offset=100 crypt must 512 alignment"},
               {513, 512, "len=513 crypt must 512 alignment"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(bd_pread(dev, buf.data(), c.len, c.offset), -1);
    EXPECT_STREQ(bd_get_last_error(dev), c.error);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), c.len, c.offset), -1);
    EXPECT_STREQ(bd_get_last_error(dev), c.error);
  }
  EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0x5a));
  EXPECT_EQ(bd_close(dev), 0);
  EXPECT_TRUE(slurp(file) == before);
}

// The key appears in no log line, no error and no name the device shows,
// even at the most verbose level.
TEST_F(BdCipherTest, KeyIsNeverShown) {
  const int level = log2_get_level(nullptr);
  log2_set_level(nullptr, LOG2_VERB);
  std::string shown, errors;
  {
    stderr_capture cap;
    bd_dev* dev = open(enc(file), OS_FILE_RDWR);
    ASSERT_NE(dev, nullptr);
    shown = dev->path;
    std::vector<uint8_t> buf(1024);
    EXPECT_EQ(bd_pread(dev, buf.data(), 1000, 0), -1);
    errors += bd_get_last_error(dev);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 512), 1024);
    bd_close(dev);
    errors += open_error(file + "?alg=aes&key=" + kKey.substr(0, 62) + "zz");
    errors += open_error(file + "?alg=des&key=" + kKey);
    shown += cap.text();
  }
  log2_set_level(nullptr, level);
  EXPECT_NE(errors.find("invalid encryption key"), std::string::npos);
  for (const std::string& part : {kKey, kKey.substr(0, 16), kKey.substr(40, 16)}) {
    EXPECT_EQ(shown.find(part), std::string::npos) << shown;
    EXPECT_EQ(errors.find(part), std::string::npos) << errors;
  }
}
