// zqps sessions: the stand-in zqsd server behind stunnel4 with a
// certificate made by openssl. The plain login goes out over a verified
// TLS connection without any setting; a certificate the client cannot
// verify ends the connect before any login. The name checked is the
// certificate's DNS name.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/libssl/tls_fixture.h"
#include "lib/libzqsd/sd_fixture.h"
#include "libzqsd/libzqsd.h"

namespace {

TEST(ZqsdTls, PlainLoginOverVerifiedTls) {
  tls_certs certs;
  certs.make_server("srv", "ca", "IP:127.0.0.1,DNS:localhost");
  certs.make_server("bad", "otherca", "IP:127.0.0.1,DNS:localhost");
  setenv("ZQ_CA_FILE", certs.path("ca.crt").c_str(), 1);
  sd_served s;
  stunnel_peer good(certs, "srv", s.port());
  ASSERT_TRUE(good.ready());
  errp_rec err{};
  const std::string url = "zqps://zq:secret@localhost:" + std::to_string(good.port()) + "/";
  zqsd_cli* cli = zqsd_cli_connect2(url.c_str(), &err);
  ASSERT_NE(cli, nullptr) << err.msg;
  EXPECT_NE(cli->nc.ssl, nullptr);
  s.put("f", "over tls");
  zqsd_cli_file* f = zqsd_cli_open(cli, "f", 1);
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  EXPECT_EQ(zqsd_cli_read(f, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "over tls");
  zqsd_cli_exit(cli);
  EXPECT_NE(s.journal().find("\"user\": \"zq\""), std::string::npos);

  stunnel_peer bad(certs, "bad", s.port());
  ASSERT_TRUE(bad.ready());
  const size_t before = s.commands().size();
  EXPECT_EQ(zqsd_cli_connect2(("zqps://zq:secret@localhost:" + std::to_string(bad.port()) + "/").c_str(), &err),
            nullptr);
  EXPECT_EQ(s.commands().size(), before);  // nothing reached the server
  unsetenv("ZQ_CA_FILE");
}

}  // namespace
