#include "libzqcli/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/string/str_url.h"
#include "support/test_util.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A client file in a directory of its own, chosen as the configuration.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZQ_ENV_CONF_DIR");
    unsetenv("ZQ_CACHE");
    write_file(file(), R"([conf]
connect_timeout=9
read_timeout=21
[session/srv]
prot=zqp
ip=10.0.0.5
port=6688
proxy=p1
[session/v6]
prot=zqp
ip=fe80__1
port=6686
use_ssl=1
[session/odd]
prot=gopher
[session/noip]
prot=zqp
port=1
[session/cred]
prot=zqp
ip=h
user=a:b@c
pwd="p/w d%?#&x"
[session/_Quick_Connection]
prot=zqp
ip=q
)");
    ASSERT_EQ(zq_conf_try_dir(dir.path.c_str()), 0);
  }
  std::string file() const { return dir.path + "/zq_client.ini"; }
  // The resolved name, or "ERR:" and the error text.
  static std::string resolve(const std::string& text) {
    char out[URL_BUF_SIZE];
    errp_rec err{};
    if (conf_client_path_2_url(text.c_str(), out, &err) != 0) return "ERR:" + std::string(errp_str(&err));
    return out;
  }
  temp_dir dir;
};

TEST_F(ClientTest, SessionPathsResolve) {
  ASSERT_EQ(conf_walk_item(nullptr, nullptr), 0);  // adds localhost and network
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"///srv/dev/sda?pack=lz4", "zqp://10.0.0.5:6688/dev/sda?proxy=p1&pack=lz4"},
      {"///srv", "zqp://10.0.0.5:6688?proxy=p1"},
      {"///v6/dev/sdb", "zqps://[fe80::1]:6686/dev/sdb"},
      {"///localhost/tmp/x", "/tmp/x"},
      {"///localhost/tmp/x?vol_idx=1", "/tmp/x?vol_idx=1"},
      {"///network", "net://network"},
      {"/dev/sda?x=1", "/dev/sda?x=1"},
      {"zqp://h:1/x", "zqp://h:1/x"},
      {"///nope/x", "ERR:'nope' does not exist"},
      {"///odd/x", "ERR:Unsupported protocol [gopher]"},
      {"///noip/x", "ERR:Failed to get ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.text), c.want) << c.text;
  char text[URL_BUF_SIZE] = "///v6/a";
  ASSERT_EQ(conf_client_path_2_url_inplace(text), 0);
  EXPECT_STREQ(text, "zqps://[fe80::1]:6686/a");
}

TEST_F(ClientTest, CredentialsSurviveTheUrl) {
  const std::string url = resolve("///cred/d");
  SCOPED_TRACE(url);
  // python's reading of the URL (split, then percent-decoded) and ours.
  EXPECT_EQ(run_python("from urllib.parse import urlsplit, unquote\n"
                       "u = urlsplit('" + url + "')\n"
                       "print(unquote(u.username) + '|' + unquote(u.password) + '|' + u.hostname + '|' + u.path)"),
            "a:b@c|p/w d%?#&x|h|/d\n");
  const parsed_url p(url.c_str());
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(p.url.user, "a:b@c");
  EXPECT_STREQ(p.url.passwd, "p/w d%?#&x");
}

// A profile whose URL would not read back its own host, port and password
// is refused: when read from the file, and when written.
TEST_F(ClientTest, HostsAndPortsTheUrlCannotCarryAreRefused) {
  write_file(file(), R"([session/at]
prot=zqp
ip=fe80__1:b@c
port=6686
use_ssl=1
user=ap1
pwd=pw
[session/slash]
prot=zqp
ip=/lz.ip1686
[session/port]
prot=zqp
ip=h
port=66/x
[session/big]
prot=zqp
ip=h
port=65536
[session/zone]
prot=zqp
ip=fe80__1%eth0
port=6686
user=ap1
pwd=pw@x
)");
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"///at/dev/sda", "ERR:'at' ip [fe80__1:b@c] is not a host name or address"},
      {"///slash/x", "ERR:'slash' ip [/lz.ip1686] is not a host name or address"},
      {"///port/x", "ERR:'port' port [66/x] is not a number up to 65535"},
      {"///big/x", "ERR:'big' port [65536] is not a number up to 65535"},
      {"///zone/x", "zqp://ap1:pw%40x@[fe80::1%eth0]:6686/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.text), c.want) << c.text;
  // python's reading of the one that resolves agrees.
  EXPECT_EQ(run_python("from urllib.parse import urlsplit, unquote\n"
                       "u = urlsplit('" + resolve("///zone/x") + "')\n"
                       "print(u.username, unquote(u.password), u.hostname, u.port, u.path, sep='|')"),
            "ap1|pw@x|fe80::1%eth0|6686|/x\n");

  conf_client_info info{};
  ASSERT_EQ(conf_client_get_info("at", &info, nullptr), 0);
  char url[URL_BUF_SIZE] = "x";
  EXPECT_EQ(conf_client_info_2_url(&info, url, sizeof url), -1);
  EXPECT_STREQ(url, "");
  // Written: refused whole, the file unchanged.
  const std::string before = run_shell("cat '" + file() + "'");
  snprintf(info.name, sizeof info.name, "new");
  EXPECT_EQ(conf_client_set_info(&info), -1);
  snprintf(info.ip, sizeof info.ip, "h");
  snprintf(info.port, sizeof info.port, "6686 ");
  EXPECT_EQ(conf_client_set_info(&info), -1);
  EXPECT_EQ(run_shell("cat '" + file() + "'"), before);
  snprintf(info.port, sizeof info.port, "6686");
  EXPECT_EQ(conf_client_set_info(&info), 0);
  EXPECT_EQ(resolve("///new/x"), "zqps://ap1:pw@h:6686/x");
}

