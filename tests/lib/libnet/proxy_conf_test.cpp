#include "libnet/proxy_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "liblog/log2.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vector.h"
#include "libzqcli/client.h"
#include "support/test_util.h"

namespace {

proxy_info make(int proto, const char* ip, int port, const char* user, const char* pwd) {
  proxy_info p{};
  p.proto = proto;
  snprintf(p.ip, sizeof p.ip, "%s", ip);
  p.port = port;
  snprintf(p.user, sizeof p.user, "%s", user);
  snprintf(p.pwd, sizeof p.pwd, "%s", pwd);
  return p;
}

// conf_proxy_get's result, and its error text or the chosen proxy.
std::string get(const char* url, const char* name) {
  proxy_info p{};
  errp_rec err{};
  const int rc = conf_proxy_get(url, name, &p, &err);
  if (rc < 0) return std::to_string(rc) + ":" + errp_str(&err);
  return std::to_string(rc) + ":" + std::to_string(p.proto) + "," + p.ip + "," + std::to_string(p.port) + "," +
         p.user + "," + p.pwd;
}

class ProxyConfTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("http_proxy");
    unsetenv("ZQ_PROXY_FILE");
    unsetenv("ZQ_ENV_CONF_DIR");
    file = dir.path + "/zq_proxy.ini";
  }
  void TearDown() override {
    unsetenv("http_proxy");
    unsetenv("ZQ_PROXY_FILE");
  }
  temp_dir dir;
  std::string file;
};

