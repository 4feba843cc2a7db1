#include "libpal/string/str_url.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// protocol user passwd host port path query hash, or {"ERR"}.
std::vector<std::string> parts(const std::string& text) {
  const parsed_url p(text.c_str());
  if (p.rc < 0) return {"ERR"};
  const str_url& u = p.url;
  return {u.protocol, u.user, u.passwd, u.host, std::to_string(u.port), u.path, u.query, u.hash};
}

// URLs where our parts and python's urlsplit must agree (an empty python
// path is our "/").
const std::vector<std::string> kAgree = {
    "http://h",
    "HTTPS://h",
    "http://example.com:8080/a/b?x=1&y=2#frag",
    "zqp://user:pw@[fe80::1]:6686/dev/sda?pack=lz4#top",
    "https://u@host/p",
    "ftp://h/p?q#frag",
    "http://good/p?mail=a@evil",
    "http://good?x=u:p@evil/",
    "http://u:p@h:65535/",
    "http://u:p@h:0/x",
    "zqps://admin:s3cr%40t@10.0.0.5:6688/dev/sdb?alg=aes&key=abc",
    "http://h/a@b",
    "http://[::1]/x",
    "http://[2001:db8::7]:443",
    "dev://umem_disk?size=1g",
    "zqp://10.1.2.3:6686/dev/sda?vol_idx=2&connect_timeout=9",
    "net://host:99/path/with%20space?a=%26",
    "tcp://:secret@h:1/",
    "zqp://al%3Ace%40x:p%2F%3F%23%25w%20d@h/x",
    "zqp://u:100%@h/",
    // The user information ends at the authority's last '@'.
    "zqp://alice:Se@cr3tPart:Zz9@host/dev/sda",
    "http://a@b@c:8/x",
};

TEST(StrUrl, PartsAgreeWithUrlsplit) {
  std::string list = "[";
  for (const auto& t : kAgree) list += "'" + t + "',";
  std::istringstream want(run_python(R"(
from urllib.parse import urlsplit, unquote
for t in )" + list + R"(]:
    u = urlsplit(t)
    f = [u.scheme, unquote(u.username or ''), unquote(u.password or ''), u.hostname or '', str(u.port or 0),
         u.path or '/', u.query, u.fragment]
    print(' '.join('x' + s.encode().hex() for s in f))
)"));
  for (const auto& t : kAgree) {
    std::vector<std::string> expect;
    for (int i = 0; i < 8; ++i) {
      std::string h;
      ASSERT_TRUE(want >> h);
      expect.push_back(unhex(h.substr(1)));
    }
    auto got = parts(t);
    ASSERT_EQ(got.size(), 8u) << t;
    // urlsplit lower-cases the scheme; ours keeps it as written.
    for (char& c : got[0]) c = static_cast<char>(tolower(c));
    EXPECT_EQ(got, expect) << t;
  }
}

