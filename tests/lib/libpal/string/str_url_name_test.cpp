#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/string/str_url.h"
#include "support/test_util.h"

namespace {

// A reader that knows vol_idx, pack and key (a secret all the same).
int test_rule(const char* key) {
  for (const char* k : {"vol_idx", "pack", "key"})
    if (strcmp(key, k) == 0) return URL_KEY_SHOW;
  return url_key_hide_unknown(key);
}

// Sets a rule for one test and takes it back.
struct rule_set {
  explicit rule_set(url_key_test rule) { url_name_rule_set(rule); }
  ~rule_set() { url_name_rule_set(nullptr); }
};

const char* const kHex = "5eC75eC75eC75eC75eC75eC75eC75eC75eC75eC75eC75eC75eC75eC75eC75eC7";

struct name_case {
  const char* name;
  const char* known;    // with test_rule
  const char* unknown;  // with no rule set
  const char* fmt;      // url_name_hide_fmt with test_rule
};

const name_case kCases[] = {
    // The fault this rendering exists for: an item without '=' and the
    // value of a key no reader knows.
    {"http://127.0.0.1:8080/x?alg=aes&key=KEY&Hunter2Pass&tokn=Secret9",
     "http://127.0.0.1:8080/x?alg=_&key=_&_&tokn=_", "http://127.0.0.1:8080/x?alg=_&key=_&_&tokn=_",
     "http://host:port/x?alg=_&key=_&_&tokn=_"},
    {"zqp://root:Pw1x@10.0.0.5:6688/dev/sda?pack=lz4&vol_idx=2",
     "zqp://root@10.0.0.5:6688/dev/sda?pack=lz4&vol_idx=2",
     "zqp://root@10.0.0.5:6688/dev/sda?pack=_&vol_idx=_",
     "zqp://user:pwd@host:port/dev/sda?pack=lz4&vol_idx=2"},
    {"/img/d.zqz?vol_idx=1&Hunter2Pass&password=P", "/img/d.zqz?vol_idx=1&_&password=_",
     "/img/d.zqz?vol_idx=_&_&password=_", "/img/d.zqz?vol_idx=1&_&password=_"},
    // A key that does not look like one may be a secret typed in its place.
    {"ftp://h/f?my secret=x&vol_idx", "ftp://h/f?_&vol_idx", "ftp://h/f?_&_", "ftp://host/f?_&vol_idx"},
    // Empty items, and a '?' with nothing after it.
    {"http://h/x?&&pack=", "http://h/x?&&pack=", "http://h/x?&&pack=_", "http://host/x?&&pack="},
    {"http://h/x?", "http://h/x", "http://h/x", "http://host/x"},
    // A password and no query; a name that does not parse.
    {"http://u:S3cret@h/x", "http://u@h/x", "http://u@h/x", "http://user:pwd@host/x"},
    {"http://u:Pa?Qss@h/x", "url parser error", "url parser error", "url parser error"},
    // Plain paths carry nothing to hide: shown as the parser reads them.
    {"/tmp/a b/c.img", "/tmp/a b/c.img", "/tmp/a b/c.img", "/tmp/a b/c.img"},
    {"C:\\dir\\f.img", "C:/dir/f.img", "C:/dir/f.img", "C:/dir/f.img"},
    {" 'quoted' ", "quoted", "quoted", "quoted"},
    {"file:///d/f.img", "/d/f.img", "/d/f.img", "/d/f.img"},
    // Session names and URLs go through the rendering even without a query.
    {"///sess/dir/f", "///sess/dir/f", "///sess/dir/f", "///host/dir/f"},
    {"///u:Pw2x@sess/f", "///u@sess/f", "///u@sess/f", "///user:pwd@host/f"},
    {"'http://u:Pw3x@h/f'", "http://u@h/f", "http://u@h/f", "http://user:pwd@host/f"},
    {"", "", "", ""},
};

std::string with_key(const char* text) {
  std::string s = text;
  const size_t at = s.find("KEY");
  return at == std::string::npos ? s : s.replace(at, 3, kHex);
}

}  // namespace

