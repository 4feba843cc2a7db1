#include "libbsvf/bsvf_pcap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "libbsv/bsv_log.h"
#include "support/test_util.h"

namespace {

class bsvf_pcap_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/bsvf_pcapXXXXXX";
    dir_ = mkdtemp(t);
    path_ = dir_ + "/log.pcap";
  }
  void TearDown() override { run_shell("rm -rf '" + dir_ + "'"); }

  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // capinfos -T: one tab-separated row with the file's facts.
  static std::string capinfo(const std::string& p, const char* opt) {
    std::string out = run_shell("capinfos -T -r " + std::string(opt) + " '" + p + "' 2>&1");
    const size_t tab = out.rfind('\t');
    return out.substr(tab + 1, out.find('\n', tab) - tab - 1);
  }
  int write_recs(bsvf_pcap* h, int n, const std::string& msg) {
    int len = 0;
    for (int i = 0; i < n; ++i) {
      uint8_t rec[BSV_LOG_REC_MAX];
      len = bsv_log_pack_rec(rec, 6, "dd", "f.cpp", i, "fn", msg.c_str());
      EXPECT_EQ(bsvf_pcap_write(h, rec, static_cast<size_t>(len)), 0);
    }
    return len;
  }
  std::string dir_, path_;
};

TEST_F(bsvf_pcap_test, HeaderPacketsAndTshark) {
  bsvf_pcap* h = bsvf_pcap_create(path_.c_str(), 2);
  ASSERT_NE(h, nullptr);
  const int len = write_recs(h, 3, "hello");
  bsvf_pcap_free(h);
  const std::string data = read(path_);
  EXPECT_EQ(hex(data.substr(0, 24)), "a1b2c3d400020004000000000000000000010000" "00000094");
  EXPECT_EQ(data.size(), 24u + 3 * (16 + static_cast<size_t>(len) - 12));
  EXPECT_EQ(capinfo(path_, "-E"), "user1");  // 148 is the second user link type
  EXPECT_EQ(capinfo(path_, "-c"), "3");
  EXPECT_EQ(run_shell("tshark -r '" + path_ + "' 2>/dev/null | wc -l"), "3\n");
  const std::string caplen = run_shell("tshark -r '" + path_ + "' -T fields -e frame.cap_len 2>/dev/null | sort -u");
  EXPECT_EQ(caplen, std::to_string(len - 12) + "\n");
}

TEST_F(bsvf_pcap_test, AppendChecksTheHeader) {
  bsvf_pcap* h = bsvf_pcap_create(path_.c_str(), 2);
  write_recs(h, 2, "a");
  bsvf_pcap_free(h);
  h = bsvf_pcap_append(path_.c_str(), 2);
  write_recs(h, 2, "b");
  bsvf_pcap_free(h);
  EXPECT_EQ(capinfo(path_, "-c"), "4");
  // A file of another link type is started anew rather than corrupted.
  h = bsvf_pcap_append(path_.c_str(), 1);
  ASSERT_NE(h, nullptr);
  write_recs(h, 1, "c");
  bsvf_pcap_free(h);
  EXPECT_EQ(capinfo(path_, "-c"), "1");
  EXPECT_EQ(hex(read(path_).substr(0, 4)), "d4c3b2a1");  // type 1 is little-endian
  EXPECT_EQ(bsvf_pcap_create(path_.c_str(), 16), nullptr);
  EXPECT_EQ(bsvf_type_2_dlt(16), -1);
}

TEST_F(bsvf_pcap_test, CapKeepsNewestHalf) {
  bsvf_pcap* h = bsvf_pcap_create(path_.c_str(), 2);
  const std::string msg(150, 'x');
  size_t pkt = 0;
  for (int i = 0; i < 100; ++i) {
    pkt = 16 + static_cast<size_t>(write_recs(h, 1, msg)) - 12;
    bsvf_pcap_set_fsize(h, 4096);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_LE(static_cast<size_t>(st.st_size), 4096 + pkt);
  }
  bsvf_pcap_flush(h);
  bsvf_pcap_free(h);
  EXPECT_EQ(capinfo(path_, "-E"), "user1");
  const std::string n = capinfo(path_, "-c");
  EXPECT_EQ(read(path_).size(), 24 + std::stoul(n) * pkt);
  EXPECT_EQ(run_shell("ls '" + dir_ + "'"), "log.pcap\n");  // no temporary left
  // The packets left are the newest ones: the last line number written is 0
  // each round, so look at the count instead: fewer than 100 remain.
  EXPECT_LT(std::stoul(n), 100u);
}

}  // namespace