TEST(StrUrl, OwnRulesWherePythonDiffers) {
  // Every text of up to 8191 characters has room for its seven parts and
  // their terminators, also when the parser names a protocol the text does
  // not spell out ("file", "name").
  const std::string longest_host(8191 - 4, 'a');
  const std::string long_path(8191 - 6, 'p');
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      // Plain paths and Windows forms: protocol "file", query after '?'.
      {"/dev/sda?x=1", {"file", "", "", "", "0", "/dev/sda", "x=1", ""}},
      {"C:\\dir\\f?x=1", {"file", "", "", "", "0", "C:/dir/f", "x=1", ""}},
      {"\\\\.\\PhysicalDrive0", {"file", "", "", "", "0", "//./PhysicalDrive0", "", ""}},
      {"  \"'img.raw'\"  ", {"file", "", "", "", "0", "img.raw", "", ""}},
      {"", {"file", "", "", "", "0", "", "", ""}},
      // Session names.
      {"///sess/dir/f", {"name", "", "", "sess", "0", "/dir/f", "", ""}},
      // A fragment right after the path is dropped; '#' does not end a host.
      {"ftp://h/p#frag", {"ftp", "", "", "h", "0", "/p", "", ""}},
      {"http://h#frag", {"http", "", "", "h#frag", "0", "/", "", ""}},
      {"http://good/p#x@evil", {"http", "", "", "good", "0", "/p", "", ""}},
      // Backslashes become slashes; blanks and repeated '?' are skipped.
      {"zqp://h:1\\dev\\sda?? a=1", {"zqp", "", "", "h", "1", "/dev/sda", "a=1", ""}},
      {"dev://umem_disk?size=16m&alg=x", {"dev", "", "", "umem_disk", "0", "/", "size=16m&alg=x", ""}},
      // Twelve digits at most: the 13th begins the path.
      {"http://h:0000000000001/x", {"http", "", "", "h", "0", "1/x", "", ""}},
      // Ports above 65535 and texts of 8192 characters are refused.
      {"http://h:70000/", {"ERR"}},
      {"http://h:99999999999999/", {"ERR"}},
      {"http://h:4294967296/", {"ERR"}},
      {"h://" + longest_host, {"h", "", "", longest_host, "0", "/", "", ""}},
      {"h://" + longest_host + "x", {"ERR"}},
      {long_path + "?x=1#y", {"file", "", "", "", "0", long_path, "x=1#y", ""}},
      {"///" + long_path.substr(0, 8191 - 5) + "/x", {"name", "", "", long_path.substr(0, 8191 - 5), "0", "/x", "", ""}},
      {std::string(8192, 'b'), {"ERR"}},
      {std::string(9000, 'b'), {"ERR"}},
      // A scheme is a leading name before "://", never text further on.
      {"enc.img?note=a://b&alg=aes&key=K", {"file", "", "", "", "0", "enc.img", "note=a://b&alg=aes&key=K", ""}},
      {"/dir/a://b", {"file", "", "", "", "0", "/dir/a://b", "", ""}},
      {"1x://h/p", {"file", "", "", "", "0", "1x://h/p", "", ""}},
      {"://h/p", {"file", "", "", "", "0", "://h/p", "", ""}},
      {"zq+p.v-2://h/p", {"zq+p.v-2", "", "", "h", "0", "/p", "", ""}},
      // An IPv6 host without its ']' is refused.
      {"http://[::1/disk.img?password=S", {"ERR"}},
      {"http://[::1", {"ERR"}},
      // Brackets hold an IPv6 address and its zone, nothing else: a query
      // lookup would read '?', '&' and '=' in them as query items.
      {"http://[fe80::1%25eth0]:8/x", {"http", "", "", "fe80::1%25eth0", "8", "/x", "", ""}},
      {"http://[::ffff:10.0.0.1]/", {"http", "", "", "::ffff:10.0.0.1", "0", "/", "", ""}},
      {"http://[h?password=Secret1]/", {"ERR"}},
      {"zqp://u:pw@[h?key=0011&alg=aes]/f", {"ERR"}},
      {"zqp://[::1&key=0011]/f", {"ERR"}},
      {"http://[host]/", {"ERR"}},
      {"http://[]/", {"ERR"}},
      {"http://[::1%]/", {"ERR"}},
      {"http://[::1%e?key=k]/", {"ERR"}},
      // What follows a ':' after the host is a port, digits only: else it is
      // the rest of a password that held a '/', '?' or '#'.
      {"http://webuser:Pw0rd/Secr3tPart@127.0.0.1:8080/disk.img", {"ERR"}},
      {"http://u:pa?ss@h/x", {"ERR"}},
      {"http://u:pa#ss@h/x", {"ERR"}},
      {"http://h:8x/", {"ERR"}},
      {"http://h:/x", {"http", "", "", "h", "0", "/x", "", ""}},
      {"http://h:8?q=1", {"http", "", "", "h", "8", "/", "q=1", ""}},
      {"///s:x/y", {"name", "", "", "s", "0", "x/y", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.text), c.want) << c.text;
}

TEST(StrUrl, SmallBufferIsRefusedNotOverrun) {
  str_url u;
  char buf[24];
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(url_parser(&u, buf, 16, "http://host/a/long/path"), -1);
  EXPECT_EQ(buf[16], 'Z');
  EXPECT_EQ(url_parser(&u, buf, sizeof buf, "http://h/p"), 0);
  EXPECT_STREQ(u.path, "/p");
}

