// The library's further control calls against the stand-in zqsd server:
// the argument text each call puts on the wire (read back from the
// server's journal, the expected texts written out by hand), the decoding
// of the outputs against python's view of the served files, the version
// gates (refused with nothing sent) and the refusals of values a call
// cannot carry.
#include <gtest/gtest.h>

#include <cstring>

#include "libzqsd/libzqsd.h"
#include "lib/libzqsd/sd_fixture.h"

namespace {

struct sess {
  errp_rec err{};
  zqsd_cli* cli = nullptr;
  explicit sess(const sd_served& s) { cli = sd_connect(s, &err); }
  ~sess() { zqsd_cli_exit(cli); }
};

zqsd_ctl_arg T(const char* s) { return {0, s}; }
zqsd_ctl_arg N(int64_t n) { return {static_cast<uint64_t>(n), nullptr}; }

// The journal line of the last command, which must be channel chan with
// control code code.
std::string last_line(const sd_served& s) {
  const auto l = s.lines();
  return l.empty() ? "" : l.back();
}
std::string data_entry(const std::string& text) {
  return "\"data\": \"" + (text.empty() ? std::string() : hex(text.c_str(), text.size() + 1)) + "\"";
}

TEST(ZqsdCtl, ArgumentTextsAndOutputs) {
  struct row {
    int chan, code;
    std::vector<zqsd_ctl_arg> args;
    std::string text;  // as sent, without its NUL
    int result;
    std::string out;  // the text output, when the call has one
  } rows[] = {
      {ZQSD_CTL_SRV, 12, {T("alpha"), T("beta")}, "alpha\tbeta", 0, "12:alpha|beta"},
      {ZQSD_CTL_SRV, 10002, {T("one")}, "one", 9, "10002:one"},
      {ZQSD_CTL_SRV, 10004, {T("a b"), T("c")}, "a b\tc", 11, "10004:a b|c"},
      {ZQSD_CTL_SRV, 10005, {T("k"), T("v")}, "k\tv", 0, ""},
      {ZQSD_CTL_SRV, 10008, {T("k"), T("")}, "k\t", 0, "10008:k|"},
      {ZQSD_CTL_SRV, 10101, {T("q")}, "q", 0, "10101:q"},
      {ZQSD_CTL_SRV, 10112, {}, "", 0, ""},
      {ZQSD_CTL_SRV, 10123, {}, "", 6, "10123:"},
      {ZQSD_CTL_SRV, 10130, {N(-1), N(2), N(3), N(255), N(0), N(0xffffffff), N(16)}, "-1\t2\t3\tff\t0\tffffffff\t10", 0,
       ""},
      {ZQSD_CTL_SRV, 10132, {T("x")}, "x", 7, "10132:x"},
      // Escaped texts: a tab, a line end and a backslash travel escaped.
      {ZQSD_CTL_SRV, 10133, {T("a\tb"), T("c\\d\n")}, "a\\tb\tc\\\\d\\n", 0, ""},
      {ZQSD_CTL_SRV, 10140, {T("only")}, "only", 0, ""},
      {ZQSD_CTL_SRV, 10141, {T(""), T("second")}, "\tsecond", 0, ""},
      {ZQSD_CTL_FILE, 10013, {T("t")}, "t", 0, ""},
      {ZQSD_CTL_FILE, 10016, {T("a"), T("b"), N(4000000000)}, "a\tb\t4000000000", 0, ""},
      {ZQSD_CTL_FILE, 10021, {T("p"), N(7), N(0x123456789abcdefULL)}, "p\t7\t81985529216486895", 0, ""},
      {ZQSD_CTL_FILE, 10029, {T("p"), N(1), N(2), N(3), N(4), N(5), N(6)}, "p\t1\t2\t3\t4\t5\t6", 0, ""},
      {ZQSD_CTL_FILE, 10035, {T("p"), N(-5000000000)}, "p\t-5000000000", 0, ""},
      {ZQSD_CTL_FILE, 10038,
       {T("d\\x"), N(-2), N(0x20), N(0755), N(0x1122334455), N(1), N(2), N(3), N(4)},
       "d\\\\x\t-2\t20\t1ed\t1122334455\t1\t2\t3\t4", 0, ""},
      {ZQSD_CTL_FILE, 10039, {N(1), N(2), N(3), N(4), N(5), N(6), N(7), N(8)}, "1\t2\t3\t4\t5\t6\t7\t8", 0, ""},
      {ZQSD_CTL_FILE, 10041,
       {T("a\0b\0"), T("t"), N(1), N(2), N(3), N(4), N(5), N(6), N(7), N(8)},
       "a\\0b\\0\\0\tt\t1\t2\t3\t4\t5\t6\t7\t8", 0, ""},
      {ZQSD_CTL_FILE, 10103, {N(9), N(10)}, "9\t10", 0, ""},
      {ZQSD_CTL_FILE, 10200, {}, "", 0, ""},
  };
  sd_served s;
  sess c(s);
  ASSERT_NE(c.cli, nullptr) << c.err.msg;
  for (const auto& r : rows) {
    char out[64] = "unset";
    const bool has_out = zqsd_cli_ctl_out_kind(r.chan, r.code) != ZQSD_CTL_OUT_NONE;
    const int got = zqsd_cli_ctl_call(c.cli, r.chan, r.code, r.args.data(), static_cast<int>(r.args.size()),
                                      has_out ? out : nullptr, has_out ? static_cast<int>(sizeof out) : 0);
    ASSERT_EQ(got, r.result) << r.code << ": " << c.err.msg;
    const std::string line = last_line(s);
    EXPECT_NE(line.find("\"cmd\": " + std::to_string(r.chan)), std::string::npos) << line;
    EXPECT_NE(line.find("\"cmd\": " + std::to_string(r.code)), std::string::npos) << line;
    EXPECT_NE(line.find(data_entry(r.text)), std::string::npos) << r.code << ": " << line;
    if (has_out) {
      EXPECT_EQ(std::string(out), r.out) << r.code;
    }
  }
}

TEST(ZqsdCtl, DecodedOutputsMatchPython) {
  sd_served s;
  s.put("f.bin", std::string(12345, 'z'));
  sess c(s);
  ASSERT_NE(c.cli, nullptr) << c.err.msg;
  const std::string path = s.root() + "/f.bin";

  uint64_t vals[11] = {};
  const zqsd_ctl_arg p[] = {T("f.bin")};
  ASSERT_EQ(zqsd_cli_ctl_call(c.cli, ZQSD_CTL_SRV, 10001, p, 1, vals, sizeof vals), 0) << c.err.msg;
  std::string mine;
  for (uint64_t v : vals) mine += std::to_string(v) + " ";
  EXPECT_EQ(mine, run_python("import os\nst=os.stat('" + path +
                             "')\nprint(' '.join(str(v) for v in [st.st_dev,st.st_ino,st.st_mode,st.st_nlink,"
                             "st.st_uid,st.st_gid,st.st_rdev,st.st_size,st.st_blksize,st.st_blocks,"
                             "st.st_mtime_ns]), end=' ')"));

  zqsd_dirent ent{};
  const zqsd_ctl_arg d[] = {T("f.bin"), N(0)};
  ASSERT_EQ(zqsd_cli_ctl_call(c.cli, ZQSD_CTL_SRV, 10006, d, 2, &ent, sizeof ent), 0) << c.err.msg;
  EXPECT_EQ(std::to_string(ent.st.len) + " " + std::to_string(ent.st.st_ino) + " " + std::to_string(ent.st.attrib_mode),
            run_python("import os\nst=os.lstat('" + path + "')\nprint(st.st_size, st.st_ino, st.st_mode, end='')"));
  EXPECT_STREQ(ent.text1, "f.bin");

  uint32_t h = 0;
  const zqsd_ctl_arg x[] = {N(0x7fff)};
  ASSERT_EQ(zqsd_cli_ctl_call(c.cli, ZQSD_CTL_SRV, 10009, x, 1, &h, sizeof h), 0) << c.err.msg;
  EXPECT_EQ(h, 0x8000u);
  EXPECT_NE(last_line(s).find(data_entry("7fff")), std::string::npos);

  // The key=value text of code 10 with its length.
  char kv[256];
  const int n = zqsd_cli_ctl_call(c.cli, ZQSD_CTL_SRV, 10, nullptr, 0, kv, sizeof kv);
  ASSERT_GT(n, 0) << c.err.msg;
  EXPECT_EQ(static_cast<size_t>(n), strlen(kv));
  EXPECT_EQ(std::string(kv).rfind("allow_set_readonly=1\n", 0), 0u) << kv;
}

TEST(ZqsdCtl, MalformedOutputsAreRefused) {
  sd_served s;
  sess c(s);
  ASSERT_NE(c.cli, nullptr) << c.err.msg;
  // The stand-in answers a path beginning with '!' with the rest as it stands.
  for (const char* bad : {"!1\t2\t3", "!1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12", "!1\t2\t3\t4\t5\t6\t7\t8\t9\t10\tx",
                          "!18446744073709551616\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11", "!", "!1\t\t3\t4\t5\t6\t7\t8\t9\t10\t11"}) {
    uint64_t vals[11] = {};
    const zqsd_ctl_arg p[] = {T(bad)};
    EXPECT_EQ(zqsd_cli_ctl_call(c.cli, ZQSD_CTL_SRV, 10001, p, 1, vals, sizeof vals), -1) << bad;
  }
  uint64_t vals[11] = {};
  const zqsd_ctl_arg ok[] = {T("!1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t-1\n")};
  ASSERT_EQ(zqsd_cli_ctl_call(c.cli, ZQSD_CTL_SRV, 10001, ok, 1, vals, sizeof vals), 0) << c.err.msg;
  EXPECT_EQ(vals[0], 1u);
  EXPECT_EQ(vals[10], UINT64_MAX);
  // A text output that does not fit the caller's buffer is refused, not cut.
  char small[4];
  const zqsd_ctl_arg t[] = {T("long")};
  EXPECT_EQ(zqsd_cli_ctl_call(c.cli, ZQSD_CTL_SRV, 10101, t, 1, small, sizeof small), -1);
}

TEST(ZqsdCtl, RefusalsSendNothing) {
  sd_served s;
  sess c(s);
  ASSERT_NE(c.cli, nullptr) << c.err.msg;
  struct row {
    int chan, code;
    std::vector<zqsd_ctl_arg> args;
    int verrno;  // 0: any
  } rows[] = {
      // Not calls of this library: the scrambled credentials call and the
      // disk-tool call.
      {ZQSD_CTL_SRV, 11, {T("user=a")}, VERR_NOT_SUPPORTED},
      {ZQSD_CTL_SRV, 10100, {T("--scan")}, VERR_NOT_SUPPORTED},
      {ZQSD_CTL_FILE, 10043, {N(1)}, VERR_NOT_SUPPORTED},  // the close belongs to the handle's close
      {ZQSD_CTL_SRV, 12, {T("a")}, 0},                     // too few values
      {ZQSD_CTL_SRV, 12, {T("a"), T("b"), T("c")}, 0},     // too many
      {ZQSD_CTL_SRV, 12, {T("a\tb"), T("c")}, 0},          // a tab would shift the fields
      {ZQSD_CTL_FILE, 10018, {T("p"), N(0x100000000)}, 0},  // not a 32-bit value
      {ZQSD_CTL_SRV, 10130, {N(0x80000000), N(0), N(0), N(0), N(0), N(0), N(0)}, 0},
      {ZQSD_CTL_FILE, 10041, {T("\0"), T("t"), N(1), N(2), N(3), N(4), N(5), N(6), N(7), N(8)}, 0},  // empty list
      {ZQSD_CTL_SRV, 10005, {T(nullptr), T("v")}, 0},
  };
  for (const auto& r : rows) {
    const size_t before = s.commands().size();
    EXPECT_EQ(zqsd_cli_ctl_call(c.cli, r.chan, r.code, r.args.data(), static_cast<int>(r.args.size()), nullptr, 0),
              -1)
        << r.code;
    if (r.verrno) {
      EXPECT_EQ(c.err.verrno, r.verrno) << r.code;
    }
    EXPECT_EQ(s.commands().size(), before) << r.code;
  }
  // An output call without room for its output.
  const size_t before = s.commands().size();
  const zqsd_ctl_arg p[] = {T("x")};
  uint64_t few[2];
  EXPECT_EQ(zqsd_cli_ctl_call(c.cli, ZQSD_CTL_SRV, 10001, p, 1, few, sizeof few), -1);
  EXPECT_EQ(s.commands().size(), before);
  // The session still works.
  char out[32];
  EXPECT_EQ(zqsd_cli_ctl_call(c.cli, ZQSD_CTL_SRV, 10101, p, 1, out, sizeof out), 0) << c.err.msg;
}

TEST(ZqsdCtl, RemovalsMountAndRemoteListingAcrossVersions) {
  struct row {
    const char* ver;
    bool remove_ok, vss_ok, rdir_ok;
  } rows[] = {
      {"1.6.6", false, false, false},
      {"1.6.7", false, true, false},
      {"1.7.8", true, true, false},
      {"1.8.5", true, true, true},
  };
  for (const auto& r : rows) {
    sd_served s({"--version", r.ver});
    run_shell("mkdir '" + s.root() + "/d' && touch '" + s.root() + "/f'");
    sess c(s);
    ASSERT_NE(c.cli, nullptr) << r.ver << c.err.msg;
    auto check = [&](int got, bool ok, const char* func, const std::string& text) {
      if (ok) {
        EXPECT_EQ(got, 0) << r.ver << " " << func << ": " << c.err.msg;
        EXPECT_NE(last_line(s).find(data_entry(text)), std::string::npos) << r.ver << " " << last_line(s);
      } else {
        EXPECT_EQ(got, -1) << r.ver << " " << func;
        EXPECT_EQ(c.err.verrno, -12) << r.ver;
        EXPECT_STREQ(c.err.msg, "not supported, please upgrade zqsd to the latest version");
        EXPECT_STREQ(c.err.func, func) << r.ver;
      }
    };
    size_t before = s.commands().size();
    check(zqsd_cli_remove2(c.cli, "f", 3), r.remove_ok, "zqsd_cli_remove2", "f\t3");
    check(zqsd_cli_rmdir2(c.cli, "d", 0), r.remove_ok, "zqsd_cli_rmdir2", "d\t0");
    EXPECT_EQ(run_shell("test -e '" + s.root() + "/f' || echo gone; test -e '" + s.root() + "/d' || echo gone"),
              r.remove_ok ? "gone\ngone\n" : "");
    char out[64] = "";
    check(zqsd_cli_vss_mount(c.cli, "C:", out, sizeof out), r.vss_ok, "zqsd_cli_vss_mount", "C:");
    if (r.vss_ok) {
      EXPECT_STREQ(out, "10111:C:");
    }
    const char* texts[5] = {"a\tb", nullptr, "", "x\\y", "e"};
    check(zqsd_cli_rdir_open(c.cli, "dir\n1", 0x11, -3, texts), r.rdir_ok, "zqsd_cli_rdir_open",
          "dir\\n1\t11\t-3\ta\\tb\t\t\tx\\\\y\te");
    const size_t sent = (r.remove_ok ? 2 : 0) + (r.vss_ok ? 1 : 0) + (r.rdir_ok ? 1 : 0);
    EXPECT_EQ(s.commands().size(), before + sent) << r.ver;  // a refused call sends nothing
  }
}

}  // namespace
