#include "libbsvf/bsvf_pcap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "support/test_util.h"

namespace {

class bsvf_pcap_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    path_ = dir_ + "/log.pcap";
  }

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
  temp_dir tmp_{"bsvf_pcap"};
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

// The messages of the packets in the file, in order, as tshark reads them.
std::vector<std::string> packet_msgs(const std::string& p) {
  std::vector<std::string> out;
  std::istringstream in(run_shell("tshark -r '" + p + "' -T fields -e data.data 2>/dev/null"));
  for (std::string l; std::getline(in, l);) {
    const std::string bytes = unhex(l);
    const size_t at = bytes.find("pk");
    out.push_back(at == std::string::npos ? "?" : bytes.substr(at, 5));
  }
  return out;
}

TEST_F(bsvf_pcap_test, CapKeepsExactlyTheNewestPackets) {
  bsvf_pcap* h = bsvf_pcap_create(path_.c_str(), 2);
  ASSERT_NE(h, nullptr);
  char msg[256];
  for (int i = 0; i < 100; ++i) {
    snprintf(msg, sizeof msg, "pk%03d%s", i, std::string(120, 'x').c_str());
    write_recs(h, 1, msg);
    bsvf_pcap_set_fsize(h, 4096);
  }
  bsvf_pcap_free(h);
  const std::vector<std::string> got = packet_msgs(path_);
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), 100u);
  char want[8];
  for (size_t k = 0; k < got.size(); ++k) {
    snprintf(want, sizeof want, "pk%03zu", 100 - got.size() + k);
    EXPECT_EQ(got[k], want) << k;
  }
}

// A symbolic link planted where a fixed temporary name would be is left
// alone; the file stays a regular file with its mode.
TEST_F(bsvf_pcap_test, CapNeverFollowsALinkAndKeepsTheMode) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious\n";
  ASSERT_EQ(symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
  bsvf_pcap* h = bsvf_pcap_create(path_.c_str(), 2);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  for (int i = 0; i < 60; ++i) {
    write_recs(h, 1, std::string(150, 'x'));
    bsvf_pcap_set_fsize(h, 4096);
  }
  bsvf_pcap_free(h);
  EXPECT_EQ(read(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_LE(st.st_size, 4096 + 200);
  EXPECT_EQ(capinfo(path_, "-E"), "user1");
}

// A link planted under the capture's name is never followed: neither form
// opens (nor truncates) what it points to, even a capture it could append to.
TEST_F(bsvf_pcap_test, LinkUnderTheCapturesNameIsNotFollowed) {
  const std::string target = dir_ + "/target.pcap";
  bsvf_pcap* h = bsvf_pcap_create(target.c_str(), 2);
  ASSERT_NE(h, nullptr);
  write_recs(h, 2, "pk");
  bsvf_pcap_free(h);
  std::string before = read(target);
  before.resize(before.size() - 3);  // a torn last packet, which an append would cut
  std::ofstream(target, std::ios::binary | std::ios::trunc) << before;
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(bsvf_pcap_append(path_.c_str(), 2), nullptr);
  EXPECT_EQ(bsvf_pcap_create(path_.c_str(), 2), nullptr);
  EXPECT_EQ(read(target), before);
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A packet cut short by a crash is dropped when the file is opened for
// appending, so the packets written after it can be read.
TEST_F(bsvf_pcap_test, AppendCutsATornLastPacket) {
  bsvf_pcap* h = bsvf_pcap_create(path_.c_str(), 2);
  write_recs(h, 1, "pk000");
  write_recs(h, 1, "pk001");
  write_recs(h, 1, "pk002");
  bsvf_pcap_free(h);
  const size_t whole = read(path_).size();
  const size_t pkt = (whole - 24) / 3;
  for (size_t cut : {size_t{5}, pkt - 8}) {  // inside the data, inside the packet header
    ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(whole - cut)), 0);
    h = bsvf_pcap_append(path_.c_str(), 2);
    ASSERT_NE(h, nullptr);
    write_recs(h, 1, "pk003");
    bsvf_pcap_free(h);
    EXPECT_EQ(capinfo(path_, "-c"), "3") << cut;
    EXPECT_EQ(packet_msgs(path_), (std::vector<std::string>{"pk000", "pk001", "pk003"})) << cut;
    // Back to three whole packets for the next round.
    h = bsvf_pcap_create(path_.c_str(), 2);
    write_recs(h, 1, "pk000");
    write_recs(h, 1, "pk001");
    write_recs(h, 1, "pk002");
    bsvf_pcap_free(h);
  }
}

}  // namespace
