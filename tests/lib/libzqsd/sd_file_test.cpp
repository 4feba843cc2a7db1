// File commands against the stand-in zqsd server: data round trips checked
// against the served file itself, the requests as the server's journal saw
// them, packed transfers checked with python's lz4, version gates and
// faulty replies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libzqsd/libzqsd.h"
#include "lib/libzqsd/sd_fixture.h"

namespace {

constexpr int64_t kRdwr = 0x4, kCreat = 0x8;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The journal line of the last command `cmd`.
std::string last_line(const sd_served& s, int cmd) {
  std::string out;
  for (const auto& l : s.lines())
    if (has(l, "\"cmd\": " + std::to_string(cmd) + ",")) out = l;
  return out;
}

struct session {
  errp_rec err{};
  zqsd_cli* cli = nullptr;
  session(const sd_served& s, const std::string& query = "") { cli = sd_connect(s, &err, query); }
  ~session() { zqsd_cli_exit(cli); }
};

TEST(ZqsdFiles, ReadWriteSeekAgainstTheServedFile) {
  sd_served s;
  const std::string data = random_bytes(3 * 1024 * 1024 + 123);
  s.put("disk.img", data);
  session c(s);
  ASSERT_NE(c.cli, nullptr) << c.err.msg;
  zqsd_cli_file* f = zqsd_cli_open(c.cli, "/disk.img", kRdwr);
  ASSERT_NE(f, nullptr) << c.err.msg;
  EXPECT_EQ(zqsd_cli_fsize(f), static_cast<int64_t>(data.size()));
  zqsd_dev_info di{};
  ASSERT_EQ(zqsd_cli_ioctl(f, 0, &di, sizeof di), 0);
  EXPECT_EQ(di.len, static_cast<int64_t>(data.size()));
  EXPECT_EQ(di.sector_bytes, 512);
  EXPECT_STREQ(di.info, "stand-in file");

  // Positional reads over the whole file, in pieces that do not divide it.
  std::string back;
  std::vector<char> buf(1 << 20);
  for (int64_t off = 0; off < static_cast<int64_t>(data.size());) {
    const int n = zqsd_cli_pread(f, buf.data(), static_cast<int>(buf.size()), off);
    ASSERT_GT(n, 0) << c.err.msg;
    back.append(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  EXPECT_TRUE(back == data);
  EXPECT_EQ(zqsd_cli_pread(f, buf.data(), 10, static_cast<int64_t>(data.size())), 0);  // the end

  // Reads at the server's position after a seek.
  ASSERT_EQ(zqsd_cli_seek(f, 1000, 0), 1000);
  ASSERT_EQ(zqsd_cli_read(f, buf.data(), 5000), 5000);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 1000, 5000), 0);
  EXPECT_EQ(f->pos, 6000);
  ASSERT_EQ(zqsd_cli_seek(f, 0, 1), 6000);

  // Writes: at the position and at an offset; then flush and truncate.
  const std::string a = random_bytes(70000), b = random_bytes(4096);
  ASSERT_EQ(zqsd_cli_write(f, a.data(), static_cast<int>(a.size())), static_cast<int>(a.size())) << c.err.msg;
  ASSERT_EQ(zqsd_cli_pwrite(f, b.data(), static_cast<int>(b.size()), 1 << 20), static_cast<int>(b.size()));
  ASSERT_EQ(zqsd_cli_flush(f), 0);
  std::string want = data;
  want.replace(6000, a.size(), a);
  want.replace(1 << 20, b.size(), b);
  EXPECT_TRUE(s.get("disk.img") == want);
  ASSERT_EQ(zqsd_cli_truncate(f, 5000), 0);
  EXPECT_EQ(s.get("disk.img"), want.substr(0, 5000));
  EXPECT_EQ(zqsd_cli_fsize(f), 5000);
  ASSERT_EQ(zqsd_cli_close(f), 0);
  EXPECT_TRUE(has(last_line(s, 11), "\"fd\": "));
}

TEST(ZqsdFiles, SeekFromTheEndSendsSignedValues) {
  sd_served s;
  s.put("f", random_bytes(10000));
  session c(s);
  ASSERT_NE(c.cli, nullptr);
  zqsd_cli_file* f = zqsd_cli_open(c.cli, "f", 0x1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zqsd_cli_seek(f, -4096, 2), 10000 - 4096);
  const std::string l = last_line(s, 15);
  EXPECT_TRUE(has(l, "\"offset\": -4096")) << l;
  EXPECT_TRUE(has(l, "\"mode\": 2")) << l;
  // The server id is above 32 bits and travels whole.
  EXPECT_GT(f->fd, 0xFFFFFFFFull);
}

TEST(ZqsdFiles, WritesArePackedWithTheSessionsPacker) {
  for (const char* pack : {"lz4", "none"}) {
    sd_served s;
    session c(s, std::string("pack=") + pack);
    ASSERT_NE(c.cli, nullptr) << c.err.msg;
    zqsd_cli_file* f = zqsd_cli_open(c.cli, "zeros", kRdwr | kCreat);
    ASSERT_NE(f, nullptr) << c.err.msg;
    const std::string zeros(1 << 20, '\0');
    ASSERT_EQ(zqsd_cli_write(f, zeros.data(), 1 << 20), 1 << 20) << c.err.msg;
    EXPECT_TRUE(s.get("zeros") == zeros);
    const std::string l = last_line(s, 13);
    const size_t p = l.find("\"len\": ");
    ASSERT_NE(p, std::string::npos);
    const long msg_len = std::atol(l.c_str() + p + 7);  // the whole message
    if (!strcmp(pack, "lz4"))
      EXPECT_LT(msg_len, 16 * 1024) << pack;
    else
      EXPECT_GT(msg_len, 1 << 20) << pack;
  }
}

TEST(ZqsdFiles, PackedTransfersPassBytesUnchanged) {
  sd_served s;
  const std::string data = std::string(30000, 'a') + random_bytes(30000);
  s.put("p", data);
  session c(s);
  ASSERT_NE(c.cli, nullptr);
  zqsd_cli_file* f = zqsd_cli_open(c.cli, "p", kRdwr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zqsd_cli_codec_id(f), ZCOMP_LZ4);
  std::vector<char> buf(2 * data.size());
  int plen = 0;
  const int n = zqsd_cli_read_packed(f, buf.data(), static_cast<int>(buf.size()), static_cast<int>(data.size()), 0,
                                     &plen);
  ASSERT_EQ(n, static_cast<int>(data.size())) << c.err.msg;
  ASSERT_GT(plen, 0);
  EXPECT_LT(plen, static_cast<int>(data.size()));
  EXPECT_EQ(f->pos, 0);  // packed transfers leave the position alone
  // python's lz4 unpacks them into the served bytes.
  const std::string un = run_python("import lz4.block,sys\nsys.stdout.write(lz4.block.decompress(bytes.fromhex('" +
                                    hex(buf.data(), static_cast<size_t>(plen)) + "'), uncompressed_size=" +
                                    std::to_string(data.size()) + ").hex())");
  EXPECT_TRUE(un == hex(data));
  // And bytes packed by python are written as they come.
  const std::string fresh = std::string(20000, 'z') + random_bytes(5000);
  const std::string packed = unhex(run_python(
      "import lz4.block,sys\nsys.stdout.write(lz4.block.compress(bytes.fromhex('" + hex(fresh) +
      "'), store_size=False).hex())"));
  ASSERT_EQ(zqsd_cli_write_packed(f, packed.data(), static_cast<int>(packed.size()), static_cast<int>(fresh.size()),
                                  100),
            static_cast<int>(fresh.size()))
      << c.err.msg;
  EXPECT_TRUE(s.get("p").substr(100, fresh.size()) == fresh);
  const std::string l = last_line(s, 30);
  EXPECT_TRUE(has(l, hex(packed.substr(0, 16)))) << "packed bytes went out unchanged";
}

TEST(ZqsdFiles, ExitClosesOpenFiles) {
  sd_served s;
  s.put("a", "x");
  s.put("b", "y");
  {
    session c(s);
    ASSERT_NE(c.cli, nullptr);
    ASSERT_NE(zqsd_cli_open(c.cli, "a", 1), nullptr);
    ASSERT_NE(zqsd_cli_open(c.cli, "b", 1), nullptr);
  }
  s.settle(2);
  const auto cmds = s.commands();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(std::vector<int>(cmds.end() - 3, cmds.end()), std::vector<int>({11, 11, 2}));
}

TEST(ZqsdFiles, OpenErrorsAndGates) {
  sd_served s({"--version", "1.6.4"});
  session c(s);
  ASSERT_NE(c.cli, nullptr);
  EXPECT_EQ(zqsd_cli_open(c.cli, "missing", 1), nullptr);
  EXPECT_EQ(c.err.verrno, -102);
  EXPECT_EQ(zqsd_cli_open(c.cli, "../../etc/passwd", 1), nullptr);
  EXPECT_EQ(c.err.verrno, VERR_ACCESS_DENIED);
  const size_t before = s.commands().size();
  for (int64_t flag : {0x10000, 0x100000}) {
    EXPECT_EQ(zqsd_cli_open(c.cli, "x", flag | 1), nullptr);
    EXPECT_EQ(c.err.verrno, -12);
    EXPECT_STREQ(c.err.msg, ZQSD_UPGRADE_MSG);
    EXPECT_STREQ(c.err.func, "zqsd_cli_open");
  }
  EXPECT_EQ(s.commands().size(), before);  // gates send nothing
  // An empty list of names is not sent.
  EXPECT_EQ(zqsd_cli_open(c.cli, "\0\0", 0x80000 | 1), nullptr);
  EXPECT_EQ(s.commands().size(), before);
}

TEST(ZqsdFiles, PositionalCommandsNeedTheirServer) {
  sd_served s({"--version", "1.5.2"});
  s.put("f", random_bytes(100));
  session c(s);
  ASSERT_NE(c.cli, nullptr);
  zqsd_cli_file* f = zqsd_cli_open(c.cli, "f", kRdwr);
  ASSERT_NE(f, nullptr);
  char buf[16];
  EXPECT_EQ(zqsd_cli_pread(f, buf, 16, 0), -1);
  EXPECT_EQ(c.err.verrno, VERR_NOT_SUPPORTED);
  EXPECT_EQ(zqsd_cli_pwrite(f, buf, 16, 0), -1);
  EXPECT_EQ(zqsd_cli_read(f, buf, 16), 16);
  for (int cmd : s.commands()) EXPECT_TRUE(cmd != 29 && cmd != 30);
}

TEST(ZqsdFiles, WindowsServerFilesWaitForTheirTimeOuts) {
  for (const char* plat : {"windows", "linux"}) {
    sd_served s({"--plat", plat});
    s.put("f", "x");
    session c(s);
    ASSERT_NE(c.cli, nullptr);
    zqsd_cli_file* f = zqsd_cli_open(c.cli, "f", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->rto_pending, !strcmp(plat, "windows"));
    EXPECT_EQ(f->wto_pending, !strcmp(plat, "windows"));
  }
}

// Replies that go wrong: the read fails with its reason and nothing is
// written behind the caller's buffer (the sanitizer watches).
TEST(ZqsdFiles, FaultyReadReplies) {
  struct row {
    const char* fault;
    const char* pack;
    int verrno;
    const char* text;
  } rows[] = {
      {"29:oversize:1:size=8192", "none", -1, "unkown error=7"},
      {"29:oversize:1:size=8192", "lz4", -1, "unkown error=7"},
      {"29:errno:1:errno=-250,text=disk broke", "lz4", -250, "disk broke"},
      {"29:missing_slot", "lz4", -466, "read data content error"},
      {"29:magic", "lz4", -466, "read data content error"},
      {"29:drop", "lz4", VERR_TIMEOUT, "read data timeout"},
      {"29:delay:1:seconds=3", "lz4", VERR_TIMEOUT, "read data timeout"},
      // A server that hangs up is a network error, not a time-out.
      {"29:close", "lz4", -454, "Connection reset by peer"},
  };
  for (const auto& r : rows) {
    sd_served s({"--fault", r.fault});
    s.put("f", random_bytes(8192));
    session c(s, std::string("read_timeout=1&pack=") + r.pack);
    ASSERT_NE(c.cli, nullptr) << r.fault;
    zqsd_cli_file* f = zqsd_cli_open(c.cli, "f", 1);
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(4096);
    EXPECT_EQ(zqsd_cli_pread(f, buf.data(), 4096, 0), -1) << r.fault;
    EXPECT_EQ(c.err.verrno, r.verrno) << r.fault;
    EXPECT_STREQ(c.err.msg, r.text) << r.fault;
  }
}

TEST(ZqsdFiles, MoreDataThanAskedForIsRefused) {
  // The "none" packer copies: a reply with 100 bytes for a read of 10
  // must not reach past the 10-byte buffer.
  sd_served s({"--fault", "29:oversize:1:size=100"});
  s.put("f", random_bytes(100));
  session c(s, "pack=none");
  ASSERT_NE(c.cli, nullptr);
  zqsd_cli_file* f = zqsd_cli_open(c.cli, "f", 1);
  ASSERT_NE(f, nullptr);
  std::unique_ptr<char[]> small(new char[10]);
  EXPECT_EQ(zqsd_cli_pread(f, small.get(), 10, 0), -1);
  // Packed reads take at most twice the asked length.
  int plen = 0;
  std::vector<char> big(1000);
  sd_served s2({"--fault", "29:oversize:1:size=50"});
  s2.put("f", random_bytes(100));
  session c2(s2);
  zqsd_cli_file* f2 = zqsd_cli_open(c2.cli, "f", 1);
  ASSERT_NE(f2, nullptr);
  EXPECT_EQ(zqsd_cli_read_packed(f2, big.data(), 1000, 20, 0, &plen), -1);
  EXPECT_STREQ(c2.err.msg, "unkown error=7");
}

}  // namespace
