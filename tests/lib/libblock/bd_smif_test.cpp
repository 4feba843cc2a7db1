// The image driver over the libyal libraries, judged by qemu-img and the
// ewf tools (ewfinfo, ewfverify) and by md5sum.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#ifdef __SANITIZE_ADDRESS__
// The sanitizer runtime's allocator hooks (not every compiler ships their header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#define ZQ_FREE_HOOKS 1
#endif

#include "lib/libblock/bd_fixture.h"
#include "libblock/bd_smif.h"
#include "libpal/os/os_file.h"

namespace {

#ifdef ZQ_FREE_HOOKS
// Texts watched for in memory handed back to the allocator: a block that
// starts with one of them is a copy freed without being wiped.
std::atomic<const char*> g_watch[2];
std::atomic<int> g_freed_unwiped{0};

void on_malloc(const volatile void*, size_t) {}
void on_free(const volatile void* p) {
  const size_t size = __sanitizer_get_allocated_size(p);
  for (auto& w : g_watch) {
    const char* text = w.load();
    if (text && size >= strlen(text) && memcmp(const_cast<const void*>(p), text, strlen(text)) == 0)
      ++g_freed_unwiped;
  }
}
#endif

constexpr uint32_t kRead = OS_FILE_RDONLY | BD_OPEN_PROBE;
constexpr uint32_t kCreate = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC | BD_OPEN_PROBE;

class SmifTest : public BdTest {
 protected:
  std::string qcow2() {
    const std::string img = dir.path + "/disk.qcow2";
    run_shell("qemu-img convert -O qcow2 '" + file + "' '" + img + "'");
    return img;
  }
  std::string file_bytes() { return dd(file, 1 << 20, 0, 3); }
};

TEST_F(SmifTest, BackEndsAreFoundByPatternWithoutRegardToCase) {
  const struct {
    const char* path;
    const char* name;  // null: none
  } cases[] = {
      {"/x/A.E01", "ewf"},   {"a.lx01", "ewf"},     {"a.S01", "ewf"},    {"a.vmdk", "vmdk"},
      {"a.VHDX", "vhdi"},    {"a.vhd", "vhdi"},     {"a.qcow3", "qcow"}, {"a.Qcow", "qcow"},
      {"disk.000", "smraw"}, {"disk.001", "smraw"}, {"a.img", nullptr},  {"a.e02", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const bd_smif_ops* o = smif_ops_find(c.path);
    if (!c.name) {
      EXPECT_EQ(o, nullptr);
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, c.name);
  }
  char names[128] = "";
  EXPECT_STREQ(smif_ops_names(names, sizeof(names)), "qcow smraw ewf vhdi vmdk ");
  // VMDK files opened for writing stay the VMDK writer's.
  EXPECT_STREQ(bd_find_drv("/x/a.vmdk", kRead)->name, "smif");
  EXPECT_STREQ(bd_find_drv("/x/a.vmdk", kCreate)->name, "vmdk2");
  EXPECT_STREQ(bd_find_drv("/x/a.E01", kRead)->name, "smif");
  EXPECT_STREQ(bd_find_drv("/x/a.img", kRead)->name, "file");
}

TEST_F(SmifTest, OpensRefusedByMode) {
  const std::string img = qcow2();
  const std::string e01 = dir.path + "/old.e01";
  run_shell("echo keep > '" + e01 + "'");
  const struct {
    std::string name;
    uint32_t flags;
    const char* error;
  } cases[] = {
      {img, OS_FILE_RDWR | BD_OPEN_PROBE, "Only read-only operations are supported"},
      {img, kCreate, "Only read-only operations are supported"},
      {dir.path + "/n.e01", OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND | BD_OPEN_PROBE,
       "This format does not support resume"},
      {dir.path + "/n.e01", OS_FILE_WRONLY | BD_OPEN_PROBE, "Only supports creating and writing files"},
      // Without the truncate flag an existing image is never removed.
      {e01, OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE, "This format does not support resume"},
      {dir.path + "/n.e01?pack_level=3", kCreate, "url param pack_level=3 invalid"},
      {dir.path + "/n.e01?pack_level=-1", kCreate, "url param pack_level=-1 invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error(c.name, c.flags), c.error);
  }
  EXPECT_EQ(run_shell("cat '" + e01 + "'"), "keep\n");
  EXPECT_NE(open_error(dir.path + "/missing.vhd", kRead), "(opened)");
}

TEST_F(SmifTest, QcowReadsBackAndRefusesWrites) {
  bd_dev* dev = open(qcow2(), kRead);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_size(dev), kFileSize);
  std::string buf(kFileSize, '\0');
  ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), 0), kFileSize);
  EXPECT_TRUE(buf == file_bytes());
  char tail[4096];
  EXPECT_EQ(bd_pread(dev, tail, sizeof(tail), kFileSize - 1024), 1024);
  EXPECT_EQ(bd_pread(dev, tail, sizeof(tail), kFileSize), 0);
  bd_dev_info info{};
  ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_STREQ(info.dev_type, "qcow");
  EXPECT_EQ(info.cls, BD_CLASS_IMAGE);
  // A back end without a write operation fails the write instead of
  // calling what it lacks.
  EXPECT_EQ(bd_pwrite(dev, tail, 512, 0), -1);
  EXPECT_STREQ(bd_get_last_error(dev), "qcow images are read-only");
  EXPECT_EQ(bd_close(dev), 0);
}

