/*
 * Checks the path helpers in str_path.h against reference answers. Randomized POSIX paths are
 * normalized both by the library and by Python's posixpath or the realpath tool. The tool output
 * is read back one token per path in the same order and compared after like_normpath evens out
 * known formatting differences. Fixed tables pin down Windows drive and separator forms, the
 * classification predicates, name and directory splitting, joining, escaped-name building, GUID
 * temp names, quoting and realpath. Overflow cases check that a result too large for its buffer
 * gives null or an empty string, never a shortened path.
 */
#include "libpal/string/str_path.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// Random POSIX paths over names, ".", ".." and empty components.
std::vector<std::string> random_paths(int count, unsigned seed) {
  // A fixed seed keeps the list reproducible, so a failing path comes back on every run.
  std::mt19937 rng(seed);
  // "..x" and ".e" look like dot entries but are plain names, and "" produces doubled slashes.
  const std::vector<std::string> comps = {"a", "bb", ".", "..", "", "c.d", "..x", ".e"};
  // Hand-picked edge cases come first so they are tested whatever the count, e.g. "/.." must stay
  // at root while "a/../../b" keeps one leading "..".
  std::vector<std::string> v = {"/a/./b/../c", "a/../../b", "/..",   ".",    "/",
                                "//a//b/",     "a/b/../..", "../..", "./a/", "/a/b/c/../../../..",
                                "x/./y/.",     "//",        "///a"};
  while (static_cast<int>(v.size()) < count) {
    std::string p = rng() % 2 ? "/" : "";
    // Joins one to six components with '/' between them and none after the last, e.g. n=2 picking
    // "a" then ".." gives "a/..".
    for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n)
      p += comps[rng() % comps.size()] + (n > 1 ? "/" : "");
    if (rng() % 4 == 0) p += "/";
    // A relative path with a single "" component and no trailing slash comes out empty; it is
    // dropped because its empty answer line would be skipped by the >> reads and shift every later
    // answer.
    if (!p.empty()) v.push_back(p);
  }
  return v;
}

// Strings are pasted between single quotes without escaping, which works only because the
// generated paths contain no quote or backslash.
std::string py_list(const std::vector<std::string>& v) {
  std::string l = "[";
  for (const auto& s : v) l += "'" + s + "',";
  return l + "]";
}

