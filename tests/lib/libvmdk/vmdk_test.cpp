// The VMDK writer, judged by qemu-img (check, and convert back to raw) and
// by reading its header and tables with python's struct module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libpal/tframe/tframe_test_util.h"
#include "libblock/bd.h"
#include "libpal/os/os_file.h"
#include "libvmdk/libvmdk.h"

namespace {

std::string read_file(const std::string& path) { return run_shell("cat '" + path + "'"); }

class VmdkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { bd_init(); }

  std::string url(const std::string& path, int64_t fsize) { return path + "?fsize=" + std::to_string(fsize); }

  // Random bytes with zero stretches, `size` long.
  std::string disk(size_t size, unsigned seed = 3) {
    std::string d(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      if ((i / 40000) % 3 != 1) d[i] = static_cast<char>(i % 7 == 0 ? x : 'a' + i % 5);
    }
    return d;
  }

  vmdk_handle* open(const std::string& u, uint32_t flags = OS_FILE_RDWR | OS_FILE_CREATE) {
    err = errp_rec{};
    return vmdk_open(u.c_str(), flags, &err);
  }

  // Writes d[from, to) in pieces of `step`.
  void write(vmdk_handle* h, const std::string& d, size_t from, size_t to, size_t step) {
    for (size_t at = from; at < to; at += step) {  // bounded by `to`
      const size_t n = std::min(step, to - at);
      ASSERT_EQ(vmdk_pwrite(h, d.data() + at, n, static_cast<int64_t>(at)), static_cast<ssize_t>(n)) << errp_str(&err);
    }
  }

  // qemu-img's verdict and the disk it reads.
  std::string qemu_check(const std::string& path) {
    return run_shell("qemu-img check -f vmdk '" + path + "' 2>&1; echo rc=$?");
  }
  std::string qemu_raw(const std::string& path) {
    const std::string out = path + ".raw";
    run_shell("rm -f '" + out + "'; qemu-img convert -f vmdk -O raw '" + path + "' '" + out + "'");
    return read_file(out);
  }

  // Header fields as python reads them: magic, capacity, overhead, resume
  // offset, resume sector, and the non-zero grain-table entries.
  std::string py_head(const std::string& path) {
    return run_python("import struct\nb=open('" + path + "','rb').read()\n"
                      "cap,=struct.unpack_from('<Q',b,12); gd,=struct.unpack_from('<Q',b,56)\n"
                      "ov,=struct.unpack_from('<Q',b,64); ro,=struct.unpack_from('<Q',b,79)\n"
                      "rs,=struct.unpack_from('<I',b,87)\n"
                      "t0,=struct.unpack_from('<I',b,gd*512)\n"
                      "n=(cap+127)//128\n"
                      "ents=struct.unpack_from('<%dI'%n,b,t0*512)\n"
                      "print(b[:4], cap, ov, ro, rs, sum(1 for e in ents if e))\n");
  }

  temp_dir dir;
  errp_rec err{};
};

TEST_F(VmdkTest, DiskOfZerosHasNoGrains) {
  const std::string p = dir.path + "/z.vmdk";
  vmdk_handle* h = open(url(p, 1 << 20));
  ASSERT_NE(h, nullptr) << errp_str(&err);
  write(h, std::string(1 << 20, '\0'), 0, 1 << 20, 100000);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  // 16 grains in one table: directory at 21, table at 22..25, overhead 26;
  // the end-of-stream sector is the only thing after it.
  EXPECT_EQ(py_head(p), "b'KDMV' 2048 26 0 0 0\n");
  EXPECT_EQ(run_shell("stat -c %s '" + p + "'"), std::to_string(27 * 512) + "\n");
  EXPECT_NE(qemu_check(p).find("No errors were found"), std::string::npos);
  EXPECT_TRUE(qemu_raw(p) == std::string(1 << 20, '\0'));
}

TEST_F(VmdkTest, ClosedEarlyThenResumed) {
  const std::string p = dir.path + "/r.vmdk";
  const std::string d = disk(1 << 20);
  vmdk_handle* h = open(url(p, 1 << 20));
  ASSERT_NE(h, nullptr) << errp_str(&err);
  write(h, d, 0, 100 << 10, 4096);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  // Incomplete magic, resume at the one whole grain, the next grain after it.
  const std::string head = py_head(p);
  EXPECT_EQ(head.substr(0, 22), "b'kdmv' 2048 26 65536 ") << head;
  EXPECT_EQ(head.substr(head.size() - 2), "1\n") << head;

  // The size the copy engine resumes from, and a write below it refused.
  h = open(url(p, 1 << 20), OS_FILE_RDWR);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  EXPECT_EQ(vmdk_comm_size(h), 65536);
  EXPECT_EQ(vmdk_comm_class(h), 2);
  EXPECT_EQ(vmdk_pwrite(h, d.data(), 512, 65536 - 512), -1);
  EXPECT_STREQ(errp_str(&err), "Only supports tail write data");
  write(h, d, 65536, 1 << 20, 3 * 4096 + 512);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  EXPECT_NE(qemu_check(p).find("No errors were found"), std::string::npos) << qemu_check(p);
  EXPECT_TRUE(qemu_raw(p) == d);
  EXPECT_EQ(py_head(p).substr(0, 7), "b'KDMV'");
}

