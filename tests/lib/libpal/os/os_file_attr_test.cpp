/*
 * Tests creating files, directories and links from an attribute record, along with the stream-name
 * forms, file times and touch. Results are checked with stat, readlink and Python's os module.
 */
#include "libpal/os/os_file_attr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "libpal/comm/verr.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_xattr.h"
#include "support/test_util.h"
#include "tmp_dir_fixture.h"

namespace {
class OsFileAttr : public TmpDirTest {
 protected:
  // Prints mode, owner, group, access time, modify time and file kind on one line.
  std::string stat_of(const std::string& p) { return run_shell("stat -c '%a %u %g %X %Y %F' '" + p + "'"); }
};

// Builds an attribute record owned by the current user. In these tests type 2 is a file and type 1
// a directory.
os_file_lstat attrs(uint32_t type, uint32_t mode, int64_t atime, int64_t mtime) {
  os_file_lstat st{};
  st.type = type;
  st.mode = mode;
  st.uid = getuid();
  st.gid = getgid();
  st.atime = atime;
  st.mtime = mtime;
  return st;
}
}  // namespace

TEST_F(OsFileAttr, CreatesFileDirectoryAndLinkWithTheirAttributes) {
  os_file_lstat f = attrs(2, 0600, 1000000000, 1200000000);
  const std::string file = path("x/y/file");  // parents made by the file layer
  ASSERT_EQ(os_create_file_or_dir(file.c_str(), &f), 0);
  // Both times and the mode are applied to the new empty file.
  EXPECT_EQ(stat_of(file), "600 " + std::to_string(getuid()) + " " + std::to_string(getgid()) +
                               " 1000000000 1200000000 regular empty file\n");

  os_file_lstat d = attrs(1, 0750, 1100000000, 1300000000);
  const std::string dir = path("d1/d2");
  ASSERT_EQ(os_create_file_or_dir(dir.c_str(), &d), 0);
  EXPECT_EQ(run_python("import os;s=os.stat('" + dir + "');print(oct(s.st_mode&0o7777),int(s.st_mtime))"),
            "0o750 1300000000\n");

  // A link replaces what is at its name and gets its own times.
  os_file_lstat l = attrs(1 | OS_LSTAT_LINK, 0777, 1000, 2000);
  l.link_target = "file";
  const std::string link = path("x/y/link");
  run_shell("mkdir '" + link + "'");
  // The directory made at the link's name is replaced by the link. The link's own mtime is 2000,
  // and the stat call does not follow it.
  ASSERT_EQ(os_create_file_or_dir(link.c_str(), &l), 0);
  EXPECT_EQ(run_shell("readlink '" + link + "'; stat -c '%Y %F' '" + link + "'"),
            "file\n2000 symbolic link\n");
}

TEST_F(OsFileAttr, SecondModeWinsWhenMarked) {
  // With OS_LSTAT_MODE2 set, mode2 replaces mode.
  os_file_lstat f = attrs(2 | OS_LSTAT_MODE2, 0600, 1, 2);
  f.mode2 = 0640;
  ASSERT_EQ(os_create_file_or_dir(path("m").c_str(), &f), 0);
  EXPECT_EQ(run_shell("stat -c %a '" + path("m") + "'"), "640\n");
}

TEST_F(OsFileAttr, JunctionAndStreamListForms) {
  os_file_lstat j = attrs(OS_LSTAT_JUNCTION, 0755, 0, 0);
  j.link_target = "/tmp";
  // Junctions are refused as not supported, and nothing is left at the name.
  EXPECT_EQ(os_create_file_or_dir(path("j").c_str(), &j), -1);
  EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);
  EXPECT_EQ(os_file_exists(path("j").c_str()), -1);

  os_file_lstat f = attrs(2, 0644, 5, 6);
  // The stream form is a path followed by NUL and then NUL-separated fields. A path with only the
  // NUL creates the file itself.
  const std::string one = path("one") + std::string(1, '\0');
  ASSERT_EQ(os_create_file_or_dir_stream(one.c_str(), &f), 0);
  EXPECT_EQ(os_file_exists(path("one").c_str()), 1);

  // The "X" field creates an empty extended attribute named after it on the file.
  const std::string x = path("one") + std::string("\0X\0user.tag\0", 12);
  ASSERT_EQ(os_create_file_or_dir_stream(x.c_str(), &f), 0);
  EXPECT_EQ(run_python("import os;print(os.getxattr('" + path("one") + "','user.tag'))"), "b''\n");

  const std::string s = path("one") + std::string("\0S\0name\0", 8);
  // The "S" form is not supported and an unknown letter such as "Q" is an invalid parameter.
  // Removal below gives the same answers.
  EXPECT_EQ(os_create_file_or_dir_stream(s.c_str(), &f), -1);
  EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);
  const std::string q = path("one") + std::string("\0Q\0name\0", 8);
  EXPECT_EQ(os_create_file_or_dir_stream(q.c_str(), &f), -1);
  EXPECT_EQ(os_verr_get(errno), VERR_INVALID_PARAMETER);

  // Removal through the same forms.
  EXPECT_EQ(os_remove_stream(x.c_str()), 0);
  EXPECT_EQ(run_python("import os;print(os.listxattr('" + path("one") + "'))"), "[]\n");
  EXPECT_EQ(os_remove_stream(s.c_str()), -1);
  EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);
  // An empty path before the NUL is invalid.
  EXPECT_EQ(os_remove_stream(std::string("\0", 2).c_str()), -1);
  EXPECT_EQ(os_verr_get(errno), VERR_INVALID_PARAMETER);
  EXPECT_EQ(os_remove_stream(one.c_str()), 0);
  EXPECT_EQ(os_file_exists(path("one").c_str()), -1);
}

TEST_F(OsFileAttr, SetFileTimesFollowsOrNotAndTouchIsNow) {
  const std::string f = path("f"), l = path("l");
  run_shell("touch -d @500 '" + f + "' && ln -s f '" + l + "'");
  os_file_times t{};
  t.t[0].sec = 111;
  t.t[1].sec = 222;
  t.t[1].nsec = 5000;
  // With 1 the times go on the link itself and the target keeps 500. With 0 they follow the link
  // to f, nanoseconds included. t[1] is the modify time, as the %Y checks show.
  ASSERT_EQ(os_set_file_times(l.c_str(), &t, 1), 0);
  EXPECT_EQ(run_shell("stat -c %Y '" + l + "' '" + f + "'"), "222\n500\n");
  ASSERT_EQ(os_set_file_times(l.c_str(), &t, 0), 0);
  EXPECT_EQ(run_shell("stat -c %.9Y '" + f + "'"), "222.000005000\n");

  const long long before = time(nullptr);
  ASSERT_EQ(os_file_touch(f.c_str()), 0);
  const long long m = std::stoll(run_shell("stat -c %Y '" + f + "'"));
  EXPECT_GE(m, before);
  // The five seconds allow for a slow run.
  EXPECT_LE(m, before + 5);
  // Touching a missing file fails instead of creating it.
  EXPECT_EQ(os_file_touch(path("missing").c_str()), -1);
}
