#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_url.h"
#include "support/test_util.h"

namespace {

struct url_text {
  char buf[URL_BUF_SIZE];
  explicit url_text(const std::string& s) { snprintf(buf, sizeof buf, "%s", s.c_str()); }
};

TEST(StrUrlQuery, SetInEveryMode) {
  const struct {
    const char* url;
    const char *key, *val;
    int escape, mode, rc;
    const char* want;
  } cases[] = {
      {"http://h", "a", "1", 1, URL_SET_ALWAYS, 0, "http://h?a=1"},
      {"http://h?a=1", "a", "2", 1, URL_SET_ALWAYS, 0, "http://h?a=2"},
      {"http://h?b=2", "a", "1", 1, URL_SET_ALWAYS, 0, "http://h?b=2&a=1"},
      {"http://h?", "a", "1", 1, URL_SET_ALWAYS, 0, "http://h?a=1"},
      {"http://h?a=1&b=2&a=3", "a", "9", 1, URL_SET_ALWAYS, 0, "http://h?a=9&b=2&a=9"},
      {"http://h?ab=1", "a", "2", 1, URL_SET_ALWAYS, 0, "http://h?ab=1&a=2"},
      {"http://h?a=1", "a", "2", 1, URL_SET_NOT_EXIST, 0, "http://h?a=1"},
      {"http://h?b=1", "a", "2", 1, URL_SET_NOT_EXIST, 0, "http://h?b=1&a=2"},
      {"http://h", "a", "2", 1, URL_SET_NOT_EXIST, 0, "http://h?a=2"},
      {"http://h", "c", "1", 1, URL_SET_EXIST, 0, "http://h"},
      {"http://h?", "c", "1", 1, URL_SET_EXIST, 0, "http://h"},
      {"http://h?b=1", "c", "1", 1, URL_SET_EXIST, 0, "http://h?b=1"},
      {"http://h?c=0&b=1", "c", "1", 1, URL_SET_EXIST, 0, "http://h?c=1&b=1"},
      {"http://h?a=1&b=2", "a", "", 1, URL_DEL_EXIST, 0, "http://h?b=2"},
      {"http://h?b=2&a=1", "a", "", 1, URL_DEL_EXIST, 0, "http://h?b=2"},
      {"http://h?a=1", "a", "", 1, URL_DEL_EXIST, 0, "http://h"},
      {"http://h", "a", "", 1, URL_DEL_EXIST, 0, "http://h"},
      // The other items stay as typed when the query is rebuilt: repeated
      // and empty ones too (an HTTP URL's query goes to its server).
      {"http://h?x=1&x=1&b=2", "b", "3", 1, URL_SET_ALWAYS, 0, "http://h?x=1&x=1&b=3"},
      {"http://h?&a=1&&&b=2&&", "c", "3", 1, URL_SET_ALWAYS, 0, "http://h?&a=1&&&b=2&&&c=3"},
      {"http://h?x&x&&y=1", "y", "", 1, URL_DEL_EXIST, 0, "http://h?x&x&"},
      {"http://h?V=&&T=%2&V=", "T", "", 1, URL_DEL_EXIST, 0, "http://h?V=&&V="},
      // Escaping, and raw values.
      {"http://h", "v", "a b&c=d", 1, URL_SET_ALWAYS, 0, "http://h?v=a%20b%26c%3Dd"},
      {"http://h", "v", "a%20b", 0, URL_SET_ALWAYS, 0, "http://h?v=a%20b"},
      {"/dev/sda", "vol_idx", "2", 1, URL_SET_ALWAYS, 0, "/dev/sda?vol_idx=2"},
      // Refusals leave the URL as it was.
      {"http://h?a=1", "a b", "1", 1, URL_SET_ALWAYS, -1, "http://h?a=1"},
      {"http://h?a=1", "a=", "1", 1, URL_SET_ALWAYS, -1, "http://h?a=1"},
      {"http://h?a=1", "", "1", 1, URL_SET_ALWAYS, -1, "http://h?a=1"},
      {"http://h?a=1", "a", "x&y", 0, URL_SET_ALWAYS, -1, "http://h?a=1"},
      {"http://h?a=1", "a", "", 1, URL_SET_ALWAYS, -1, "http://h?a=1"},
      {"http://h?a=1", "a", "", 1, URL_SET_EXIST, -1, "http://h?a=1"},
      {"http://h?a=1", "a", "1", 1, 7, -1, "http://h?a=1"},
  };
  for (const auto& c : cases) {
    url_text u(c.url);
    EXPECT_EQ(url_set_query(u.buf, c.key, c.val, c.escape, c.mode), c.rc) << c.url << " " << c.key;
    EXPECT_STREQ(u.buf, c.want) << c.url << " " << c.key << " mode " << c.mode;
  }
  url_text u("http://h");
  EXPECT_EQ(url_set_query(u.buf, nullptr, "1", 1, URL_SET_ALWAYS), -1);
  EXPECT_EQ(url_set_query(u.buf, "a", nullptr, 1, URL_SET_ALWAYS), -1);
  EXPECT_STREQ(u.buf, "http://h");
}

TEST(StrUrlQuery, RefusalMessages) {
  const struct {
    const char *key, *val;
    int escape, mode;
    const char* message;
  } cases[] = {
      {"a b", "1", 1, URL_SET_ALWAYS, "mode=[set_always] error: key cannot contain [;/\\\"'?:@# &=]"},
      {"a", "x&y", 0, URL_SET_EXIST, "escape=[0] mode=[set_exist] error: escape_val cannot contain [&]"},
      {"a", "", 1, URL_SET_NOT_EXIST, "mode=[set_not_exist] error: val cannot be empty"},
      {"", "1", 1, URL_DEL_EXIST, "mode=[del_exist] error: key cannot be empty"},
  };
  for (const auto& c : cases) {
    url_text u("zqp://root:hunter2@h/x?key=0123abcd");
    stderr_capture cap;
    url_set_query(u.buf, c.key, c.val, c.escape, c.mode);
    const std::string log = cap.text();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("0123abcd"), std::string::npos) << log;
  }
  // The value of a secret key is not shown either.
  url_text u("zqp://h/x");
  stderr_capture cap;
  url_set_query(u.buf, "password", "top&secret", 0, URL_SET_ALWAYS);
  EXPECT_NE(cap.text().find("val=[_]"), std::string::npos) << cap.text();
  EXPECT_EQ(cap.text().find("top&secret"), std::string::npos);
}