TEST(StrUrlName, RendersWithTheRuleSet) {
  char out[URL_BUF_SIZE];
  for (const name_case& c : kCases) {
    const std::string name = with_key(c.name);
    {
      const rule_set set(test_rule);
      EXPECT_STREQ(url_name_hide(name.c_str(), out), c.known) << name;
      EXPECT_STREQ(url_name_hide_fmt(name.c_str(), out), c.fmt) << name;
    }
    EXPECT_STREQ(url_name_hide(name.c_str(), out), c.unknown) << name;
  }
  // A text too long to parse is not shown, whatever it holds.
  const std::string long_name = "http://u:Pw4x@h/" + std::string(URL_BUF_SIZE, 'p');
  EXPECT_STREQ(url_name_hide(long_name.c_str(), out), "url parser error");
  EXPECT_STREQ(url_name_hide(nullptr, out), "");
  EXPECT_STREQ(url_name_hide_fmt(nullptr, out), "");
}

// The renderings of the Part stay as they were: the rule is for names.
TEST(StrUrlName, LeavesTheOtherRenderingsAlone) {
  const rule_set set(test_rule);
  char out[URL_BUF_SIZE];
  const char* name = "http://u:p@h:81/x?alg=a&key=k&vol_idx=1&Hunter2Pass&tokn=T";
  EXPECT_STREQ(url_safe_hide_key(name, out), "http://u@h:81/x?alg=_&key=_&vol_idx=1&Hunter2Pass&tokn=T");
  EXPECT_STREQ(url_safe_hide_fmt(name, out),
               "http://user:pwd@host:port/x?alg=_&key=_&vol_idx=1&Hunter2Pass&tokn=T");
}

TEST(StrUrlName, KeysThatMayBeNamed) {
  const std::string longest(32, 'k'), too_long(33, 'k');
  for (const char* k : {"vol_idx", "read-timeout", "a.b", "X9", longest.c_str()})
    EXPECT_EQ(url_query_key_showable(k), 1) << k;
  for (const char* k : {"", "my secret", "a/b", "p@ss", "k%41", too_long.c_str()})
    EXPECT_EQ(url_query_key_showable(k), 0) << k;
  EXPECT_EQ(url_query_key_showable(nullptr), 0);
  EXPECT_EQ(url_key_hide_unknown(" tokn "), URL_KEY_HIDE_VALUE);
  EXPECT_EQ(url_key_hide_unknown(" "), URL_KEY_HIDE_VALUE);
  EXPECT_EQ(url_key_hide_unknown("Hunter2:Pass"), URL_KEY_HIDE_ITEM);
  EXPECT_EQ(url_name_rule(), url_key_hide_unknown);
}

// The refusal of a query edit shows the URL, the key and its value as names
// are shown.
TEST(StrUrlName, QueryEditRefusalShowsTheNameAsEveryLineDoes) {
  const rule_set set(test_rule);
  const struct {
    const char *key, *val, *shown;
  } cases[] = {
      {"tokn", "Secret9&x", "key=[tokn] val=[_]"},
      {"pack", "lz4&x", "key=[pack] val=[lz4&x]"},
      {"Hunter2 Pass", "1", "key=[_] val=[_]"},
  };
  for (const auto& c : cases) {
    char url[URL_BUF_SIZE] = "http://h/x?vol_idx=1&Hunter2Pass&tokn=Secret9";
    stderr_capture cap;
    EXPECT_EQ(url_set_query(url, c.key, c.val, 0, URL_SET_ALWAYS), -1);
    const std::string log = cap.text();
    EXPECT_NE(log.find("url=[http://h/x?vol_idx=1&_&tokn=_] "), std::string::npos) << log;
    EXPECT_NE(log.find(c.shown), std::string::npos) << log;
    for (const char* secret : {"Hunter2", "Secret9"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}
