/*
 * Checks the text helpers used around libcurl, each on its own with fixed inputs and expected
 * outputs. They parse Content-Range lines and drop the system's own query keys from URLs. They
 * mask credentials and query values in verbose traces and turn a cookie string into cookie-file
 * entries. They make server bytes printable, remove user information from URLs and read one
 * header's value. Only the masking test starts the block layer first.
 */
#include "libblock/bd_curl_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libblock/bd.h"

namespace {

struct range_case {
  const char* line;
  int rc;
  int64_t first, last, total;
};

// 1 means the line parsed, with total -1 for '*'. 0 means it is not a Content-Range line. -1 means
// it is one but unusable: no first-last pair, last below first, last at or past the total, another
// unit, trailing junk, a sign, or a number too large.
TEST(CurlText, ContentRange) {
  const range_case cases[] = {
      {"Content-Range: bytes 0-499/1234\r\n", 1, 0, 499, 1234},
      {"content-range:bytes 10-10/*\r\n", 1, 10, 10, -1},
      {"CONTENT-RANGE:   bytes   5-9/10 \r\n", 1, 5, 9, 10},
      {"Content-Length: 500\r\n", 0, 0, 0, 0},
      {"HTTP/1.1 206 Partial Content\r\n", 0, 0, 0, 0},
      {"Content-Range: bytes */1234\r\n", -1, 0, 0, 0},
      {"Content-Range: bytes 9-5/10\r\n", -1, 0, 0, 0},
      {"Content-Range: bytes 0-10/10\r\n", -1, 0, 0, 0},
      {"Content-Range: items 0-1/2\r\n", -1, 0, 0, 0},
      {"Content-Range: bytes 0-1/2x\r\n", -1, 0, 0, 0},
      {"Content-Range: bytes -1-2/3\r\n", -1, 0, 0, 0},
      {"Content-Range: bytes 0-99999999999999999999/1\r\n", -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The -7 sentinels show that a line returning 0 or -1 leaves the range untouched.
    curl_range r{-7, -7, -7};
    const std::string line = c.line;
    EXPECT_EQ(curl_parse_content_range(line.data(), line.size(), &r), c.rc) << c.line;
    if (c.rc == 1) {
      EXPECT_EQ(r.first, c.first) << c.line;
      EXPECT_EQ(r.last, c.last) << c.line;
      EXPECT_EQ(r.total, c.total) << c.line;
    } else {
      EXPECT_EQ(r.first, -7) << c.line;
    }
  }
}

// Keys the system reads are removed with their values, also when percent-encoded or padded with
// blanks, but the match keeps case, so Password stays. Other items, empty ones included, keep
// their order and text. A query emptied by removal loses its '?', while one that was empty from
// the start keeps it.
TEST(CurlText, StripsOnlyTheSystemsKeys) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h/f", "http://h/f"},
      {"http://h/f?connect_timeout=6&read_timeout=15&write_timeout=8", "http://h/f"},
      {"http://h/f?sig=abc&password=p&x=1&key=00&alg=aes&cookie=c", "http://h/f?sig=abc&x=1"},
      {"http://h/f?pass%77ord=p&%70assword=q& proxy_url =Zg,,&proxy=n&username=u&pa=1", "http://h/f?pa=1"},
      {"http://h/f?password=p@ss#word&a=b", "http://h/f?a=b"},
      // Empty items are the server's as any other and go as typed.
      {"http://h/f?&&a&&", "http://h/f?&&a&&"},
      {"http://h/f?a=1&V=&&T=%2", "http://h/f?a=1&V=&&T=%2"},
      {"http://h/f?", "http://h/f?"},
      {"http://h/f?read_timeout=5&&x&proxy=p&", "http://h/f?&x&"},
      {"http://h/f?read_timeout=5", "http://h/f"},
      {"http://h/f?Password=kept&debug=1&ftpport=-&flags=r&vol_idx=1&sector_off=2&sector_size=512&wcache=1",
       "http://h/f?Password=kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl_strip_sys_keys(c.in), c.out) << c.in;
}

TEST(CurlText, MasksCredentialsInVerboseLines) {
  // The block layer tells which keys of names it reads.
  ASSERT_EQ(bd_init(), 0);
  const std::string in =
      "GET /f HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YWxpY2U6cHc=\r\n"
      "proxy-authorization:Basic eDp5\r\nCookie: sid=1\r\nSet-Cookie: a=b\r\nPASS hunter2\r\npass\r\n"
      "Accept: */*\r\n";
  // Authorization and proxy-authorization values become ***, both cookie headers lose their
  // values, and the PASS command's argument is masked. Other lines pass as they were.
  const std::string out = curl_mask_debug(in.data(), in.size());
  for (const char* s : {"YWxpY2U6cHc", "eDp5", "sid=1", "a=b", "hunter2"}) EXPECT_EQ(out.find(s), std::string::npos) << s;
  for (const char* s : {"GET /f HTTP/1.1\r\n", "Host: h\r\n", "Authorization: ***", "Accept: */*\r\n", "PASS ***"})
    EXPECT_NE(out.find(s), std::string::npos) << s;
  // Query items of the request line and of URLs in libcurl's text, shown
  // as device names are: values of secret and of unknown keys and items
  // without '=' hidden, the values of keys the system reads shown.
  const std::string req =
      "HEAD /f?token=T0kenV&x=1&password=PwV&Hunter2Pass HTTP/1.1\r\n"
      "Issue another request to this URL: 'http://u:UrlPw@h:8/g?sig=1&key=KeyV&alg=AlgV&vol_idx=2'\n"
      "Location: /moved?secret=SecV\r\n";
  // Only vol_idx keeps its value here. The item without '=' becomes a bare '_', and the URL's user
  // information keeps the user name but loses the password.
  const std::string shown = curl_mask_debug(req.data(), req.size());
  for (const char* s : {"T0kenV", "PwV", "UrlPw", "KeyV", "AlgV", "SecV", "Hunter2Pass"})
    EXPECT_EQ(shown.find(s), std::string::npos) << s << " in " << shown;
  for (const char* s : {"HEAD /f?token=_&x=_&password=_&_ HTTP/1.1\r\n",
                        "'http://u@h:8/g?sig=_&key=_&alg=_&vol_idx=2'\n", "Location: /moved?secret=_\r\n"})
    EXPECT_NE(shown.find(s), std::string::npos) << s << " not in " << shown;
  // A PASSIVE-like word is not the password command.
  const std::string pasv = "PASV\r\n";
  // The output equals the input byte for byte, so nothing else on the line is rewritten either.
  EXPECT_EQ(curl_mask_debug(pasv.data(), pasv.size()), pasv);
}

// Each name=value item becomes one tab-separated line in the Netscape cookie-file layout for the
// given host: host, FALSE, path '/', secure flag from the third argument, expiry 0, name, value.
// Blanks around the item and empty items between ';' are dropped, and an empty value is kept.
TEST(CurlText, CookieBecomesHostOnlyEntries) {
  std::vector<std::string> lines;
  ASSERT_EQ(curl_cookie_lines(" sid=abc; theme = dark ;;x=", "127.0.0.1", 0, &lines), 0);
  const std::vector<std::string> want = {"127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tabc",
                                         "127.0.0.1\tFALSE\t/\tFALSE\t0\ttheme\tdark",
                                         "127.0.0.1\tFALSE\t/\tFALSE\t0\tx\t"};
  EXPECT_EQ(lines, want);
  // The call replaces the vector's content rather than appending to it. Only the first '=' splits,
  // so 'b=c' is the value.
  ASSERT_EQ(curl_cookie_lines("a=b=c", "::1", 1, &lines), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"::1\tFALSE\t/\tTRUE\t0\ta\tb=c"});
  // Items without a name or '=', control characters (a tab would split the
  // entry, CR LF would end the header) and empty texts are refused.
  for (const char* bad : {"", ";", "novalue", "=v", "a=1; b", "a=x\ty", "a=x\r\nHost: evil", "a b=1", "a=\x7f"})
    EXPECT_EQ(curl_cookie_lines(bad, "h", 0, &lines), -1) << bad;
  // The host is the first field of each entry, so an empty host or one holding a tab is refused
  // too.
  EXPECT_EQ(curl_cookie_lines("a=1", "", 0, &lines), -1);
  EXPECT_EQ(curl_cookie_lines("a=1", "h\tx", 0, &lines), -1);
}

// Controls other than tab and newline, DEL, invalid UTF-8 and C1 characters in UTF-8 all become
// \xNN. A CR LF pair ends as a plain LF, while a lone CR is escaped.
TEST(CurlText, ServerBytesAreShownVisibly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"X-Evil: \x1b]0;PWNED\x07 \x1b[2J\r\n", "X-Evil: \\x1b]0;PWNED\\x07 \\x1b[2J\n"},
      {"a\tb\rc\n", "a\tb\\x0dc\n"},
      {std::string("n\0ul\x7f", 5), "n\\x00ul\\x7f"},
      // C1 controls in UTF-8 and lone bytes above 127 are shown as bytes;
      // other UTF-8 characters stay.
      {"csi \xc2\x9b" "2J caf\xc3\xa9 \xe2\x82\xac", "csi \\xc2\\x9b2J caf\xc3\xa9 \xe2\x82\xac"},
      {"lone \x9b\xff \xe2\x82", "lone \\x9b\\xff \\xe2\\x82"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl_visible(c.in.data(), c.in.size()), c.out) << c.in;
  // A null pointer gives an empty string whatever length is passed.
  EXPECT_EQ(curl_visible(nullptr, 3), "");
}

