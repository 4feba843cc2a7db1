// Resynchronisation of a session against the stand-in zqsd server, which
// keeps command contexts across connections: lost replies and lost requests
// are recovered with each request run exactly once (checked on the served
// file and in the server's journal), a context still at work fails the
// session for good, and reconnects are bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "libzqsd/libzqsd.h"
#include "lib/libzqsd/sd_fixture.h"

namespace {

constexpr int64_t kRdwr = 0x4, kCreat = 0x8;
constexpr int kWrite = 13, kOpen = 10;

// The control codes of the server control calls (command 8) in the
// journal, in order.
std::vector<int> ctl_codes(const sd_served& s) {
  std::vector<int> out;
  for (const auto& l : s.lines()) {
    const size_t p = l.find("\"cmd\": ");
    if (p == std::string::npos || std::atoi(l.c_str() + p + 7) != 8) continue;
    const size_t q = l.find("\"cmd\": ", p + 7);
    if (q != std::string::npos) out.push_back(std::atoi(l.c_str() + q + 7));
  }
  return out;
}

// The connection number of each journal line whose command is cmd.
std::vector<int> conns_of(const sd_served& s, int cmd) {
  std::vector<int> out;
  for (const auto& l : s.lines()) {
    const size_t p = l.find("\"cmd\": ");
    if (p == std::string::npos || std::atoi(l.c_str() + p + 7) != cmd) continue;
    const size_t c = l.find("\"conn\": ");
    out.push_back(c == std::string::npos ? -1 : std::atoi(l.c_str() + c + 8));
  }
  return out;
}

size_t count_of(const std::vector<int>& v, int x) { return static_cast<size_t>(std::count(v.begin(), v.end(), x)); }

// The tail of v from the first x on.
std::vector<int> from(const std::vector<int>& v, int x) {
  const auto it = std::find(v.begin(), v.end(), x);
  return {it, v.end()};
}

struct session {
  errp_rec err{};
  zqsd_cli* cli = nullptr;
  explicit session(const sd_served& s, const std::string& query = "") {
    cli = sd_connect(s, &err, query.empty() ? "read_timeout=1" : "read_timeout=1&" + query);
  }
  ~session() { zqsd_cli_exit(cli); }
};

enum class breakage { server_drops_reply, reply_lost, request_lost, connection_gone };

struct lost_case {
  const char* what;
  std::vector<std::string> args;
  breakage how;
  int recovery;  // the context call that recovered the exchange
};

TEST(ZqsdResync, BrokenExchangeIsRecoveredWithTheRequestRunOnce) {
  const lost_case cases[] = {
      {"reply dropped after the server wrote", {"--fault", "13:drop:1"}, breakage::server_drops_reply, 105},
      {"reply lost on the way back", {}, breakage::reply_lost, 105},
      {"request lost on the way out", {}, breakage::request_lost, 104},
      {"connection gone before the send", {}, breakage::connection_gone, 104},
  };
  // The packer "none" sends the block from the caller's buffer, and the
  // resend must carry it again.
  for (const char* packer : {"lz4", "none"})
  for (const auto& c : cases) {
    sd_served s(c.args);
    s.put("f.bin", "");
    session ss(s, std::string("pack=") + packer);
    ASSERT_NE(ss.cli, nullptr) << c.what << ": " << ss.err.msg;
    ASSERT_EQ(zqsd_cli_fix_enable(ss.cli), 0) << c.what << ": " << ss.err.msg;
    zqsd_cli_file* f = zqsd_cli_open(ss.cli, "/f.bin", kRdwr | kCreat);
    ASSERT_NE(f, nullptr) << c.what;
    const std::string a = random_bytes(70000), b = random_bytes(5000);
    if (c.how == breakage::reply_lost) zqsd_cli_set_test_state(ss.cli, 1);
    if (c.how == breakage::request_lost) zqsd_cli_set_test_state(ss.cli, 2);
    if (c.how == breakage::connection_gone) net_close(&ss.cli->nc);
    EXPECT_EQ(zqsd_cli_write(f, a.data(), static_cast<int>(a.size())), static_cast<int>(a.size()))
        << c.what << ": " << ss.err.msg;
    // The session carries on in step: the file handle and the server's
    // position survived, and the next exchanges match their requests.
    EXPECT_EQ(zqsd_cli_write(f, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size())) << c.what;
    std::string back(a.size() + b.size(), '\0');
    EXPECT_EQ(zqsd_cli_pread(f, back.data(), static_cast<int>(back.size()), 0), static_cast<int>(back.size()))
        << c.what;
    EXPECT_TRUE(back == a + b) << c.what;
    EXPECT_TRUE(s.get("f.bin") == a + b) << c.what;
    EXPECT_EQ(ss.cli->fix_failed, 0) << c.what;
    EXPECT_EQ(ss.cli->test_state, 0) << c.what;

    const auto cmds = s.commands();
    EXPECT_EQ(count_of(cmds, kWrite), 2u) << c.what;
    const auto codes = ctl_codes(s);
    ASSERT_GE(codes.size(), 2u) << c.what;
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 2), (std::vector<int>{101, 102})) << c.what;
    EXPECT_EQ(from(codes, 107), (std::vector<int>{107, 106, 103, c.recovery, 103})) << c.what;
    // The session went on over a second connection with the file the
    // first one opened.
    const auto w = conns_of(s, kWrite), o = conns_of(s, kOpen);
    ASSERT_EQ(o.size(), 1u) << c.what;
    EXPECT_NE(w.back(), o[0]) << c.what;
  }
}

