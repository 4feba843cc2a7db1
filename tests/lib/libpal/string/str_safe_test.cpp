/*
 * Tests the bounded copy, append and format helpers in str_safe.h. On overflow the strict forms
 * return 34 (or the full length for formatting), empty the destination and report the buffer size
 * and needed size. The report leaves out the source text. The _trunc and 2 forms keep what fits
 * instead. Reports are read either from captured stderr or through a log hook. Null pointers, a
 * zero size and an unterminated destination stop the process.
 */
#include "libpal/string/str_safe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/pal_log.h"
#include "support/test_util.h"

namespace {

struct fmt_case {
  const char* fmt;
  const char* arg;
};

// Formats of several shapes, each tried with sizes that fit, fit exactly, and
// miss by one or by many bytes.
const fmt_case kFormats[] = {
    {"%s", "abcdef"}, {"[%s]", "x"}, {"%s", ""}, {"%10s|", "ab"}, {"%-3s.", "abcdefgh"}, {"%.2s", "abcdef"},
};

}  // namespace

TEST(StrSprintf, MatchesSnprintfOverSizesAndOverflows) {
  for (const fmt_case& c : kFormats) {
    char ref[256];
    const int need = snprintf(ref, sizeof ref, c.fmt, c.arg);
    // Sizes from 1 to need+3 cover fitting with room, fitting exactly, and missing by one or more
    // bytes; snprintf at the same size gives the reference.
    for (int size = 1; size <= need + 3; ++size) {
      char want[256];
      snprintf(want, static_cast<size_t>(size), c.fmt, c.arg);
      char got[256];
      // The 'Z' fill makes any write at got[size] visible.
      memset(got, 'Z', sizeof got);
      const std::string ctx = std::string(c.fmt) + " size " + std::to_string(size);
      {
        stderr_capture cap;
        errno = 0;
        const int r = str_sprintf_s(got, static_cast<size_t>(size), c.fmt, c.arg);
        // Like snprintf, the return value is the full length even when the text did not fit.
        EXPECT_EQ(r, need) << ctx;
        // need < size means the text plus its NUL fit; otherwise the report's need_size includes
        // the NUL, i.e. need+1.
        if (need < size) {
          EXPECT_STREQ(got, want) << ctx;
          EXPECT_EQ(cap.text(), "") << ctx;
        } else {
          EXPECT_STREQ(got, "") << ctx;
          EXPECT_NE(cap.text().find("buf_size=" + std::to_string(size) +
                                    " need_size=" + std::to_string(need + 1) + " fmt=[" + c.fmt + "]"),
                    std::string::npos)
              << ctx << cap.text();
        }
        EXPECT_EQ(got[size], 'Z') << "wrote past the buffer: " << ctx;
      }
      memset(got, 'Z', sizeof got);
      const int r2 = str_sprintf_s2(got, static_cast<size_t>(size), c.fmt, c.arg);
      EXPECT_STREQ(got, want) << ctx;
      // The 2 form truncates and returns the count written, e.g. "abcdef" into 4 bytes gives "abc"
      // and 3.
      EXPECT_EQ(r2, std::min(need, size - 1)) << ctx;
      EXPECT_EQ(got[size], 'Z') << ctx;
    }
  }
}

TEST(StrSprintf, ExactFitAndOneOver) {
  char b[4];
  EXPECT_EQ(str_sprintf_s(b, sizeof b, "%s", "abc"), 3);
  EXPECT_STREQ(b, "abc");
  stderr_capture cap;
  EXPECT_EQ(str_sprintf_s(b, sizeof b, "%s", "abcd"), 4);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(str_sprintf_s2(b, sizeof b, "%s", "abcdef"), 3);
  EXPECT_STREQ(b, "abc");
}

