/*
 * Tests for opening block devices by name and query keys, and for reading and writing through the
 * byte window a sector offset cuts from the device. Each test uses the BdTest fixture: its `file`
 * image, the `open`/`open_error` helpers and the `err` record. Shell tools such as dd, cmp and
 * md5sum serve as the reference. Reads and writes are checked against dd at the matching skip= or
 * seek=, and refusals are checked by their exact message text. The expected messages put the
 * fixture file at 3145728 bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/libblock/bd_fixture.h"
#include "libblock/bd.h"

namespace {

// A 64-character key is the accepted form. BadNamesAndKeys refuses 4 characters, 65 characters,
// and 63 followed by a non-hex 'g'.
const std::string kKey(64, 'a');

// vol_start is sector_off times sector_size, and bd_size is the file size less that start. For
// example, sector_off=16 at 4096 gives 65536.
TEST_F(BdTest, NamesAndWhatTheyOpen) {
  const struct {
    std::string suffix;  // after the file path
    const char* drv;
    int32_t sector_size;
    int64_t vol_start;
    int64_t size;
  } cases[] = {
      {"", "file", 512, 0, kFileSize},
      {"?sector_off=2048", "file", 512, 1 << 20, kFileSize - (1 << 20)},
      {"?sector_size=4096", "file", 4096, 0, kFileSize},
      {"?sector_size=4096&sector_off=16", "file", 4096, 65536, kFileSize - 65536},
      {"?sector_size=1024&sector_off=1", "file", 1024, 1024, kFileSize - 1024},
      {"?flags=readonly,direct", "file", 512, 0, kFileSize},
      {"?read_timeout=30", "file", 512, 0, kFileSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    bd_dev* dev = open(file + c.suffix);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_STREQ(dev->drv->name, c.drv);
    EXPECT_EQ(dev->sector_size, c.sector_size);
    EXPECT_EQ(dev->vol_start, c.vol_start);
    // bd_size reports the window past vol_start, not the whole file.
    EXPECT_EQ(bd_size(dev), c.size);
    EXPECT_EQ(bd_close(dev), 0);
  }
}

// Size suffixes are binary: 3M is 3 << 20. With sector_off=2, the 2k disk loses 2 × 512 bytes and
// keeps 1024.
TEST_F(BdTest, RamDisksOfAGivenSize) {
  const struct {
    const char* name;
    const char* drv;
    int64_t size;
  } cases[] = {
      {"dev://umem_disk?size=1G", "mem", int64_t{1} << 30},
      {"dev://umem_disk?size=3M", "mem", 3 << 20},
      {"dev://umem_disk?size=4096", "mem", 4096},
      {"dev://umem_disk?size=2k&sector_off=2", "mem", 2048 - 1024},
      {"dev://kmem_disk?size=1M", "kmem", 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bd_dev* dev = open(c.name);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_STREQ(dev->drv->name, c.drv);
    EXPECT_EQ(dev->sector_size, 512);
    EXPECT_EQ(bd_size(dev), c.size);
    bd_close(dev);
  }
  // A share of the available memory: a percentage, never more than exists.
  bd_dev* dev = open("dev://umem_disk?size=1");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  // /proc/meminfo gives MemAvailable in kB, so it is scaled by 1024 to bytes.
  const int64_t avail =
      std::stoll(run_python("for l in open('/proc/meminfo'):\n  if l.startswith('MemAvailable:'): "
                            "print(int(l.split()[1]) * 1024)"));
  // size=1 is read as a share of available memory, so only a range is checked: above 0.5% and
  // below 2% of it.
  EXPECT_GT(bd_size(dev), avail / 200);
  EXPECT_LT(bd_size(dev), avail / 50);
  bd_close(dev);
}

// An expected error of "(opened)" marks a name that opens; the flags column picks the mode each
// case is opened with.
TEST_F(BdTest, BadNamesAndKeys) {
  const struct {
    std::string name;
    std::string error;
    uint32_t flags;
  } cases[] = {
      // Refused with the other keys, before any driver opens.
      {file + "?sector_size=520", "query key [sector_size] has a value that is no sector size (512, 1024, 2048 or 4096)",
       OS_FILE_RDONLY},
      {file + "?sector_size=0", "(opened)", OS_FILE_RDONLY},  // the driver's own
      {file + "?sector_off=99999", "dev_offset=51199488 >= 3145728", OS_FILE_RDONLY},
      {file + "?sector_off=6144", "dev_offset=3145728 >= 3145728", OS_FILE_RDONLY},
      {file + "?sector_off=-1", "query key [sector_off] has a negative value", OS_FILE_RDONLY},
      // Within 63 bits at 512 bytes a sector, past them at 4096.
      {file + "?sector_size=4096&sector_off=18014398509481983",
       "query key [sector_off]: 18014398509481983 sectors of 4096 bytes lie past 2^63 bytes", OS_FILE_RDONLY},
      {file + "?sector_size=4096&sector_off=2251799813685248",
       "query key [sector_off]: 2251799813685248 sectors of 4096 bytes lie past 2^63 bytes", OS_FILE_RDONLY},
      {file + "?sector_size=4096&sector_off=2251799813685247",
       "dev_offset=9223372036854771712 >= 3145728", OS_FILE_RDONLY},
      {file + "?alg=des", "Unsupported encryption algorithm: des", OS_FILE_RDONLY},
      {file + "?alg=aes", "invalid encryption key", OS_FILE_RDONLY},
      {file + "?alg=aes&key=0011", "invalid encryption key", OS_FILE_RDONLY},
      {file + "?alg=aes&key=" + kKey + "0", "invalid encryption key", OS_FILE_RDONLY},
      {file + "?alg=aes&key=" + std::string(63, 'a') + "g", "invalid encryption key", OS_FILE_RDONLY},
      {file + "?alg=aes&key=" + kKey, "(opened)", OS_FILE_RDONLY},
      {file + "?vol_idx=2", "vol_idx=2 valid values: 1-1", OS_FILE_RDONLY},
      {"dev://umem_disk", "failed to get mem disk size", OS_FILE_RDWR},
      {"dev://umem_disk?size=0", "failed to get mem disk size", OS_FILE_RDWR},
      {"dev://kmem_disk", "failed to get mem disk size", OS_FILE_RDONLY},
      {"dev://kmem_disk?size=1M&alg=aes&key=" + kKey, "KMEM_DISK Unsupported encryption", OS_FILE_RDONLY},
      {"///srv/dev/sda", "conf_load [] failed", OS_FILE_RDONLY},
      {"zqp://127.0.0.1:1/dev/sda", "connection refused", OS_FILE_RDONLY},  // the zqsd driver connects
      // URLs reach their driver, which serves reading only.
      {"https://example.invalid/disk.img", "Only read-only operations are supported", OS_FILE_RDWR},
      {"sftp://example.invalid/disk.img", "Only read-only operations are supported", OS_FILE_WRONLY},
      {dir.path + "/a.zqz", "File not found.", OS_FILE_RDONLY | BD_OPEN_PROBE},
      {dir.path + "/a.zqi", "conf_load [" + dir.path + "/a.zqi] failed [No such file or directory]",
       OS_FILE_RDONLY | BD_OPEN_PROBE},
      {file + "?wcache=c1", "cache file [c1] is relative and ZQ_CACHE names no directory for it",
       OS_FILE_RDONLY | BD_OPEN_PROBE},
      {dir.path + "/a.vmdk", "No such file or directory", OS_FILE_RDONLY | BD_OPEN_PROBE},
      {dir.path + "/a.vmdk", "the disk size is unknown (fsize): a VMDK image is laid out for its size before the first write", OS_FILE_RDWR | BD_OPEN_PROBE},
      {dir.path + "/a.VDI", "File not found.", OS_FILE_RDONLY | BD_OPEN_PROBE},
      {dir.path + "/a.aff4", "Only read-only operations are supported", OS_FILE_RDWR | BD_OPEN_PROBE},
      {dir.path + "/missing.img", "File not found.", OS_FILE_RDONLY},
      {"", "Invalid parameter.", OS_FILE_RDONLY},
  };
  // `open_error` returns the error text of a failed open, so each case compares the whole message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error(c.name, c.flags), c.error);
  }
  // 1P is 2^50 = 1125899906842624 bytes. The message must start with that size (rfind at 0), and
  // the rest depends on the machine.
  const std::string big = open_error("dev://kmem_disk?size=1P");
  EXPECT_EQ(big.rfind("size=1125899906842624 avail=", 0), 0u) << big;
  EXPECT_NE(big.find(" size need <= avail"), std::string::npos) << big;
}

// Without BD_OPEN_PROBE an image-like suffix such as .zqz is ignored and the file driver opens the
// copy.
TEST_F(BdTest, PlainPathsReachTheFileDriverWithoutProbing) {
  // Without probing, an image name is just a file.
  const std::string zqz = dir.path + "/a.zqz";
  run_shell("cp '" + file + "' '" + zqz + "'");
  bd_dev* dev = open(zqz);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_STREQ(dev->drv->name, "file");
  bd_close(dev);
  // Even with probing, the fixture file is claimed by the file driver.
  dev = open(file, OS_FILE_RDONLY | BD_OPEN_PROBE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_STREQ(dev->drv->name, "file");
  bd_close(dev);
}

// An unknown scheme is refused whatever the flags, so a probing or creating open never falls back
// to a plain file.
TEST_F(BdTest, SchemesNoDriverClaimsAreRefused) {
  // Read as plain files, these would make a remote or fault-injection run
  // silently copy something else.
  for (const std::string scheme : {"nosuchdrv", "zqx", "tplug", "Odd+1.x-y"}) {
    SCOPED_TRACE(scheme);
    const std::string name = scheme + "://" + file;
    EXPECT_EQ(open_error(name), "no driver serves [" + scheme + "://] names");
    EXPECT_EQ(open_error(name, OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE),
              "no driver serves [" + scheme + "://] names");
    // "unkown" is the exact string the library returns for a name no driver claims.
    EXPECT_STREQ(bd_get_drv_name(name.c_str()), "unkown");
  }
  // Plain paths, with ':' or even "://" inside, and file URLs stay files.
  run_shell("mkdir '" + dir.path + "/x:' && cp '" + file + "' '" + dir.path + "/x:/a:b'");
  for (const std::string& name : {file, "file://" + file, "FILE://" + file, dir.path + "/x:/a:b",
                                 dir.path + "/x://a:b", dir.path + "/x:\\a:b"}) {
    for (const uint32_t flags : {uint32_t{OS_FILE_RDONLY}, uint32_t{OS_FILE_RDONLY | BD_OPEN_PROBE}}) {
      SCOPED_TRACE(name + " flags=" + std::to_string(flags));
      bd_dev* dev = open(name, flags);
      ASSERT_NE(dev, nullptr) << errp_str(&err);
      EXPECT_STREQ(dev->drv->name, "file");
      EXPECT_EQ(bd_size(dev), kFileSize);
      bd_close(dev);
    }
  }
}

// BLOCK_GET_PATH yields the shown name. The password value must be gone from it while other keys
// such as sector_off stay.
TEST_F(BdTest, ShownPathHidesSecrets) {
  bd_dev* dev = open(file + "?password=hunter2&sector_off=8");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  const char* path = nullptr;
  ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_PATH, &path, sizeof(path)), 0);
  EXPECT_EQ(std::string(path).find("hunter2"), std::string::npos) << path;
  EXPECT_NE(std::string(path).find("sector_off=8"), std::string::npos) << path;
  bd_close(dev);
  // Refused keys never reach a message either.
  EXPECT_EQ(open_error(file + "?alg=aes&key=" + std::string(62, 'b')).find("bbbb"), std::string::npos);
}

// Reads at volume-relative offsets give the bytes dd reads past skip=.
TEST_F(BdTest, WindowReadsMatchDdSkip) {
  const struct {
    std::string suffix;
    int64_t ss;
    int64_t first_sector;
  } cases[] = {{"?sector_off=2048", 512, 2048},
               {"?sector_off=100", 512, 100},
               {"?sector_size=4096&sector_off=7", 4096, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    bd_dev* dev = open(file + c.suffix);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(8192);
    // Offset 3 × ss inside the window is absolute sector first_sector + 3. For the 4096 case that
    // is dd skip=10 count=2.
    ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), 3 * c.ss), 8192);
    EXPECT_EQ(bytes(buf.data(), 8192), dd(file, c.ss, c.first_sector + 3, 8192 / c.ss));
    // The current-position form starts at the window's start.
    ASSERT_EQ(bd_read(dev, buf.data(), 512), 512);
    ASSERT_EQ(bd_read(dev, buf.data() + 512, 512), 512);
    EXPECT_EQ(bytes(buf.data(), 1024), dd(file, 512, c.first_sector * c.ss / 512, 2));
    // Pack mode off: the packed form reads the same bytes.
    uint32_t zlen = 0;
    ASSERT_EQ(bd_preadz(dev, buf.data(), 4096, &zlen, 3 * c.ss), 4096);
    EXPECT_EQ(bytes(buf.data(), 4096), dd(file, c.ss, c.first_sector + 3, 4096 / c.ss));
    // Unaligned reads go through whole sectors.
    ASSERT_EQ(bd_pread_buf(dev, buf.data(), 1000, 777), 1000);
    EXPECT_EQ(bytes(buf.data(), 1000), dd(file, 1, c.first_sector * c.ss + 777, 1000));
    // A negative offset fails with -1 instead of reading.
    EXPECT_EQ(bd_pread_buf(dev, buf.data(), 10, -1), -1);
    // The end of the device ends a read.
    const int64_t size = bd_size(dev);
    // A read crossing the end is cut to the 100 bytes left, and a read starting at the end returns
    // 0.
    EXPECT_EQ(bd_pread(dev, buf.data(), 8192, size - 100), 100);
    EXPECT_EQ(bd_pread(dev, buf.data(), 8192, size), 0);
    bd_close(dev);
  }
}

// A write at the window's start lands where dd seek= puts it.
TEST_F(BdTest, WindowWritesMatchDdSeek) {
  const std::string out = dir.path + "/out.img", want = dir.path + "/want.img", piece = dir.path + "/piece";
  run_shell("cp '" + file + "' '" + out + "' && cp '" + file + "' '" + want + "'");
  run_shell("head -c 12288 /dev/urandom > '" + piece + "'");
  const std::string data = run_shell("cat '" + piece + "'");
  bd_dev* dev = open(out + "?sector_off=2048", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> buf(data.begin(), data.end());
  // Window offset 0 is absolute sector 2048, and offset 8192 is sector 2048 + 16 = 2064, matching
  // the dd seek values below.
  ASSERT_EQ(bd_pwrite(dev, buf.data(), 4096, 0), 4096);
  ASSERT_EQ(bd_pwrite(dev, buf.data() + 4096, 4096, 8192), 4096);
  // The pwrite calls above did not move the current position, so this write overwrites the first
  // 4096 bytes. That is why the third dd runs last and also seeks to 2048.
  ASSERT_EQ(bd_write(dev, buf.data() + 8192, 4096), 4096);  // at the window's start
  EXPECT_EQ(bd_close(dev), 0);
  run_shell("dd if='" + piece + "' of='" + want + "' bs=512 count=8 seek=2048 conv=notrunc status=none");
  run_shell("dd if='" + piece + "' of='" + want +
            "' bs=512 skip=8 count=8 seek=2064 conv=notrunc status=none");
  run_shell("dd if='" + piece + "' of='" + want +
            "' bs=512 skip=16 count=8 seek=2048 conv=notrunc status=none");
  run_shell("cmp '" + out + "' '" + want + "'");
}

// A name whose own flags make it read-only is refused for writing, before
// an open that creates or empties it could touch the file.
TEST_F(BdTest, ReadOnlyFlagsRefuseWrites) {
  // The checksum taken before the refused opens shows that neither the truncating nor the plain
  // writable open changed the file.
  const std::string before = run_shell("md5sum < '" + file + "'");
  for (uint32_t flags : {uint32_t(OS_FILE_RDWR), uint32_t(OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC)}) {
    EXPECT_EQ(open_error(file + "?flags=readonly", flags),
              "query key [flags]: readonly, and the device is opened for writing");
  }
  EXPECT_EQ(run_shell("md5sum < '" + file + "'"), before);
  // The same name still opens for reading.
  bd_dev* dev = open(file + "?flags=readonly");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  bd_close(dev);
}

TEST_F(BdTest, CipherAlignmentRule) {
  bd_dev* dev = open(file);
  ASSERT_NE(dev, nullptr);
  // Length and offset must both be multiples of 512: 4096 at 1 << 20 passes. A negative offset
  // fails, and each failure leaves its text for bd_get_last_error.
  EXPECT_EQ(bd_crypt_check(dev, 4096, 1 << 20), 0);
  EXPECT_EQ(bd_crypt_check(dev, 1000, 0), -1);
  EXPECT_STREQ(bd_get_last_error(dev), "len=1000 crypt must 512 alignment");
  EXPECT_EQ(bd_crypt_check(dev, 512, 100), -1);
  EXPECT_STREQ(bd_get_last_error(dev), "offset=100 crypt must 512 alignment");
  EXPECT_EQ(bd_crypt_check(dev, 512, -1), -1);
  EXPECT_STREQ(bd_get_last_error(dev), "offset=-1 crypt must 512 alignment");
  bd_close(dev);
}

TEST_F(BdTest, SetOffsetRefusesMinusOne) {
  bd_dev* dev = open(file + "?sector_off=4");
  ASSERT_NE(dev, nullptr);
  // -1 is refused with -2, not taken as a position.
  EXPECT_EQ(bd_set_offset(dev, -1), -2);
  EXPECT_STREQ(bd_get_last_error(dev), "Invalid parameter.");
  // The position is relative to the window, which starts at 4 × 512 = 2048. Offset 1024 therefore
  // reads absolute sector (2048 + 1024) / 512 = 6.
  ASSERT_EQ(bd_set_offset(dev, 1024), 0);
  uint8_t buf[512];
  ASSERT_EQ(bd_read(dev, buf, sizeof(buf)), 512);
  EXPECT_EQ(bytes(buf, 512), dd(file, 512, 6, 1));
  // bd_offset_2_abs adds vol_start and bd_offset_2_rel subtracts it. A relative offset below zero,
  // as for -1, comes back as 0.
  EXPECT_EQ(bd_offset_2_abs(dev, 0), 2048);
  EXPECT_EQ(bd_offset_2_rel(dev, 4096), 2048);
  EXPECT_EQ(bd_offset_2_rel(dev, -1), 0);
  bd_close(dev);
}

}  // namespace

namespace {

// bd_size keeps the window fixed at the open; bd_size_ask asks the driver
// every time, for the whole device.
TEST_F(BdTest, SizeAskedOfTheDriverIsTodays) {
  bd_dev* dev = open(file + "?sector_off=2048");
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_size(dev), kFileSize - (1 << 20));
  EXPECT_EQ(bd_size_ask(dev), kFileSize);
  // Doubling the file after the open leaves bd_size at the window fixed at open, while bd_size_ask
  // sees the whole new size.
  run_shell("truncate -s " + std::to_string(2 * kFileSize) + " '" + file + "'");
  EXPECT_EQ(bd_size(dev), kFileSize - (1 << 20));
  EXPECT_EQ(bd_size_ask(dev), 2 * kFileSize);
  bd_close(dev);
}

}  // namespace
