/*
 * Tests extended attributes reached two ways. The first is a NUL-separated list (path, kind X,
 * attribute name) that os_file_open routes to the xattr driver. The second is direct set, get,
 * list and remove calls. Writes are confirmed with getfattr and reads are prepared with setfattr.
 * The fixture skips every test when the temporary file system refuses user attributes.
 */
#include "libpal/os/os_xattr.h"

#include <gtest/gtest.h>

#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "support/test_util.h"

namespace {
class OsXattr : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    file_ = dir_ + "/f.txt";
    run_shell("echo hi > '" + file_ + "'");
    // Setting and then removing user.probe tests support without leaving an attribute that later
    // listings would show.
    if (system(("setfattr -n user.probe -v 1 '" + file_ + "' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "the file system of /tmp takes no user attributes";
    }
    run_shell("setfattr -x user.probe '" + file_ + "'");
  }
  // Builds path\0X\0name\0: the path, the kind X and the attribute name, each NUL-terminated.
  std::string list(const std::string& name) const {
    std::string l = file_;
    l.push_back('\0');
    l += "X";
    l.push_back('\0');
    l += name;
    l.push_back('\0');
    return l;  // std::string adds the final NUL of the pair
  }
  temp_dir tmp_{"zq_xattr"};
  std::string dir_, file_;
};
}  // namespace

TEST_F(OsXattr, ValueWrittenInPiecesIsWholeForGetfattr) {
  const std::string l = list("user.note");
  os_file* f = os_file_open(l.c_str(), OS_FILE_WRONLY | OS_FILE_STREAM);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "xattr");
  // The path handed back is the whole list, compared through its final NUL.
  EXPECT_EQ(memcmp(os_file_get_path(f), l.c_str(), l.size() + 1), 0);
  EXPECT_EQ(os_file_write(f, "abc", 3), 3);
  EXPECT_EQ(os_file_write(f, "defg", 4), 4);
  // The positioned write at offset 1 overwrites "bc" with "XY", so "abcdefg" becomes "aXYdefg".
  EXPECT_EQ(os_file_pwrit(f, "XY", 2, 1), 2);
  EXPECT_EQ(os_file_write(f, "", 0), 0);
  EXPECT_EQ(os_file_close(f), 1);
  // The whole value is checked only after close, which returns 1 here.
  EXPECT_EQ(run_shell("getfattr --only-values -n user.note '" + file_ + "'"), "aXYdefg");
}

TEST_F(OsXattr, ReadOnlyOpenReadsInPiecesThenZero) {
  run_shell("setfattr -n user.colour -v 'blue-green' '" + file_ + "'");
  os_file* f = os_file_open(list("user.colour").c_str(), OS_FILE_RDONLY | OS_FILE_STREAM);
  ASSERT_NE(f, nullptr);
  // The size is the value length: "blue-green" is 10 bytes.
  EXPECT_EQ(os_file_size(f), 10);
  std::string got;
  char buf[3];
  ssize_t n;
  int reads = 0;
  while ((n = os_file_read(f, buf, sizeof(buf))) > 0 && reads < 100) {
    EXPECT_LE(n, 3);
    got.append(buf, static_cast<size_t>(n));
    ++reads;
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, "blue-green");
  // 10 bytes in 3-byte reads take 3+3+3+1, four reads, and the fifth returns 0.
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(os_file_pread(f, buf, 3, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "gre");
  os_file_info info{};
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, 160), 1);
  EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
  EXPECT_EQ(info.size, 10);
  // The offset is 8, the end of the 3-byte pread at 5, not the 10 the reads reached.
  EXPECT_EQ(info.offset, 8);
  EXPECT_EQ(os_file_close(f), 1);
  // A missing attribute fails the read-only open.
  EXPECT_EQ(os_file_open(list("user.none").c_str(), OS_FILE_RDONLY | OS_FILE_STREAM), nullptr);
}

TEST_F(OsXattr, StreamListForms) {
  // Kind "S" is refused with -37 and nothing is opened.
  std::string l = file_;
  l.push_back('\0');
  l += "S";
  l.push_back('\0');
  l += "name";
  l.push_back('\0');
  EXPECT_EQ(os_file_open(l.c_str(), OS_FILE_RDONLY | OS_FILE_STREAM), nullptr);
  EXPECT_EQ(os_file_last_verr(), VERR_NOT_SUPPORTED);
  // One item opens the path itself.
  std::string one = file_;
  one.push_back('\0');
  // A single item, the path followed by the list's empty end, opens through the plain file driver.
  os_file* f = os_file_open(one.c_str(), OS_FILE_RDONLY | OS_FILE_STREAM);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "file");
  os_file_close(f);
  // An empty first item gives VERR_INVALID_PARAMETER.
  EXPECT_EQ(os_file_open("\0", OS_FILE_RDONLY | OS_FILE_STREAM), nullptr);
  EXPECT_EQ(os_file_last_verr(), VERR_INVALID_PARAMETER);
}

TEST_F(OsXattr, CallsAgainstSetfattr) {
  run_shell("setfattr -n user.a -v one '" + file_ + "'");
  EXPECT_EQ(os_setxattr(file_.c_str(), "user.b", "twenty", 6, 0), 0);
  // user.b now exists, so flag 1 fails with -1 and errno EEXIST.
  EXPECT_EQ(os_setxattr(file_.c_str(), "user.b", "x", 1, 1), -1);  // create only
  EXPECT_EQ(errno, EEXIST);
  char v[32];
  // The call returns the value length, 3 for "one".
  EXPECT_EQ(os_getxattr(file_.c_str(), "user.a", v, sizeof(v)), 3);
  // The text holds one tab-separated line per attribute (name, kind X, value length) and is freed
  // with os_free.
  char* info = os_get_file_xattr_info(file_.c_str());
  ASSERT_NE(info, nullptr);
  const std::string text = info;
  os_free(info);
  EXPECT_NE(text.find("user.a\tX\t3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("user.b\tX\t6\n"), std::string::npos) << text;
  EXPECT_EQ(os_removexattr(file_.c_str(), "user.a"), 0);
  // Once user.a is removed, only user.b is left, so grep counts one line.
  EXPECT_EQ(run_shell("getfattr -d --absolute-names '" + file_ + "' | grep -c user || true"), "1\n");
  stderr_capture cap;
  // Flag 7 maps to 0 and is logged as unsupported.
  EXPECT_EQ(pl_setxattr_flag_2_os(7), 0);
  EXPECT_NE(cap.text().find("flag=7 error: unspport"), std::string::npos);
}