// Ours keeps a trailing '/' and writes "./" for an empty result; normpath
// drops the one and writes "."; normpath keeps a leading "//", ours one '/'.
std::string like_normpath(std::string s) {
  if (s == "./") return ".";
  // Size 1 protects the root, so "/" stays "/" while "a/b/" becomes "a/b".
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

TEST(StrPath, ResolveDotsAgreesWithNormpath) {
  const auto paths = random_paths(400, 11);
  // The script prints one normalized path per line in list order; posixpath keeps exactly two
  // leading slashes, so those alone are cut to one, while three or more were already collapsed to
  // one.
  std::istringstream want(run_python(R"(
import posixpath
for p in )" + py_list(paths) + R"(:
    n = posixpath.normpath(p)
    if n.startswith('//') and not n.startswith('///'): n = n[1:]
    print(n)
)"));
  for (const auto& p : paths) {
    std::string n;
    // >> reads whitespace-separated tokens, which holds because no path contains a space; running
    // out of answers stops the test.
    ASSERT_TRUE(want >> n);
    char out[PATH_WORK];
    // Null means the call failed, which no generated path should cause.
    ASSERT_NE(path_resolve_dots(out, sizeof out, p.c_str()), nullptr) << p;
    EXPECT_EQ(like_normpath(out), n) << p;
  }
}

// realpath -m -s normalizes without requiring the path to exist and without following symlinks.
// Each path is passed twice, as given and under /base/dir/, so answers alternate between the two
// forms.
TEST(StrPath, AbsoluteAgreesWithRealpath) {
  auto paths = random_paths(300, 12);
  // Guarantees a case where ".." cancels a preceding relative component.
  paths.push_back("x/../y");
  std::string args;
  for (const auto& p : paths) args += " '" + p + "' '/base/dir/" + p + "'";
  std::istringstream want(run_shell("realpath -m -s --" + args));
  char cwd[PATH_WORK];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const auto& p : paths) {
    std::string own, based;
    ASSERT_TRUE(want >> own >> based);
    char out[PATH_WORK];
    // A null base resolves against the current directory, as realpath did for the first answer.
    ASSERT_NE(path_absolute(p.c_str(), nullptr, out, sizeof out), nullptr) << p;
    EXPECT_EQ(like_normpath(out), own) << p;
    // Only relative inputs are checked against the explicit base, where the expected answer is
    // /base/dir/p normalized.
    if (p[0] != '/') {
      ASSERT_NE(path_absolute_posix(p.c_str(), "/base/dir", out, sizeof out), nullptr) << p;
      EXPECT_EQ(like_normpath(out), based) << p;
    }
  }
}

TEST(StrPath, AbsoluteEdges) {
  char out[PATH_WORK];
  // The given base replaces the current directory: "x/.." cancels, leaving /base/y.
  EXPECT_STREQ(path_absolute("x/../y", "/base", out, sizeof out), "/base/y");
  const char* old_home = getenv("HOME");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", "/h", 1);
  EXPECT_STREQ(path_absolute("~/f", nullptr, out, sizeof out), "/h/f");
  // A name after '~' is not looked up as another account: HOME is simply prefixed to the rest,
  // giving "/h" followed by the name.
  EXPECT_STREQ(path_expand_home("~bob", out, sizeof out), "/hbob");
  // The expected home comes from getent for the current uid, with its trailing newline removed.
  unsetenv("HOME");
  // The user database answers instead.
  EXPECT_EQ(std::string(path_expand_home("~", out, sizeof out)),
            run_shell("getent passwd $(id -u) | cut -d: -f6 | tr -d '\\n'"));
  // If HOME was unset at the start, it is left unset, which restores that state as well.
  if (old_home) setenv("HOME", saved.c_str(), 1);

  // The drive form keeps "C:", turns backslashes into '/', and resolves "dir\..", giving C:/f.
  EXPECT_STREQ(path_absolute("C:\\dir\\..\\f", nullptr, out, sizeof out), "C:/f");
  // The POSIX variant rewrites the drive "C:" as the directory "/C_".
  EXPECT_STREQ(path_absolute_posix("C:\\dir\\..\\f", nullptr, out, sizeof out), "/C_/f");
  EXPECT_STREQ(path_absolute("file:///tmp//x/./y", nullptr, out, sizeof out), "/tmp/x/y");

  // A result that does not fit is a failure, not a cut path.
  char small[8];
  // The result "/abc/defgh/ij" is 13 characters, which cannot fit in 8 bytes, and the buffer is
  // left empty.
  EXPECT_EQ(path_absolute("/abc/defgh/ij", nullptr, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(path_absolute("C:/abcdefgh", nullptr, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "");
  // "/a/b/c/d/e/f" is 12 characters against 7 usable bytes.
  EXPECT_STREQ(path_resolve_dots(small, sizeof small, "/a/b/c/d/e/f"), nullptr);  // 8 - 1 open
  // 5 characters plus the NUL fit in 8 bytes.
  EXPECT_STREQ(path_resolve_dots(small, sizeof small, "a/b/c"), "a/b/c");
}

// Each row runs through both forms: surrounding spaces are trimmed, separator runs collapse, and
// only the POSIX form turns a drive "x:" into "/x_" and keeps a "file:" prefix.
TEST(StrPath, NormalisingAndWindowsForms) {
  const struct {
    const char* in;
    const char* normalized;
    const char* posix;
  } rows[] = {
      {" file:///tmp//x\\y ", "/tmp/x/y", "file:/tmp/x/y"},
      {"////", "/", "/"},
      {"\\\\", "/", "/"},
      {"C:\\dir\\f", "C:/dir/f", "/C_/dir/f"},
      {"/d:/x", "/d:/x", "/d_/x"},
      {"c:", "c:", "/c_"},
      {"a//b\\\\c", "a/b/c", "a/b/c"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    char buf[64];
    EXPECT_STREQ(path_normalize_buf(r.in, buf, sizeof buf), r.normalized) << r.in;
    EXPECT_STREQ(path_win_to_posix_buf(r.in, buf, sizeof buf), r.posix) << r.in;
  }
  // Converts every separator in place to the one given and collapses runs, so "a\\b//c" becomes
  // a\b\c.
  char p[32] = "a\\\\b//c";
  EXPECT_STREQ(path_conv_sep(p, '\\'), "a\\b\\c");
  // The wide variant keeps the trailing separator, converted to '\'.
  wchar_t w[] = L"a//b\\\\c/";
  EXPECT_EQ(std::wstring(path_wto_win_sep(w)), L"a\\b\\c\\");
  // The drive form grows the string by one character ("E:rest" to "/E_rest"), so the buffer needs
  // spare room.
  char d[32] = "E:rest";
  EXPECT_STREQ(path_drive_to_posix(d, sizeof d), "/E_rest");

  // path_cmp treats '/' and '\', runs of separators, and a trailing separator as equal, but
  // compares case; path_icmp also ignores case.
  EXPECT_EQ(path_cmp("/a//b/", "\\a\\b\\"), 0);
  EXPECT_NE(path_cmp("/A/b", "/a/b"), 0);
  EXPECT_EQ(path_icmp("/A/b", "/a//B"), 0);
  // Directory parts are compared with the same separator leniency, and the result is 1 or 0.
  EXPECT_EQ(path_is_same_dir("/x//y/f1", "\\x\\y\\f2"), 1);
  EXPECT_EQ(path_is_same_dir("/x/y/f1", "/x/f2"), 0);
}

// Rows give the six predicate results per input, e.g. "C:x" counts as absolute and name-only at
// once, a URL counts as absolute, and "" counts as name-only.
TEST(StrPath, Tests) {
  const struct {
    const char* p;
    int abs, win_abs, win_root, sep_tail, sep_head, name_only;
  } rows[] = {
      {"/a", 1, 0, 0, 0, 1, 0},   {"\\a", 1, 1, 0, 0, 1, 0},        {"C:x", 1, 1, 0, 0, 0, 1},
      {"1:x", 0, 1, 0, 0, 0, 1},  {"http://h/x", 1, 0, 0, 0, 0, 0}, {"a:\\b", 1, 1, 0, 0, 0, 0},
      {"a/b/", 0, 0, 0, 1, 0, 0}, {"name", 0, 0, 0, 0, 0, 1},       {"", 0, 0, 0, 0, 0, 1},
      {"\\", 1, 1, 1, 1, 1, 0},   {"//", 1, 0, 1, 1, 1, 0},         {"\\\\.\\", 1, 1, 1, 1, 1, 0},
      {"//?/", 1, 0, 1, 1, 1, 0}, {"\\\\\\", 1, 1, 1, 1, 1, 0},     {"\\\\x", 1, 1, 0, 0, 1, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(path_is_absolute(r.p), r.abs) << r.p;
    EXPECT_EQ(path_is_win_abs(r.p), r.win_abs) << r.p;
    EXPECT_EQ(path_is_win_root(r.p), r.win_root) << r.p;
    EXPECT_EQ(path_is_sep_tail(r.p), r.sep_tail) << r.p;
    EXPECT_EQ(path_is_sep_head(r.p), r.sep_head) << r.p;
    EXPECT_EQ(path_is_name_only(r.p), r.name_only) << r.p;
  }
  stderr_capture cap;
  // Null is answered with 0 and a chk_assert report instead of a crash.
  EXPECT_EQ(path_is_absolute(nullptr), 0);
  EXPECT_NE(cap.text().find("expr[path]: chk_assert failed"), std::string::npos);
}

TEST(StrPath, PartsAgreeWithPosixpath) {
  const std::vector<std::string> paths = {"a/b/c",      "c",       "/x",    "/",    "a/b/",   "/a/b.tar.gz",
                                          "dir.d/file", ".hidden", "a/.rc", "a/b.", "x/y/z.q"};
  // An 'x' is put before the name and directory so that empty fields still yield a token for >>;
  // the directory includes its trailing '/', and the count is the number of slashes.
  std::istringstream want(run_python(R"(
import posixpath
for p in )" + py_list(paths) + R"(:
    d, n = posixpath.split(p)
    print('x' + n, 'x' + (p[:p.rfind('/') + 1] if '/' in p else ''), p.count('/'))
)"));
  for (const auto& p : paths) {
    std::string name, dir;
    int depth = 0;
    ASSERT_TRUE(want >> name >> dir >> depth);
    EXPECT_EQ(std::string("x") + std::string(path_get_name(p.c_str())), name) << p;
    char buf[64];
    // path_get_dir is given a writable copy, while the static variant takes the const string
    // directly.
    strcpy(buf, p.c_str());
    EXPECT_EQ(std::string("x") + std::string(path_get_dir(buf)), dir) << p;
    EXPECT_EQ(std::string("x") + std::string(path_get_dir_static(p.c_str())), dir) << p;
    // Depth equals the number of '/' characters, so "a/b/" is 2 and "/" is 1.
    EXPECT_EQ(path_depth(p.c_str()), depth) << p;
  }
  // The rows show that only the last extension goes ("a\b.c.d" becomes "a\b.c"), a leading dot
  // counts as one ("a/.rc" becomes "a/"), and a dot inside a directory name is left alone.
  const struct {
    const char* in;
    const char* cut;
    const char* noext;
    const char* notail;
  } rows[] = {{"a/b/c", "a/b", "a/b/c", "a/b/c"},
              {"c", "c", "c", "c"},
              {"/mnt/img.raw", "/mnt", "/mnt/img", "/mnt/img.raw"},
              {"a.b/c", "a.b", "a.b/c", "a.b/c"},
              {"a/.rc", "a", "a/", "a/.rc"},
              {"a\\b.c.d", "a", "a\\b.c", "a\\b.c.d"},
              {"/", "", "/", "/"},
              {"x/", "x", "x/", "x"}};
  for (const auto& r : rows) {
    char a[64], b[64], c[64];
    // Three copies, because each function edits its buffer in place.
    strcpy(a, r.in), strcpy(b, r.in), strcpy(c, r.in);
    EXPECT_STREQ(path_cut_name(a), r.cut) << r.in;
    EXPECT_STREQ(path_del_ext(b), r.noext) << r.in;
    EXPECT_STREQ(path_del_sep_tail(c), r.notail) << r.in;
  }
}

TEST(StrPath, JoiningAgreesWithPosixpathJoin) {
  const struct {
    const char* dir;
    const char* name;
    const char* want;
  } rows[] = {{"", "/x", "/x"},     {"/a/", "b", "/a/b"}, {"/a", "\\b", "/a/b"}, {"/a", "b", "/a/b"},
              {"a\\", "b", "a\\b"}, {"", "x", "/x"},      {"/", "x", "/x"}};
  for (const auto& r : rows) {
    char out[64];
    EXPECT_STREQ(path_join(out, sizeof out, r.dir, r.name), r.want) << r.dir << " + " << r.name;
  }
  // Plain POSIX joins agree with posixpath.join.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"/a", "b"}, {"/a/", "b/c"}, {"rel", "x.y"}};
  std::string py = "import posixpath\n";
  // The pairs contain no quotes, so they can be pasted straight into the script.
  for (const auto& [d, n] : pairs) py += "print(posixpath.join('" + d + "', '" + n + "'))\n";
  std::istringstream want(run_python(py));
  for (const auto& [d, n] : pairs) {
    std::string w;
    ASSERT_TRUE(want >> w);
    char out[64];
    EXPECT_EQ(std::string(path_join(out, sizeof out, d.c_str(), n.c_str())), w);
  }
  char small[6];
  stderr_capture cap;
  // "/abcdefg/x" and "/ab/xyz" need 11 and 8 bytes against 6, and each call returns an empty
  // string.
  EXPECT_STREQ(path_join(small, sizeof small, "/abcdefg", "x"), "");
  EXPECT_STREQ(path_join(small, sizeof small, "/ab", "xyz"), "");

  char s[8] = "";
  // An empty string gets "/" and returns 0.
  EXPECT_EQ(path_add_sep_not_exist_tail(s, sizeof s), 0);
  EXPECT_STREQ(s, "/");
  strcpy(s, "a\\");
  // A trailing '\' already counts as a separator even when '/' is asked for, so nothing is added.
  EXPECT_EQ(path_add_sep_not_exist_tail2(s, sizeof s, '/'), 0);
  EXPECT_STREQ(s, "a\\");
  strcpy(s, "abcdef");
  // 6 characters plus the separator and NUL take exactly 8 bytes.
  EXPECT_EQ(path_add_sep_not_exist_tail2(s, 8, '\\'), 0);
  EXPECT_STREQ(s, "abcdef\\");
  strcpy(s, "abcdefg");
  // 7 characters would need 9 bytes, so -1 is returned and the text is unchanged.
  EXPECT_EQ(path_add_sep_not_exist_tail2(s, 8, '\\'), -1);
  EXPECT_STREQ(s, "abcdefg");
}

// Escapes are decoded before joining, and a name that decodes to ".", "..", or contains '/', '\'
// or a NUL gives an empty result; "..." and "..a" are ordinary names, and an empty name yields the
// dir alone.
TEST(StrPath, BuildUnescapeNameKeepsOneComponent) {
  const struct {
    const char* dir;
    const char* ename;
    const char* want;
  } rows[] = {
      {"/d", "a\\tb", "/d/a\tb"}, {"/d/", "x\\x41", "/d/xA"}, {"", "n", "/n"},
      {"/d", "", "/d"},           {"/d", "..", ""},           {"/d", ".", ""},
      {"/d", "a/b", ""},          {"/d", "\\x2f", ""},        {"/d", "a\\\\b", ""},
      {"/d", "\\x2e\\x2e", ""},   {"/d", "a\\0b", ""},        {"/d", "\\0", ""},
      {"/d", "...", "/d/..."},    {"/d", "..a", "/d/..a"},
  };
  for (const auto& r : rows) {
    // Each row gets its own capture, so rejection reports stay out of the test output.
    stderr_capture cap;
    char out[64];
    EXPECT_STREQ(path_build_unescape_name(out, sizeof out, r.dir, r.ename), r.want) << r.ename;
  }
  char out[8];
  stderr_capture cap;
  // "/dir/name" needs 10 bytes against 8, so the result is empty and a report names both parts.
  EXPECT_STREQ(path_build_unescape_name(out, sizeof out, "/dir", "name"), "");
  EXPECT_NE(cap.text().find("path=[/dir] escape_name=[name] error: too long!!"), std::string::npos);
  EXPECT_STREQ(path_build_unescape_name(out, sizeof out, "/dir", "a"), "/dir/a");  // one spare byte
}

// The extension ".raw" is dropped and a braced GUID is appended; substr(8) skips "/mnt/img". The
// 38 characters are braces plus 32 uppercase hex digits, with hyphens at 9, 14, 19 and 24. Fifty
// distinct results show the names are not repeated.
TEST(StrPath, TmpNamesAreRandomGuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char out[PATH_WORK];
    ASSERT_NE(path_tmp_name("/mnt/img.raw", out), nullptr);
    const std::string s = out;
    ASSERT_EQ(s.rfind("/mnt/img{", 0), 0u) << s;
    const std::string guid = s.substr(8);
    ASSERT_EQ(guid.size(), 38u) << s;
    for (size_t k = 1; k < 37; ++k) {
      if (k == 9 || k == 14 || k == 19 || k == 24) {
        EXPECT_EQ(guid[k], '-');
      } else {
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(guid[k])) && !islower(guid[k])) << guid;
      }
    }
    EXPECT_EQ(guid.back(), '}');
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Text containing a space, ';' or a tab is wrapped in double quotes, and the buffer form and the
// in-place form must agree.
TEST(StrPath, Quoting) {
  const struct {
    const char* in;
    const char* want;
  } rows[] = {{"/a b/c", "\"/a b/c\""}, {"/a;b", "\"/a;b\""}, {"a\tb", "\"a\tb\""}, {"/plain", "/plain"}};
  for (const auto& r : rows) {
    char buf[32];
    EXPECT_STREQ(path_quote_buf(r.in, buf, sizeof buf), r.want);
    strcpy(buf, r.in);
    EXPECT_STREQ(path_quote(buf, sizeof buf), r.want);
  }
}

TEST(StrPath, Realpath) {
  char resolved[PATH_MAX];
  EXPECT_STREQ(path_realpath("/", resolved), "/");
  // A path that does not exist gives null.
  EXPECT_EQ(path_realpath("/no/such/zq/path", resolved), nullptr);
}

}  // namespace
