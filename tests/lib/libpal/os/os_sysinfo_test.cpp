/*
 * Compares the system-information calls with what the kernel, Python and shell tools report on the
 * running machine. It covers processor count and model text, uname and distribution strings,
 * memory totals and the memory throttle, file-system type names and usage, statfs records, device
 * mounts and block-device models. Figures that move while the test runs, such as available memory
 * and free space, are compared within a margin or by their fixed parts only. Tests that need a
 * mounted device, a block device or a known volume skip when the machine has none. The helpers
 * chomp and num turn shell output into a trimmed string and a number.
 */
#include "libpal/os/os_sysinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "findmnt_target.h"
#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {

// Strips trailing newlines and spaces, so shell output ending in "\n" compares equal to a returned
// C string.
std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Parses base 10. Text with no leading digits yields 0, so empty command output reads as zero
// rather than throwing.
uint64_t num(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

}  // namespace

TEST(OsSysinfo, OperatingSystemAndProcessors) {
  // The online count, not the processors this process may run on (nproc
  // gives those, fewer under taskset).
  EXPECT_EQ(std::to_string(os_cpu_num()) + "\n",
            run_python("import os\nprint(os.sysconf('SC_NPROCESSORS_ONLN'))"));
  // Only the first "model name" line is taken. Where cpuinfo has none, model is empty and the
  // expected text falls back to the library's fixed string.
  const std::string model = run_python(
      "for l in open('/proc/cpuinfo'):\n"
      "    if l.startswith('model name'):\n"
      "        print(l.split(':', 1)[1].strip(), end=''); break\n");
  // For a model "X" on 8 online processors the expected text is "X [8 Core]".
  const std::string cores = " [" + std::to_string(os_cpu_num()) + " Core]";
  EXPECT_EQ(std::string(os_cpu_info()), (model.empty() ? "unkown cpu" : model) + cores);

  char info[1024];
  ASSERT_EQ(os_get_info(info, sizeof info), 0);
  // The expected text is the five uname fields joined by spaces, then the kernel's domain name
  // read from /proc.
  EXPECT_EQ(std::string(info) + "\n", run_python("import os\nu = os.uname()\nprint(' '.join(u) + ' ' + "
                                                 "open('/proc/sys/kernel/domainname').read().strip())"));
  const std::string machine = chomp(run_shell("uname -m"));
  // Any four-character name of the form i?86, such as i386 or i686, maps to x86. Every other name,
  // for example x86_64, is expected unchanged.
  EXPECT_EQ(std::string(os_get_arch()),
            machine.size() == 4 && machine[0] == 'i' && machine[3] == '6' ? "x86" : machine);
  // This is the lookup order expected of os_get_distro. First comes the first shell word of
  // DISTRIB_DESCRIPTION in /etc/lsb-release. Failing that, the whole text of /etc/redhat-release
  // is used, and then the fixed fallback string.
  const std::string distro =
      chomp(run_python("import shlex\n"
                       "try:\n"
                       "    for l in open('/etc/lsb-release'):\n"
                       "        k, _, v = l.strip().partition('=')\n"
                       "        if k == 'DISTRIB_DESCRIPTION': print(shlex.split(v)[0]); raise SystemExit\n"
                       "except OSError: pass\n"
                       "try: print(open('/etc/redhat-release').read().strip())\n"
                       "except OSError: print('unkown linux')\n"));
  EXPECT_EQ(std::string(os_get_distro()), distro);
}

TEST(OsSysinfo, MemoryAgreesWithMeminfoAndFree) {
  const uint64_t total = os_mem_get_total();
  // The total is physical pages times page size, the same product Python's sysconf gives.
  EXPECT_EQ(std::to_string(total) + "\n",
            run_python("import os\nprint(os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE'))"));
  const uint64_t free_total = num(run_shell("free -b | awk '/^Mem:/{print $2}'"));
  // The two totals come from different kernel counts, so only agreement within 1 % of free's
  // figure is required.
  EXPECT_NEAR(static_cast<double>(total), static_cast<double>(free_total), free_total * 0.01);
  // Available memory moves while we look: within 5 % of the total.
  const uint64_t avail =
      num(run_python("for l in open('/proc/meminfo'):\n"
                     "    if l.startswith('MemAvailable:'): print(int(l.split()[1]) * 1024)\n"));
  EXPECT_NEAR(static_cast<double>(os_mem_get_avail()), static_cast<double>(avail), total * 0.05);
  const int usage = os_mem_usage();
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
  // The memory text must carry the page size in bytes, e.g. " PS=4096" on 4 KiB pages.
  EXPECT_NE(std::string(os_mem_info_text()).find(" PS=" + std::to_string(getpagesize())), std::string::npos);
}

