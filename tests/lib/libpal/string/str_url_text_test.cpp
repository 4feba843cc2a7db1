#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/string/str_url.h"

namespace {

std::string hidden(std::string text) {
  url_text_hide_passwords(text.data());
  text.resize(strlen(text.c_str()));
  return text;
}

std::string scrubbed(std::string text) {
  url_text_scrub_passwords(text.data());
  return text;
}

// A URL inside a text, after any separator, typed or encoded in one layer
// or several, nested in another: hidden, its ':password' taken out; in
// place, the bytes typed for the password turned to '*'.
TEST(StrUrlText, EveryUrlInsideATextLosesItsPassword) {
  const struct {
    const char *text, *shown, *scrubbed;
  } rows[] = {
      {"x http://u:PW@h/", "x http://u@h/", "x http://u:**@h/"},
      {"x%20http://u:PW@h/", "x%20http://u@h/", "x%20http://u:**@h/"},
      {"x%23http://u:PW@h/", "x%23http://u@h/", "x%23http://u:**@h/"},
      {"x,http://u:PW@h/", "x,http://u@h/", "x,http://u:**@h/"},
      {"x%2Chttp://u:PW@h/", "x%2Chttp://u@h/", "x%2Chttp://u:**@h/"},
      {"x%26http://u:PW@h/", "x%26http://u@h/", "x%26http://u:**@h/"},
      {"x%3Fhttp://u:PW@h/", "x%3Fhttp://u@h/", "x%3Fhttp://u:**@h/"},
      {"x=http://u:PW@h/", "x=http://u@h/", "x=http://u:**@h/"},
      {"x%3Dhttp://u:PW@h/", "x%3Dhttp://u@h/", "x%3Dhttp://u:**@h/"},
      {"http://h/%23http://u:PW@h/", "http://h/%23http://u@h/", "http://h/%23http://u:**@h/"},
      // Nested: the inner URL in the outer one's query.
      {"http://a:b@h/?x=http://u:PW@h:1/", "http://a@h/?x=http://u@h:1/", "http://a:*@h/?x=http://u:**@h:1/"},
      {"http://h/?x=http%3A%2F%2Fu%3APW%40h%2F", "http://h/?x=http%3A%2F%2Fu%40h%2F",
       "http://h/?x=http%3A%2F%2Fu%3A**%40h%2F"},
      // Encoded twice, and layers mixed.
      {"x%2520http%253A%252F%252Fu%253APW%2540h%252F", "x%2520http%253A%252F%252Fu%2540h%252F",
       "x%2520http%253A%252F%252Fu%253A**%2540h%252F"},
      {"http%253A//u%3APW@h", "http%253A//u@h", "http%253A//u%3A**@h"},
      // A password that itself decodes: every byte typed for it goes.
      {"http%3A%2F%2Fu%3AP%2541%40h", "http%3A%2F%2Fu%40h", "http%3A%2F%2Fu%3A******%40h"},
      {"http://u:%2A%2A@h/", "http://u@h/", "http://u:******@h/"},
      // The user information ends at the authority's last '@'.
      {"ftp://a:b:c@d@e/", "ftp://a@e/", "ftp://a:*****@e/"},
      // One slash (a path normalizer folds "//"), '\' for '/', tabs and
      // line breaks dropped as a URL reader drops them.
      {"cache [http:/u:PW@h:1/]", "cache [http:/u@h:1/]", "cache [http:/u:**@h:1/]"},
      {"http:\\\\u:PW@h\\x", "http:\\\\u@h\\x", "http:\\\\u:**@h\\x"},
      {"ht\ttp://u:P\nW@h/", "ht\ttp://u@h/", "ht\ttp://u:***@h/"},
      // Two in one text.
      {"[ftp://a:b@c/] and [zqp://d:e@f/]", "[ftp://a@c/] and [zqp://d@f/]", "[ftp://a:*@c/] and [zqp://d:*@f/]"},
      // Left alone: no password, or no URL.
      {"http://u@h/", "http://u@h/", "http://u@h/"},
      {"no url: a:b@c, mail me@h, 10:20", "no url: a:b@c, mail me@h, 10:20", "no url: a:b@c, mail me@h, 10:20"},
      {"http://h/p?x=u:v@w", "http://h/p?x=u:v@w", "http://h/p?x=u:v@w"},
      {"mailto:a:b@c", "mailto:a:b@c", "mailto:a:b@c"},
      {"1://a:b@c", "1://a:b@c", "1://a:b@c"},
      {"http://u:**@h/", "http://u@h/", "http://u:**@h/"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(hidden(r.text), r.shown) << r.text;
    EXPECT_EQ(scrubbed(r.text), r.scrubbed) << r.text;
  }
  EXPECT_EQ(url_text_hide_passwords(nullptr), nullptr);
  url_text_scrub_passwords(nullptr);
}

// Taking a password out can join bytes into a URL that has one again:
// hiding goes on until none is left.
TEST(StrUrlText, HidingGoesOnUntilNoneIsLeft) {
  EXPECT_EQ(hidden("h:/%3Aa:%2F@"), "h:/@");
  EXPECT_EQ(scrubbed("h:/%3Aa:%2F@"), "h:/%3A*****@");
}

TEST(StrUrlText, ShownCopiesAreHiddenThenCut) {
  char out[12];
  EXPECT_STREQ(url_text_shown("http://u:SECRETPW@h/", out, sizeof out), "http://u@h/");
  EXPECT_STREQ(url_text_shown("x http://u:SECRETPW@h/", out, 6), "x htt");
  EXPECT_STREQ(url_text_shown(nullptr, out, sizeof out), "");
}

}  // namespace