TEST_F(ClientTest, ValuesTooLongAreRefusedNotCut) {
  conf_client_info info{};
  info.prot = CONF_CLIENT_ZQP;
  snprintf(info.name, sizeof info.name, "long");
  snprintf(info.ip, sizeof info.ip, "h");
  ASSERT_EQ(conf_client_set_info(&info), 0);
  run_shell("sed -i 's/^pwd=$/pwd=" + std::string(300, 'p') + "/' '" + file() + "'");
  errp_rec err{};
  EXPECT_EQ(conf_client_get_info("long", &info, &err), -1);
  EXPECT_STREQ(errp_str(&err), "'long' pwd is longer than 255 bytes");
  EXPECT_EQ(resolve("///" + std::string(300, 's') + "/x"), "ERR:session name is longer than 255 bytes");
}

TEST_F(ClientTest, ProfilesAreWrittenPrivatelyAndReadBack) {
  unlink(file().c_str());
  conf_client_info info{};
  info.prot = CONF_CLIENT_ZQP;
  info.use_ssl = 1;
  snprintf(info.name, sizeof info.name, "box");
  snprintf(info.ip, sizeof info.ip, "10.1.1.1");
  snprintf(info.port, sizeof info.port, "7000");
  snprintf(info.user, sizeof info.user, "bob");
  snprintf(info.pwd, sizeof info.pwd, "s3cret");
  snprintf(info.bs, sizeof info.bs, "1M");
  snprintf(info.fmod, sizeof info.fmod, "600");
  snprintf(info.dmod, sizeof info.dmod, "700");
  ASSERT_EQ(conf_client_set_info(&info), 0);
  struct stat sb{};
  ASSERT_EQ(stat(file().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(run_python("import configparser\nc = configparser.ConfigParser()\n"
                       "c.read('" + file() + "', encoding='utf-8-sig')\n"
                       "s = c['session/box']\n"
                       "print(','.join(s[k] for k in ['prot','use_ssl','ip','port','user','pwd','bs','fmod','dmod','proxy']))"),
            "zqp,1,10.1.1.1,7000,bob,s3cret,1M,600,700,\n");
  conf_client_info back{};
  ASSERT_EQ(conf_client_get_info("box", &back, nullptr), 0);
  EXPECT_EQ(back.prot, CONF_CLIENT_ZQP);
  EXPECT_EQ(back.use_ssl, 1);
  EXPECT_STREQ(back.pwd, "s3cret");
  EXPECT_STREQ(back.dmod, "700");
  char url[URL_BUF_SIZE];
  EXPECT_EQ(conf_client_info_2_url(&back, url, sizeof url), 0);
  EXPECT_STREQ(url, "zqps://bob:s3cret@10.1.1.1:7000");
  char small[8];
  EXPECT_EQ(conf_client_info_2_url(&back, small, sizeof small), 34);
  EXPECT_STREQ(small, "");

  snprintf(info.name, sizeof info.name, "a]b");
  EXPECT_EQ(conf_client_set_info(&info), -1);
  EXPECT_EQ(conf_client_is_exist("a]b"), 0);
  info.prot = CONF_CLIENT_LOC;  // only zqp and net profiles are written
  snprintf(info.name, sizeof info.name, "loc2");
  EXPECT_EQ(conf_client_set_info(&info), 0);
  EXPECT_EQ(conf_client_is_exist("loc2"), 0);
  EXPECT_EQ(conf_client_is_exist("box"), 1);
  EXPECT_EQ(conf_client_copy_move("box", "box2"), 0);
  EXPECT_EQ(conf_client_is_exist("box"), 0);
  ASSERT_EQ(conf_client_get_info("box2", &back, nullptr), 0);
  EXPECT_STREQ(back.user, "bob");
  EXPECT_EQ(conf_client_del("box2"), 0);
  EXPECT_EQ(conf_client_is_exist("box2"), 0);
}

TEST_F(ClientTest, WalkListsReadableSessions) {
  std::vector<std::string> seen;
  ASSERT_EQ(conf_walk_item(
                [](void* user, const char* name, int32_t prot) {
                  static_cast<std::vector<std::string>*>(user)->push_back(std::string(name) + "=" +
                                                                          std::to_string(prot));
                },
                &seen),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"srv=4", "v6=4", "cred=4", "localhost=2"}));
}

