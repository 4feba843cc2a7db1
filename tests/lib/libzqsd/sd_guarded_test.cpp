// The server control calls the server acts on, against the stand-in zqsd
// server: the user and password call goes out on zqps only (the stand-in
// behind stunnel4) with both values scrambled under the login key, and the
// disk tool call sends only its four argument forms, refusing any value
// that could become more than one word of the server's command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/libssl/tls_fixture.h"
#include "lib/libzqsd/sd_fixture.h"
#include "libzqsd/libzqsd.h"

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(ZqsdGuarded, UserAndPasswordOnZqpsOnly) {
  sd_served s({"--protocol", "2"});
  errp_rec err{};
  zqsd_cli* cli = zqsd_cli_connect2(s.url().c_str(), &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  const size_t before = s.commands().size();
  EXPECT_EQ(zqsd_cli_srv_set_user(cli, "bob", "pw1"), -1);
  EXPECT_EQ(err.verrno, VERR_ACCESS_DENIED);
  EXPECT_EQ(s.commands().size(), before);  // nothing sent
  zqsd_cli_exit(cli);

  tls_certs certs;
  certs.make_server("srv", "ca", "IP:127.0.0.1,DNS:localhost");
  setenv("ZQ_CA_FILE", certs.path("ca.crt").c_str(), 1);
  stunnel_peer tls(certs, "srv", s.port());
  ASSERT_TRUE(tls.ready());
  cli = zqsd_cli_connect2(("zqps://zq:secret@localhost:" + std::to_string(tls.port()) + "/").c_str(), &err);
  unsetenv("ZQ_CA_FILE");
  ASSERT_NE(cli, nullptr) << err.msg;
  ASSERT_EQ(zqsd_cli_srv_set_user(cli, "bob", "pw1"), 0) << err.msg;
  // A line end would add a line of its own: refused, nothing sent.
  const size_t sent = s.commands().size();
  EXPECT_EQ(zqsd_cli_srv_set_user(cli, "bob\npasswd=x", "pw1"), -1);
  EXPECT_EQ(err.verrno, VERR_INVALID_PARAMETER);
  EXPECT_EQ(s.commands().size(), sent);
  ASSERT_EQ(zqsd_cli_srv_set_user(cli, "eve", ""), 0) << err.msg;
  zqsd_cli_exit(cli);
  const std::string j = s.journal();
  // The server unscrambled both values with its login key; the wire held
  // neither in clear ("pw1" is 707731 in hex).
  EXPECT_TRUE(has(j, "\"srvctl\": 11, \"user\": \"bob\", \"passwd\": \"pw1\"")) << j;
  EXPECT_TRUE(has(j, "\"srvctl\": 11, \"user\": \"eve\", \"passwd\": \"\"")) << j;
  EXPECT_FALSE(has(j, "707731")) << j;
}

TEST(ZqsdGuarded, DiskToolSendsOnlyItsFourForms) {
  sd_served s;
  errp_rec err{};
  zqsd_cli* cli = sd_connect(s, &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  char out[256];
  struct ok_row {
    int call;
    const char *test, *dev, *out;
  } oks[] = {
      {ZQSD_SMART_SCAN, nullptr, nullptr, "/dev/sda -d scsi # /dev/sda, SCSI device\n"},
      {ZQSD_SMART_INFO, nullptr, "/dev/sda", "smartctl --smart=on -j -a /dev/sda\n"},
      {ZQSD_SMART_TEST, "short", "/dev/disk/by-id/ata_X-1.2", "smartctl -t force -t short /dev/disk/by-id/ata_X-1.2\n"},
      {ZQSD_SMART_TEST, "select,10-20", "sdb", "smartctl -t force -t select,10-20 sdb\n"},
      {ZQSD_SMART_ABORT, nullptr, "/dev/nvme0n1", "smartctl -X /dev/nvme0n1\n"},
  };
  for (const auto& r : oks) {
    ASSERT_EQ(zqsd_cli_smart(cli, r.call, r.test, r.dev, out, sizeof out), 0) << err.msg;
    EXPECT_STREQ(out, r.out);
  }
  const size_t before = s.commands().size();
  struct bad_row {
    int call;
    const char *test, *dev;
  } bads[] = {
      {ZQSD_SMART_INFO, nullptr, "-a"},          {ZQSD_SMART_INFO, nullptr, "/dev/sda;reboot"},
      {ZQSD_SMART_INFO, nullptr, "/dev/sda -d"}, {ZQSD_SMART_INFO, nullptr, "$(id)"},
      {ZQSD_SMART_INFO, nullptr, ""},            {ZQSD_SMART_ABORT, nullptr, nullptr},
      {ZQSD_SMART_TEST, "-x", "/dev/sda"},       {ZQSD_SMART_TEST, "short /dev/sdb", "/dev/sda"},
      {ZQSD_SMART_TEST, nullptr, "/dev/sda"},    {ZQSD_SMART_TEST, "short", "/dev/sd\na"},
      {7, nullptr, "/dev/sda"},
  };
  for (const auto& r : bads) {
    EXPECT_EQ(zqsd_cli_smart(cli, r.call, r.test, r.dev, out, sizeof out), -1) << (r.dev ? r.dev : "(null)");
    EXPECT_EQ(err.verrno, VERR_INVALID_PARAMETER);
  }
  EXPECT_EQ(s.commands().size(), before);
  // An output larger than the caller's buffer is refused, not cut.
  char tiny[8];
  EXPECT_EQ(zqsd_cli_smart(cli, ZQSD_SMART_SCAN, nullptr, nullptr, tiny, sizeof tiny), -1);
  zqsd_cli_exit(cli);
}

}  // namespace
