// Listing devices opened through the block layer.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_part.h"
#include "libpal/string/str_safe.h"
#include "part_fixture.h"

namespace {

// An "image" driver for names ending in ".shimg": its content starts 1 MiB
// into the file, so the raw file and the parsed image hold different tables.
constexpr int64_t kShift = 1 << 20;

// The layer may append query keys to the name.
std::string sh_path(const char* name) {
  // Everything from the first '?' on is dropped, so probe and open see the file path alone.
  const std::string s(name);
  return s.substr(0, s.find('?'));
}
// Only names longer than ".shimg" that end with it are claimed; any other name returns -1, leaving
// it to other drivers.
int sh_probe(const char* name, uint32_t, void*) {
  const std::string p = sh_path(name);
  return p.size() > 6 && p.compare(p.size() - 6, 6, ".shimg") == 0 ? 0 : -1;
}
void* sh_open(const char* name, bd_open_args* args) {
  const int fd = ::open(sh_path(name).c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  // The device is the file minus its first MiB, so a 6 MiB file gives a 5 MiB device.
  args->dev->fsize = lseek(fd, 0, SEEK_END) - kShift;
  return new int(fd);
}
int sh_close(void* h) {
  ::close(*static_cast<int*>(h));
  delete static_cast<int*>(h);
  return 0;
}
// Every read is moved 1 MiB into the file, so device offset 0 is file offset 1 MiB.
ssize_t sh_read(bd_dev*, void* h, int64_t off, void* buf, size_t len) {
  return pread(*static_cast<int*>(h), buf, len, off + kShift);
}
int64_t sh_size(bd_dev* dev, void*) { return dev->fsize; }
// Only driver-info requests with a large enough record are answered, reporting the image class,
// the shifted size and the sector size; any other code gets VERR_NOT_SUPPORTED.
int sh_ioctl(bd_dev* dev, void*, int code, void* rec, int len) {
  if (code == BLOCK_GET_DRV_INFO && len >= static_cast<int>(sizeof(bd_drv_info))) {
    auto* info = static_cast<bd_drv_info*>(rec);
    info->cls = BD_CLASS_IMAGE;
    info->size = dev->fsize;
    info->sector_size = dev->sector_size;
    str_safecopy(info->info, sizeof(info->info), "shifted");
    return 0;
  }
  return VERR_NOT_SUPPORTED;
}
const bd_drv kShifted = {100,      nullptr, "shifted", nullptr, nullptr, sh_probe, sh_open,
                         sh_close, sh_read, nullptr,   nullptr, nullptr, sh_size,  sh_ioctl};

class PartDevTest : public PartTest {
 protected:
  // The block layer is initialised and the shifted driver registered once for the whole suite,
  // before any test opens a device.
  static void SetUpTestSuite() {
    bd_init();
    bd_register_drv(&kShifted);
  }
};

}  // namespace

// Volume index 2 is the logical volume at 4098, because the extended container is not counted.
// Index 3 is out of range because there are only two volumes.
TEST_F(PartDevTest, ListsAFileAndGivesVolumeWindows) {
  const std::string p = img("mbr.img", "8M");
  run_shell("printf 'label: dos\\n2048,2048,83\\n4096,,5\\n4098,1000,7\\n' | sfdisk -q '" + p + "' 2>&1");
  ASSERT_EQ(libpart_get(p.c_str(), 0, &list_, err_), 0) << err_;
  EXPECT_EQ(vols(), sfdisk_vols(p));
  EXPECT_EQ(list_.size, 8 << 20);
  int64_t start = 0, size = 0;
  ASSERT_EQ(libpart_get_vol(p.c_str(), 0, 2, &start, &size, err_), 0) << err_;
  EXPECT_EQ(start, 4098LL * 512);
  EXPECT_EQ(size, 1000LL * 512);
  EXPECT_EQ(libpart_get_vol(p.c_str(), 0, 3, &start, &size, err_), -1);
  EXPECT_STREQ(err_, "vol_idx=3 valid values: 1-2");
}

// A missing file fails with some error text. A memory disk of 8388608 bytes is never parsed and
// lists as one volume of 16384 512-byte sectors.
TEST_F(PartDevTest, OpenFailureAndMemoryDisk) {
  EXPECT_EQ(libpart_get((dir_.path + "/missing.img").c_str(), 0, &list_, err_), -1);
  EXPECT_NE(err_[0], '\0');
  ASSERT_EQ(libpart_get("dev://kmem_disk?size=8388608", 0, &list_, err_), 0) << err_;
  ASSERT_EQ(list_.count, 1u);
  EXPECT_EQ(part_at(&list_, 0)->count, 16384u);
  EXPECT_STREQ(list_.type_name, "volume");
}

TEST_F(PartDevTest, TableComesFromTheSameBytesAsTheData) {
  // The raw file holds an MBR; the image inside it (from 1 MiB on) a GPT.
  const std::string p = img("disk.shimg", "6M");
  const std::string inner = img("inner.img", "5M");
  run_shell("printf 'label: dos\\n4096,4096,83\\n' | sfdisk -q '" + p + "' 2>&1");
  run_shell("sgdisk -n 1:2048:+1M -c 1:inner '" + inner + "' >/dev/null 2>&1");
  // The GPT image is copied in at 1 MiB, leaving the MBR at file offset 0 in place.
  run_shell("dd if='" + inner + "' of='" + p + "' bs=1M seek=1 conv=notrunc status=none");
  ASSERT_EQ(libpart_get(p.c_str(), 0, &list_, err_), 0) << err_;
  EXPECT_STREQ(list_.type_name, "MBR");
  EXPECT_EQ(vols(), (vol_vec{{4096, 4096}}));
  libpart_free(&list_);
  // Without BD_OPEN_PROBE the raw file and its MBR are read. With it, the shifted driver claims
  // the name and the table is read from 1 MiB on, where the GPT lies.
  ASSERT_EQ(libpart_get(p.c_str(), BD_OPEN_PROBE, &list_, err_), 0) << err_;
  EXPECT_STREQ(list_.type_name, "GPT");
  EXPECT_EQ(vols(), (vol_vec{{2048, 2048}}));
}
