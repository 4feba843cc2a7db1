#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libpal/string/str_url.h"

namespace {

// Names that carry secrets, with the secrets that must never be shown.
const struct {
  const char* name;
  std::vector<std::string> secrets;
} kNames[] = {
    {"zqp://root:Hunter2x@10.0.0.5:6688/dev/sda?pack=lz4", {"Hunter2x"}},
    {"zqps://u:pw1Secret@[fe80::1]:6686/dev/sdb?alg=aes256&key=00112233aabbccdd",
     {"pw1Secret", "aes256", "00112233aabbccdd"}},
    {"/img/disk.zqz?alg=sm4&key=K3yK3yK3y", {"sm4", "K3yK3yK3y"}},
    {"C:\\img\\d.zqi?password=Pa55word&vol_idx=1", {"Pa55word"}},
    {"http://h/x?passwd=pwPWpw&username=alice_q&cookie=SID%3Dzzz999", {"pwPWpw", "alice_q", "zzz999"}},
    {"http://h/x?proxy_url=c29ja3M1Oi8vdTpwQGg6MTA4MA,,", {"c29ja3M1Oi8vdTpwQGg6MTA4MA"}},
    {"zqp://h/x?api_token=tok123tok&client_secret=sec456sec&db_pwd=pwd789&my_pass_word=pass000",
     {"tok123tok", "sec456sec", "pwd789", "pass000"}},
    {"zqp://h/x?KEY=UpperK3y&%6Bey=EscK3y& key =SpacedK3y", {"UpperK3y", "EscK3y", "SpacedK3y"}},
    {"zqp://h/x?a=1#&key=FragK3y", {"FragK3y"}},
    {"///sess/dir/f?token=SessTok42", {"SessTok42"}},
    {"dev://umem_disk?size=16m&alg=xts&key=RamK3y", {"xts", "RamK3y"}},
    {"zqp://u:p%40ss%3Aword@h/x", {"p%40ss%3Aword"}},
    // An '@' after the authority does not make credentials.
    {"http://good/p?mail=a@evil&secret=S3cr3tV", {"S3cr3tV"}},
    // A "://" in a query value does not make the name a URL.
    {"enc.img?note=a://b&alg=aes&key=KeyAfterScheme", {"KeyAfterScheme"}},
    // The lookup reads a value past '#': the rendering hides all of it.
    {"http://h/disk.img?password=p@ss#word99", {"p@ss", "word99"}},
    {"zqp://h/x?a=1#password=FragPw1", {"FragPw1"}},
    // A password holding '@' and ':'.
    {"zqp://alice:Se@cr3tPart:Zz9@host/dev/sda", {"Se@", "cr3tPart", "Zz9"}},
    // A proxy's password inside a query value, typed or %-encoded.
    {"http://127.0.0.1:9/in.bin?proxy=http://u:PXPASS77@127.0.0.1:1", {"PXPASS77"}},
    {"in.bin?proxy=http%3A%2F%2Fu%3APXPASS78%40127.0.0.1%3A1&vol_idx=0", {"PXPASS78"}},
    {"in.bin?x=1#proxy=socks5://u:PXPASS79@h:1080", {"PXPASS79"}},
};

TEST(StrUrlHide, NoRenderingShowsASecret) {
  char out[URL_BUF_SIZE];
  for (const auto& n : kNames) {
    for (auto render : {url_safe_hide_key, url_safe_hide_fmt}) {
      const std::string shown = render(n.name, out);
      EXPECT_NE(shown, "url parser error") << n.name;
      for (const auto& s : n.secrets)
        EXPECT_EQ(shown.find(s), std::string::npos) << n.name << " -> " << shown;
    }
  }
}

TEST(StrUrlHide, Renderings) {
  const struct {
    const char *name, *key, *fmt;
  } cases[] = {
      {"zqp://user:pwd1@10.1.1.1:6688/dev/sda?pack=lz4", "zqp://user@10.1.1.1:6688/dev/sda?pack=lz4",
       "zqp://user:pwd@host:port/dev/sda?pack=lz4"},
      {"zqp://bob@h/x", "zqp://bob@h/x", "zqp://user@host/x"},
      {"zqps://u:p@[fe80::1]:6686/d?alg=aes&key=k&vol_idx=2#f",
       "zqps://u@[fe80::1]:6686/d?alg=_&key=_&vol_idx=2#f",
       "zqps://user:pwd@host:port/d?alg=_&key=_&vol_idx=2#f"},
      {"/dev/sda?key=k", "/dev/sda?key=_", "/dev/sda?key=_"},
      {"///sess/dir", "///sess/dir", "///host/dir"},
      {"http://h:99999/", "url parser error", "url parser error"},
      // The user information ends at the authority's last '@'; a password
      // holding a '/', '?' or '#' leaves a name that does not parse.
      {"zqp://alice:Se@cr3tPart:Zz9@host/d", "zqp://alice@host/d", "zqp://user:pwd@host/d"},
      {"http://webuser:Pw0rd/Secr3tPart@127.0.0.1:8080/disk.img", "url parser error", "url parser error"},
      {"http://u:Pa?Qss@h/x?token=T", "url parser error", "url parser error"},
      {"http://u:Pa#Qss@h/x", "url parser error", "url parser error"},
      // Items without a value and empty items pass unchanged.
      {"http://h/?key&&x=1&secret=", "http://h/?key&&x=1&secret=_", "http://host/?key&&x=1&secret=_"},
      {"enc.img?note=a://b&alg=aes&key=K", "enc.img?note=a://b&alg=_&key=_", "enc.img?note=a://b&alg=_&key=_"},
      {"http://h/d?password=p@ss#word99&x=1", "http://h/d?password=_&x=1", "http://host/d?password=_&x=1"},
      // A value that is a URL with a password is shown as typed without it.
      {"http://h/x?proxy=http://u:P1@127.0.0.1:1", "http://h/x?proxy=http://u@127.0.0.1:1",
       "http://host/x?proxy=http://u@127.0.0.1:1"},
      {"/f?via=http%3A%2F%2Fu%3AP2%40p%3A8%2F%3Fk%3Dv", "/f?via=http://u@p:8/?k=_", "/f?via=http://u@p:8/?k=_"},
      {"/f?via=http://u@p:8", "/f?via=http://u@p:8", "/f?via=http://u@p:8"},
      // A name reaches a rendering with its '\\' read as '/': a URL in a
      // value or the path keeps no piece of a password typed across one.
      {"s.bin?wcache=rel/http://u:P1@P2/P3@h/c", "s.bin?wcache=rel/http://u@h/c", "s.bin?wcache=rel/http://u@h/c"},
      {"/d/http://u:P1@P2/P3@h/x.bin", "/d/http://u@h/x.bin", "/d/http://u@h/x.bin"},
      // A password holding the '&' the query splits at: the URL runs on to
      // the query's end, hidden as one value.
      {"s.bin?note=http://u:P1&P2@h/c&vol_idx=1", "s.bin?note=http://u@h/c&vol_idx=1",
       "s.bin?note=http://u@h/c&vol_idx=1"},
      // A URL where a key stands is no key: its password may hold the '='.
      {"s.:b//?passp://u:P`2-40rd=>&token2F@`h~/c.;c>", "s.:b//?**************************************",
       "s.:b//?**************************************"},
      // Bytes a terminal acts on are shown escaped.
      {"/tmp/o\033[2J.bin", "/tmp/o\\033[2J.bin", "/tmp/o\\033[2J.bin"},
      {"zqp://u\a:p@h\x9b/d\r?pack=\033&v=%1b", "zqp://u\\a@h\\233/d\\r?pack=\\033&v=%1b",
       "zqp://user:pwd@host/d\\r?pack=\\033&v=%1b"},
      // An unclosed '[' would carry the whole rest, secret included, as host.
      {"http://[::1/disk.img?password=S", "url parser error", "url parser error"},
      // So would brackets around anything but an IPv6 address.
      {"http://[h?password=Secret1]/", "url parser error", "url parser error"},
      {"zqp://u:pw@[h?key=0011aabb&alg=aes]/f", "url parser error", "url parser error"},
      // A '?' with nothing after it is no query.
      {"http://h/x?", "http://h/x", "http://host/x"},
      {"http://h/x?#f", "http://h/x?#f", "http://host/x?#f"},
  };
  char out[URL_BUF_SIZE];
  for (const auto& c : cases) {
    EXPECT_STREQ(url_safe_hide_key(c.name, out), c.key) << c.name;
    EXPECT_STREQ(url_safe_hide_fmt(c.name, out), c.fmt) << c.name;
  }
  EXPECT_STREQ(url_safe_hide_fmt(nullptr, out), "");
  EXPECT_STREQ(url_safe_hide_key(nullptr, out), "");
}

// What a lookup returns for a secret key is never part of a rendering.
TEST(StrUrlHide, RenderingsHideWhatTheLookupReads) {
  char out[URL_BUF_SIZE], value[URL_BUF_SIZE];
  for (const char* name : {"http://h/d?password=p@ss#word99", "zqp://h/x?key=aaK#bbK#ccK&alg=x", "/f?key=k1x#k2y"}) {
    for (const char* key : {"password", "key"}) {
      if (!url_query_exist(name, key)) continue;
      url_get_query(name, key, "", value, sizeof value);
      ASSERT_GT(strlen(value), 0u) << name;
      // No piece of the value either side of a '#' is shown.
      for (auto render : {url_safe_hide_key, url_safe_hide_fmt}) {
        const std::string shown = render(name, out);
        for (char* piece = strtok(value, "#"); piece; piece = strtok(nullptr, "#"))
          EXPECT_EQ(shown.find(piece), std::string::npos) << name << " " << shown;
        url_get_query(name, key, "", value, sizeof value);
      }
    }
  }
}

TEST(StrUrlHide, SecretKeyNames) {
  for (const char* k : {"alg", "key", "password", "passwd", "username", "proxy_url", "cookie", "Pass",
                        "x_pwd", "access_token", "SECRET_ID", " key ", "%6Bey"})
    EXPECT_EQ(url_query_key_is_secret(k), 1) << k;
  for (const char* k : {"vol_idx", "pack", "size", "connect_timeout", "keys", "user", "alg2", ""})
    EXPECT_EQ(url_query_key_is_secret(k), 0) << k;
}

}  // namespace