TEST_F(ProxyConfTest, ChoosingTheProxy) {
  EXPECT_EQ(get("", ""), "1:0,,0,,");
  EXPECT_EQ(get(nullptr, nullptr), "1:0,,0,,");
  setenv("http_proxy", "socks5://127.0.0.1:1080", 1);
  EXPECT_EQ(get("", ""), "0:3,127.0.0.1,1080,,");
  setenv("http_proxy", "http://", 1);
  EXPECT_EQ(get("", ""), "-1:proxy ip is empty");
  setenv("http_proxy", "http://h:99999", 1);
  EXPECT_EQ(get("", ""), "-1:env url [url parser error] invalid");
  // Cleared by a script: no proxy, as curl takes it.
  setenv("http_proxy", "", 1);
  EXPECT_EQ(get("", ""), "1:0,,0,,");
  unsetenv("http_proxy");
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://u%3Ax:p%40ss@proxy.example:3128", "0:1,proxy.example,3128,u:x,p@ss"},
      {"socks4://10.1.1.1:1080", "0:2,10.1.1.1,1080,,"},
      {"socks5://[::1]:1080", "0:3,::1,1080,,"},
      {"http://proxy.example", "-1:proxy port is empty"},
      {"https://proxy.example:443", "-1:proxy protocol [https] Unsupported\n"},
      {"HTTP://proxy.example:1", "-1:proxy protocol [HTTP] Unsupported\n"},
      {"http://:8080", "-1:proxy ip is empty"},
      // An invalid URL is not shown: it may hold a password.
      {"http://u:hunter2@h:70000", "-1:proxy url [url parser error] invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.url, "p1"), c.want) << c.url;
  EXPECT_EQ(get("", "p1"),
            "-1:the proxy [p1] is named, but no proxy file is set: name one with the environment variable "
            "ZQ_PROXY_FILE (a zq_proxy.ini holding the proxy), or give the proxy as proxy_url=");
}

TEST_F(ProxyConfTest, FileRoundTripsPrivatelyWithHexPasswords) {
  const std::string pwd = "p@ss:w/ord \xc3\xbc;#=";
  const proxy_info p = make(PROXY_SOCKS5, "10.9.8.7", 1080, "al ice", pwd.c_str());
  ASSERT_EQ(conf_proxy_save(file.c_str(), "p1", &p), 0);
  struct stat sb{};
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // python reads the file and decodes the password from its hex form.
  EXPECT_EQ(run_python("import configparser\nc = configparser.ConfigParser(interpolation=None)\n"
                       "c.read('" + file + "', encoding='utf-8-sig')\ns = c['p1']\n"
                       "print(s['proto'], s['ip'], s['port'], s['user'], bytes.fromhex(s['pwd']).hex(), sep='|')"),
            "socks5|10.9.8.7|1080|al ice|" + hex(pwd) + "\n");
  EXPECT_EQ(run_shell("grep -c 'p@ss' '" + file + "' || true"), "0\n");

  proxy_info back{};
  char url[URL_BUF_SIZE];
  errp_rec err{};
  ASSERT_EQ(conf_proxy_load(file.c_str(), "p1", &back, url, &err), 0) << errp_str(&err);
  EXPECT_EQ(back.proto, PROXY_SOCKS5);
  EXPECT_STREQ(back.proto_name, "socks5");
  EXPECT_STREQ(back.ip, "10.9.8.7");
  EXPECT_EQ(back.port, 1080);
  EXPECT_STREQ(back.user, "al ice");
  EXPECT_EQ(std::string(back.pwd), pwd);
  EXPECT_EQ(run_python("from urllib.parse import urlsplit, unquote\nu = urlsplit('" + std::string(url) + "')\n"
                       "print(u.scheme, unquote(u.username), unquote(u.password).encode().hex(), u.hostname, u.port, "
                       "sep='|')"),
            "socks5|al ice|" + hex(pwd) + "|10.9.8.7|1080\n");

  // Chosen by name through the variable the client set-up exports.
  setenv("ZQ_PROXY_FILE", file.c_str(), 1);
  EXPECT_EQ(get("", "p1"), "0:3,10.9.8.7,1080,al ice," + pwd);
  EXPECT_EQ(get("", "p2"), "-1:proxy name [p2] does not exist");
  setenv("ZQ_PROXY_FILE", (dir.path + "/none.ini").c_str(), 1);
  EXPECT_EQ(get("", "p1"), "-1:conf_load [" + dir.path + "/none.ini] failed [No such file or directory]");
  // A name too long to quote whole before the reason is told by its length.
  const std::string tall = dir.path + "/" + std::string(4200, 'n');
  setenv("ZQ_PROXY_FILE", tall.c_str(), 1);
  EXPECT_EQ(get("", "p1"), "-1:conf_load of the proxy file failed [File name too long]: its name holds " +
                               std::to_string(tall.size()) + " characters");
}

TEST_F(ProxyConfTest, BadEntriesAreRefused) {
  std::ofstream(file) << "[badhex]\nproto=http\nip=h\nport=1\nuser=u\npwd=zz\n"
                      << "[oddhex]\nproto=http\nip=h\nport=1\nuser=u\npwd=616\n"
                      << "[nul]\nproto=http\nip=h\nport=1\nuser=u\npwd=610062\n"
                      << "[proto]\nproto=gopher\nip=h\nport=1\n"
                      << "[noport]\nproto=socks4\nip=h\n"
                      << "[plain]\nproto=socks4\nip=h\nport=9\n";
  setenv("ZQ_PROXY_FILE", file.c_str(), 1);
  EXPECT_EQ(get("", "badhex"), "-1:proxy pwd [badhex] invalid");
  EXPECT_EQ(get("", "oddhex"), "-1:proxy pwd [oddhex] invalid");
  EXPECT_EQ(get("", "nul"), "-1:proxy pwd [nul] invalid");
  EXPECT_EQ(get("", "proto"), "-1:proxy protocol [gopher] Unsupported\n");
  EXPECT_EQ(get("", "noport"), "-1:proxy port is empty");
  EXPECT_EQ(get("", "plain"), "0:2,h,9,,");
  proxy_info p{};
  char url[URL_BUF_SIZE];
  ASSERT_EQ(conf_proxy_load(file.c_str(), "plain", &p, url, nullptr), 0);
  EXPECT_STREQ(url, "socks4://h:9");

  // An ip the entry's URL would not read back whole (it would become a
  // path, or end a password) is refused when loaded and when saved.
  std::ofstream(file, std::ios::app) << "[slash]\nproto=http\nip=/lz.ip1686\nport=6686\n"
                                     << "[at]\nproto=socks5\nip=fe80::1:b@c\nport=1080\nuser=u\npwd=7077\n"
                                     << "[v6]\nproto=socks5\nip=fe80::1\nport=1080\nuser=u\npwd=7077\n";
  EXPECT_EQ(get("", "slash"), "-1:proxy [slash] ip [/lz.ip1686] is not a host name or address");
  EXPECT_EQ(get("", "at"), "-1:proxy [at] ip [fe80::1:b@c] is not a host name or address");
  EXPECT_EQ(get("", "v6"), "0:3,fe80::1,1080,u,pw");
  ASSERT_EQ(conf_proxy_load(file.c_str(), "v6", &p, url, nullptr), 0);
  EXPECT_STREQ(url, "socks5://u:pw@[fe80::1]:1080");
  const std::string before = run_shell("cat '" + file + "'");
  for (const char* ip : {"/lz.ip1686", "fe80::1:b@c", "h x"}) {
    const proxy_info bad = make(PROXY_HTTP, ip, 6686, "u", "p");
    EXPECT_EQ(conf_proxy_save(file.c_str(), "bad", &bad), -1) << ip;
  }
  EXPECT_EQ(run_shell("cat '" + file + "'"), before);

  // A password whose hex form does not fit the file's field is not saved.
  const std::string long_pwd(200, 'x');
  const proxy_info big = make(PROXY_HTTP, "h", 1, "u", long_pwd.c_str());
  EXPECT_EQ(conf_proxy_save(file.c_str(), "big", &big), -1);
  const proxy_info fine = make(PROXY_HTTP, "h", 1, "u", "p");
  EXPECT_EQ(conf_proxy_save(file.c_str(), "a]b", &fine), -1);
  EXPECT_EQ(get("", "a]b"), "-1:proxy name [a]b] does not exist");
  EXPECT_EQ(conf_proxy_2_id("socks5", nullptr), 3);
  EXPECT_EQ(conf_proxy_2_id("socks", nullptr), -1);
  EXPECT_STREQ(conf_proxy_id_2_str(7), "unkown");
}

TEST_F(ProxyConfTest, StoredFileListAndRename) {
  std::ofstream(dir.path + "/zq_client.ini") << "[conf]\n";
  ASSERT_EQ(zq_conf_try_dir(dir.path.c_str()), 0);
  EXPECT_EQ(conf_proxy_list(), nullptr);
  const proxy_info a = make(PROXY_HTTP, "h1", 8080, "", "");
  const proxy_info b = make(PROXY_SOCKS4, "h2", 1080, "bob", "pw");
  ASSERT_EQ(conf_proxy_rename_save("a", "a", &a), 0);
  ASSERT_EQ(conf_proxy_rename_save("b0", "b0", &b), 0);
  ASSERT_EQ(conf_proxy_rename_save("b0", "b", &b), 0);
  str_vector* v = conf_proxy_list();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->len, 2u);
  EXPECT_STREQ(v->items[0], "a");
  EXPECT_STREQ(v->items[1], "b");
  str_vector_free(v);
  char name[PROXY_NAME_SIZE];
  EXPECT_STREQ(conf_proxy_name_at(0, name), "");
  EXPECT_STREQ(conf_proxy_name_at(2, name), "b");
  EXPECT_STREQ(conf_proxy_name_at(3, name), "");
  proxy_info p{};
  EXPECT_STREQ(conf_proxy_load_at(2, name, &p), "b");
  EXPECT_STREQ(p.user, "bob");
  char url[URL_BUF_SIZE];
  ASSERT_EQ(conf_proxy_load_url("b", url), 0);
  EXPECT_STREQ(url, "socks4://bob:pw@h2:1080");
  ASSERT_EQ(conf_proxy_load_url("a", url), 0);
  EXPECT_STREQ(url, "http://h1:8080");
  EXPECT_EQ(conf_proxy_load_url("b0", url), -1);
}

TEST_F(ProxyConfTest, PasswordsNeverReachTheLog) {
  const proxy_info p = make(PROXY_HTTP, "h", 3128, "user", "Zx9SecretPw");
  ASSERT_EQ(conf_proxy_save(file.c_str(), "p1", &p), 0);
  setenv("ZQ_PROXY_FILE", file.c_str(), 1);
  const int level = log2_get_level(nullptr);
  log2_set_level(nullptr, LOG2_VERB);
  std::string results, logged;
  {
    stderr_capture cap;
    results += get("", "p1") + "\n";
    results += get("http://user:Zx9SecretPw@h:70000", "") + "\n";
    setenv("http_proxy", "http://user:Zx9SecretPw@h:3128", 1);
    results += get("", "") + "\n";
    logged = cap.text();
  }
  log2_set_level(nullptr, level);
  EXPECT_EQ(results,
            "0:1,h,3128,user,Zx9SecretPw\n-1:proxy url [url parser error] invalid\n"
            "0:1,h,3128,user,Zx9SecretPw\n");
  EXPECT_NE(logged.find("use proxy=p1"), std::string::npos) << logged;
  EXPECT_NE(logged.find("use http_proxy="), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Zx9SecretPw"), std::string::npos) << logged;
}

}  // namespace