TEST(StrUrlQuery, ValuesRoundTripThroughParseQsl) {
  std::mt19937 rng(7);
  std::vector<std::string> values = {"a b",         "x&y=z", "100%", "#frag?", "+plus;", "\xc3\xa9t\xc3\xa9",
                                     "\x01\x7f\xff"};
  while (values.size() < 60) {
    std::string s;
    for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) s += static_cast<char>(1 + rng() % 255);
    values.push_back(s);
  }
  url_text u("zqp://h:6686/dev/sda?pack=lz4");
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(url_set_query_str(u.buf, (std::string("k").append(std::to_string(i))).c_str(), values[i].c_str()), 0);
  std::istringstream got(run_python(R"(
from urllib.parse import urlsplit, parse_qsl
for k, v in parse_qsl(urlsplit(bytes.fromhex(')" +
                                    hex(u.buf) +
                                    R"(').decode()).query, keep_blank_values=True, encoding='latin-1'):
    print(k, 'x' + v.encode('latin-1').hex())
)"));
  std::string key, value;
  ASSERT_TRUE(got >> key >> value);
  EXPECT_EQ(key, "pack");
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(got >> key >> value);
    EXPECT_EQ(key, std::string("k") + std::to_string(i));
    EXPECT_EQ(value, std::string("x") + hex(values[i])) << i;
    char back[URL_BUF_SIZE];
    EXPECT_EQ(url_get_query(u.buf, key.c_str(), "", back, sizeof back), 0);
    EXPECT_EQ(std::string(back), values[i]) << i;
  }
}

TEST(StrUrlQuery, Lookups) {
  char out[64];
  EXPECT_EQ(url_get_query("http://h/p?a=1&b=%20x%26", "b", "d", out, sizeof out), 0);
  EXPECT_STREQ(out, " x&");
  EXPECT_EQ(url_get_query("http://h/p? a = 1 &b=2", "a", "d", out, sizeof out), 0);
  EXPECT_STREQ(out, "1");
  // An item without '=' is no key, and the keys after it are still found.
  const struct {
    const char *url, *key, *want;
    int exists;
  } bare[] = {
      {"?a&b=1", "b", "1", 1},
      {"?a&b=1", "a", "def", 0},
      {"http://h/f?download&proxy_url=cDox", "proxy_url", "cDox", 1},
      {"http://h/f?x=1&b&&c& &proxy=p", "proxy", "p", 1},
      {"http://h/f?proxy&proxy=&proxy=q", "proxy", "", 1},
      {"http://h/f?download", "download", "def", 0},
      {"http://h/f?a=1&b", "b", "def", 0},
  };
  for (const auto& c : bare) {
    EXPECT_EQ(url_get_query(c.url, c.key, "def", out, sizeof out), 0) << c.url;
    EXPECT_STREQ(out, c.want) << c.url;
    EXPECT_EQ(url_query_exist(c.url, c.key), c.exists) << c.url;
  }
  EXPECT_EQ(url_get_query(nullptr, "b", "def", out, sizeof out), 0);
  EXPECT_STREQ(out, "def");
  EXPECT_EQ(url_get_query("x=1&y=2", "y", "", out, sizeof out), 0);  // no '?': the whole text
  EXPECT_STREQ(out, "2");
  char small[3];
  EXPECT_EQ(url_get_query("?a=1234", "a", "", small, sizeof small), 34);
  EXPECT_STREQ(small, "");
  EXPECT_STREQ(url_get_query_str("?a=1", "A", "no", out, sizeof out), "no");

  char* dup = url_get_query_dup("?name=%41b", "name", "");
  EXPECT_STREQ(dup, "Ab");
  os_free(dup);

  EXPECT_EQ(url_get_query_int("?connect_timeout=9", "connect_timeout", 6), 9);
  EXPECT_EQ(url_get_query_int("?connect_timeout=", "connect_timeout", 6), 6);
  EXPECT_EQ(url_get_query_int("?x=1", "connect_timeout", 6), 6);
  EXPECT_EQ(url_get_query_i64("?off=-5000000000", "off", 0), -5000000000LL);
  EXPECT_EQ(url_get_query_size("dev://umem_disk?size=16m", "size", 1), 16 << 20);
  EXPECT_EQ(url_get_query_size("dev://umem_disk", "size", 1), 1);

  EXPECT_EQ(url_query_exist("http://h?alg=x", "alg"), 1);
  EXPECT_EQ(url_query_exist("http://h?alg=x", "key"), 0);
  EXPECT_EQ(url_query_exist(nullptr, "key"), 0);
  EXPECT_EQ(url_query_exist("alg=x", "alg"), 1);
  EXPECT_EQ(url_query_exist_after_mark("alg=x", "alg"), 0);
  EXPECT_EQ(url_query_exist_after_mark("/p?alg=x", "alg"), 1);
}

TEST(StrUrlQuery, Map) {
  str_map* m = url_get_query_map("zqp://h/p?a=1&b=%41&a=2&c=&a=2#f");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->len, 3u);
  EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "a")), "2");
  EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "b")), "A");
  EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "c")), "");
  str_map_delete(m);
  EXPECT_EQ(url_get_query_map("zqp://h/p"), nullptr);

  // An item without '=' ends the walk; its key only is logged.
  stderr_capture cap;
  m = url_get_query_map("/p?a=1&lonely&b=2");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->len, 1u);
  EXPECT_NE(cap.text().find("str_get_key_and_val [lonely] failed"), std::string::npos) << cap.text();
  str_map_delete(m);
}