TEST_F(VmdkTest, WriterThatDiesLeavesAFileThatIsFinishedFromTheStart) {
  const std::string p = dir.path + "/k.vmdk";
  const std::string d = disk(300032, 9);
  vmdk_handle* h = open(url(p, 300032));
  ASSERT_NE(h, nullptr) << errp_str(&err);
  // Made: incomplete, nothing stored, the next grain right after the tables.
  EXPECT_EQ(py_head(p), "b'kdmv' 586 26 0 26 0\n");
  EXPECT_NE(read_file(p).find("createType=\"streamOptimized\""), std::string::npos);
  write(h, d, 0, 200000, 50000);
  // Dies without its close: only what open stored is there.
  vmdk_handle_release(h);
  EXPECT_EQ(py_head(p).substr(0, 19), "b'kdmv' 586 26 0 26");
  h = open(url(p, 300032), OS_FILE_RDWR);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  EXPECT_EQ(vmdk_comm_size(h), 0);
  write(h, d, 0, 300032, 65536);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  EXPECT_NE(qemu_check(p).find("No errors were found"), std::string::npos) << qemu_check(p);
  EXPECT_TRUE(qemu_raw(p) == d);
}

TEST_F(VmdkTest, ReopenChecksSizeAndFlags) {
  const std::string p = dir.path + "/f.vmdk";
  vmdk_handle* h = open(url(p, 1 << 20));
  ASSERT_NE(h, nullptr);
  write(h, disk(1 << 20), 0, 70000, 70000);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  EXPECT_EQ(open(url(p, 2 << 20), OS_FILE_RDWR), nullptr);
  EXPECT_STREQ(errp_str(&err), "n_fize=2097152 != o_fize=1048576");
  // Without a size the layout cannot be made: the message says so.
  EXPECT_EQ(open(p, OS_FILE_RDWR), nullptr);
  EXPECT_EQ(err.verrno, VERR_INVALID_PARAMETER);
  EXPECT_NE(std::string(errp_str(&err)).find("the disk size is unknown"), std::string::npos) << errp_str(&err);
  // A header whose version is above 3.
  run_shell("printf '\\004' | dd of='" + p + "' bs=1 seek=4 conv=notrunc status=none");
  EXPECT_EQ(open(url(p, 1 << 20), OS_FILE_RDWR), nullptr);
  EXPECT_EQ(err.verrno, VERR_NOT_SUPPORTED);
  // A file of 1 to 511 bytes.
  run_shell("head -c 100 /dev/zero > '" + p + "'");
  EXPECT_EQ(open(url(p, 1 << 20), OS_FILE_RDWR), nullptr);
  EXPECT_EQ(err.verrno, VERR_BAD_FILE_HEAD);
}

TEST_F(VmdkTest, FinalPartialGrains) {
  struct Case {
    size_t size;
    const char* head;  // magic, capacity, overhead, resume fields, grains stored
  };
  // 65536 + 512: two grains, the second of 512 bytes. 65536 + 700: the
  // capacity rounds up to 130 sectors.
  for (const Case& c : {Case{65536 + 512, "b'KDMV' 129 26 0 0 2\n"}, Case{65536 + 700, "b'KDMV' 130 26 0 0 2\n"},
                        Case{3 * 65536 - 100, "b'KDMV' 384 26 0 0 3\n"}}) {
    SCOPED_TRACE(c.size);
    const std::string p = dir.path + "/p" + std::to_string(c.size) + ".vmdk";
    std::string d = disk(c.size, 9);
    for (char& ch : d)
      if (ch == 0) ch = 'z';
    vmdk_handle* h = open(url(p, static_cast<int64_t>(c.size)));
    ASSERT_NE(h, nullptr) << errp_str(&err);
    write(h, d, 0, c.size, 65536);
    ASSERT_EQ(vmdk_comm_close(h), 0);
    EXPECT_EQ(py_head(p), c.head);
    EXPECT_NE(qemu_check(p).find("No errors were found"), std::string::npos);
    std::string want = d;
    want.resize((c.size + 511) / 512 * 512, '\0');
    EXPECT_TRUE(qemu_raw(p) == want);
  }
}

TEST_F(VmdkTest, SizeNotAMultipleOf512Resumes) {
  const size_t size = 200000 + 123;
  const std::string p = dir.path + "/odd.vmdk";
  const std::string d = disk(size, 11);
  vmdk_handle* h = open(url(p, static_cast<int64_t>(size)));
  ASSERT_NE(h, nullptr) << errp_str(&err);
  write(h, d, 0, 150000, 50000);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  h = open(url(p, static_cast<int64_t>(size)), OS_FILE_RDWR);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  ASSERT_EQ(vmdk_comm_size(h), 131072);
  write(h, d, 131072, size, 50000);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  EXPECT_NE(qemu_check(p).find("No errors were found"), std::string::npos);
  std::string want = d;
  want.resize((size + 511) / 512 * 512, '\0');
  EXPECT_TRUE(qemu_raw(p) == want);
}

