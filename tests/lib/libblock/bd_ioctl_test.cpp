/*
 * Drives the block layer's ioctl codes and driver registry through the BdTest fixture. It uses the
 * file driver over a 3 MiB random file, often behind a sector_off window, and the umem and kmem
 * RAM disks. Each code is sent through bd_ioctl with a typed record and its size. Results are
 * compared with what python, dd or cmp find in the file, which ties window-relative offsets to
 * absolute file positions. Later tests cover finishing written files, the fill and chained
 * writers, lookup order across bd_exit and bd_init, ISO/UDF detection and plug-in lists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "lib/libblock/bd_fixture.h"
#include "libblock/bd.h"

namespace {

// Asks python for the size rather than the device, so it shows what reached the file itself.
int64_t file_size(const std::string& path) {
  return std::stoll(run_python("import os; print(os.path.getsize('" + path + "'))"));
}

// Passes sizeof the record, which lets the driver refuse a record too short for a code, as the
// 2-byte case below shows.
template <typename T>
int ioctl(bd_dev* dev, int code, T* rec) {
  return bd_ioctl(dev, code, rec, sizeof(T));
}

TEST_F(BdTest, FileDriverAnswersEachCode) {
  // sector_off=16 puts volume offset 0 at file byte 16 * 512 = 8192, which BLOCK_GET_VOLUME
  // reports below.
  bd_dev* dev = open(file + "?sector_off=16", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_sync(dev), 0);
  int64_t off = 4096;
  // The position set here is read back as 4096, unchanged by the 8192-byte window start.
  EXPECT_EQ(ioctl(dev, BLOCK_SET_OFFSET, &off), 0);
  off = 0;
  EXPECT_EQ(ioctl(dev, BLOCK_GET_OFFSET, &off), 0);
  EXPECT_EQ(off, 4096);
  int32_t v = 0;
  EXPECT_EQ(ioctl(dev, BLOCK_GET_SECTOR_SIZE, &v), 0);
  EXPECT_EQ(v, 512);
  // The file driver reports an extensible size type, while the RAM disks below report fixed.
  EXPECT_EQ(ioctl(dev, BLOCK_GET_SIZE_TYPE, &v), 0);
  EXPECT_EQ(v, BLOCK_SIZE_EXTENSIBLE);
  v = -1;
  EXPECT_EQ(ioctl(dev, BLOCK_GET_PACK_TYPE, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(bd_get_pack_type(dev), 0);
  bd_volume vol{};
  EXPECT_EQ(ioctl(dev, BLOCK_GET_VOLUME, &vol), 0);
  EXPECT_EQ(vol.start, 8192);
  EXPECT_EQ(vol.size, kFileSize - 8192);
  EXPECT_EQ(ioctl(dev, BLOCK_CHAIN_SUPPORT, &v), 0);
  EXPECT_EQ(v, 1);
  uint64_t mask = 0;
  EXPECT_EQ(ioctl(dev, BLOCK_GET_HASH_ALGO, &mask), 0);
  EXPECT_EQ(mask, 0xfffu);
  // A code the file driver does not serve returns -37 and leaves 'Not supported.' as the last
  // error. BLOCK_GET_LAST_ERROR then hands that error back with VERR_NOT_SUPPORTED.
  EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_INFO, &v, sizeof(v)), -37);
  EXPECT_STREQ(bd_get_last_error(dev), "Not supported.");
  errp_rec last{};
  EXPECT_EQ(ioctl(dev, BLOCK_GET_LAST_ERROR, &last), 0);
  EXPECT_EQ(last.verrno, VERR_NOT_SUPPORTED);
  char name[32];
  // The name is the CRC-32 of the given text in lowercase hex followed by '.cache', computed
  // independently with zlib. A 4-byte buffer cannot hold it and is refused.
  bd_cache_name_param cache{"x.img?wcache=", name, sizeof(name)};
  EXPECT_EQ(ioctl(dev, BLOCK_CACHE_NAME, &cache), 0);
  EXPECT_EQ(std::string(name) + "\n",
            run_python("import zlib; print('%x.cache' % zlib.crc32(b'x.img?wcache='))"));
  cache.size = 4;
  EXPECT_EQ(ioctl(dev, BLOCK_CACHE_NAME, &cache), VERR_INVALID_PARAMETER);
  // Truncating to 5 MiB grows the 3 MiB file, and the new size is checked from outside.
  EXPECT_EQ(bd_truncate(dev, 5 << 20), 0);
  EXPECT_EQ(file_size(file), 5 << 20);
  EXPECT_EQ(bd_close(dev), 0);
}

TEST_F(BdTest, DeviceInformationRecords) {
  // sector_off=2048 is a window of 2048 * 512 = 1 MiB, so the reported size is the file minus 1
  // MiB and vol_start is 1 MiB.
  bd_dev* dev = open(file + "?sector_off=2048");
  ASSERT_NE(dev, nullptr);
  bd_drv_info di{};
  ASSERT_EQ(ioctl(dev, BLOCK_GET_DRV_INFO, &di), 0);
  EXPECT_EQ(di.cls, BD_CLASS_FILE);
  EXPECT_EQ(di.size, kFileSize - (1 << 20));  // the window, not the file
  EXPECT_EQ(di.position, 0);
  EXPECT_EQ(di.sector_size, 512);
  bd_dev_info info{};
  ASSERT_EQ(ioctl(dev, GET_DEV_INFO, &info), 0);
  EXPECT_EQ(info.size_type, BLOCK_SIZE_EXTENSIBLE);
  EXPECT_STREQ(info.size_type_name, "extensible size type");
  EXPECT_STREQ(info.dev_type, "file");
  EXPECT_EQ(info.vol_start, 1 << 20);
  EXPECT_EQ(info.size, kFileSize - (1 << 20));
  bd_close(dev);

  // A 64M umem disk is of the image class, with a fixed size, type 'mem', an empty info text and
  // 512-byte sectors.
  dev = open("dev://umem_disk?size=64M");
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(ioctl(dev, GET_DEV_INFO, &info), 0);
  EXPECT_EQ(info.cls, BD_CLASS_IMAGE);
  EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
  EXPECT_STREQ(info.size_type_name, "fixed size type");
  EXPECT_STREQ(info.dev_type, "mem");
  EXPECT_STREQ(info.info, "");
  EXPECT_EQ(info.sector_size, 512);
  EXPECT_EQ(info.size, 64 << 20);
  bd_close(dev);

  // Numbers outside the known size types, 0 and 4 among them, get the error name.
  EXPECT_STREQ(bd_size_type_name(0), "error size type");
  EXPECT_STREQ(bd_size_type_name(4), "error size type");
}

// Both RAM disk kinds refuse sync, truncate and finish with -37, but answer pack type, chain
// support (0) and device info. kmem reports its type as kmem, umem as mem.
TEST_F(BdTest, RamDisksAnswerOnlyTheirCodes) {
  for (const char* name : {"dev://umem_disk?size=1M", "dev://kmem_disk?size=1M"}) {
    SCOPED_TRACE(name);
    bd_dev* dev = open(name);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_sync(dev), -37);
    EXPECT_STREQ(bd_get_last_error(dev), "Not supported.");
    EXPECT_EQ(bd_truncate(dev, 10), -37);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), -37);
    EXPECT_EQ(bd_get_pack_type(dev), 0);
    int32_t v = -1;
    // A served code with a short record is a bad parameter, not an unknown code.
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_TYPE, &v, 2), -2);
    EXPECT_STREQ(bd_get_last_error(dev), "Invalid parameter.");
    EXPECT_EQ(ioctl(dev, BLOCK_CHAIN_SUPPORT, &v), 0);
    EXPECT_EQ(v, 0);
    bd_dev_info info{};
    ASSERT_EQ(ioctl(dev, GET_DEV_INFO, &info), 0);
    EXPECT_STREQ(info.dev_type, strstr(name, "kmem") ? "kmem" : "mem");
    EXPECT_EQ(bd_extend_test(dev, 0, int64_t{1} << 40), 0);  // cannot tell
    EXPECT_EQ(bd_is_packed_image(dev), 0);
    bd_close(dev);
  }
}

TEST_F(BdTest, RamDiskReadsZerosAndClipsAtItsEnd) {
  bd_dev* dev = open("dev://umem_disk?size=1G", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> buf(4096, 0xAA);
  // A read at the unaligned offset 12345 of an unwritten area is served whole and holds only
  // zeros.
  ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), 12345), 4096);
  EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  const int64_t end = int64_t{1} << 30;
  // A 4096-byte write starting 1024 bytes before the 1 GiB end stores and returns only 1024. At
  // the end itself both write and read return 0 rather than -1.
  EXPECT_EQ(bd_pwrite(dev, data.data(), data.size(), end - 1024), 1024);
  EXPECT_EQ(bd_pread(dev, buf.data(), buf.size(), end - 1024), 1024);
  EXPECT_EQ(bytes(buf.data(), 1024), bytes(data.data(), 1024));
  EXPECT_EQ(bd_pwrite(dev, data.data(), data.size(), end), 0);
  EXPECT_EQ(bd_pread(dev, buf.data(), buf.size(), end), 0);
  bd_close(dev);
}

// Here kmem serves a 512-byte read at 0 and leaves byte 512 of the buffer as it was. A read at
// 512, a 1024-byte read and a write are all refused.
TEST_F(BdTest, MemoryDiskReadsOneSectorOfZeros) {
  bd_dev* dev = open("dev://kmem_disk?size=1M");
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> buf(1024, 0xAA);
  ASSERT_EQ(bd_pread(dev, buf.data(), 512, 0), 512);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(buf[512], 0xAA);
  // Each refused read or write says why in the device's last error.
  const std::function<ssize_t()> refused[] = {
      [&] { return bd_pread(dev, buf.data(), 512, 512); },
      [&] { return bd_pread(dev, buf.data(), 1024, 0); },
      [&] { return bd_pwrite(dev, buf.data(), 512, 0); },
  };
  for (const auto& call : refused) {
    ASSERT_EQ(bd_ioctl(dev, BLOCK_SYNC, nullptr, 0), -37);  // a last error to replace
    EXPECT_EQ(call(), -1);
    // The refused call leaves code -37, as the sync did, but with a message of its own, so the
    // last error was replaced and not left over from the sync.
    errp_rec last{};
    ASSERT_EQ(ioctl(dev, BLOCK_GET_LAST_ERROR, &last), 0);
    EXPECT_EQ(last.verrno, -37);
    EXPECT_STRNE(bd_get_last_error(dev), "Not supported.");
  }
  bd_close(dev);
}

// Finishing cuts only what this run made: a file it created or truncated.
TEST_F(BdTest, FinishCutsOnlyFilesThisRunMade) {
  // Each case starts a fresh out.img, writes 10000 bytes at 0 and finishes. A copied 3 MiB file
  // opened without truncation keeps its length, while a truncated or newly created one is cut to
  // 10000. dd confirms the written bytes in every case.
  const struct {
    const char* what;
    bool exists;
    uint32_t flags;
    int64_t want;
  } cases[] = {
      {"existing, no truncation (notrunc)", true, OS_FILE_RDWR, kFileSize},
      {"existing, truncated", true, OS_FILE_RDWR | OS_FILE_TRUNC, 10000},
      {"created", false, OS_FILE_RDWR | OS_FILE_CREATE, 10000},
  };
  std::vector<uint8_t> data(10000, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.path + "/out.img";
    run_shell("rm -f '" + out + "'");
    if (c.exists) run_shell("cp '" + file + "' '" + out + "'");
    bd_dev* dev = open(out, c.flags);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    ASSERT_EQ(bd_pwrite(dev, data.data(), data.size(), 0), 10000);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(file_size(out), c.want);
    EXPECT_EQ(dd(out, 1, 0, 10000), bytes(data.data(), data.size()));
  }
}

TEST_F(BdTest, FinishKeepsWritesAtTheCurrentPosition) {
  // Writes at the current position pass the save-space writer; finishing a
  // file this open created must not cut them away.
  const std::string out = dir.path + "/pos.img";
  bd_dev* dev = open(out, OS_FILE_RDWR | OS_FILE_CREATE);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  std::vector<uint8_t> data(10000, 0x3C);
  // Two sequential writes of 4000 and then 6000 bytes move the position on, so the file must end
  // at 10000 with both pieces intact.
  ASSERT_EQ(bd_write(dev, data.data(), 4000), 4000);
  ASSERT_EQ(bd_write(dev, data.data(), 6000), 6000);
  EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0);
  EXPECT_EQ(bd_close(dev), 0);
  EXPECT_EQ(file_size(out), 10000);
  EXPECT_EQ(dd(out, 1, 0, 10000), bytes(data.data(), data.size()));
}

TEST_F(BdTest, ZeroTailOfASaveSpaceCopyIsKept) {
  // Zero pieces are not stored; finishing still leaves the full length.
  const std::string out = dir.path + "/zeros.img";
  bd_dev* dev = open(out, OS_FILE_RDWR | OS_FILE_CREATE);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> zeros(1 << 20, 0);
  // An all-zero 1 MiB write to a created file must still leave 1 MiB that cmp finds equal to
  // /dev/zero.
  ASSERT_EQ(bd_pwrite(dev, zeros.data(), zeros.size(), 0), 1 << 20);
  EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0);
  EXPECT_EQ(bd_close(dev), 0);
  EXPECT_EQ(file_size(out), 1 << 20);
  EXPECT_EQ(run_shell("cmp -n 1048576 '" + out + "' /dev/zero && echo same"), "same\n");
}

TEST_F(BdTest, ExtendTest) {
  bd_dev* dev = open(file + "?sector_off=2048", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr);
  // bd_size is the window's size, so 0 to size is the whole volume and gives 0.
  const int64_t size = bd_size(dev);
  EXPECT_EQ(bd_extend_test(dev, 0, size), 0);
  int64_t pos = 512;
  // The position is moved to 512 so the growth check can be seen to leave it in place.
  ASSERT_EQ(ioctl(dev, BLOCK_SET_OFFSET, &pos), 0);
  EXPECT_EQ(bd_extend_test(dev, size, 1 << 20), 0);  // a file can grow
  EXPECT_EQ(file_size(file), kFileSize);             // and is put back
  EXPECT_EQ(bd_get_offset(dev), 512);
  // A start of -1 also gives 0.
  EXPECT_EQ(bd_extend_test(dev, -1, 100), 0);
  bd_close(dev);
  // A file that cannot grow.
  dev = open(file, OS_FILE_RDONLY);
  ASSERT_NE(dev, nullptr);
  // A read-only file gives 1 for growing past its end, where the writable open gave 0.
  EXPECT_EQ(bd_extend_test(dev, kFileSize, 4096), 1);
  bd_close(dev);
}

// Fill writes land inside the window, where python's own writes put them.
TEST_F(BdTest, FillWriterAddsTheVolumeStartOnce) {
  const std::string want = dir.path + "/want.img";
  run_shell("cp '" + file + "' '" + want + "'");
  bd_dev* dev = open(file + "?sector_off=2048", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr);
  // The init record carries the same byte as the fill record that follows.
  bd_pwritex_init_param init{0x3C, 4096};
  ASSERT_EQ(ioctl(dev, BLOCK_PWRITEX_INIT, &init), 0);
  // The fill record is byte, window offset and length, and the call returns the length. With the 1
  // MiB window, the bytes land at file offset 1048576 + 1000, where python writes them in the
  // copy.
  bd_pwritex_param fill{0x3C, 1000, 10000};
  EXPECT_EQ(ioctl(dev, BLOCK_PWRITEX, &fill), 10000);
  // A negative offset is refused with -2 and 'Invalid parameter.'.
  bd_pwritex_param bad{0x3C, -1, 10};
  EXPECT_EQ(ioctl(dev, BLOCK_PWRITEX, &bad), -2);
  EXPECT_STREQ(bd_get_last_error(dev), "Invalid parameter.");
  bd_close(dev);
  run_python("f = open('" + want + "', 'r+b'); f.seek(1048576 + 1000); f.write(b'\\x3c' * 10000); f.close()");
  run_shell("cmp '" + file + "' '" + want + "'");
}

// Chained requests name offsets relative to the window.
TEST_F(BdTest, ChainedIoTranslatesTheBase) {
  bd_dev* dev = open(file + "?sector_off=2048", OS_FILE_RDWR);
  ASSERT_NE(dev, nullptr);
  // read request: base u64, then (offset u32, length u32) per entry
  std::vector<uint8_t> req(8 + 16, 0);
  // Little-endian base 0x1000 = 4096 in the first eight bytes. The entries ask for 100 bytes at
  // base + 0 and 300 at base + 5000, both inside the 1 MiB window.
  req[0] = 0x00, req[1] = 0x10;  // base 4096
  const uint32_t entries[4] = {0, 100, 5000, 300};
  memcpy(req.data() + 8, entries, sizeof(entries));
  std::vector<uint8_t> reply(1024);
  bd_cpio_param p{req.data(), static_cast<uint32_t>(req.size()), reply.data(),
                  static_cast<uint32_t>(reply.size())};
  // Each entry's reply is a 4-byte length followed by its data, so the total is 4 + 100 + 4 + 300
  // = 408 bytes. The second entry's data starts at 4 + 100 + 4 = 108.
  ASSERT_EQ(ioctl(dev, BLOCK_CPREAD, &p), 4 + 100 + 4 + 300);
  uint32_t n = 0;
  memcpy(&n, reply.data(), 4);
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(bytes(reply.data() + 4, 100), dd(file, 1, (1 << 20) + 4096, 100));
  EXPECT_EQ(bytes(reply.data() + 108, 300), dd(file, 1, (1 << 20) + 4096 + 5000, 300));

  // write request: base u64, then (offset u32, length u32, data) per entry
  std::vector<uint8_t> wreq(8 + 8 + 64, 0x77);
  memset(wreq.data(), 0, 8);
  // Base 0x2000 = 8192. The single entry writes the 64 bytes of 0x77 that follow it at offset 10,
  // which is file byte 1 MiB + 8192 + 10, and the reply is 4 bytes.
  wreq[1] = 0x20;  // base 8192
  const uint32_t went[2] = {10, 64};
  memcpy(wreq.data() + 8, went, sizeof(went));
  bd_cpio_param w{wreq.data(), static_cast<uint32_t>(wreq.size()), reply.data(),
                  static_cast<uint32_t>(reply.size())};
  ASSERT_EQ(ioctl(dev, BLOCK_CPWRITE, &w), 4);
  bd_close(dev);
  EXPECT_EQ(dd(file, 1, (1 << 20) + 8192 + 10, 64), std::string(64, '\x77'));
}

TEST_F(BdTest, RegistryFindsDriversAndStartsAgain) {
  // A name matching no driver gets the text the layer returns for that case. After bd_exit even
  // the RAM disk name gets it, and bd_init restores the drivers and may be called twice.
  EXPECT_STREQ(bd_get_drv_name("/tmp/plain.bin"), "file");
  EXPECT_STREQ(bd_get_drv_name("dev://umem_disk?size=1M"), "mem");
  EXPECT_EQ(bd_get_drv_type("dev://kmem_disk?size=1M"), BD_DRV_KMEM);
  EXPECT_STREQ(bd_get_drv_name("///srv/x"), "unkown");
  EXPECT_EQ(bd_exit(), 0);
  EXPECT_STREQ(bd_get_drv_name("dev://umem_disk?size=1M"), "unkown");
  EXPECT_EQ(bd_init(), 0);
  EXPECT_STREQ(bd_get_drv_name("dev://umem_disk?size=1M"), "mem");
  EXPECT_EQ(bd_init(), 0);
}

// The cache driver is asked first, then the built-in drivers from the last
// registered to the first: a driver registered later wins every name but the
// cache's, and each built-in keeps the names that are its own.
TEST_F(BdTest, RegistryAsksTheCacheFirstThenTheLastRegistered) {
  // With create flags a .vmdk name goes to vmdk2 instead of smif, and a wcache option sends even a
  // create to zqi, the cache driver.
  constexpr uint32_t kRead = OS_FILE_RDONLY | BD_OPEN_PROBE;
  constexpr uint32_t kCreate = OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE;
  const struct {
    const char* name;
    uint32_t flags;
    const char* drv;
  } cases[] = {
      {"/x/plain.bin", kRead, "file"},
      {"dev://umem_disk?size=1M", kRead, "mem"},
      {"dev://kmem_disk?size=1M", kRead, "kmem"},
      {"zqp://127.0.0.1:1/x", kRead, "zqsd"},
      {"/x/a.zqz", kRead, "zqz"},
      {"/x/a.zqi", kRead, "zqi"},
      {"https://127.0.0.1/x.zqz", kRead, "curl"},
      {"/x/a.vdi", kRead, "vdi"},
      {"/x/a.vmdk", kRead, "smif"},
      {"/x/a.vmdk", kCreate, "vmdk2"},
      {"/x/a.aff4", kRead, "aff4"},
      {"/x/a.vmdk?wcache=/x/c", kCreate, "zqi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bd_drv* d = bd_find_drv(c.name, c.flags);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, c.drv);
  }
  // The plug-in's probe returns 0 for every name, and after registration it takes every case
  // except those zqi claims.
  static const bd_drv everything = {
      .type = BD_DRV_PLUGIN,
      .name = "everything",
      .bdrv_probe = [](const char*, uint32_t, void*) { return 0; },
  };
  ASSERT_EQ(bd_register_drv(&everything), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(bd_find_drv(c.name, c.flags)->name, strcmp(c.drv, "zqi") == 0 ? "zqi" : "everything");
  }
  // A restart registers the built-in drivers only.
  EXPECT_EQ(bd_exit(), 0);
  EXPECT_EQ(bd_init(), 0);
  EXPECT_STREQ(bd_find_drv("/x/a.aff4", kRead)->name, "aff4");
}

TEST_F(BdTest, IsoAndUdfImages) {
  const struct {
    const char* magic;
    int want;
  } cases[] = {{"\\x01CD001\\x01", 1}, {"\\x00BEA01\\x01", 1}, {"\\x01CD002\\x01", 0}};
  for (const auto& c : cases) {
    // The bytes at 32768 are rewritten in place for each case: the first two magics must be
    // detected, while the altered identifier must not.
    run_python("f = open('" + file + "', 'r+b'); f.seek(32768); f.write(b'" + c.magic + "'); f.close()");
    EXPECT_EQ(bd_is_iso_udf(file.c_str()), c.want) << c.magic;
  }
  // A file that cannot be opened gives 0, not an error.
  EXPECT_EQ(bd_is_iso_udf((dir.path + "/missing").c_str()), 0);
}

TEST_F(BdTest, PluginListsComeFromSafeFiles) {
  const std::string ini = dir.path + "/plugins.ini";
  std::ofstream(ini) << "[bd_plugins_load]\n0=/usr/lib/zq/a.so\n1=relative.so\n";
  chmod(ini.c_str(), 0666);
  // A list writable by others (0666) is refused whole with -1. At 0644 it is read, and only the
  // relative entry is refused, with a logged reason. A missing list file gives -1.
  EXPECT_EQ(bd_load_conf_plugins(ini.c_str()), -1);
  chmod(ini.c_str(), 0644);
  stderr_capture cap;
  EXPECT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
  const std::string log = cap.text();
  EXPECT_NE(log.find("plug-in [relative.so] refused: not an absolute path"), std::string::npos) << log;
  EXPECT_EQ(bd_load_conf_plugins((dir.path + "/missing.ini").c_str()), -1);
}

}  // namespace
