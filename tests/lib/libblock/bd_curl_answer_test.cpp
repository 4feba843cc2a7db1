/*
 * Checks how an HTTP reply is gathered line by line into a curl_answer, how a file identity of
 * size, ETag and Last-Modified is drawn from it, and how later range replies are judged against
 * that identity. answer_of feeds header lines in order, as a transfer would deliver them.
 * curl_file_id_of and curl_if_range turn an answer into the identity and the If-Range value.
 * curl_same_file compares the identities of two opens, and curl_answer_check returns a verdict
 * code plus a reason text for each later reply.
 */
#include "libblock/bd_curl_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/comm/verr.h"

namespace {

// Starts from a zeroed answer and passes each line to curl_answer_line in the given order, so a
// case sees the state left after the last header line.
curl_answer answer_of(const std::vector<std::string>& lines) {
  curl_answer a{};
  for (const auto& l : lines) curl_answer_line(&a, l.data(), l.size());
  return a;
}

// Identities as an open would record them, all for a 400-byte file: a strong tag with a date, only
// a date, neither, and only a weak tag.
const curl_file_id kTagged{400, "\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT"};
const curl_file_id kDated{400, "", "Mon, 01 Jan 2024 00:00:00 GMT"};
const curl_file_id kBare{400, "", ""};
const curl_file_id kWeak{400, "W/\"w\"", ""};

// The 302's ETag and Content-Range are dropped once the 206 status line arrives, so ranges counts
// one. The lowercase name, the double space and the trailing blank are accepted, and the tag is
// trimmed to its quoted value.
TEST(CurlAnswer, GathersTheLastAnswersFacts) {
  // A redirect's headers do not count: a status line starts a new answer.
  const curl_answer a =
      answer_of({"HTTP/1.1 302 Found\r\n", "ETag: \"old\"\r\n", "Content-Range: bytes 0-1/2\r\n",
                 "HTTP/1.1 206 Partial\r\n", "etag:  \"v1\" \r\n",
                 "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n", "Content-Range: bytes 100-199/400\r\n"});
  EXPECT_EQ(a.ranges, 1);
  EXPECT_FALSE(a.range_bad);
  EXPECT_EQ(a.range.first, 100);
  EXPECT_EQ(a.range.total, 400);
  EXPECT_TRUE(a.has_etag);
  EXPECT_EQ(a.etag, "\"v1\"");
  EXPECT_EQ(a.modified, "Mon, 01 Jan 2024 00:00:00 GMT");
  // The length passed is the 400 from the 206's total, and the strong tag is chosen as the
  // If-Range value.
  const curl_file_id id = curl_file_id_of(a, 400);
  EXPECT_EQ(id.etag, "\"v1\"");
  EXPECT_EQ(curl_if_range(id), "\"v1\"");
}

// A weak tag, one starting with W/, never goes out as If-Range. The date is sent instead, and with
// no date the value is empty.
TEST(CurlAnswer, IfRangeIsTheStrongTagElseTheDate) {
  EXPECT_EQ(curl_if_range(kTagged), "\"v1\"");
  EXPECT_EQ(curl_if_range(curl_file_id{1, "W/\"w\"", "D"}), "D");
  EXPECT_EQ(curl_if_range(curl_file_id{1, "W/\"w\"", ""}), "");
  EXPECT_EQ(curl_if_range(kBare), "");
}

// The comparison is not symmetric: the first identity is from the earlier open. A bare first
// identity accepts any later one. A later answer must repeat every validator the first had, with
// the same value and size, but validators the first lacked do not count against it, as kDated
// against kTagged shows.
TEST(CurlAnswer, SameFile) {
  EXPECT_EQ(curl_same_file(kTagged, kTagged), 1);
  EXPECT_EQ(curl_same_file(kTagged, curl_file_id{401, "\"v1\"", ""}), 0);
  EXPECT_EQ(curl_same_file(kTagged, curl_file_id{400, "\"v2\"", kTagged.modified}), 0);
  EXPECT_EQ(curl_same_file(kDated, curl_file_id{400, "", "Tue, 02 Jan 2024 00:00:00 GMT"}), 0);
  EXPECT_EQ(curl_same_file(kBare, kTagged), 1);
  // A later open whose answer drops the first one's validator is not known
  // to be the same file.
  EXPECT_EQ(curl_same_file(kTagged, kBare), 0);
  EXPECT_EQ(curl_same_file(kTagged, kDated), 0);
  EXPECT_EQ(curl_same_file(kDated, kBare), 0);
  EXPECT_EQ(curl_same_file(kDated, kTagged), 1);
}

// One reply to judge: header lines, HTTP code and body length, the identity recorded at open, the
// byte range asked for, whether If-Range was sent, and the expected code with a fragment of its
// reason.
struct check_case {
  const char* what;
  std::vector<std::string> lines;
  long code;
  int64_t length;
  const curl_file_id* id;
  int64_t first, last;
  bool if_range;
  int want;
  const char* text;  // part of the message
};

// A 206 must carry exactly one well-formed Content-Range equal to the asked range, and its total
// must be unchanged; a '*' total passes. A 200 passes only when the file is shown to be the same.
// For a range starting at 100, a 200 is VERR_NOT_SUPPORTED even when the file matches, and so is a
// 204.
TEST(CurlAnswer, Verdicts) {
  const std::string cr = "Content-Range: bytes 100-199/400\r\n";
  // clang-format off
  const check_case cases[] = {
      {"asked range", {cr, "ETag: \"v1\"\r\n"}, 206, 100, &kTagged, 100, 199, true, 0, ""},
      // A reply without the validator the open saw may be another version
      // from a server that ignored If-Range.
      {"no validator", {cr}, 206, 100, &kTagged, 100, 199, true, VERR_DISK_CHANGED, "carries no ETag"},
      {"date but no tag", {cr, "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"},
       206, 100, &kTagged, 100, 199, true, VERR_DISK_CHANGED, "carries no ETag"},
      {"no date", {cr}, 206, 100, &kDated, 100, 199, true, VERR_DISK_CHANGED, "carries no Last-Modified"},
      {"same date", {cr, "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"}, 206, 100, &kDated, 100, 199, true, 0, ""},
      {"opened without validator", {cr}, 206, 100, &kBare, 100, 199, false, 0, ""},
      {"weak tag kept", {cr, "ETag: W/\"w\"\r\n"}, 206, 100, &kWeak, 100, 199, false, 0, ""},
      {"weak tag dropped", {cr}, 206, 100, &kWeak, 100, 199, false, VERR_DISK_CHANGED, "carries no ETag"},
      {"200 weak tag dropped", {}, 200, 400, &kWeak, 0, 99, false, VERR_DISK_CHANGED, "carries no ETag"},
      {"star total", {"Content-Range: bytes 100-199/*\r\n", "ETag: \"v1\"\r\n"},
       206, 100, &kTagged, 100, 199, true, 0, ""},
      {"another tag", {cr, "ETag: \"v2\"\r\n"},
       206, 100, &kTagged, 100, 199, true, VERR_DISK_CHANGED, "changed"},
      {"another date", {cr, "Last-Modified: Tue, 02 Jan 2024 00:00:00 GMT\r\n"},
       206, 100, &kDated, 100, 199, true, VERR_DISK_CHANGED, "changed"},
      {"another total", {"Content-Range: bytes 100-199/200000\r\n"},
       206, 100, &kTagged, 100, 199, true, VERR_DISK_CHANGED, "size 200000, was 400"},
      {"two ranges", {"Content-Range: bytes 0-99/400\r\n", cr},
       206, 100, &kTagged, 100, 199, true, VERR_NET_PROTOCOL_ERROR, "malformed"},
      {"no range", {}, 206, 100, &kTagged, 100, 199, true, VERR_NET_PROTOCOL_ERROR, "malformed"},
      {"bad range", {"Content-Range: bytes 9-1/400\r\n"},
       206, 100, &kTagged, 100, 199, true, VERR_NET_PROTOCOL_ERROR, "malformed"},
      {"other range", {"Content-Range: bytes 0-99/400\r\n"},
       206, 100, &kTagged, 100, 199, true, VERR_NET_PROTOCOL_ERROR, "does not match"},
      {"200 after If-Range", {"ETag: \"v2\"\r\n"},
       200, 400, &kTagged, 0, 99, true, VERR_DISK_CHANGED, "changed"},
      {"200 unproven", {}, 200, 400, &kTagged, 0, 99, true, VERR_DISK_CHANGED, "If-Range"},
      {"200 same file", {"ETag: \"v1\"\r\n"}, 200, 400, &kTagged, 0, 99, true, 0, ""},
      {"200 same date", {"Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"},
       200, 400, &kDated, 0, 99, true, 0, ""},
      {"200 same tag, other size", {"ETag: \"v1\"\r\n"},
       200, 500, &kTagged, 0, 99, true, VERR_DISK_CHANGED, "changed"},
      {"200 no validator", {}, 200, 400, &kBare, 0, 99, false, 0, ""},
      {"200 no validator, other size", {}, 200, 300, &kBare, 0, 99, false, VERR_DISK_CHANGED, "size 300"},
      {"200 inside", {"ETag: \"v1\"\r\n"},
       200, 400, &kTagged, 100, 199, true, VERR_NOT_SUPPORTED,
       "the server ignored the byte range (HTTP 200)"},
      {"200 inside, no validator", {},
       200, 400, &kBare, 100, 199, false, VERR_NOT_SUPPORTED, "the server ignored the byte range (HTTP 200)"},
      {"204", {}, 204, 0, &kBare, 0, 99, false, VERR_NOT_SUPPORTED, "(HTTP 204)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(
        curl_answer_check(answer_of(c.lines), c.code, c.length, *c.id, c.first, c.last, c.if_range, &why),
        c.want)
        << c.what;
    // Finding an empty fragment always succeeds, so for passing cases this only checks that the
    // call ran; for failures it ties each code to its reason.
    EXPECT_NE(why.find(c.text), std::string::npos) << c.what << ": " << why;
  }
}

}  // namespace