TEST(StrSafecopy, FitsOverflowsAndReports) {
  char b[6];
  EXPECT_EQ(str_safecopy(b, sizeof b, "abcde"), 0);
  EXPECT_STREQ(b, "abcde");
  {
    stderr_capture cap;
    errno = 0;
    // 6 characters need 7 bytes; the call returns 34, sets ERANGE and empties the buffer.
    EXPECT_EQ(str_safecopy(b, sizeof b, "abcdef"), 34);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(b, "");
    EXPECT_NE(cap.text().find("buf_size=6 need_size=7"), std::string::npos) << cap.text();
    EXPECT_EQ(cap.text().find("abc"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("[release no stack info]"), std::string::npos);
  }
  // Only size-1 characters are kept, here "abc" in 4 bytes.
  EXPECT_EQ(str_safecopy_trunc(b, 4, "abcdef"), 0);
  EXPECT_STREQ(b, "abc");
  EXPECT_EQ(str_safecopy_len(b, "abcdef", 4), 3);
  EXPECT_STREQ(b, "abc");
}

TEST(StrSafecopy, SamePointerIsLeftAlone) {
  char b[] = "keep";
  // Size 0, which otherwise aborts, is accepted when dest and src are the same pointer, and
  // nothing changes.
  EXPECT_EQ(str_safecopy(b, 0, b), 0);
  EXPECT_STREQ(b, "keep");
}

// The levels and texts of the log calls made while it is installed.
struct level_capture {
  // The fields are static because the hook is a capture-less lambda that cannot reach an instance.
  static inline std::string text;
  // Starts at 99 so that any logged level lowers it; the value kept is the smallest level seen.
  static inline int worst = 99;
  pal_log_hook hook{};
  const pal_log_hook* saved = pal_log_get_hook();
  level_capture() {
    text.clear();
    worst = 99;
    hook.vlog = [](void*, uint32_t flags, const char*, const char*, int, const char*, const char* fmt,
                   va_list ap) {
      char line[1024];
      const int n = vsnprintf(line, sizeof line, fmt, ap);
      text += line;
      worst = std::min(worst, static_cast<int>(flags & 0xff));
      return n;
    };
    pal_log_set_hook(&hook);
  }
  // Restores the previous hook so later tests log as before.
  ~level_capture() { pal_log_set_hook(saved); }
};

// The source may be a password or a word a user typed: the report, at
// debug level, names the sizes and nothing of the text.
TEST(StrSafecopy, OverflowReportShowsNothingOfTheSourceAndOnlyAtDebugLevel) {
  char b[4];
  // The source is 51 characters, so each report should say need_size=52.
  const std::string src = "Hunter2Pass" + std::string(40, 'x');
  level_capture cap;
  EXPECT_EQ(str_safecopy(b, sizeof b, src.c_str()), 34);
  EXPECT_EQ(str_safecat(b, sizeof b, src.c_str()), 34);
  EXPECT_EQ(str_sprintf_s(b, sizeof b, "%s", src.c_str()), 51);
  EXPECT_EQ(level_capture::text.find("Hunter"), std::string::npos) << level_capture::text;
  EXPECT_NE(level_capture::text.find("buf_size=4 need_size=52"), std::string::npos) << level_capture::text;
  EXPECT_NE(level_capture::text.find("[release no stack info]"), std::string::npos) << level_capture::text;
  // No call logged at a level value below LOG2_DBG.
  EXPECT_EQ(level_capture::worst, static_cast<int>(LOG2_DBG));
}

TEST(StrSafecopy, SecretFormReportsSizesOnly) {
  char b[4];
  stderr_capture cap;
  // "hunter2" is 7 characters and needs 8 bytes.
  EXPECT_EQ(str_safecopy_secret(b, sizeof b, "hunter2"), 34);
  EXPECT_STREQ(b, "");
  EXPECT_NE(cap.text().find("buf_size=4 need_size=8"), std::string::npos);
  EXPECT_EQ(cap.text().find("hunter"), std::string::npos) << cap.text();
  char c[8] = "ab";
  stderr_capture cap2;
  EXPECT_EQ(str_safecat_secret(c, sizeof c, "hunter2"), 34);
  EXPECT_EQ(cap2.text().find("hunter"), std::string::npos);
}

TEST(StrSafencopy, CountedCopyCopiesPastANul) {
  char b[8];
  memset(b, 'Z', sizeof b);
  // Exactly 5 bytes are copied, including the embedded NUL, and a terminator follows.
  EXPECT_EQ(str_safencopy(b, sizeof b, "ab\0cd", 5), 0);
  EXPECT_EQ(memcmp(b, "ab\0cd\0", 6), 0);
  stderr_capture cap;
  // 5 bytes plus a terminator need 6 against 5.
  EXPECT_EQ(str_safencopy(b, 5, "abcdef", 5), 34);
  EXPECT_NE(cap.text().find("buf_size=5 need_size=6"), std::string::npos);
  EXPECT_EQ(str_safecopy_imp(b, 5, "abcdef", 5, 0), 0);
  EXPECT_STREQ(b, "abcd");
}

TEST(StrSafecat, AppendsAndReportsWithTheWholeNeed) {
  char b[6] = "abcde";  // already size-1 characters
  EXPECT_EQ(str_safecat(b, sizeof b, ""), 0);
  EXPECT_STREQ(b, "abcde");
  {
    stderr_capture cap;
    EXPECT_EQ(str_safecat(b, sizeof b, "f"), 34);
    EXPECT_STREQ(b, "");  // the text that was there is lost too
    EXPECT_NE(cap.text().find("buf_size=6 need_size=7"), std::string::npos);
  }
  char c[6] = "ab";
  EXPECT_EQ(str_safecat(c, sizeof c, "cd"), 0);
  EXPECT_STREQ(c, "abcd");
  EXPECT_EQ(str_safecat_trunc(c, sizeof c, "xyz"), 0);
  EXPECT_STREQ(c, "abcdx");
  char d[6] = "ab";
  // At most n characters of the source are appended, here "cd".
  EXPECT_EQ(str_safencat(d, sizeof d, "cdef", 2), 0);
  EXPECT_STREQ(d, "abcd");
  stderr_capture cap;
  // "abcd" plus 3 more and a NUL needs 8 bytes against 6.
  EXPECT_EQ(str_safencat(d, sizeof d, "efgh", 3), 34);
  EXPECT_NE(cap.text().find("need_size=8"), std::string::npos);
}

TEST(StrSafecat, Character) {
  char b[3] = "a";
  EXPECT_EQ(str_safecat_chr(b, sizeof b, 'b'), 0);
  EXPECT_STREQ(b, "ab");
  // Appending the NUL character changes nothing and returns 0.
  EXPECT_EQ(str_safecat_chr(b, sizeof b, 0), 0);
  EXPECT_STREQ(b, "ab");
  stderr_capture cap;
  // "abc" would need 4 bytes against 3, so the buffer is emptied.
  EXPECT_EQ(str_safecat_chr(b, sizeof b, 'c'), 34);
  EXPECT_STREQ(b, "");
}

TEST(StrcatPrintf, AppendsKeepsTextOnFailureAndTruncates) {
  char b[8] = "ab";
  // The return value is the new total length, not the number appended.
  EXPECT_EQ(strcat_printf(b, sizeof b, "%d", 12), 4);
  EXPECT_STREQ(b, "ab12");
  char full[4] = "abc";
  EXPECT_EQ(strcat_printf(full, sizeof full, "%s", ""), 3);
  {
    stderr_capture cap;
    // On failure the existing text is kept and -1 is returned, unlike str_safecat.
    EXPECT_EQ(strcat_printf(full, sizeof full, "%s", "x"), -1);
    EXPECT_STREQ(full, "abc");
  }
  char t[8] = "ab";
  // Appends as much as fits, giving 7 characters in 8 bytes.
  EXPECT_EQ(strcat_printf2(t, sizeof t, "%s", "cdefghij"), 7);
  EXPECT_STREQ(t, "abcdefg");
}

TEST(StrSafeDeath, ContractViolationsStopTheProcess) {
  char b[4];
  // Each call runs in a child process, and the message is matched as a regex, hence the escaped
  // parentheses.
  EXPECT_DEATH(str_safecopy(nullptr, 4, "a"), "_Expr_val");
  EXPECT_DEATH(str_safecopy(b, 0, "a"), "\\(dest\\) != NULL && \\(size\\) > 0");
  EXPECT_DEATH(str_safecopy(b, 4, nullptr), "\\(src\\) != NULL");
  char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_DEATH(str_safecat(unterminated, sizeof unterminated, "x"), "String is not null terminated");
  EXPECT_DEATH(str_sprintf_s(b, 0, "x"), "_Expr_val");
}
