// Directory listings, status records, file-system status and put against
// the stand-in zqsd server, checked against the served files as the system
// sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "libzqsd/libzqsd.h"
#include "lib/libzqsd/sd_fixture.h"

namespace {

// Opens a client on the served instance when built and hands it to zqsd_cli_exit when destroyed.
// Any connection error lands in err, and cli stays null on failure, so each test asserts it before
// use.
struct session {
  errp_rec err{};
  zqsd_cli* cli = nullptr;
  explicit session(const sd_served& s) { cli = sd_connect(s, &err); }
  ~session() { zqsd_cli_exit(cli); }
};

// Counts how many times the command number c appears in the server's record of received commands.
int count_of(const std::vector<int>& cmds, int c) { return static_cast<int>(std::count(cmds.begin(), cmds.end(), c)); }

// Each row pairs a server version with the command numbers it should receive for opening a listing
// and for fetching its chunks. With twelve names and a 300-byte chunk limit, the listing must
// arrive in more than two chunks.
TEST(ZqsdDirs, ListingsInTheirTwoForms) {
  struct row {
    const char* ver;
    int open_cmd, chunk_cmd;
  } rows[] = {{"1.5.2", 41, 42}, {"1.6.4", 41, 44}, {"1.8.5", 45, 44}};
  for (const auto& r : rows) {
    sd_served s({"--version", r.ver, "--dir-chunk", "300"});
    std::set<std::string> want;
    for (int i = 0; i < 12; ++i) {
      const std::string name = "file_" + std::to_string(i);
      // Sizes run 0, 100, …, 1100, so each name's length differs and a length swapped between
      // entries would show.
      s.put(name, std::string(static_cast<size_t>(i * 100), 'x'));
      want.insert(name);
    }
    session c(s);
    ASSERT_NE(c.cli, nullptr) << c.err.msg;
    zqsd_cli_dir* d = zqsd_cli_opendir(c.cli, "/");
    ASSERT_NE(d, nullptr) << c.err.msg;
    std::set<std::string> got;
    // The bound of 100 stops a listing that never ends. The set comparison after the loop then
    // reports the mismatch instead of the test hanging.
    for (int i = 0; i < 100; ++i) {
      const zqsd_dirent* e = zqsd_cli_readdir(d);
      if (!e) break;
      got.insert(e->text1);
      struct stat st {};
      ASSERT_EQ(stat((s.root() + "/" + e->text1).c_str(), &st), 0);
      EXPECT_EQ(e->st.len, st.st_size) << e->text1;
      EXPECT_EQ(e->st.time_write, st.st_mtime);
      // Version 1.5.2 entries carry inode 0, and their nanoseconds are not checked. Later versions
      // must match the system's inode and nanosecond write time.
      if (!strcmp(r.ver, "1.5.2")) {
        EXPECT_EQ(e->st.st_ino, 0u);
      } else {
        EXPECT_EQ(e->st.st_ino, st.st_ino);
        EXPECT_EQ(e->st.time_write_ns, static_cast<uint32_t>(st.st_mtim.tv_nsec));
      }
    }
    EXPECT_EQ(c.err.verrno, 0) << c.err.msg;
    EXPECT_EQ(got, want) << r.ver;
    EXPECT_EQ(zqsd_cli_dir_count(d), 12u);
    ASSERT_EQ(zqsd_cli_closedir(d), 0);
    const auto cmds = s.commands();
    EXPECT_EQ(count_of(cmds, r.open_cmd), 1) << r.ver;
    EXPECT_GT(count_of(cmds, r.chunk_cmd), 2) << r.ver;  // several chunks, each ending at a newline
    // Command 43 is expected exactly once on every version, after closedir.
    EXPECT_EQ(count_of(cmds, 43), 1);
  }
}

// On 1.8.2, opendir2 with a final argument of 1 must fail as unsupported before anything is sent,
// so the command count stays put. With 0, the pattern filters the listing down to a.img alone.
TEST(ZqsdDirs, FlagNeedsItsServer) {
  sd_served s({"--version", "1.8.2"});
  session c(s);
  ASSERT_NE(c.cli, nullptr);
  const size_t before = s.commands().size();
  EXPECT_EQ(zqsd_cli_opendir2(c.cli, "/", "*.img", 1), nullptr);
  EXPECT_EQ(c.err.verrno, VERR_NOT_SUPPORTED);
  EXPECT_EQ(s.commands().size(), before);
  s.put("a.img", "1");
  s.put("b.txt", "2");
  zqsd_cli_dir* d = zqsd_cli_opendir2(c.cli, "/", "*.img", 0);
  ASSERT_NE(d, nullptr);
  const zqsd_dirent* e = zqsd_cli_readdir(d);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text1, "a.img");
  EXPECT_EQ(zqsd_cli_readdir(d), nullptr);
}

