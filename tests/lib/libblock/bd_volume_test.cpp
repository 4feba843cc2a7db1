// vol_idx: a device opened as a window onto one volume of its partition
// table. Offsets are volume-relative, reads and writes stay inside it, and
// the table is read from the bytes the whole device shows.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bd_fixture.h"
#include "liblog/log2.h"
#include "support/test_util.h"

namespace {

using vol_vec = std::vector<std::pair<int64_t, int64_t>>;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Data volumes (extended containers left out) as sfdisk -J lists them, in
// sectors.
vol_vec sfdisk_vols(const std::string& path) {
  std::istringstream in(run_shell(
      "sfdisk -J '" + path +
      "' 2>/dev/null | /usr/bin/python3 -c 'import json,sys\n"
      "for p in json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]:\n"
      "    if p[\"type\"].lower() not in (\"5\", \"f\", \"85\"): print(p[\"start\"], p[\"size\"])'"));
  vol_vec v;
  int64_t a, b;
  while (in >> a >> b) v.emplace_back(a, b);
  return v;
}

class BdVolumeTest : public BdTest {
 protected:
  // An 8 MiB image of random bytes with two primaries and an extended
  // partition holding two logical ones.
  void SetUp() override {
    BdTest::SetUp();
    img = dir.path + "/mbr.img";
    run_shell("head -c 8M /dev/urandom > '" + img + "'");
    run_shell(
        "printf 'label: dos\\n2048,2048,83\\n4096,1024,7\\n6144,,5\\n6400,1000,83\\n8192,2048,82\\n' | "
        "sfdisk -q '" +
        img + "' 2>&1");
    vols = sfdisk_vols(img);
    ASSERT_EQ(vols.size(), 4u);
  }
  std::string img;
  vol_vec vols;
};

}  // namespace

// Each volume reads exactly the bytes sfdisk says it holds, and a read that
// would cross its end stops there.
TEST_F(BdVolumeTest, ReadsExactlyTheVolume) {
  for (size_t i = 0; i < vols.size(); ++i) {
    SCOPED_TRACE(i + 1);
    bd_dev* dev = open(img + "?vol_idx=" + std::to_string(i + 1));
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    const int64_t size = vols[i].second * 512;
    EXPECT_EQ(bd_size(dev), size);
    EXPECT_EQ(dev->vol_start, vols[i].first * 512);
    std::string buf(static_cast<size_t>(size) + (1 << 20), '\0');
    ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), 0), size);
    buf.resize(static_cast<size_t>(size));
    EXPECT_TRUE(buf == dd(img, 512, vols[i].first, vols[i].second));
    char one[512];
    EXPECT_EQ(bd_pread(dev, one, sizeof(one), size), 0);
    bd_close(dev);
  }
}

