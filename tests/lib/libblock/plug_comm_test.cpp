// The shared table-driven slots, driven through a small in-memory back end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libblock/bd_fixture.h"
#include "libblock/bd.h"
#include "libblock/bd_comm.h"

namespace {

// One in-memory device per open: the bytes the tests read and write, plus the class it reports.
// mb_open allocates it and mb_close deletes it, so each test works on a fresh 8192-byte buffer.
struct mem_back {
  std::vector<uint8_t> data;
  int32_t cls;
};

// The class each new open reports. SetUp puts it back to the image class before every test, so the
// one test that switches to the file class does not change the others.
int32_t g_cls = BD_CLASS_IMAGE;

// A name containing "fail" records its error in errp and returns null, so the caller sees the back
// end's own message. Otherwise byte i of the 8192 holds i*7 cut to 8 bits. For example, offset
// 7168 holds 50176 mod 256, which is 0; that is the value ReadsAreCutAtTheEnd checks.
void* mb_open(const char*, uint32_t, volatile int32_t*, errp_rec* errp, const char* given, bd_open_args*) {
  if (strstr(given, "fail")) {
    ERRP_SET(errp, VERR_FILE_NOT_FOUND, "no such test device");
    return nullptr;
  }
  auto* m = new mem_back{std::vector<uint8_t>(8192), g_cls};
  for (size_t i = 0; i < m->data.size(); ++i) m->data[i] = static_cast<uint8_t>(i * 7);
  return m;
}
int mb_close(void* h) {
  delete static_cast<mem_back*>(h);
  return 0;
}
int64_t mb_size(void* h) { return static_cast<int64_t>(static_cast<mem_back*>(h)->data.size()); }
// The same fixed 512 is what GET_DEV_INFO reports as sector_size in ControlCalls.
int32_t mb_ss(void*) { return 512; }
int32_t mb_cls(void* h) { return static_cast<mem_back*>(h)->cls; }
// Copies all len bytes at off and reports len. So the 1024 seen in ReadsAreCutAtTheEnd, for a
// 4096-byte request at 7168, comes from shortening before this call.
ssize_t mb_pread(void* h, void* buf, size_t len, int64_t off) {
  auto& d = static_cast<mem_back*>(h)->data;
  memcpy(buf, d.data() + off, len);
  return static_cast<ssize_t>(len);
}
// Grows the buffer when a write ends past it. For example, 4096 bytes at 8192 resize it to 12288,
// which lets the file-class test read those 4096 bytes back.
ssize_t mb_pwrite(void* h, const void* buf, size_t len, int64_t off) {
  auto& d = static_cast<mem_back*>(h)->data;
  if (d.size() < off + len) d.resize(off + len);
  memcpy(d.data() + off, buf, len);
  return static_cast<ssize_t>(len);
}

int probe(const char* name, uint32_t, void*) { return strncmp(name, "commtest://", 11) == 0 ? 0 : -1; }

// Declared ahead because the ops table and the driver each point at the other.
extern const bd_drv test_drv;
// Positional, so the order must follow bd_comm_ops. The three trailing nulls give those operations
// no back-end function.
const bd_comm_ops test_ops = {BD_COMM_OPS, &test_drv, mb_open,   mb_close, mb_size, mb_ss,
                              mb_cls,      mb_pread,  mb_pwrite, nullptr,  nullptr, nullptr};
// priv carries the ops table, and the shared comm_plugin_* entries use it to reach the mb_*
// functions. The const_cast is needed only because priv is not const.
const bd_drv test_drv = {
    .type = 99,
    .priv = const_cast<bd_comm_ops*>(&test_ops),
    .name = "commtest",
    .support_exts = nullptr,
    .support_open = nullptr,
    .bdrv_probe = probe,
    .bdrv_open = comm_plugin_open,
    .bdrv_close = comm_plugin_close,
    .bdrv_read = comm_plugin_read,
    .bdrv_readz = nullptr,
    .bdrv_write = comm_plugin_write,
    .bdrv_writez = nullptr,
    .bdrv_size = comm_plugin_size,
    .bdrv_ioctl = comm_plugin_ioctl,
};

class CommTest : public BdTest {
 protected:
  // Runs once for the suite, so the driver is registered a single time however many tests run.
  static void SetUpTestSuite() {
    bd_init();
    bd_register_drv(&test_drv);
  }
  void SetUp() override { g_cls = BD_CLASS_IMAGE; }
};

// With the 8192-byte device, 4096 bytes at 7168 yield only the 1024 left before the end. At the
// end itself, and for a zero-length read, the result is 0.
TEST_F(CommTest, ReadsAreCutAtTheEnd) {
  bd_dev* dev = open("commtest://a", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_size(dev), 8192);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(bd_pread(dev, buf.data(), buf.size(), 8192 - 1024), 1024);
  EXPECT_EQ(buf[0], static_cast<uint8_t>((8192 - 1024) * 7));
  EXPECT_EQ(bd_pread(dev, buf.data(), buf.size(), 8192), 0);
  EXPECT_EQ(bd_pread(dev, buf.data(), 0, 0), 0);
  bd_close(dev);
}

// The image class is fixed in size, so 4096 bytes at 7680 are cut to 512. Writes at or past the
// end, even at 16384, leave the size at 8192.
TEST_F(CommTest, FixedDeviceWritesStopAtTheEndWithAReason) {
  bd_dev* dev = open("commtest://a", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> buf(4096, 0xab);
  EXPECT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 8192 - 512), 512);
  // Nothing fits: 0 bytes, and the device says why.
  EXPECT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 8192), 0);
  EXPECT_EQ(bd_get_last_errno(dev), VERR_EOF);
  EXPECT_NE(std::string(bd_get_last_error(dev)).find("end of device"), std::string::npos);
  EXPECT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 16384), 0);
  EXPECT_EQ(bd_size(dev), 8192);
  bd_close(dev);
}