// The fault on command 44 spoils the chunk reply. readdir then yields null with verrno -466 and
// the connection drops, yet closedir still returns 0.
TEST(ZqsdDirs, FailedChunkClosesTheConnection) {
  sd_served s({"--fault", "44:magic"});
  s.put("a", "1");
  session c(s);
  ASSERT_NE(c.cli, nullptr);
  zqsd_cli_dir* d = zqsd_cli_opendir(c.cli, "/");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(zqsd_cli_readdir(d), nullptr);
  EXPECT_EQ(c.err.verrno, -466);
  EXPECT_FALSE(zqsd_cli_connected(c.cli));
  EXPECT_EQ(zqsd_cli_closedir(d), 0);  // local only now
}

// Rejects any byte below 0x20 and DEL. The cast to unsigned char keeps bytes of 0x80 and above
// from counting as control characters.
bool clean(const char* text) {
  for (const char* p = text; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
  return true;
}

// Texts a server chose (the device information, names in a listing, error
// texts, the block-device list) reach the caller without the terminal
// escapes and line breaks they carried.
TEST(ZqsdDirs, ServerTextsLoseTheirControlCharacters) {
  const std::string evil = "\x1b]0;pwned\x07\x1b[2J\r\nFAKE 0 bytes copied";
  sd_served s({"--dev-info", evil, "--fault", "10:errno:1:errno=-102,text=no\x1b[31m\nsuch"});
  s.put("n\x1b[2Jame\x07", "1");
  session c(s);
  ASSERT_NE(c.cli, nullptr) << c.err.msg;
  EXPECT_EQ(zqsd_cli_open(c.cli, "n", 1), nullptr);
  // The ESC byte and the newline are gone, while the printable rest of the escape, "[31m", stays.
  EXPECT_STREQ(zqsd_cli_errstr(c.cli), "no[31msuch");
  zqsd_cli_file* f = zqsd_cli_open(c.cli, "n\x1b[2Jame\x07", 1);
  ASSERT_NE(f, nullptr) << c.err.msg;
  zqsd_dev_info info{};
  ASSERT_EQ(zqsd_cli_ioctl(f, 0, &info, sizeof info), 0) << c.err.msg;
  EXPECT_STREQ(info.info, "]0;pwned[2JFAKE 0 bytes copied");
  zqsd_cli_dir* d = zqsd_cli_opendir(c.cli, "/");
  ASSERT_NE(d, nullptr);
  const zqsd_dirent* e = zqsd_cli_readdir(d);
  ASSERT_NE(e, nullptr) << c.err.msg;
  EXPECT_STREQ(e->text1, "n[2Jame");
  // text2 is the name as a path from the listed root, with the same filtering as text1.
  EXPECT_STREQ(e->text2, "/n[2Jame");
  EXPECT_TRUE(clean(e->text1) && clean(e->text2));
  // Multi-line texts keep their line ends (and tabs), nothing else.
  char text[4096];
  ASSERT_EQ(zqsd_cli_info(c.cli, text, sizeof text), 0);
  // The info text is multi-line, so its newline must survive filtering.
  EXPECT_NE(strstr(text, "ver=[1.8.5]\n"), nullptr) << text;
}

// Both versions must report the length, mode and seconds. The old one gives 0 for inode and
// nanoseconds, and set_times through it leaves the nanoseconds at 0. Stat, set-times and lock each
// use a different command number per version, each expected once.
TEST(ZqsdDirs, StatusRecords) {
  for (const char* ver : {"1.5.2", "1.8.5"}) {
    sd_served s({"--version", ver});
    s.put("f", std::string(12345, 'q'));
    session c(s);
    ASSERT_NE(c.cli, nullptr);
    struct stat st {};
    ASSERT_EQ(stat((s.root() + "/f").c_str(), &st), 0);
    zqsd_stat rec{};
    ASSERT_EQ(zqsd_cli_stat(c.cli, "f", &rec), 0) << c.err.msg;
    EXPECT_EQ(rec.len, 12345);
    EXPECT_EQ(rec.attrib_mode, static_cast<int32_t>(st.st_mode));
    EXPECT_EQ(rec.time_write, st.st_mtime);
    const bool old = !strcmp(ver, "1.5.2");
    EXPECT_EQ(rec.time_write_ns, old ? 0u : static_cast<uint32_t>(st.st_mtim.tv_nsec)) << ver;
    EXPECT_EQ(rec.st_ino, old ? 0u : st.st_ino) << ver;
    zqsd_stat rec2{};
    ASSERT_EQ(zqsd_cli_stat2(c.cli, "f", &rec2), 0);
    EXPECT_EQ(rec2.st_ino, old ? 0u : st.st_ino) << ver;
    zqsd_cli_file* f = zqsd_cli_open(c.cli, "f", 0x4);
    ASSERT_NE(f, nullptr);
    zqsd_stat frec{};
    ASSERT_EQ(zqsd_cli_ioctl(f, 2, &frec, sizeof frec), 0);
    EXPECT_EQ(frec.len, 12345);
    // Times set through the file, read back by the system.
    zqsd_stat times = frec;
    times.time_access = 1000000000;
    times.time_write = 1200000000;
    times.time_write_ns = 5000;
    ASSERT_EQ(zqsd_cli_set_times(f, &times), 0) << c.err.msg;
    ASSERT_EQ(stat((s.root() + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, old ? 0 : 5000);
    EXPECT_EQ(zqsd_cli_lock(f, 1, 0, 100), 0);
    const auto cmds = s.commands();
    EXPECT_EQ(count_of(cmds, old ? 6 : 7), 1) << ver;
    EXPECT_EQ(count_of(cmds, old ? 21 : 26), 1) << ver;
    EXPECT_EQ(count_of(cmds, old ? 22 : 27), 1) << ver;
  }
}

TEST(ZqsdDirs, FileSystemStatusAndPut) {
  sd_served s;
  session c(s);
  ASSERT_NE(c.cli, nullptr);
  zqsd_statfs fs{};
  ASSERT_EQ(zqsd_cli_statfs(c.cli, "/", &fs), 0);
  EXPECT_GT(fs.total_bytes, 0);
  EXPECT_STREQ(fs.fs_name, "standin");
  // Repeated bytes followed by random ones give the put a block that is partly compressible and
  // partly not.
  const std::string data = std::string(5000, 'k') + random_bytes(3000);
  ASSERT_EQ(zqsd_cli_put(c.cli, "/sub", "put.bin", data.data(), static_cast<int>(data.size()), 0), 0)
      << c.err.msg;
  EXPECT_TRUE(s.get("sub/put.bin") == data);
  EXPECT_EQ(zqsd_cli_stat(c.cli, "nothing", nullptr), -1);
  zqsd_stat rec{};
  EXPECT_EQ(zqsd_cli_stat(c.cli, "nothing", &rec), -1);
  EXPECT_EQ(c.err.verrno, -102);
}

}  // namespace