// Writes that reach the volume's end are cut there, writes beyond it fail,
// the device never shrinks or grows, and nothing outside the volume changes.
TEST_F(BdVolumeTest, WritesStayInside) {
  const std::string before = slurp(img);
  bd_dev* dev = open(img + "?vol_idx=3", OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  const int64_t start = vols[2].first * 512, size = vols[2].second * 512;
  std::string ones(8192, '\x01');
  EXPECT_EQ(bd_pwrite(dev, ones.data(), ones.size(), size - 4096), 4096);
  EXPECT_EQ(bd_pwrite(dev, ones.data(), 512, size), -1);
  EXPECT_STREQ(bd_get_last_error(dev), "Disk is full.");
  EXPECT_EQ(bd_truncate(dev, 512), -12);
  bd_dev_info info{};
  ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
  EXPECT_EQ(info.size, size);
  int32_t chain = -1;
  ASSERT_EQ(bd_ioctl(dev, BLOCK_CHAIN_SUPPORT, &chain, sizeof(chain)), 0);
  EXPECT_EQ(chain, 0);
  EXPECT_EQ(bd_close(dev), 0);
  std::string after = slurp(img);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(after.substr(static_cast<size_t>(start + size - 4096), 4096) == ones.substr(0, 4096));
  after.replace(static_cast<size_t>(start + size - 4096), 4096, before,
                static_cast<size_t>(start + size - 4096), 4096);
  EXPECT_TRUE(after == before);
}

// sector_off is an offset inside the volume: the table is read from the
// whole device, the window starts that many sectors into the volume and ends
// with it. Checked on the sfdisk table and on one made by sgdisk.
TEST_F(BdVolumeTest, SectorOffsetMovesInsideTheVolume) {
  const std::string gpt = dir.path + "/gpt.img";
  run_shell("head -c 6M /dev/urandom > '" + gpt + "' && sgdisk -n 1:2048:+1M -n 2:0:+1500K -n 3:0:0 '" + gpt +
            "' >/dev/null 2>&1");
  const vol_vec gvols = sfdisk_vols(gpt);
  ASSERT_EQ(gvols.size(), 3u);
  struct image {
    std::string path;
    int idx;
    int64_t start, count;
  };
  const image images[] = {{img, 1, vols[0].first, vols[0].second},
                          {img, 4, vols[3].first, vols[3].second},
                          {gpt, 2, gvols[1].first, gvols[1].second}};
  for (const image& im : images) {
    for (const int64_t off : {int64_t{0}, int64_t{8}, im.count - 1, im.count}) {
      SCOPED_TRACE(im.path + " vol " + std::to_string(im.idx) + " sector_off=" + std::to_string(off));
      const std::string name = im.path + "?vol_idx=" + std::to_string(im.idx) + "&sector_off=" + std::to_string(off);
      if (off == im.count) {
        EXPECT_EQ(open_error(name), "dev_offset=" + std::to_string(off * 512) +
                                        " >= " + std::to_string(im.count * 512));
        continue;
      }
      bd_dev* dev = open(name);
      ASSERT_NE(dev, nullptr) << errp_str(&err);
      const int64_t size = (im.count - off) * 512;
      EXPECT_EQ(dev->vol_start, (im.start + off) * 512);
      EXPECT_EQ(bd_size(dev), size);
      std::string buf(static_cast<size_t>(size) + 4096, '\0');
      ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), 0), size);
      buf.resize(static_cast<size_t>(size));
      EXPECT_TRUE(buf == dd(im.path, 512, im.start + off, im.count - off));
      bd_close(dev);
    }
  }
}

// The open line of the debug log shows the volume the window lies in.
TEST_F(BdVolumeTest, OpenLineShowsTheVolume) {
  const int level = log2_get_level(nullptr);
  log2_set_level(nullptr, LOG2_DBG);
  std::string logged;
  {
    stderr_capture cap;
    bd_dev* dev = open(img + "?vol_idx=2&sector_off=8");
    EXPECT_NE(dev, nullptr) << errp_str(&err);
    bd_close(dev);
    logged = cap.text();
  }
  log2_set_level(nullptr, level);
  const std::string want = "vol_idx=2 vol_start=" + std::to_string(vols[1].first * 512) +
                           " vol_size=" + std::to_string(vols[1].second * 512) + " drv_type=[file]";
  EXPECT_NE(logged.find(want), std::string::npos) << logged;
}

// An index out of range and tables that cannot be trusted fail with the
// reader's reason; the names keep working without vol_idx.
TEST_F(BdVolumeTest, BadIndexesAndTablesFailClearly) {
  EXPECT_EQ(open_error(img + "?vol_idx=5"), "vol_idx=5 valid values: 1-4");
  EXPECT_EQ(open_error(img + "?vol_idx=-1"), "vol_idx=-1 valid values: 1-4");
  // A GPT whose entry array claims more entries than the disk can hold.
  const std::string gpt = dir.path + "/gpt.img";
  run_shell("truncate -s 4M '" + gpt + "' && sgdisk -n 1:2048:+1M '" + gpt + "' >/dev/null 2>&1");
  run_shell("printf '\\377\\377\\377\\000' | dd of='" + gpt + "' bs=1 seek=592 conv=notrunc status=none");
  const std::string e = open_error(gpt + "?vol_idx=1");
  EXPECT_NE(e.find("does not fit the device"), std::string::npos) << e;
  EXPECT_EQ(open_error(gpt), "(opened)");
}