TEST(StrUrl, TypesPortsAndProtocolLists) {
  const struct {
    const char* text;
    int type;
  } types[] = {{"/dev/sda", 1}, {"FILE:///x", 1},  {"http://h", 3},         {"HttpS://h", 3}, {"zqp://h", 4},
               {"zqps://h", 4}, {"ftp://h", 5},    {"ftps://h", 5},         {"dev://m", 8},   {"net://h", 9},
               {"///s/x", 16},  {"gopher://h", 0}, {"http://h:1234567/", 0}};
  for (const auto& t : types) EXPECT_EQ(url_get_type(t.text), t.type) << t.text;

  const struct {
    const char* text;
    int port, tcp, ssl;
  } ports[] = {{"http://h", 80, 1, 0},        {"HTTPS://h", 443, 0, 0}, {"https://h", 443, 1, 1},
               {"zqps://h:6688", 6688, 1, 1}, {"tcps://h:1", 1, 1, 1},  {"ftp://h", 0, 0, 0}};
  for (const auto& p : ports) {
    const parsed_url u(p.text);
    ASSERT_EQ(u.rc, 0);
    EXPECT_EQ(url_get_port(&u.url), p.port) << p.text;
    EXPECT_EQ(url_is_tcp(&u.url), p.tcp) << p.text;
    EXPECT_EQ(url_is_ssl(&u.url), p.ssl) << p.text;
  }
}

TEST(StrUrl, Getters) {
  char out[URL_PART_SIZE];
  EXPECT_EQ(url_get_protocol("zqp://h/x", out), 0);
  EXPECT_STREQ(out, "zqp");
  EXPECT_STREQ(url_get_protocol_hint("zqp://h/x", out), "zqp://...");
  EXPECT_STREQ(url_get_protocol_hint("http://h:70000", out), "file://...");
  EXPECT_EQ(url_get_host("zqp://u:p@[fe80::1]:1/x", out), 0);
  EXPECT_STREQ(out, "fe80::1");
  EXPECT_EQ(url_get_host("/dev/sda", out), -1);
  EXPECT_EQ(url_get_path("zqp://h/dev/sda?x=1", out, sizeof out), 0);
  EXPECT_STREQ(out, "/dev/sda");
  EXPECT_EQ(url_get_path("", out, sizeof out), -1);
  char small[4];
  EXPECT_EQ(url_get_path("zqp://h/dev/sda", small, sizeof small), 34);
  EXPECT_STREQ(url_get_path_name("zqp://h/dir/img.zqz?x=1", out, sizeof out), "img.zqz");
  EXPECT_STREQ(url_get_path_name("http://h:70000/a", out, sizeof out), "");
}

TEST(StrUrl, FmtRebuildsWhatParses) {
  for (const char* text : {"zqp://user:pw@[fe80::1]:6686/dev/sda?pack=lz4#top", "http://u@h/p",
                           "ftp://h:21/p?q", "/dev/sda", "http://h"}) {
    const parsed_url a(text);
    ASSERT_EQ(a.rc, 0);
    char out[URL_BUF_SIZE];
    url_fmt(&a.url, out);
    EXPECT_EQ(parts(out), parts(text)) << text << " -> " << out;
  }
  // Credentials with the URL's own delimiters come back percent-encoded.
  for (const char* text : {"zqp://a%3Ab%40c:p%2F%3F%23%25%5C%20q@h/x", "zqp://u:%C3%A9%27%22@h/"}) {
    const parsed_url a(text);
    ASSERT_EQ(a.rc, 0);
    char out[URL_BUF_SIZE];
    EXPECT_STREQ(url_fmt(&a.url, out), text);
  }
  EXPECT_EQ(parts("zqp://u:a%00b@h/"), std::vector<std::string>{"ERR"});
  const parsed_url p("zqp://u:pw@h:7/p?q=1#f");
  char out[URL_BUF_SIZE];
  EXPECT_STREQ(url_fmt(&p.url, out), "zqp://u:pw@h:7/p?q=1#f");
  testing::internal::CaptureStdout();
  url_print(&p.url);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "protocol=zqp\nuser=u\nhost=h\nport=7\npath=/p\nquery=q=1\nhash=f\n");
}