// Everything from the scheme's '//' up to the last '@' before the path or query is removed, so a
// password holding '@' goes whole. An '@' in the path or query, an empty user part and a name
// without a scheme are handled as shown.
TEST(CurlText, UserInformationIsTakenOut) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"http://u:Pa@ss:w0rd@h:8/f?x=1", "http://h:8/f?x=1"},
      {"scp://root@127.0.0.1:22/d/f", "scp://127.0.0.1:22/d/f"},
      {"http://h/a@b?m=c@d", "http://h/a@b?m=c@d"},
      {"http://h?m=c@d", "http://h?m=c@d"},
      {"http://@h/", "http://h/"},
      {"/plain@x", "/plain@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl_strip_userinfo(c.in), c.out) << c.in;
}

// Names match without regard to case. The value is trimmed of blanks and CR LF, while inner spaces
// stay.
TEST(CurlText, HeaderValue) {
  std::string v;
  const std::string line = "etag:  \"x y\" \r\n";
  EXPECT_EQ(curl_header_value(line.data(), line.size(), "ETag", &v), 1);
  EXPECT_EQ(v, "\"x y\"");
  EXPECT_EQ(curl_header_value(line.data(), line.size(), "Last-Modified", &v), 0);
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // A status line has no 'name:' form, so even its full text does not match.
  EXPECT_EQ(curl_header_value(status.data(), status.size(), "HTTP/1.1 200 OK", &v), 0);
}

}  // namespace