TEST_F(VmdkTest, CompleteImageIsNotWrittenOver) {
  const std::string p = dir.path + "/c.vmdk";
  const std::string d = disk(300000, 5);
  vmdk_handle* h = open(url(p, 300000));
  ASSERT_NE(h, nullptr);
  write(h, d, 0, 300000, 65536);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  const std::string before = read_file(p);
  // Reopened without truncation: complete, the requested size, writes refused.
  h = open(url(p, 300000), OS_FILE_RDWR);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  EXPECT_EQ(vmdk_comm_size(h), 300000);
  EXPECT_EQ(vmdk_comm_class(h), 5);
  EXPECT_EQ(vmdk_pwrite(h, d.data(), 65536, 0), -1);
  EXPECT_EQ(err.verrno, VERR_WRITE_PROTECT);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  EXPECT_TRUE(read_file(p) == before);
  EXPECT_NE(qemu_check(p).find("No errors were found"), std::string::npos);
  // Reopened with truncation: a new image.
  const std::string d2 = disk(300000, 6);
  h = open(url(p, 300000), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
  ASSERT_NE(h, nullptr) << errp_str(&err);
  write(h, d2, 0, 300000, 1 << 20);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  EXPECT_TRUE(qemu_raw(p) == d2 + std::string(32, '\0'));
}

TEST_F(VmdkTest, WritesPastTheEndAndGaps) {
  const std::string p = dir.path + "/g.vmdk";
  std::string d = disk(400000, 8);
  vmdk_handle* h = open(url(p, 400000) + "&pack_level=6");
  ASSERT_NE(h, nullptr);
  // A gap inside one grain and a gap of whole grains read back as zeros.
  write(h, d, 0, 1000, 1000);
  write(h, d, 5000, 7000, 2000);
  write(h, d, 300000, 400000, 65536);
  EXPECT_EQ(vmdk_pwrite(h, d.data(), 10, 400001), 0);
  ASSERT_EQ(vmdk_comm_close(h), 0);
  std::fill(d.begin() + 1000, d.begin() + 5000, '\0');
  std::fill(d.begin() + 7000, d.begin() + 300000, '\0');
  d.resize(400384, '\0');
  EXPECT_NE(qemu_check(p).find("No errors were found"), std::string::npos);
  EXPECT_TRUE(qemu_raw(p) == d);
}

TEST_F(VmdkTest, DescriptorCylinders) {
  struct Case {
    uint64_t capacity;
    const char* cyl;
  };
  for (const Case& c : {Case{16065, "\"1\""}, Case{16066, "\"2\""}, Case{1052819775, "\"65535\""},
                        Case{1052819776, "\"65535\""}}) {
    vmdk_handle h{};
    h.head.capacity = c.capacity;
    char name[] = "/some/dir/disk.vmdk";
    h.name = name;
    char text[10240];
    ASSERT_GT(vmdk_descriptor(&h, text, sizeof(text)), 0);
    const std::string s(text);
    EXPECT_NE(s.find("ddb.geometry.cylinders = " + std::string(c.cyl) + "\n"), std::string::npos) << s;
    EXPECT_NE(s.find("RW " + std::to_string(c.capacity) + " SPARSE \"disk.vmdk\"\n"), std::string::npos) << s;
  }
}

TEST_F(VmdkTest, DriverServesWritableOpensOnly) {
  const std::string p = dir.path + "/d.VMDK";
  const std::string d = disk(200000, 4);
  bd_dev* dev = bd_open2s(url(p, 200000).c_str(), OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE, nullptr, &err);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_STREQ(dev->drv->name, "vmdk2");
  bd_dev_info info{};
  ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_STREQ(info.dev_type, "vmdk2");
  EXPECT_EQ(info.size_type, BLOCK_SIZE_EXTENSIBLE);
  std::string buf = d;
  EXPECT_EQ(bd_size(dev), 0);
  ASSERT_EQ(bd_pwrite(dev, buf.data(), 100000, 0), 100000);
  // The device grows with what it takes, as the copy engine sees it.
  EXPECT_EQ(bd_size(dev), 100000);
  ASSERT_EQ(bd_pwrite(dev, buf.data() + 100000, 100000, 100000), 100000);
  EXPECT_EQ(bd_size(dev), 200000);
  ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_EQ(info.size, 200000);
  char rd[512];
  EXPECT_EQ(bd_pread(dev, rd, sizeof(rd), 0), 0);
  EXPECT_LT(bd_truncate(dev, 0), 0);
  EXPECT_EQ(bd_close(dev), 0);
  EXPECT_TRUE(qemu_raw(p).substr(0, 200000) == d);
  // Read-only opens of VMDK files are the image driver's, not this one's.
  dev = bd_open2s(p.c_str(), OS_FILE_RDONLY | BD_OPEN_PROBE, nullptr, &err);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_STREQ(dev->drv->name, "smif");
  std::string back(200000, '\0');
  EXPECT_EQ(bd_pread(dev, back.data(), back.size(), 0), 200000);
  EXPECT_TRUE(back == d);
  EXPECT_EQ(bd_close(dev), 0);
}

}  // namespace