// The arguments of a process are overwritten where a rendering hides: the
// secret's bytes become '*', the length and every other byte stay.
std::string scrubbed(const char* name) {
  std::string s = name;
  url_scrub_keys(s.data(), nullptr);
  EXPECT_EQ(s.size(), strlen(name));
  for (size_t i = 0; i < s.size(); ++i) EXPECT_TRUE(s[i] == name[i] || s[i] == '*') << name;
  return s;
}

TEST(StrUrlHide, ScrubLeavesNoSecret) {
  for (const auto& n : kNames) {
    const std::string s = scrubbed(n.name);
    for (const auto& secret : n.secrets) EXPECT_EQ(s.find(secret), std::string::npos) << n.name << " -> " << s;
  }
}

TEST(StrUrlHide, ScrubKeepsWhatIsShown) {
  const struct {
    const char *name, *want;
  } cases[] = {
      {"http://u:S3cret@h:8080/x", "http://u:******@h:8080/x"},
      {"zqp://alice:Se@cr3t@host/d?pack=lz4&key=K1", "zqp://alice:*******@host/d?pack=lz4&key=**"},
      {"/d.img?vol_idx=1&alg=aes&key=00aa#k2&x", "/d.img?vol_idx=1&alg=***&key=*******&x"},
      {"/d.img?a=1#password=P9&b=2", "/d.img?a=1#password=**&b=2"},
      {"http://u:@h/", "http://u:@h/"},
      {"http://h/x?key&&cookie=", "http://h/x?key&&cookie="},
      // Blanks and quotes around the name, and '\' for '/': the same bytes.
      {" \"zqp://u:pw@h\\d?key=K\" ", " \"zqp://u:**@h\\d?key=*\" "},
      {"'C:\\i\\d.zqi?password=Pa55'", "'C:\\i\\d.zqi?password=****'"},
      // A name that does not parse is hidden whole by the renderings.
      {"http://u:Pa?Qss@h/x?token=T", "***************************"},
      {"plain/file.img", "plain/file.img"},
      // A proxy's password in a query value, typed or %-encoded.
      {"/f?proxy=http://u:PXPASS@h:1&b=2", "/f?proxy=http://u:******@h:1&b=2"},
      {"/f?proxy=http%3A%2F%2Fu%3AP%40h", "/f?proxy=http%3A%2F%2Fu%3A*%40h"},
      {"/f?proxy=http%3A%2F%2Fu%3AP%4z%41%40h", "/f?proxy=http%3A%2F%2Fu%3A*******%40h"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubbed(c.name), c.want) << c.name;
  url_scrub_keys(nullptr, nullptr);
}

// A proxy's password inside a query value: the scrubbed name is shown as
// the name itself is, and neither shows the password.
TEST(StrUrlHide, ScrubbedNestedPasswordShowsAsTheName) {
  for (const char* name : {"/f?proxy=http://u:PXPASS@h:1&b=2", "http://h/x?via=http%3A%2F%2Fu%3APXPASS%40p%3A8",
                           "/f?a=1#proxy=socks5://u:PXPASS@h:1080"}) {
    char raw_out[URL_BUF_SIZE], left_out[URL_BUF_SIZE];
    const std::string left = scrubbed(name);
    EXPECT_EQ(left.find("PXPASS"), std::string::npos) << left;
    EXPECT_STREQ(url_safe_hide_key(left.c_str(), left_out), url_safe_hide_key(name, raw_out)) << name;
    EXPECT_EQ(std::string(raw_out).find("PXPASS"), std::string::npos) << raw_out;
  }
}

TEST(StrUrlHide, ValuesShowTheirUrlWithoutItsPassword) {
  char out[URL_BUF_SIZE];
  const struct {
    const char *value, *shown;
  } rows[] = {
      {"http://u:NESTPW99@h:1/", "http://u@h:1/"},
      {"http%3A%2F%2Fu%3ANESTPW99%40h%3A1%2F", "http://u@h:1/"},
      {"ftp://u:NESTPW99@h/x?a=1&password=p", "ftp://u@h/x?a=_&password=_"},
      {"http://u@h/", "http://u@h/"},
      {"4k", "4k"},
      {"a\tb", "a\\tb"},
  };
  for (const auto& r : rows) EXPECT_STREQ(url_value_hide(r.value, out), r.shown) << r.value;
  // Scrubbed in place: the password's bytes, typed or encoded, become '*'.
  for (const auto& [value, scrubbed] : {std::pair<std::string, std::string>{"http://u:PW@h/", "http://u:**@h/"},
                                        {"http%3A%2F%2Fu%3APW%40h", "http%3A%2F%2Fu%3A**%40h"},
                                        {"4k", "4k"}}) {
    std::string v = value;
    url_value_scrub(v.data());
    EXPECT_EQ(v, scrubbed) << value;
  }
}

TEST(StrUrlHide, MessagesLoseEveryUrlPassword) {
  const struct {
    const char *text, *shown;
  } rows[] = {
      {"error: if: Unsupported encryption algorithm: http://u:PW@h:1/", "error: if: Unsupported encryption algorithm: http://u@h:1/"},
      {"cache file [http:/u:PW@h:1/] is relative", "cache file [http:/u@h:1/] is relative"},
      {"[http%3A%2F%2Fu%3APW%40h%2Fx] and [ftp://a:b:c@d/]", "[http%3A%2F%2Fu%40h%2Fx] and [ftp://a@d/]"},
      {"[http://u:p%2Fq@h/x]", "[http://u@h/x]"},
      {"no url: a:b@c, mail me@h, 10:20", "no url: a:b@c, mail me@h, 10:20"},
      {"http://h/p?x=u:v@w", "http://h/p?x=u:v@w"},
  };
  for (const auto& r : rows) {
    std::string text = r.text;
    EXPECT_STREQ(url_text_hide_passwords(text.data()), r.shown) << r.text;
  }
}