TEST_F(SmifTest, NewEwfImageHoldsDataDigestsAndCaseMetadata) {
  const std::string data = file_bytes();
  bd_dev* dev = open(dir.path + "/new.e01?examiner=Ann%20Lee&case_number=17&pack_level=2", kCreate);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  bd_dev_info info{};
  ASSERT_EQ(bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)), 0);
  EXPECT_EQ(info.cls, BD_CLASS_FILE | BD_CLASS_NO_REOPEN);
  EXPECT_STREQ(info.dev_type, "ewf");
  std::string buf = data;
  ASSERT_EQ(bd_pwrite(dev, buf.data(), 1 << 20, 0), 1 << 20);
  // The digests cover the data in order: a gap is refused.
  EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, (2 << 20)), -1);
  ASSERT_EQ(bd_pwrite(dev, buf.data() + (1 << 20), buf.size() - (1 << 20), 1 << 20),
            static_cast<ssize_t>(buf.size() - (1 << 20)));
  EXPECT_EQ(bd_ioctl(dev, BLOCK_FINISH, nullptr, 0), 0);
  EXPECT_EQ(bd_close(dev), 0);

  const std::string image = dir.path + "/new.E01";
  EXPECT_EQ(run_shell("ewfverify -q '" + image + "' >/dev/null 2>&1; echo $?"), "0\n");
  const std::string info_text = run_shell("ewfinfo '" + image + "'");
  const std::string md5 = run_shell("md5sum < '" + file + "' | cut -c1-32");
  const std::string sha1 = run_shell("sha1sum < '" + file + "' | cut -c1-40");
  EXPECT_NE(info_text.find(md5.substr(0, 32)), std::string::npos) << info_text;
  EXPECT_NE(info_text.find(sha1.substr(0, 40)), std::string::npos) << info_text;
  EXPECT_NE(info_text.find("Ann Lee"), std::string::npos) << info_text;
  EXPECT_NE(info_text.find("17"), std::string::npos) << info_text;

  dev = open(image, kRead);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_size(dev), kFileSize);
  EXPECT_EQ(dev->sector_size, 512);
  std::string back(kFileSize, '\0');
  ASSERT_EQ(bd_pread(dev, back.data(), back.size(), 0), kFileSize);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(bd_pwrite(dev, back.data(), 512, 0), -1);
  EXPECT_EQ(bd_close(dev), 0);
}

TEST_F(SmifTest, EwfSegmentSetIsFoundByTheLibrarysNamesInAnyCase) {
  const struct {
    const char* name;
    bool member;
  } cases[] = {
      {"s.E01", true},  {"s.e99", true},    {"s.EAA", true},   {"s.zzz", true},   {"s.Fqx", true},
      {"s.E00", false}, {"s.E0A", false},   {"s.DAA", false},  {"s.E1", false},   {"s.E011", false},
      {"t.E01", false}, {"s.x.E01", false}, {"ss.E01", false}, {"s.Ex01", false},
  };
  const std::string base = dir.path + "/set/s";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_shell("rm -rf '" + dir.path + "/set'; mkdir '" + dir.path + "/set'; : > '" + dir.path + "/set/" +
              c.name + "'");
    char found[64] = "";
    EXPECT_EQ(smif_ewf_set_find(base.c_str(), found, sizeof(found)), c.member ? 1 : 0);
    EXPECT_STREQ(found, c.member ? c.name : "");
  }
  // Removal takes the set's segment files only: a file under such a name
  // that is no segment, and links, stay.
  run_shell("cd '" + dir.path +
            "/set' && rm -f * && printf 'EVF\\011\\015\\012\\377\\000rest' > s.E01 && "
            "cp s.E01 s.e02 && cp s.E01 t.E03 && echo text > s.EXE && ln -s s.E01 s.E04");
  EXPECT_EQ(smif_ewf_set_remove(base.c_str()), 0);
  EXPECT_EQ(run_shell("cd '" + dir.path + "/set' && ls | tr '\\n' ' '"), "s.E04 s.EXE t.E03 ");
  EXPECT_EQ(smif_ewf_set_find((dir.path + "/none/s").c_str(), nullptr, 0), 0);
}

TEST_F(SmifTest, LoginCopiesAreWipedAtClose) {
#ifndef ZQ_FREE_HOOKS
  GTEST_SKIP() << "needs the sanitizer allocator's free hook";
#else
  // Longer than any in-place string: the copies live in blocks of their own.
  static const char kUser[] = "agent-seven-of-the-watch";
  static const char kPass[] = "hunter2-correct-horse-battery";
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
  const std::string img = qcow2();
  g_freed_unwiped = 0;
  g_watch[0] = kUser;
  g_watch[1] = kPass;
  bd_dev* dev = open(img + "?username=" + kUser + "&password=" + kPass, kRead);
  ASSERT_NE(dev, nullptr) << errp_str(&err);
  EXPECT_EQ(bd_close(dev), 0);
  EXPECT_NE(open_error(dir.path + "/missing.vhd?username=" + kUser + "&password=" + kPass, kRead),
            "(opened)");
  g_watch[0] = g_watch[1] = nullptr;
  EXPECT_EQ(g_freed_unwiped.load(), 0);
#endif
}

}  // namespace
