// Sessions against the stand-in zqsd server: the logins, the info text and
// the feature flags, the time-out keys, ping and exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "libzqsd/libzqsd.h"
#include "lib/libzqsd/sd_fixture.h"

namespace {

std::string pwd_form_by_openssl(const std::string& pwd) {
  std::string out = run_shell("printf %s '" + pwd + "' | openssl sha1 -binary | base64");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return "{SHA}" + out;
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(ZqsdSession, PlainLoginIsRefusedWithoutTls) {
  sd_served s;
  errp_rec err{};
  zqsd_cli* cli = zqsd_cli_connect2(s.url().c_str(), &err);
  ASSERT_EQ(cli, nullptr);
  EXPECT_EQ(err.verrno, VERR_ACCESS_DENIED);
  EXPECT_TRUE(has(err.msg, "allow_plain_login")) << err.msg;
  // Only the probe went out: neither the user nor any password form.
  const std::string j = s.journal();
  EXPECT_EQ(s.commands(), std::vector<int>({1}));
  EXPECT_FALSE(has(j, "\"zq\"")) << j;
  EXPECT_FALSE(has(j, "{SHA}")) << j;
}

TEST(ZqsdSession, PlainLoginWhenAllowedSendsThePasswordForm) {
  sd_served s;
  errp_rec err{};
  zqsd_cli* cli = sd_connect(s, &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  EXPECT_EQ(cli->os_type, 1);
  EXPECT_EQ(cli->srv_proto, 1);
  EXPECT_EQ(zqsd_cli_exit(cli), 0);
  s.settle(2);
  const auto lines = s.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(has(lines[0], "\"user\": \":\"")) << lines[0];
  EXPECT_TRUE(has(lines[1], "\"user\": \"zq\"")) << lines[1];
  EXPECT_TRUE(has(lines[1], "\"passwd\": \"" + pwd_form_by_openssl("secret") + "\"")) << lines[1];
  EXPECT_FALSE(has(s.journal(), "secret"));
  // Login, packer, info, three pings, exit.
  const auto cmds = s.commands();
  EXPECT_EQ(cmds.front(), 1);
  EXPECT_EQ(cmds.back(), 2);
  EXPECT_TRUE(has(lines[2], "\"cmd\": 10001")) << lines[2];
  EXPECT_TRUE(has(lines[2], "\"data\": \"6c7a3400\"")) << lines[2];  // "lz4\0"
}

TEST(ZqsdSession, ChallengeLogin) {
  sd_served s({"--protocol", "2"});
  errp_rec err{};
  zqsd_cli* cli = zqsd_cli_connect2(s.url().c_str(), &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  EXPECT_EQ(strlen(cli->lkey), 40u);
  zqsd_cli_exit(cli);
  const auto cmds = s.commands();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(std::vector<int>(cmds.begin(), cmds.begin() + 3), std::vector<int>({1, 90, 91}));
  EXPECT_FALSE(has(s.journal(), "{SHA}"));
}

// A login key prefix of the wrong length makes no key: the session says
// so instead of a bare status number, and no key goes out.
TEST(ZqsdSession, WrongLengthKeyPrefixIsNamed) {
  sd_served s({"--protocol", "2"});
  setenv("ZQ_LKEY_PREFIX", "ABCDEF", 1);
  errp_rec err{};
  zqsd_cli* cli = zqsd_cli_connect2(s.url().c_str(), &err);
  unsetenv("ZQ_LKEY_PREFIX");
  ASSERT_EQ(cli, nullptr);
  EXPECT_EQ(err.verrno, VERR_INVALID_PARAMETER);
  EXPECT_STREQ(err.msg, "ZQ_LKEY_PREFIX refused: it must hold exactly 5 bytes");
  EXPECT_EQ(s.commands(), std::vector<int>({1, 90}));
}

// Code 1 classifies the server's last errno by the rules of the server's
// system: the plain login told its type (1 here: Windows system codes).
TEST(ZqsdSession, ErrorClassOfTheLastServerErrno) {
  struct row {
    int32_t os_type, eno;
    uint32_t cls;
  } rows[] = {{1, 23, 1}, {1, 55, 2}, {1, 5, 3}, {2, 5, 1}, {2, 6, 2}, {2, -102, 3}, {2, 0, 0}};
  sd_served s;
  errp_rec err{};
  zqsd_cli* cli = sd_connect(s, &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  EXPECT_EQ(cli->os_type, 1);
  for (const auto& r : rows) {
    cli->os_type = r.os_type;
    cli->last_errno = r.eno;
    uint32_t cls = 99;
    EXPECT_EQ(zqsd_cli_ioctl(cli, 1, &cls, sizeof cls), r.eno);
    EXPECT_EQ(cls, r.cls) << r.os_type << " " << r.eno;
  }
  // A server error sets the errno the class is taken from.
  cli->os_type = 2;
  EXPECT_EQ(zqsd_cli_open(cli, "missing", 1), nullptr);
  uint32_t cls = 99;
  EXPECT_EQ(zqsd_cli_ioctl(cli, 1, &cls, sizeof cls), -102);
  EXPECT_EQ(cls, 3u);
  zqsd_cli_exit(cli);
}

TEST(ZqsdSession, WrongCredentials) {
  struct row {
    std::vector<std::string> args;
    std::string cred;
    std::string query;
  } rows[] = {
      {{}, "zq:wrong", "allow_plain_login=1"},
      {{}, "nobody:secret", "allow_plain_login=1"},
      {{"--protocol", "2"}, "zq:wrong", ""},
      {{"--protocol", "2"}, "nobody:secret", ""},
  };
  for (const auto& r : rows) {
    sd_served s(r.args);
    errp_rec err{};
    zqsd_cli* cli = zqsd_cli_connect2(s.url(r.cred, "/", r.query).c_str(), &err);
    EXPECT_EQ(cli, nullptr) << r.cred;
    EXPECT_EQ(err.verrno, 1) << r.cred;
    EXPECT_STREQ(err.msg, "Wrong user or password");
    zqsd_cli_free(cli);
  }
}

TEST(ZqsdSession, AcceptedProbeNeedsNoCredentials) {
  sd_served s({"--accept-probe"});
  errp_rec err{};
  zqsd_cli* cli = zqsd_cli_connect2(s.url().c_str(), &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  zqsd_cli_exit(cli);
  const auto lines = s.lines();
  EXPECT_EQ(s.commands()[1], 20);  // the packer straight after the probe
  EXPECT_FALSE(has(s.journal(), "\"zq\""));
}

TEST(ZqsdSession, NoLoginConnectStopsAtTheServersRefusal) {
  sd_served s;
  errp_rec err{};
  EXPECT_EQ(zqsd_cli_connect_nologin(s.url().c_str(), &err), nullptr);
  EXPECT_EQ(err.verrno, VERR_ACCESS_DENIED);  // the stand-in: "not logged in"
  EXPECT_EQ(s.commands(), std::vector<int>({20}));
}

TEST(ZqsdSession, VersionFlagsAndGates) {
  struct row {
    const char* ver;
    const char* plat;
    int ge153, ge164, ge182, ge185, win;
  } rows[] = {
      {"1.5.2", "linux", 0, 0, 0, 0, 0},   {"1.5.3", "linux", 1, 0, 0, 0, 0},
      {"1.6.4", "linux", 1, 1, 0, 0, 0},   {"1.8.2", "linux", 1, 1, 1, 0, 0},
      {"1.8.5", "linux", 1, 1, 1, 1, 0},   {"1.8.5", "windows", 1, 1, 1, 1, 1},
      {"1.10.0", "Windows", 1, 1, 1, 1, 0},
  };
  for (const auto& r : rows) {
    sd_served s({"--version", r.ver, "--plat", r.plat});
    errp_rec err{};
    zqsd_cli* cli = sd_connect(s, &err);
    ASSERT_NE(cli, nullptr) << r.ver << " " << err.msg;
    EXPECT_STREQ(cli->ver, r.ver);
    EXPECT_EQ(cli->ge_1_5_3, r.ge153) << r.ver;
    EXPECT_EQ(cli->ge_1_6_4, r.ge164) << r.ver;
    EXPECT_EQ(cli->ge_1_8_2, r.ge182) << r.ver;
    EXPECT_EQ(cli->ge_1_8_5, r.ge185) << r.ver;
    EXPECT_EQ(zqsd_cli_srv_is_windows(cli), r.win) << r.plat;
    EXPECT_EQ(zqsd_cli_has_chain(cli), r.ge182);
    const char* lp = zqsd_cli_log_path(cli);
    if (r.ge182) {
      ASSERT_NE(lp, nullptr);
      EXPECT_STREQ(lp, "/var/log/zqsd/zqsd.log");
    } else {
      EXPECT_EQ(lp, nullptr);
      EXPECT_EQ(err.verrno, -12);
      EXPECT_STREQ(err.msg, ZQSD_UPGRADE_MSG);
      EXPECT_STREQ(err.func, "zqsd_cli_log_path");
    }
    zqsd_cli_exit(cli);
  }
}

TEST(ZqsdSession, InfoWithoutVersionClearsEveryFlag) {
  sd_served s({"--no-version"});
  errp_rec err{};
  zqsd_cli* cli = sd_connect(s, &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  EXPECT_STREQ(cli->ver, "");
  EXPECT_EQ(cli->ge_1_5_3 | cli->ge_1_6_4 | cli->ge_1_8_2 | cli->ge_1_8_5, 0);
  char info[4096];
  ASSERT_EQ(zqsd_cli_info(cli, info, sizeof info), 0);
  EXPECT_TRUE(has(info, "plat=[linux]"));
  zqsd_cli_exit(cli);
}

TEST(ZqsdSession, TimeOutKeysAndTheirRanges) {
  struct row {
    const char* query;
    int read_ms, write_ms;
  } rows[] = {
      {"", 15000, 8000},
      {"read_timeout=0", 15000, 8000},
      {"read_timeout=601&write_timeout=600", 15000, 600000},
      {"read_timeout=3&write_timeout=1&connect_timeout=600", 3000, 1000},
      {"read_timeout=&write_timeout=x", 15000, 8000},
  };
  sd_served s;
  for (const auto& r : rows) {
    errp_rec err{};
    zqsd_cli* cli = sd_connect(s, &err, r.query);
    ASSERT_NE(cli, nullptr) << r.query << " " << err.msg;
    EXPECT_EQ(cli->read_timeout, r.read_ms) << r.query;
    EXPECT_EQ(cli->nc.timeout, r.read_ms) << r.query;
    EXPECT_EQ(cli->write_timeout, r.write_ms) << r.query;
    EXPECT_EQ(cli->port, s.port());
    // The kept URL reopens the connection: it names the port but no
    // credentials.
    const std::string port = std::string(":").append(std::to_string(s.port()));
    EXPECT_TRUE(has(cli->conn_url, port)) << cli->conn_url;
    EXPECT_FALSE(has(cli->conn_url, "secret")) << cli->conn_url;
    EXPECT_FALSE(has(cli->conn_url, "zq@")) << cli->conn_url;
    zqsd_cli_exit(cli);
  }
}

TEST(ZqsdSession, PackerKey) {
  sd_served s;
  errp_rec err{};
  zqsd_cli* cli = sd_connect(s, &err, "pack=none");
  ASSERT_NE(cli, nullptr) << err.msg;
  EXPECT_STREQ(cli->pack.name, "none");
  EXPECT_EQ(cli->pack.id, ZCOMP_NONE);
  zqsd_cli_exit(cli);
  // A packer the server does not know fails the connect with its text;
  // a name longer than 15 characters is refused before any traffic.
  EXPECT_EQ(sd_connect(s, &err, "pack=zstd"), nullptr);
  EXPECT_TRUE(has(err.msg, "unsupported packer")) << err.msg;
  EXPECT_EQ(sd_connect(s, &err, "pack=abcdefghijklmnop"), nullptr);
  EXPECT_EQ(err.verrno, VERR_INVALID_PARAMETER);
}

TEST(ZqsdSession, UnsupportedPingStillMeasures) {
  sd_served s({"--ping-unsupported"});
  errp_rec err{};
  zqsd_cli* cli = sd_connect(s, &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  EXPECT_GT(cli->bs, 0);
  EXPECT_EQ(zqsd_cli_ping(cli), 0);
  zqsd_cli_exit(cli);
}

TEST(ZqsdSession, FailedPingFailsTheConnect) {
  sd_served s({"--fault", "20:errno:all:errno=-5,text=ping broken"});
  errp_rec err{};
  EXPECT_EQ(sd_connect(s, &err), nullptr);
  EXPECT_EQ(err.verrno, -5);
}

TEST(ZqsdSession, ReconnectLogsInAgain) {
  sd_served s({"--protocol", "2"});
  errp_rec err{};
  zqsd_cli* cli = zqsd_cli_connect2(s.url().c_str(), &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  ASSERT_EQ(zqsd_cli_reconnect(cli), 0) << err.msg;
  EXPECT_EQ(zqsd_cli_ping(cli), 0) << err.msg;
  zqsd_cli_exit(cli);
  int logins = 0;
  for (int c : s.commands()) logins += c == 91;
  EXPECT_EQ(logins, 2);
}

TEST(ZqsdSession, HandlesAndErrors) {
  int32_t bogus[4] = {7, 0, 0, 0};
  EXPECT_STREQ(zqsd_cli_errstr(bogus), "invalid handle");
  EXPECT_EQ(zqsd_cli_errno(bogus), -1);
  EXPECT_STREQ(zqsd_cli_errstr(nullptr), "invalid handle");
  EXPECT_EQ(zqsd_cli_has_chain(nullptr), 0);
  sd_served s;
  errp_rec err{};
  zqsd_cli* cli = sd_connect(s, &err);
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(zqsd_cli_set_last_errno(cli, -38), 0);
  EXPECT_EQ(zqsd_cli_errno(cli), -38);
  errp_rec copy{};
  EXPECT_EQ(zqsd_cli_get_errp(cli, &copy), 0);
  EXPECT_EQ(copy.verrno, -38);
  char buf[256];
  EXPECT_EQ(zqsd_cli_lsblk(cli, buf, sizeof buf), 0);
  EXPECT_TRUE(has(buf, "sda"));
  zqsd_cli_exit(cli);
}

TEST(ZqsdSession, ConnectFailureIsReported) {
  errp_rec err{};
  // A port nobody listens on: a freshly closed listening socket's.
  int port = 0;
  {
    sd_served s;
    port = s.port();
  }
  EXPECT_EQ(zqsd_cli_connect2(("zqp://zq:secret@127.0.0.1:" + std::to_string(port) + "/").c_str(), &err), nullptr);
  EXPECT_NE(err.verrno, 0);
  EXPECT_EQ(zqsd_cli_connect2("zqp://[::1", &err), nullptr);
  EXPECT_EQ(err.verrno, VERR_INVALID_PARAMETER);
}

}  // namespace