TEST_F(ClientTest, TimeoutsFromTheFileUnderTheUrlsOwn) {
  char url[URL_BUF_SIZE] = "zqp://h:1/x?read_timeout=30";
  ASSERT_EQ(zq_conf_add_timeouts(url), 0);
  EXPECT_EQ(url_get_query_int(url, "read_timeout", 0), 30);
  EXPECT_EQ(url_get_query_int(url, "connect_timeout", 0), 9);
  EXPECT_EQ(url_get_query_int(url, "write_timeout", 0), 8);
  EXPECT_EQ(zq_conf_get_int("read_timeout"), 21);
  EXPECT_EQ(zq_conf_get_int("write_timeout"), 8);
  EXPECT_EQ(zq_conf_get_int("bs"), -1);
  ASSERT_EQ(zq_conf_set_int("write_timeout", 3), 0);
  EXPECT_EQ(zq_conf_get_int("write_timeout"), 3);

  unlink(file().c_str());  // without a client file: the defaults
  char plain[URL_BUF_SIZE] = "/dev/sda";
  ASSERT_EQ(zq_conf_add_timeouts(plain), 0);
  EXPECT_STREQ(plain, "/dev/sda?connect_timeout=6&read_timeout=15&write_timeout=8");
  EXPECT_EQ(zq_conf_get_int("connect_timeout"), 6);
  EXPECT_EQ(resolve("///srv/x"), "ERR:conf_load [" + file() + "] failed");
}

TEST_F(ClientTest, DirectoryPathsAndCache) {
  EXPECT_STREQ(zq_conf_client_file(), file().c_str());
  EXPECT_EQ(std::string(getenv("ZQ_PROXY_FILE")), dir.path + "/zq_proxy.ini");
  EXPECT_EQ(zq_conf_try_dir((dir.path + "/missing").c_str()), -1);
  EXPECT_STREQ(zq_conf_client_file(), file().c_str());

  ASSERT_EQ(zq_conf_set_str("cache_dir", "/var//tmp/c"), 0);
  EXPECT_STREQ(getenv("ZQ_CACHE"), "/var//tmp/c");
  unsetenv("ZQ_CACHE");
  char out[256];
  ASSERT_EQ(zq_conf_get_str("cache_dir", out, sizeof out), 0);
  EXPECT_STREQ(out, "/var/tmp/c");
  setenv("ZQ_CACHE", "/elsewhere", 1);
  zq_conf_get_str("cache_dir", out, sizeof out);
  EXPECT_STREQ(out, "/elsewhere");
  unsetenv("ZQ_CACHE");
  ASSERT_EQ(zq_conf_try_dir(dir.path.c_str()), 0);
  EXPECT_STREQ(getenv("ZQ_CACHE"), "/var/tmp/c");

  // The set-up of the other program's layout prefers its own file name.
  write_file(dir.path + "/zqdk-gui-user.ini", "");
  ASSERT_EQ(zq_conf_set_path(dir.path.c_str()), 0);
  EXPECT_EQ(std::string(zq_conf_client_file()), dir.path + "/zqdk-gui-user.ini");
  setenv("ZQ_ENV_CONF_DIR", "/nowhere", 1);
  ASSERT_EQ(zq_conf_set_path(dir.path.c_str()), 0);
  EXPECT_STREQ(zq_conf_client_file(), "/nowhere/zq_client.ini");
  EXPECT_STREQ(getenv("ZQ_PROXY_FILE"), "/nowhere/zq_proxy.ini");
  unsetenv("ZQ_ENV_CONF_DIR");
}

}  // namespace
