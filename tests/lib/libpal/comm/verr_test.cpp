/*
 * Checks the error-code texts against a data file, row by row and in order, and the fallback text
 * and debug log for codes without a row. Also checks the two-way mapping between errno and these
 * codes, with errno numbers taken from python rather than local headers, and the strerror
 * wrappers. Then it checks errp_rec: the message that replaces the code text, its 4095-character
 * cut, and the program's own lines. Those lines are stored after the message's terminator, each
 * with its own terminator, and end with an empty string.
 */
#include "libpal/comm/verr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

struct row {
  int code;
  std::string text;
};

// Skips blank lines and lines starting with '#'. A file that cannot be opened gives an empty list,
// which the row-count assertion then rejects.
std::vector<std::string> data_lines(const std::string& rel) {
  std::ifstream in(test_data_path(rel));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

// errno numbers come from python's errno module, not from our headers.
std::map<std::string, int> errno_numbers() {
  // Python prints one "NAME number" pair per line, and the loop stops at the first pair it cannot
  // read.
  std::istringstream in(run_python(
      "import errno\nfor n in dir(errno):\n    if n.startswith('E'): print(n, getattr(errno, n))\n"));
  std::map<std::string, int> out;
  std::string name;
  int num;
  while (in >> name >> num) out[name] = num;
  return out;
}

// name_first picks the column order: errno_to_verr.txt lists the name first, verr_to_errno.txt the
// code first.
std::vector<std::pair<std::string, int>> pairs(const std::string& rel, bool name_first) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& l : data_lines(rel)) {
    std::istringstream in(l);
    std::string name;
    int v;
    if (name_first)
      in >> name >> v;
    else
      in >> v >> name;
    out.emplace_back(name, v);
  }
  return out;
}

}  // namespace

TEST(VerrTable, EveryRowTextAndCodeInOrder) {
  std::vector<row> want;
  for (const auto& l : data_lines("lib/libpal/comm/verr_table.txt")) {
    const auto tab = l.find('\t');
    // Each line holds the code, one tab, then the text, which is everything after the first tab.
    want.push_back({std::stoi(l.substr(0, tab)), l.substr(tab + 1)});
  }
  // Pinning the count makes a shortened data file fail here instead of passing with fewer rows.
  ASSERT_EQ(want.size(), 258u);
  const verr_msg* t = verr_msg_table();
  size_t n = 0;
  // The table ends at the first row with a null text. Rows are compared by position, so a
  // reordering fails as well as a changed row.
  for (; t[n].text; ++n) {
    ASSERT_LT(n, want.size());
    EXPECT_EQ(t[n].code, want[n].code) << "row " << n;
    EXPECT_EQ(t[n].text, want[n].text) << "row " << n;
  }
  EXPECT_EQ(n, want.size());
  for (const row& r : want) EXPECT_EQ(verr2str(r.code), r.text);
}

TEST(VerrTable, CodesWithoutRowLogAtDebugAndGiveFallback) {
  // Each code has no row, so the fallback text is returned and its number is logged in decimal and
  // hex, e.g. -16 logs "Invalid errno=-16 (0xfffffff0)".
  for (int code : {-16, 1, 203, -94, -199}) {
    stderr_capture cap;
    EXPECT_STREQ(verr2str(code), "Invalid error code");
    char want[64];
    snprintf(want, sizeof want, "Invalid errno=%d (0x%x)", code, static_cast<unsigned>(code));
    EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
  }
  EXPECT_STREQ(verr2str(-460), verr2str(-459));
}

TEST(ErrnoMap, ErrnoToVerrMatchesLinuxNumbers) {
  const auto nums = errno_numbers();
  std::set<int> mapped;
  for (const auto& [name, verr] : pairs("lib/libpal/comm/errno_to_verr.txt", true)) {
    ASSERT_TRUE(nums.count(name)) << name;
    EXPECT_EQ(os_verr_get(nums.at(name)), verr) << name;
    mapped.insert(nums.at(name));
  }
  EXPECT_EQ(os_verr_get(0), 0);
  // Every number from -5 to 140 that is neither 0 nor listed in the data file must map to -1 and
  // log its number.
  for (int e = -5; e <= 140; ++e) {
    if (e == 0 || mapped.count(e)) continue;
    stderr_capture cap;
    EXPECT_EQ(os_verr_get(e), -1) << e;
    EXPECT_NE(cap.text().find("unkown eno=" + std::to_string(e)), std::string::npos);
  }
}

