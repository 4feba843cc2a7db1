// Names at and past what the system takes: a name is used whole or refused
// (ENAMETOOLONG), never cut into the name of another file, and an open that
// fails leaves no folder behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"
#include "support/test_util.h"

namespace {

class OsFileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override { (void)chdir("/"); }
  std::string ls() { return run_shell("cd '" + dir_ + "' && ls -A"); }

  temp_dir tmp_{"zq_osfilenames"};
  std::string dir_;
};

// A name of length characters whose first 4095 name the file "vic".
std::string cut_at_vic(size_t length) {
  std::string s;
  for (int i = 0; i < 2046; ++i) s += "./";
  s += "vic";
  return s + std::string(length - s.size(), 'x');
}

// "./" repeated in front of tail: a name of length characters that the
// kernel reads as tail.
std::string dotted(size_t length, const std::string& tail = "victim.bin") {
  std::string s;
  while (s.size() + 2 + tail.size() <= length) s += "./";
  if (s.size() + tail.size() < length) s += "/";
  return s + tail;
}

bool holds(const std::string& path, const std::string& text) {
  return run_shell("cat '" + path + "' 2>/dev/null") == text;
}

}  // namespace

// Each length opens, with creation and truncation, the file it names whole
// or none: the file named by its first 4095 characters is written only by
// the name of 4095 characters, as with the kernel's open(2) of the same
// text.
TEST_F(OsFileNames, LongNamesOpenWholeOrFailWithTheKernelsReason) {
  for (size_t length : {4095u, 4096u, 4100u, 8000u, 8191u, 20000u}) {
    SCOPED_TRACE(length);
    const std::string name = cut_at_vic(length);
    ASSERT_EQ(name.size(), length);
    run_shell("cd '" + dir_ + "' && echo KEEP > vic");
    errno = 0;
    const int kernel_fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const int kernel_errno = errno;
    if (kernel_fd >= 0) close(kernel_fd);
    run_shell("cd '" + dir_ + "' && echo KEEP > vic");
    errno = 0;
    os_file* f = os_file_open(name.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
    const int our_errno = errno;
    EXPECT_EQ(f != nullptr, kernel_fd >= 0);
    EXPECT_EQ(f != nullptr, length == 4095u);
    if (f) {
      EXPECT_EQ(os_file_write(f, "new", 3), 3);
      EXPECT_STREQ(os_file_get_path(f), name.c_str());
      os_file_close(f);
    } else {
      EXPECT_EQ(our_errno, kernel_errno);
      EXPECT_EQ(our_errno, ENAMETOOLONG);
    }
    EXPECT_TRUE(holds(dir_ + "/vic", f ? "new" : "KEEP\n"));
    EXPECT_EQ(ls(), "vic\n");
  }
}

TEST_F(OsFileNames, PreparedPathIsWholeOrRefused) {
  const std::string name = "file://" + std::string(9000, 'a') + "\\b";
  std::vector<char> out(name.size() + 1);
  ASSERT_NE(os_file_norm_path(name.c_str(), 0, out.data(), out.size()), nullptr);
  EXPECT_EQ(std::string(out.data()), std::string(9000, 'a') + "/b");
  ASSERT_NE(os_path_to_posix(name.c_str(), out.data(), out.size()), nullptr);
  EXPECT_EQ(std::string(out.data()), std::string(9000, 'a') + "/b");
  // One byte short: nothing of it, not its first part.
  char small[9002];
  errno = 0;
  EXPECT_EQ(os_file_norm_path(name.c_str(), 0, small, 9002), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(small, "");
  errno = 0;
  EXPECT_EQ(os_path_to_posix(name.c_str(), small, 9002), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(small, "");
  char exact[9003];
  EXPECT_NE(os_path_to_posix(name.c_str(), exact, sizeof exact), nullptr);
  errno = 0;
  EXPECT_EQ(os_path_copy("abcdef", small, 6), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(small, "");
  EXPECT_STREQ(os_path_copy("abcde", small, 6), "abcde");
}

// Folders are made only for a file to create in them, and an open that
// fails all the same takes back the ones it made: a name ending in '/'
// names a folder, and a leaf the system will not take fails after its
// missing folders were made.
TEST_F(OsFileNames, FailedCreateLeavesNoFolderBehind) {
  const uint32_t create = OS_FILE_RDWR | OS_FILE_CREATE;
  const std::string leaf(NAME_MAX + 1, 'x');
  struct {
    std::string name;
    int errno_value;
  } const cases[] = {
      {"nd/", EISDIR},
      {"nd3/sub/", ENOENT},
      {"nd4/" + leaf, ENAMETOOLONG},
      {"nd5/a/b/" + leaf, ENAMETOOLONG},
      {dir_ + "/nd6/" + leaf, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    errno = 0;
    EXPECT_EQ(os_file_open(c.name.c_str(), create), nullptr);
    EXPECT_EQ(errno, c.errno_value);
    EXPECT_EQ(ls(), "");
  }
  // A folder that was there stays, with what it holds.
  ASSERT_EQ(mkdir("kept", 0755), 0);
  EXPECT_EQ(os_file_open(("kept/new/" + leaf).c_str(), create), nullptr);
  EXPECT_EQ(run_shell("cd '" + dir_ + "' && find . | sort"), ".\n./kept\n");
  // What can be made is made, folders and all.
  os_file* f = os_file_open("made/a/b/file", create);
  ASSERT_NE(f, nullptr);
  os_file_close(f);
  EXPECT_EQ(os_file_exists("made/a/b/file"), 1);
}

TEST_F(OsFileNames, LinkTargetsAreReadWholeOrNotAtAll) {
  // Built piece by piece: GCC 12 warns (-Wrestrict) on "/" + std::string.
  std::string target = "/";
  target.append(200, 't').append("/x");
  ASSERT_EQ(symlink(target.c_str(), "link"), 0);
  std::vector<char> out(target.size() + 1);
  EXPECT_EQ(os_readlink("link", out.data(), out.size()), static_cast<ssize_t>(target.size()));
  EXPECT_EQ(std::string(out.data()), target);
  errno = 0;
  EXPECT_EQ(os_readlink("link", out.data(), target.size()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(out.data(), "");
  ASSERT_EQ(symlink("rel/target", "dir_link"), 0);
  const std::string joined = dir_ + "/rel/target";
  std::vector<char> abs(joined.size() + 1);
  EXPECT_EQ(os_readlink_abs((dir_ + "/dir_link").c_str(), abs.data(), abs.size()),
            static_cast<ssize_t>(joined.size()));
  EXPECT_EQ(std::string(abs.data()), joined);
  errno = 0;
  EXPECT_EQ(os_readlink_abs((dir_ + "/dir_link").c_str(), abs.data(), joined.size()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(abs.data(), "");
}

TEST_F(OsFileNames, PathFitsAsTheKernelTakesIt) {
  const std::string leaf(NAME_MAX, 'x');
  EXPECT_EQ(os_path_fits(leaf.c_str()), 0);
  EXPECT_EQ(os_path_fits((dir_ + "/" + leaf).c_str()), 0);
  errno = 0;
  EXPECT_EQ(os_path_fits((leaf + "y").c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(os_path_fits(("missing/" + leaf + "y").c_str()), -1);
  EXPECT_EQ(os_path_fits(dotted(PATH_MAX - 1).c_str()), 0);
  EXPECT_EQ(os_path_fits(dotted(PATH_MAX).c_str()), -1);
  // The kernel agrees on both.
  const std::string fits = dotted(PATH_MAX - 1, leaf);
  const int fd = open(fits.c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  errno = 0;
  EXPECT_LT(open(dotted(PATH_MAX, leaf).c_str(), O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
}