TEST(StrUrlQuery, Helpers) {
  url_text u("zqp://h/dev/sda");
  EXPECT_EQ(url_set_query_int(u.buf, "vol_idx", 2), 0);
  EXPECT_EQ(url_add_query_i64(u.buf, "off", -5000000000LL), 0);
  EXPECT_EQ(url_set_query_int_mode(u.buf, "vol_idx", 3, URL_SET_NOT_EXIST), 0);
  EXPECT_EQ(url_set_query_kv(u.buf, "pack=lz 4"), 0);
  EXPECT_EQ(url_set_query_kv_raw(u.buf, "raw=%41"), 0);
  EXPECT_EQ(url_set_query_kv(u.buf, "nokey"), -1);
  EXPECT_STREQ(u.buf, "zqp://h/dev/sda?vol_idx=2&off=-5000000000&pack=lz%204&raw=%41");
  EXPECT_EQ(url_del_query(u.buf, "off"), 0);
  EXPECT_EQ(url_add_path(u.buf, "p1"), 0);
  EXPECT_STREQ(u.buf, "zqp://h/dev/sda/p1?vol_idx=2&pack=lz%204&raw=%41");
  url_text v("zqp://h/dir");
  EXPECT_EQ(url_add_path(v.buf, "/f"), 0);
  EXPECT_EQ(url_append_query(v.buf, "a=1"), 0);
  EXPECT_EQ(url_append_query(v.buf, "b=2"), 0);
  EXPECT_EQ(url_add_path(v.buf, "\\g"), 0);
  EXPECT_STREQ(v.buf, "zqp://h/dir/f\\g?a=1&b=2");

  // Base64 of the text with its terminator, decoded by python.
  url_text w("zqp://h/x");
  const char* proxy = "socks5://u:p@127.0.0.1:1080";
  ASSERT_EQ(url_set_query_base64(w.buf, "b", proxy), 0);
  ASSERT_EQ(url_set_query_base64_url(w.buf, "proxy_url", proxy), 0);
  EXPECT_EQ(run_python(R"(
import base64
from urllib.parse import urlsplit, parse_qs
q = parse_qs(urlsplit(')" +
                       std::string(w.buf) + R"(').query)
print(base64.b64decode(q['b'][0]))
print(base64.urlsafe_b64decode(q['proxy_url'][0].replace(',', '=')))
)"),
            "b'socks5://u:p@127.0.0.1:1080\\x00'\nb'socks5://u:p@127.0.0.1:1080\\x00'\n");

  // A result that would not fit leaves the URL unchanged.
  url_text big(std::string(URL_BUF_SIZE - 10, 'a'));
  EXPECT_EQ(url_set_query_str(big.buf, "key", "0123456789"), -1);
  EXPECT_EQ(url_add_path(big.buf, "0123456789"), -1);
  EXPECT_EQ(url_append_query(big.buf, "k=0123456789"), -1);
  EXPECT_EQ(strlen(big.buf), URL_BUF_SIZE - 10);
  EXPECT_STREQ(url_query_mode_str(URL_SET_EXIST), "set_exist");
}

}  // namespace