// A host fits a URL when the URL reads it back whole. Where python's
// urlsplit reads a host as ours does, it must find the same host in
// "zqp://u:p@<host>:6686/x" exactly for the hosts that fit.
TEST(StrUrl, HostFitsOnlyWhatReadsBack) {
  const struct {
    const char* host;
    int fits;
    bool python_agrees;
  } cases[] = {
      {"h", 1, true},
      {"10.0.0.5", 1, true},
      {"srv-1.example.org", 1, true},
      {"::1", 1, true},
      {"fe80::1", 1, true},
      {"fe80::1%eth0", 1, true},
      {"fe80::1:b@c", 0, true},  // the '@' would end the password
      {"b@c", 0, true},
      {"/lz.ip1686", 0, true},  // no host, the rest a path
      {"h/x", 0, true},
      {"h?x", 0, true},
      {"h:1", 0, true},  // brackets around no IPv6 address
      // Blanks end a host for us, not for python; '#' ends none for us.
      {"a b", 0, false},
      {"a\\b", 0, false},
      {"a#b", 1, false},
      {"", 1, false},
  };
  std::string list = "[";
  for (const auto& c : cases)
    if (c.python_agrees) list.append("'").append(c.host).append("',");
  std::istringstream got(run_python(R"(
from urllib.parse import urlsplit
for h in )" + list + R"(]:
    t = 'zqp://u:p@' + ('[' + h + ']' if ':' in h else h) + ':6686/x'
    try:
        u = urlsplit(t)
        print(int(u.hostname == h and u.port == 6686 and u.path == '/x'))
    except ValueError:
        print(0)
)"));
  for (const auto& c : cases) {
    EXPECT_EQ(url_host_fits(c.host), c.fits) << c.host;
    if (!c.python_agrees) continue;
    int py = -1;
    ASSERT_TRUE(got >> py);
    EXPECT_EQ(py, c.fits) << c.host;
  }
  EXPECT_EQ(url_host_fits(nullptr), 0);
}

TEST(StrUrl, NameQuestions) {
  EXPECT_EQ(url_is_plain_path("/dev/sda"), 1);
  EXPECT_EQ(url_is_plain_path("C:\\x"), 1);
  EXPECT_EQ(url_is_plain_path(" 'zqp://h/x' "), 0);
  EXPECT_EQ(url_is_absolute("C:\\dir\\f?x=1"), 1);
  EXPECT_EQ(url_is_absolute("\\dir"), 1);
  EXPECT_EQ(url_is_absolute("http://h"), 1);
  EXPECT_EQ(url_is_absolute("dir/f"), 0);
  EXPECT_EQ(url_is_plain_path("enc.img?note=a://b&alg=aes&key=K"), 1);
  EXPECT_EQ(url_is_plain_path("/dir/a://b"), 1);
  EXPECT_EQ(url_is_absolute("dir/f?x=a://b"), 0);
  EXPECT_EQ(path_is_volume_index("2:/x"), 1);
  EXPECT_EQ(path_is_volume_index("x:/x"), 0);
  EXPECT_EQ(path_is_volume_index("22:"), 0);

  char name[URL_BUF_SIZE], rest[URL_BUF_SIZE];
  const struct {
    const char* text;
    int keep;
    const char *name, *rest;
  } splits[] = {{"///sess/dir/f", 0, "sess", "dir/f"}, {"///sess/dir/f", 1, "sess", "/dir/f"},
                {"///sess", 0, "sess", "/"},           {"///sess", 1, "sess", ""},
                {"/plain/p", 0, "", "/plain/p"},       {"\\\\\\s\\d", 1, "s", "/d"}};
  for (const auto& s : splits) {
    EXPECT_EQ(url_split_name_path(s.text, name, rest, s.keep), 0);
    EXPECT_STREQ(name, s.name) << s.text;
    EXPECT_STREQ(rest, s.rest) << s.text;
  }

  char out[URL_BUF_SIZE];
  int x = 0;
  url_mem_fmt(out, &x, 4096);
  void* addr = nullptr;
  size_t size = 0;
  EXPECT_EQ(url_mem_scan(out, &addr, &size), 0);
  EXPECT_EQ(addr, &x);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(url_mem_scan("mem://zz", &addr, &size), -1);

  char q[URL_BUF_SIZE] = "/mnt/my disk/img";
  EXPECT_STREQ(url_quote_dq(q), "\"/mnt/my disk/img\"");
  char q2[URL_BUF_SIZE] = "/mnt/d";
  EXPECT_STREQ(url_quote_sq(q2), "/mnt/d");
}

}  // namespace