TEST(ErrnoMap, VerrToErrnoMatchesLinuxNumbers) {
  const auto nums = errno_numbers();
  std::set<int> mapped;
  for (const auto& [name, verr] : pairs("lib/libpal/comm/verr_to_errno.txt", false)) {
    ASSERT_TRUE(nums.count(name)) << name;
    EXPECT_EQ(verr_2_posix(verr), nums.at(name)) << verr;
    mapped.insert(verr);
  }
  EXPECT_EQ(verr_2_posix(0), 0);
  {
    stderr_capture cap;
    // -1 maps to 1 without a log, whereas -3 has no mapping, also yields 1 and logs.
    EXPECT_EQ(verr_2_posix(-1), 1);
    EXPECT_EQ(cap.text(), "");
  }
  {
    stderr_capture cap;
    EXPECT_EQ(verr_2_posix(-3), 1);
    EXPECT_NE(cap.text().find("unkown verrno = -3"), std::string::npos);
  }
}

TEST(ErrnoMap, RoundTripFoldsOntoTheChosenErrno) {
  const auto nums = errno_numbers();
  struct {
    const char* from;
    const char* back;
  } cases[] = {{"EACCES", "EPERM"},  {"ENODEV", "ENOENT"},       {"EDOM", "EINVAL"},     {"ERANGE", "EINVAL"},
               {"ENFILE", "EMFILE"}, {"EDQUOT", "ENOSPC"},       {"EOVERFLOW", "E2BIG"}, {"EBADFD", "EBADF"},
               {"ECHILD", "ESRCH"},  {"ETIMEDOUT", "ETIMEDOUT"}, {"EIO", "EIO"}};
  // Several errno values share one code, so the round trip lands on the errno chosen for that
  // code, e.g. EACCES comes back as EPERM.
  for (const auto& c : cases)
    EXPECT_EQ(verr_2_posix(os_verr_get(nums.at(c.from))), nums.at(c.back)) << c.from;
}

TEST(ErrnoMap, SetErrnoSetsThePosixValue) {
  errno = 0;
  // Both setters return the errno they store, so callers can pass the result straight on.
  EXPECT_EQ(verr_set_errno(-102), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_set_verr(-40), ETIMEDOUT);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(os_nop(7), 7);
}

TEST(Strerror, TextsOfErrno) {
  // Errno 0 reads "ok" rather than the C library's text; other numbers must match python's
  // os.strerror.
  EXPECT_STREQ(os_strerror_of(0), "ok");
  char buf[4096];
  EXPECT_STREQ(os_strerror_buf(0, buf, sizeof buf), "ok");
  const std::string py = run_python("import os\nprint(os.strerror(2), end='')\n");
  EXPECT_EQ(os_strerror_buf(2, buf, sizeof buf), py);
  EXPECT_EQ(std::string(os_strerror_of(2)), py);
  errno = ENOENT;
  EXPECT_EQ(std::string(os_strerror()), py);
  errno = 0;
  EXPECT_STREQ(os_last_strerror(), "ok");
  // A short buffer cuts the text but keeps it terminated.
  char small[5];
  // A 5-byte buffer keeps the first 4 characters and the terminator.
  EXPECT_EQ(std::string(os_strerror_buf(2, small, sizeof small)), py.substr(0, 4));
}

TEST(ErrpRec, NullFormatLeavesTheCodeText) {
  errp_rec e;
  // With a null format the message stays empty and errp_str falls back to the text of -102.
  errp_set(&e, "f.cpp", 12, "fn", -102, nullptr);
  EXPECT_STREQ(errp_str(&e), "File not found.");
  EXPECT_STREQ(e.file, "f.cpp");
  EXPECT_STREQ(e.func, "fn");
  EXPECT_EQ(e.line, 12);
  EXPECT_EQ(e.verrno, -102);
  errp_set(&e, "f.cpp", 13, "fn", -102, "open [%s] failed", "x");
  EXPECT_STREQ(errp_str(&e), "open [x] failed");
}

TEST(ErrpRec, LongMessageIsCutTo4095) {
  errp_rec e;
  const std::string big(5000, 'a');
  errp_set(&e, "f", 1, "g", -2, "%s", big.c_str());
  // A 5000-character result is cut to 4095 characters plus its terminator.
  EXPECT_EQ(strlen(e.msg), 4095u);
}

