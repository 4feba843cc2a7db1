// Server-side jobs and control calls against the stand-in zqsd server: the
// digests equal sha256sum and friends of the served file, fills read back
// with cmp, byte counts against python, chained reads, and the version
// gates of each call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "libzqsd/libzqsd.h"
#include "lib/libzqsd/sd_fixture.h"

namespace {

struct session {
  errp_rec err{};
  zqsd_cli* cli = nullptr;
  zqsd_cli_file* f = nullptr;
  session(const sd_served& s, const char* path) {
    cli = sd_connect(s, &err);
    if (cli) f = zqsd_cli_open(cli, path, 0x4);
  }
  ~session() { zqsd_cli_exit(cli); }
};

std::string tool_digest(const std::string& tool, const std::string& path) {
  const std::string out = run_shell(tool + " '" + path + "'");
  return out.substr(0, out.find(' '));
}

TEST(ZqsdJobs, HashOnTheServerEqualsTheTools) {
  sd_served s;
  s.put("disk", random_bytes(5 * 1024 * 1024 + 777));
  session c(s, "disk");
  ASSERT_NE(c.f, nullptr) << c.err.msg;
  const uint64_t mask = 0x1 | 0x2 | 0x10 | 0x40;
  ASSERT_EQ(zqsd_cli_hash_init(c.f, mask, 1 << 20, 0, ""), 0) << c.err.msg;
  char report[4096];
  for (int64_t off = 0; off < 6 * 1024 * 1024; off += 2 * 1024 * 1024)
    ASSERT_EQ(zqsd_cli_hash_cal(c.f, off, 2 * 1024 * 1024, report, sizeof report), 0) << c.err.msg;
  EXPECT_NE(strstr(report, "sha256 "), nullptr) << report;
  struct row {
    unsigned bit;
    const char* tool;
    int len;
  } rows[] = {{0x1, "md5sum", 16}, {0x2, "sha1sum", 20}, {0x10, "sha256sum", 32}, {0x40, "sha512sum", 64}};
  for (const auto& r : rows) {
    unsigned char dig[64];
    ASSERT_EQ(zqsd_cli_hash_get(c.f, r.bit, dig, sizeof dig), 0) << r.tool;
    EXPECT_EQ(hex(dig, static_cast<size_t>(r.len)), tool_digest(r.tool, s.root() + "/disk")) << r.tool;
  }
  // A digest buffer too small is refused, not cut.
  unsigned char small[8];
  EXPECT_EQ(zqsd_cli_hash_get(c.f, 0x10, small, sizeof small), -1);
  // A report that does not fit its buffer is refused too.
  char tiny[4];
  EXPECT_EQ(zqsd_cli_hash_cal(c.f, 0, 1024, tiny, sizeof tiny), -1);
  const auto cmds = s.commands();
  EXPECT_GE(std::count(cmds.begin(), cmds.end(), 8), 7);  // every step on the server
}

TEST(ZqsdJobs, ByteCountsAndFills) {
  sd_served s;
  s.put("disk", random_bytes(300000));
  session c(s, "disk");
  ASSERT_NE(c.f, nullptr);
  ASSERT_EQ(zqsd_cli_bcount_init(c.f, 0, 65536, 0, ""), 0) << c.err.msg;
  char counts[8192];
  ASSERT_EQ(zqsd_cli_bcount_cal(c.f, 0, 300000, counts, sizeof counts), 0) << c.err.msg;
  const std::string want = run_python(
      "import sys\nd=open('" + s.root() + "/disk','rb').read()\nsys.stdout.write(','.join('%x'%d.count(v) for v in range(256)))");
  EXPECT_EQ(std::string(counts), want);

  ASSERT_EQ(zqsd_cli_pwritex_init(c.f, 0, 65536), 0) << c.err.msg;
  EXPECT_EQ(zqsd_cli_pwritex(c.f, 0, 100000, 5000), 100000) << c.err.msg;
  EXPECT_EQ(run_shell("cmp -n 100000 -i 5000:0 '" + s.root() + "/disk' /dev/zero && echo same"), "same\n");
}

TEST(ZqsdJobs, ChainedReads) {
  sd_served s;
  const std::string data = random_bytes(100000);
  s.put("disk", data);
  session c(s, "disk");
  ASSERT_NE(c.f, nullptr);
  // Base 1000, pieces (0, 10) and (5000, 300), little-endian.
  std::string req;
  auto put32 = [&](uint32_t v) { req.append(reinterpret_cast<const char*>(&v), 4); };
  const uint64_t base = 1000;
  req.append(reinterpret_cast<const char*>(&base), 8);
  put32(0), put32(10), put32(5000), put32(300);
  std::vector<char> out(1000);
  const int n = zqsd_cli_cpread(c.f, req.data(), static_cast<int>(req.size()), out.data(), 1000);
  ASSERT_EQ(n, 4 + 10 + 4 + 300) << c.err.msg;
  EXPECT_EQ(std::string(out.data() + 4, 10), data.substr(1000, 10));
  EXPECT_EQ(std::string(out.data() + 18, 300), data.substr(6000, 300));
  // The announced output limit is what the server may send.
  EXPECT_EQ(zqsd_cli_cpread(c.f, req.data(), static_cast<int>(req.size()), out.data(), 100), -1);
}

TEST(ZqsdJobs, VersionGates) {
  struct row {
    const char* ver;
    bool fill_init_sent, fill_by_50, hash_ok, xxh3_ok, bcount_ok, hash_get2_ok;
    uint64_t algo_mask;
  } rows[] = {
      {"1.5.2", false, true, false, false, false, false, 0x3ff},
      {"1.6.0", false, true, true, false, false, false, 0x3ff},
      {"1.6.2", true, false, true, false, true, false, 0x3ff},
      {"1.8.5", true, false, true, true, true, true, 0},
  };
  for (const auto& r : rows) {
    sd_served s({"--version", r.ver});
    s.put("disk", std::string(10000, 'a'));
    session c(s, "disk");
    ASSERT_NE(c.f, nullptr) << r.ver << c.err.msg;
    size_t before = s.commands().size();
    ASSERT_EQ(zqsd_cli_pwritex_init(c.f, 0xAB, 4096), 0) << r.ver;
    EXPECT_EQ(s.commands().size() > before, r.fill_init_sent) << r.ver;
    EXPECT_EQ(zqsd_cli_pwritex(c.f, 0xAB, 100, 10), 100) << r.ver << c.err.msg;
    EXPECT_EQ(s.get("disk").substr(10, 100), std::string(100, '\xAB')) << r.ver;
    EXPECT_EQ(s.commands().back(), r.fill_by_50 ? 50 : 8) << r.ver;
    before = s.commands().size();
    uint64_t mask = 0;
    ASSERT_EQ(zqsd_cli_hash_algo(c.f, &mask), 0);
    if (r.algo_mask) {
      EXPECT_EQ(mask, r.algo_mask) << r.ver;
      EXPECT_EQ(s.commands().size(), before) << "asked without traffic";
    } else {
      EXPECT_GE(mask, 0x3ffu);
    }
    EXPECT_EQ(zqsd_cli_hash_init(c.f, 0x10, 4096, 0, "") == 0, r.hash_ok) << r.ver;
    if (!r.hash_ok) {
      EXPECT_EQ(c.err.verrno, -12);
      EXPECT_STREQ(c.err.msg, ZQSD_UPGRADE_MSG);
      EXPECT_STREQ(c.err.func, "zqsd_cli_hash_init");
    }
    if (r.hash_ok && !r.xxh3_ok) {
      EXPECT_EQ(zqsd_cli_hash_init(c.f, 0x410, 4096, 0, ""), -1) << r.ver;
      EXPECT_EQ(c.err.verrno, -12);
    }
    EXPECT_EQ(zqsd_cli_bcount_init(c.f, 0, 4096, 0, "") == 0, r.bcount_ok) << r.ver;
    char out[64];
    EXPECT_EQ(zqsd_cli_hash_get2(c.f, nullptr, 0), r.hash_get2_ok ? 0 : -1) << r.ver;
    if (!r.hash_get2_ok) {
      EXPECT_STREQ(c.err.func, "zqsd_cli_hash_get2");
    }
    (void)out;
  }
}

TEST(ZqsdJobs, TimeOutsAndControlCalls) {
  sd_served s;
  s.put("disk", "x");
  session c(s, "disk");
  ASSERT_NE(c.f, nullptr);
  EXPECT_EQ(zqsd_cli_set_fd_read_timeout(c.f, 14000), 0);
  EXPECT_EQ(zqsd_cli_set_fd_write_timeout(c.f, 8000), 0);
  const std::string j = s.journal();
  EXPECT_NE(j.find("\"cmd\": 10100, \"len\": 6, \"data\": \"313430303000\""), std::string::npos) << j;
  // Codes the server does not know come back with its refusal.
  char out[16];
  int olen = -1;
  EXPECT_EQ(zqsd_cli_srv_ioctl(c.f, 4242, "x", -1, out, sizeof out, &olen), -1);
  EXPECT_EQ(c.err.verrno, VERR_NOT_SUPPORTED);
  EXPECT_EQ(zqsd_cli_ioctl(c.f, 4243, nullptr, 0), -1);
  EXPECT_EQ(zqsd_cli_get_readonly_flag(c.cli), 0);
}

}  // namespace