// The file class grows instead. The 4096 bytes at 8192 all land, and reading 8192 there returns
// just those 4096.
TEST_F(CommTest, GrowingDeviceTakesWritesPastItsEnd) {
  g_cls = BD_CLASS_FILE;
  bd_dev* dev = open("commtest://a", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> buf(4096, 0xab);
  EXPECT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 8192), 4096);
  std::vector<uint8_t> back(8192);
  EXPECT_EQ(bd_pread(dev, back.data(), back.size(), 8192), 4096);
  EXPECT_EQ(back[4095], 0xab);
  bd_close(dev);
}

// The pack type is 0 and the info comes from the driver name and the mb_* answers. Truncation is
// refused with VERR_NOT_SUPPORTED recorded on the device.
TEST_F(CommTest, ControlCalls) {
  bd_dev* dev = open("commtest://a", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr);
  int32_t v = -1;
  EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &v, sizeof(v)), 0);
  EXPECT_EQ(v, 0);
  bd_dev_info info{};
  ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_EQ(info.cls, BD_CLASS_IMAGE);
  EXPECT_STREQ(info.dev_type, "commtest");
  EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
  EXPECT_EQ(info.sector_size, 512);
  // No sync operation in the table.
  EXPECT_EQ(bd_sync(dev), -1);
  EXPECT_STREQ(bd_get_last_error(dev), "Not supported.");
  int64_t len = 100;
  EXPECT_LT(bd_ioctl(dev, BLOCK_TRUNCATE, &len, sizeof(len)), 0);
  EXPECT_EQ(bd_get_last_errno(dev), VERR_NOT_SUPPORTED);
  bd_close(dev);
}

TEST_F(CommTest, FailedOpenKeepsTheBackEndsError) {
  EXPECT_EQ(open_error("commtest://fail"), "no such test device");
}

}  // namespace