TEST(OsSysinfo, MemoryThrottle) {
  struct {
    int usage, limit, ms;
  } cases[] = {{90, 80, 400}, {100, 60, 2000}, {79, 80, 0}, {80, 80, 200}, {0, 80, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(os_mem_throttle_ms(c.usage, c.limit), c.ms) << c.usage << " " << c.limit;
  // A limit above any usage never sleeps; zero fields take the defaults.
  os_mem_check st{101, 0, 0, 0, 0, 0};
  EXPECT_EQ(os_mem_check_usage_sleep(&st), 0);
  EXPECT_EQ(st.check_ms, 500);
  EXPECT_EQ(st.log_ms, 15000);
  // The call stamps last_check even when it decides not to sleep.
  EXPECT_NE(st.last_check, 0u);
  os_mem_check defaults{};
  // ~0ull >> 1 is the largest signed 64-bit value. Even when no check is due, the zero limit is
  // still replaced by the default 80.
  defaults.last_check = ~0ull >> 1;  // checked "just now": nothing happens
  os_mem_check_usage_sleep(&defaults);
  EXPECT_EQ(defaults.limit, 80);
}

TEST(OsSysinfo, FileSystemNames) {
  struct {
    uint32_t magic;
    const char* name;
  } cases[] = {{0xef53, "EXT4"},      {0x65735546, "VMHGFS-FUSE"}, {0x1021994, "TMPFS"},
               {0x9123683e, "BTRFS"}, {0x2011bab0, "exfat"},       {0x794c7630, "OVERLAYFS"},
               {0x2f, "QNX4"},        {0xf995e849, "HPFS"}};
  for (const auto& c : cases) EXPECT_STREQ(os_fs_type(c.magic), c.name);
  // Standard error is captured so the warning for an unrecognised magic can be checked.
  stderr_capture cap;
  EXPECT_STREQ(os_fs_type(0x12345678), "UNKOWN");
  const std::string log = cap.text();
  EXPECT_NE(log.find("unkown fs_type=0x12345678"), std::string::npos);
  // A second search starting just past the first hit finds nothing, so the warning was written
  // exactly once.
  EXPECT_EQ(log.find("unkown fs_type", log.find("unkown fs_type") + 1), std::string::npos);
}

TEST(OsSysinfo, VolumeOfAPathAgreesWithFindmntAndStatvfs) {
  char mnt[4096];
  // The last path has no existing directories. Its expected mount is the one holding /tmp, so the
  // call must answer for the nearest existing ancestor.
  for (const char* path : {"/", "/tmp", "/proc/self/status", "/tmp/zq_missing_dir/deeper/file"}) {
    std::string probe = path;
    if (probe.find("zq_missing") != std::string::npos) probe = "/tmp";
    const std::string want = findmnt_target(probe);
    // No mount entry holds it (a chroot): there is no volume to name.
    EXPECT_EQ(os_fs_mount_of(path, mnt, sizeof mnt), want.empty() ? -1 : 0) << path;
    if (!want.empty()) {
      EXPECT_EQ(std::string(mnt), want) << path;
    }
  }
  // A zeroed record has total 0 and gives 0 %.
  os_fs_info edge{};
  EXPECT_EQ(os_fs_usage_percent(&edge), 0.0);
  edge.total = 200;
  edge.free = 500;  // more free than total counts as all free
  EXPECT_EQ(os_fs_usage_percent(&edge), 0.0);
  edge.free = 50;
  // Used space is 200 - 50 = 150, and 150 / 200 = 75 %.
  EXPECT_DOUBLE_EQ(os_fs_usage_percent(&edge), 75.0);

  os_fs_info fi{};
  const std::string target = findmnt_target("/tmp");
  if (target.empty()) {
    EXPECT_EQ(get_popen_val("/tmp/zq_missing_dir/x", &fi), -1);
    GTEST_SKIP() << "findmnt knows no volume that holds /tmp (no mount point above it)";
  }
  ASSERT_EQ(get_popen_val("/tmp/zq_missing_dir/x", &fi), 0);
  // Python prints total, free and available bytes (block counts times f_bsize), then the name
  // limit, using 255 where the file system reports 0.
  const std::string want = run_python("import os\ns = os.statvfs('" + target +
                                      "')\nprint(s.f_blocks * s.f_bsize, s.f_bfree * s.f_bsize, s.f_bavail * "
                                      "s.f_bsize, s.f_namemax or 255)");
  const std::string got = std::to_string(fi.total) + " " + std::to_string(fi.free) + " " +
                          std::to_string(fi.avail) + " " + std::to_string(fi.name_max) + "\n";
  // Free space moves with other writers: compare totals exactly, the rest
  // by the figures that do not move.
  EXPECT_EQ(got.substr(0, got.find(' ')), want.substr(0, want.find(' ')));
  // rfind keeps the last field: the name limit with its leading space and newline.
  EXPECT_EQ(got.substr(got.rfind(' ')), want.substr(want.rfind(' ')));
  // stat -f %t prints the magic in hex, so it is parsed base 16 and mapped through the same name
  // table.
  const uint32_t magic = static_cast<uint32_t>(std::stoul(run_shell("stat -f -c %t " + target), nullptr, 16));
  EXPECT_STREQ(fi.type, os_fs_type(magic));
  const std::string source = chomp(run_shell("findmnt -no SOURCE -T /tmp"));
  // When the source has no label the command prints nothing, and the expected label is empty.
  const std::string label = chomp(run_shell("blkid -s LABEL -o value '" + source + "' || true"));
  EXPECT_EQ(std::string(fi.label), label);
  EXPECT_GT(os_fs_usage_percent(&fi), 0.0);
  EXPECT_LE(os_fs_usage_percent(&fi), 100.0);
}

TEST(OsSysinfo, StatfsRecordRoundTrips) {
  os_statfs_rec rec{};
  ASSERT_EQ(os_statfs("/", &rec), 0);
  // %t is the type in hex, %s the block size, %b the total blocks and %c the total inodes. The
  // snprintf below writes the record in that order.
  const std::string want = run_shell("stat -f -c '%t %s %b %c' /");
  char got[128];
  snprintf(got, sizeof got, "%llx %lld %llu %llu\n", static_cast<unsigned long long>(rec.type),
           static_cast<long long>(rec.bsize), static_cast<unsigned long long>(rec.blocks),
           static_cast<unsigned long long>(rec.files));
  EXPECT_EQ(std::string(got), want);
  struct statfs sys {};
  // Converting back must reproduce what statfs fills in directly. f_fsid is a struct, so it is
  // compared with memcmp.
  os_statfs_to_sys(&rec, &sys);
  struct statfs direct {};
  ASSERT_EQ(statfs("/", &direct), 0);
  EXPECT_EQ(sys.f_type, direct.f_type);
  EXPECT_EQ(sys.f_blocks, direct.f_blocks);
  EXPECT_EQ(memcmp(&sys.f_fsid, &direct.f_fsid, sizeof sys.f_fsid), 0);
  EXPECT_EQ(sys.f_flags, direct.f_flags);
  EXPECT_EQ(os_statfs("/nonexistent/zq", &rec), -1);
}

TEST(OsSysinfo, MountOfADevice) {
  // This takes the first /proc/mounts entry whose source is under /dev. /proc/mounts writes a
  // space in a path as \040, so it is turned back into a space.
  const std::string want = run_python(
      "for l in open('/proc/mounts'):\n"
      "    dev, d, t = l.split()[:3]\n"
      "    if dev.startswith('/dev/'):\n"
      "        print(dev, d.replace('\\\\040', ' '), t); break\n");
  if (want.empty()) GTEST_SKIP() << "no device mounted";
  const std::string dev = want.substr(0, want.find(' '));
  char dir[4096], type[64];
  // mnt_dir and mnt_type are accepted field names. mnt_opts and a device with no mount entry both
  // give -1.
  ASSERT_EQ(os_dev_get_mount(dev.c_str(), "mnt_dir", dir, sizeof dir), 0);
  ASSERT_EQ(os_dev_get_mount(dev.c_str(), "mnt_type", type, sizeof type), 0);
  EXPECT_EQ(dev + " " + dir + " " + type + "\n", want);
  EXPECT_EQ(os_dev_get_mount(dev.c_str(), "mnt_opts", dir, sizeof dir), -1);
  EXPECT_EQ(os_dev_get_mount("/dev/zq_no_such", "mnt_dir", dir, sizeof dir), -1);
}

TEST(OsSysinfo, DeviceModel) {
  char model[256] = "x";
  // With fd -1 the model comes from the path alone, and it replaces the buffer's earlier "x".
  EXPECT_EQ(os_dev_get_model(-1, model, sizeof model, "/dev/pmem"), 0);
  EXPECT_STREQ(model, "PhysicalMemory");
  EXPECT_EQ(os_sys_block_attr("/dev/..", "model"), nullptr);

  // lsblk leaves out the device majors listed after -e, and the test uses the first remaining
  // whole disk.
  const std::string disk = chomp(run_shell("lsblk -dno NAME -e 7,1 | head -n 1"));
  if (disk.empty()) GTEST_SKIP() << "no block device on this machine";
  const std::string path = "/dev/" + disk;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) GTEST_SKIP() << "cannot open " << path;
  ASSERT_EQ(os_dev_get_model(fd, model, sizeof model, path.c_str()), 0);
  close(fd);
  const std::string lsblk_model = chomp(run_shell("lsblk -dno MODEL " + path));
  // Only containment is required: the returned model must include lsblk's text.
  if (lsblk_model.empty())
    EXPECT_STREQ(model, "") << "lsblk reports no model for " << path;
  else
    EXPECT_NE(std::string(model).find(lsblk_model), std::string::npos) << model << " vs " << lsblk_model;
  // The sysfs attribute as the kernel gives it.
  char* attr = os_sys_block_attr(path.c_str(), "vendor");
  // xargs trims surrounding whitespace. When the vendor file is missing, the expected text is a
  // lone newline, which matches a null attribute.
  const std::string want =
      run_shell("cat /sys/block/" + disk + "/device/vendor 2>/dev/null | head -n 1 | xargs || true");
  EXPECT_EQ(attr ? std::string(attr) + "\n" : std::string("\n"), want.empty() ? "\n" : want);
  os_free(attr);
  // blockdev agrees that this is the whole disk we looked at.
  EXPECT_EQ(run_shell("blockdev --getsize64 " + path), run_shell("lsblk -bdno SIZE " + path + " | xargs"));
}
