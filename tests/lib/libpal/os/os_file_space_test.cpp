/*
 * Checks the free-space and volume helpers against shell tools. os_path_existing_dir cuts a path
 * back to its deepest existing directory, and os_file_save_space_check creates or probes a file
 * for a size without changing what it holds. get_popen_val and os_fs_mount_of are compared with
 * findmnt and Python's os.statvfs, os_disk_space_check's message is matched by prefix and
 * fragment, and os_fs_type maps magic numbers to upper-case names. Each fixture test works in a
 * fresh directory dir_ from TmpDirTest. Tests that need a mount entry above dir_ skip when
 * findmnt_target comes back empty.
 */
#include "libpal/os/os_file_space.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "findmnt_target.h"
#include "libpal/os/os_sysinfo.h"
#include "support/test_util.h"
#include "tmp_dir_fixture.h"

namespace {
using OsFileSpace = TmpDirTest;

// Strips only trailing newlines and spaces, so findmnt's one-word output can be compared with a
// type name; leading blanks stay.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

TEST_F(OsFileSpace, ExistingDirCutsOnlyMissingComponents) {
  // Large enough for every path in the cases below; the too-small buffer is tried separately after
  // the loop.
  char out[4096];
  // A missing tail is cut back to the first existing ancestor, and a trailing slash is dropped. An
  // absolute path with nothing existing below the root gives "/", a relative one gives ".", and
  // "/" stays "/".
  const struct {
    std::string in, want;
  } cases[] = {
      {dir_ + "/a/b/c", dir_},   {dir_ + "/", dir_}, {"/zq_nowhere_at_all/x", "/"},
      {"zq_rel_missing/x", "."}, {"/", "/"},
  };
  for (const auto& c : cases) {
    // The input path is streamed into the message, so a failure names the case that broke.
    ASSERT_EQ(os_path_existing_dir(c.in.c_str(), out, sizeof(out)), 0) << c.in;
    EXPECT_EQ(std::string(out), c.want) << c.in;
  }
  // Four bytes cannot hold dir_ and its terminator, so the call must answer -1.
  char tiny[4];
  EXPECT_EQ(os_path_existing_dir(dir_.c_str(), tiny, sizeof(tiny)), -1);
}

TEST_F(OsFileSpace, SaveSpaceCheckLeavesTheSizeItFound) {
  const std::string f = path("sub/f");  // parents made on the way
  // A check for 1 GiB on a file that does not exist creates it empty with mode 644; the space is
  // only checked, not taken.
  ASSERT_EQ(os_file_save_space_check(f.c_str(), 1 << 30), 0);
  EXPECT_EQ(run_shell("stat -c '%s %a' '" + f + "'"), "0 644\n");
  // The file now holds 5 bytes; a check for 3 must neither cut it to 3 nor touch its content.
  run_shell("printf 12345 > '" + f + "'");
  ASSERT_EQ(os_file_save_space_check(f.c_str(), 3), 0);
  EXPECT_EQ(run_shell("cat '" + f + "'"), "12345");
  // Beyond what the file system takes for one file.
  EXPECT_EQ(os_file_save_space_check(f.c_str(), INT64_MAX), -1);
  // A failed check leaves the size as it was, 5 bytes.
  EXPECT_EQ(run_shell("stat -c %s '" + f + "'"), "5\n");
  // The trailing slash names dir_ itself, and a directory cannot be checked as a save target.
  EXPECT_EQ(os_file_save_space_check((dir_ + "/").c_str(), 10), -1);  // a directory
}

TEST_F(OsFileSpace, VolumeFactsAgreeWithFindmntAndStatvfs) {
  // The first case has missing parents below dir_, so it resolves to dir_'s volume; the second is
  // tried only where /dev/shm exists.
  const std::pair<std::string, std::string> cases[] = {{path("not/yet/there.img"), dir_},
                                                       {"/dev/shm/zq_missing/x", "/dev/shm"}};
  int checked = 0;
  for (const auto& [p, dir] : cases) {
    if (access(dir.c_str(), F_OK) != 0) continue;
    os_fs_info info{};
    char mount[4096];
    // Empty when findmnt lists no mount point holding dir; that case expects both library calls to
    // fail.
    const std::string target = findmnt_target(dir);
    if (target.empty()) {
      // No mount entry holds it: there is no volume to report either.
      EXPECT_EQ(os_fs_mount_of(p.c_str(), mount, sizeof(mount)), -1) << p;
      EXPECT_EQ(get_popen_val(p.c_str(), &info), -1) << p;
      continue;
    }
    // Counts the cases that had a mount entry; when none did, the whole test is skipped at the end
    // rather than passing vacuously.
    ++checked;
    ASSERT_EQ(get_popen_val(p.c_str(), &info), 0) << p;
    ASSERT_EQ(os_fs_mount_of(p.c_str(), mount, sizeof(mount)), 0);
    EXPECT_EQ(std::string(mount), target) << p;
    // Names by magic number: ext2/3 share ext4's, devtmpfs is a tmpfs.
    std::string type = trim(run_shell("findmnt -n -o FSTYPE --target '" + dir + "' | head -1"));
    // The library names file systems by magic number, so findmnt's finer names are folded onto the
    // names it can report.
    if (type == "ext2" || type == "ext3") type = "ext4";
    if (type == "devtmpfs") type = "tmpfs";
    // Case-insensitive, since os_fs_type answers upper case ("EXT4") while findmnt prints lower
    // case.
    EXPECT_EQ(strcasecmp(info.type, type.c_str()), 0) << info.type << " vs " << type;
    // Python prints f_blocks*f_frsize and f_namemax separated by a space, which is the exact form
    // the next line builds from info.total and info.name_max.
    const std::string py =
        run_python("import os;s=os.statvfs('" + target + "');print(s.f_blocks*s.f_frsize, s.f_namemax)");
    EXPECT_EQ(std::to_string(info.total) + " " + std::to_string(info.name_max) + "\n", py) << p;
    // Only the order avail <= free <= total is checked, because these counts can move between the
    // two samples.
    EXPECT_LE(info.avail, info.free);
    EXPECT_LE(info.free, info.total);
  }
  if (checked == 0) GTEST_SKIP() << "findmnt knows no volume that holds " << dir_ << " (no mount point above it)";
}

TEST_F(OsFileSpace, DiskSpaceCheckNamesDirectoryFreeAndNeed) {
  char msg[512];
  // Without a volume the check itself fails with -1; that is asserted before skipping.
  if (findmnt_target(dir_).empty()) {
    EXPECT_EQ(os_disk_space_check(path("out.img").c_str(), 1, msg, sizeof(msg)), -1);
    GTEST_SKIP() << "findmnt knows no volume that holds " << dir_ << " (no mount point above it)";
  }
  // One byte always fits, so the result is 0 and no message is written.
  EXPECT_EQ(os_disk_space_check(path("out.img").c_str(), 1, msg, sizeof(msg)), 0);
  EXPECT_STREQ(msg, "");
  // 1 << 62 bytes is 4 EiB, which the message renders as need=[4.0E]; a result of 1 means not
  // enough space.
  const uint64_t huge = 1ull << 62;
  ASSERT_EQ(os_disk_space_check(path("out.img").c_str(), huge, msg, sizeof(msg)), 1);
  const std::string m(msg);
  // rfind with position 0 only matches at the start, so this is a prefix test on "dir_/ free=[".
  EXPECT_EQ(m.rfind(dir_ + "/ free=[", 0), 0u) << m;
  EXPECT_NE(m.find("]  need=[4.0E] not enough space"), std::string::npos) << m;
}

TEST(OsFsType, NamesFromTheMagicTable) {
  EXPECT_STREQ(os_fs_type(0xef53), "EXT4");
  EXPECT_STREQ(os_fs_type(0x65735546), "VMHGFS-FUSE");
  EXPECT_STREQ(os_fs_type(0xf995e849), "HPFS");
  // Captures stderr because an unknown magic number is logged there as well as answered by name.
  stderr_capture cap;
  EXPECT_STREQ(os_fs_type(0x1234), "UNKOWN");
  EXPECT_NE(cap.text().find("unkown fs_type=0x1234"), std::string::npos);
}