TEST(ErrpRec, NullRecordAndSelfCopyDoNothing) {
  // A null record is ignored rather than written.
  errp_set(nullptr, "f", 1, "g", -2, "x");
  errp_set2(nullptr, "f", 1, "g", -2, "extra", "x");
  errp_rec e;
  errp_set(&e, "f", 1, "g", -2, "kept");
  errp_copy(&e, &e);
  EXPECT_STREQ(e.msg, "kept");
  errp_rec d;
  errp_copy(&d, &e);
  EXPECT_STREQ(d.msg, "kept");
  EXPECT_EQ(d.verrno, -2);
  EXPECT_EQ(d.line, 1);
}

TEST(ErrpRec, Set2AppendsExtraAfterOneBlank) {
  errp_rec e;
  // errp_set2 joins the two parts with one blank and adds none when the head already ends in one.
  errp_set2(&e, "f", 1, "g", -2, "tail", "head");
  EXPECT_STREQ(e.msg, "head tail");
  errp_set2(&e, "f", 1, "g", -2, "tail", "head ");
  EXPECT_STREQ(e.msg, "head tail");
}

// The program's own lines after a message: kept apart from it, so that a
// line break a name in the message carries is never one of them; copied
// with it, and gone once the record is set again.
TEST(ErrpRec, OwnLinesFollowTheMessage) {
  // A zero-initialised record has no lines.
  errp_rec e{};
  EXPECT_STREQ(errp_lines(&e), "");
  errp_set(&e, "f", 1, "g", -2, "[%s] is refused", "a\nb");
  EXPECT_STREQ(errp_lines(&e), "");
  errp_add_line(&e, "do this instead");
  errp_add_line(&e, "or that");
  errp_add_line(&e, "");
  EXPECT_STREQ(errp_str(&e), "[a\nb] is refused");
  const char* first = errp_lines(&e);
  EXPECT_STREQ(first, "do this instead");
  EXPECT_STREQ(first + strlen(first) + 1, "or that");
  EXPECT_STREQ(first + strlen(first) + 1 + strlen("or that") + 1, "");
  errp_rec d;
  memset(&d, 'x', sizeof d);
  errp_copy(&d, &e);
  // The record was filled with 'x', so a match proves the copy wrote the message, both lines and
  // the four zero bytes: the message terminator, two line terminators and the empty end line.
  EXPECT_EQ(memcmp(d.msg, e.msg, strlen(e.msg) + strlen("do this instead") + strlen("or that") + 4), 0);
  // Setting the record again drops the lines, even when the new message is shorter and the old
  // bytes remain in the buffer.
  errp_set(&e, "f", 1, "g", -2, "shorter");
  EXPECT_STREQ(errp_lines(&e), "");
  errp_set2(&e, "f", 1, "g", -2, "tail", "head");
  EXPECT_STREQ(errp_lines(&e), "");
  // An empty message (the code's text stands) takes lines too.
  errp_set(&e, "f", 1, "g", -102, nullptr);
  errp_add_line(&e, "advice");
  EXPECT_STREQ(errp_str(&e), "File not found.");
  EXPECT_STREQ(errp_lines(&e), "advice");
}

TEST(ErrpRec, OwnLinesThatDoNotFitAreDropped) {
  errp_rec e{};
  // A line, its terminator and the empty line that ends them.
  const std::string big(4092, 'a');
  // 4092 message characters + 1 terminator + "x" + 1 + the empty end line make 4096 bytes and fit;
  // "xy" would need 4097 and is dropped.
  errp_set(&e, "f", 1, "g", -2, "%s", big.c_str());
  errp_add_line(&e, "xy");
  EXPECT_STREQ(errp_lines(&e), "");
  errp_add_line(&e, "x");
  EXPECT_STREQ(errp_lines(&e), "x");
  const std::string full(5000, 'a');
  // A message cut at 4095 characters leaves no room, so no line is kept, and a copy has none
  // either.
  errp_set(&e, "f", 1, "g", -2, "%s", full.c_str());
  errp_add_line(&e, "x");
  EXPECT_STREQ(errp_lines(&e), "");
  errp_rec d{};
  errp_copy(&d, &e);
  EXPECT_STREQ(errp_lines(&d), "");
}