struct cut_case {
  const char* what;
  const char* packer;
  int cut;  // bytes the server leaves off its reply; 0: the reply is lost
};

// A large read whose reply breaks off: the repaired reply fills the
// caller's buffer whole, though the broken one had filled part of it.
TEST(ZqsdResync, ReadReplyCutShortIsRepairedWhole) {
  constexpr int kLen = 1 << 20;
  const cut_case cases[] = {
      {"cut in the middle of the data", "none", kLen / 2},
      {"cut in the entries in front of the data", "none", kLen + 40},
      {"cut in the padding", "none", 1},
      {"reply lost", "none", 0},
      {"cut in the middle of the data, lz4", "lz4", kLen / 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (c.cut) args = {"--fault", "12:short_body:1:cut=" + std::to_string(c.cut)};
    sd_served s(args);
    const std::string content = random_bytes(kLen + kLen / 2 + 3);
    s.put("f.bin", content);
    session ss(s, std::string("pack=") + c.packer);
    ASSERT_NE(ss.cli, nullptr) << c.what << ": " << ss.err.msg;
    ASSERT_EQ(zqsd_cli_fix_enable(ss.cli), 0) << c.what << ": " << ss.err.msg;
    zqsd_cli_file* f = zqsd_cli_open(ss.cli, "/f.bin", 0);
    ASSERT_NE(f, nullptr) << c.what;
    if (!c.cut) zqsd_cli_set_test_state(ss.cli, 1);
    std::string back(content.size() + 100, '\x5a');
    ASSERT_EQ(zqsd_cli_read(f, back.data(), kLen), kLen) << c.what << ": " << ss.err.msg;
    EXPECT_EQ(from(ctl_codes(s), 107), (std::vector<int>{107, 106, 103, 105, 103})) << c.what;
    // The session goes on in step from where the repaired read ended.
    const int rest = static_cast<int>(content.size()) - kLen;
    ASSERT_EQ(zqsd_cli_read(f, back.data() + kLen, rest + 100), rest) << c.what << ": " << ss.err.msg;
    EXPECT_TRUE(back.compare(0, content.size(), content) == 0) << c.what;
    EXPECT_EQ(back.substr(content.size()), std::string(100, '\x5a')) << c.what;
    EXPECT_EQ(count_of(s.commands(), 12), 2u) << c.what;
  }
}

TEST(ZqsdResync, RunningContextFailsTheSessionForGood) {
  sd_served s({"--fault", "13:delay:1:seconds=8"});
  s.put("f.bin", "");
  session ss(s);
  ASSERT_NE(ss.cli, nullptr) << ss.err.msg;
  ASSERT_EQ(zqsd_cli_fix_enable(ss.cli), 0) << ss.err.msg;
  zqsd_cli_file* f = zqsd_cli_open(ss.cli, "/f.bin", kRdwr | kCreat);
  ASSERT_NE(f, nullptr);
  const std::string a = random_bytes(4096);
  EXPECT_EQ(zqsd_cli_write(f, a.data(), static_cast<int>(a.size())), -1);
  EXPECT_EQ(ss.err.verrno, -40);
  EXPECT_EQ(ss.cli->fix_failed, 1);
  EXPECT_EQ(from(ctl_codes(s), 107), (std::vector<int>{107, 106}));
  const size_t seen = s.lines().size();
  // Every later call fails as a time-out, without traffic.
  char info[4096];
  std::string buf(16, '\0');
  EXPECT_EQ(zqsd_cli_info(ss.cli, info, sizeof info), -1);
  EXPECT_EQ(ss.err.verrno, -40);
  EXPECT_EQ(zqsd_cli_pread(f, buf.data(), 16, 0), -1);
  EXPECT_EQ(ss.err.verrno, -40);
  EXPECT_EQ(zqsd_cli_ping(ss.cli), -1);
  EXPECT_EQ(ss.err.verrno, -40);
  EXPECT_EQ(zqsd_cli_fix_enable(ss.cli), -1);
  EXPECT_EQ(ss.err.verrno, -40);
  EXPECT_EQ(s.lines().size(), seen);
}

struct reconnect_case {
  const char* what;
  const char* login_fault;  // on every login after the first session's two
  size_t connections;       // the first and the reconnects
};

TEST(ZqsdResync, ReconnectsAreBounded) {
  const reconnect_case cases[] = {
      {"logins time out: three tries", "1:drop:all:after=2", 4},
      {"login refused: no second try", "1:errno:all:after=2,errno=-38", 2},
  };
  for (const auto& c : cases) {
    sd_served s({"--fault", "4:drop:1:after=1", "--fault", c.login_fault});
    session ss(s);
    ASSERT_NE(ss.cli, nullptr) << c.what << ": " << ss.err.msg;
    ASSERT_EQ(zqsd_cli_fix_enable(ss.cli), 0) << c.what << ": " << ss.err.msg;
    char info[4096];
    EXPECT_EQ(zqsd_cli_info(ss.cli, info, sizeof info), -1) << c.what;
    EXPECT_EQ(ss.err.verrno, -40) << c.what;
    EXPECT_EQ(ss.cli->fix_failed, 1) << c.what;
    auto logins = conns_of(s, 1);
    logins.erase(std::unique(logins.begin(), logins.end()), logins.end());
    EXPECT_EQ(logins.size(), c.connections) << c.what;
    EXPECT_EQ(count_of(ctl_codes(s), 107), 0u) << c.what;
  }
}

TEST(ZqsdResync, OffAgainTheBrokenExchangeFailsAndCloses) {
  sd_served s({"--fault", "4:drop:1:after=1"});
  session ss(s);
  ASSERT_NE(ss.cli, nullptr) << ss.err.msg;
  ASSERT_EQ(zqsd_cli_fix_enable(ss.cli), 0) << ss.err.msg;
  EXPECT_EQ(ss.cli->fix_enable, 1);
  EXPECT_EQ(zqsd_cli_fix_disable(ss.cli), 0);
  char info[4096];
  EXPECT_EQ(zqsd_cli_info(ss.cli, info, sizeof info), -1);
  EXPECT_EQ(ss.err.verrno, -40);
  EXPECT_EQ(ss.cli->fix_failed, 0);
  EXPECT_FALSE(zqsd_cli_connected(ss.cli));
  EXPECT_EQ(ctl_codes(s), (std::vector<int>{101, 102}));
}

}  // namespace
