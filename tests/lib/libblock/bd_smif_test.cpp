// The image driver over the libyal libraries, judged by qemu-img and the
// ewf tools (ewfinfo, ewfverify) and by md5sum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

TEST_F(SmifTest, EwfSegmentNamesFollowTheLibrarysOrder) {
  const struct {
    int n;
    const char* name;  // null: out of range
  } cases[] = {{1, "/d/s.E01"},   {9, "/d/s.E09"},   {99, "/d/s.E99"},    {100, "/d/s.EAA"}, {101, "/d/s.EAB"},
               {126, "/d/s.EBA"}, {776, "/d/s.FAA"}, {14971, "/d/s.ZZZ"}, {0, nullptr},      {14972, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    char name[64] = "";
    EXPECT_EQ(smif_ewf_segment_name("/d/s", c.n, name, sizeof(name)), c.name ? 0 : -1);
    EXPECT_STREQ(name, c.name ? c.name : "");
  }
}

// Files made by a line of "name:what" words: a number is an EWF segment file
// header naming that segment, "text" a plain file, "link" a link to s.E01,
// "empty" an empty file, "shared" segment 2 that the group may write.
void make_files(const std::string& dir, const std::string& spec) {
  // Made as the run makes its own files: only those the group and others
  // cannot write are the user's own to remove.
  std::string cmd = "umask 022 && rm -rf '" + dir + "' && mkdir '" + dir + "' && cd '" + dir + "'";
  size_t at = 0;
  while (at < spec.size()) {
    const size_t end = std::min(spec.find(' ', at), spec.size());
    const std::string word = spec.substr(at, end - at);
    const std::string name = word.substr(0, word.find(':'));
    const std::string what = word.substr(word.find(':') + 1);
    if (what == "text")
      cmd += " && echo text > " + name;
    else if (what == "link")
      cmd += " && ln -s s.E01 " + name;
    else if (what == "empty")
      cmd += " && : > " + name;
    else if (what == "shared")
      cmd += " && printf 'EVF\\011\\015\\012\\377\\000\\001\\002\\000\\000\\000' > " + name + " && chmod 664 " + name;
    else
      cmd += " && printf 'EVF\\011\\015\\012\\377\\000\\001\\" + std::to_string(std::stoi(what) % 256 / 64) +
             std::to_string(std::stoi(what) % 64 / 8) + std::to_string(std::stoi(what) % 8) + "\\000\\000\\000' > " +
             name;
    at = end + 1;
  }
  run_shell(cmd);
}

TEST_F(SmifTest, OnlyTheOlderSetUnderTheNewImagesNamesIsRemoved) {
  const struct {
    const char* files;
    int rc;
    const char* kept;  // the name that stops the write
    const char* left;  // what remains after removal
  } cases[] = {
      {"s.E01:1 s.E02:2 s.E03:3 t.E01:1", 0, "", "t.E01 "},
      // Other cases are other files; the set read with s.E01 ends at the
      // first name missing, so names beyond it are no part of it.
      {"s.e01:1 s.e02:2 s.E01:1", 0, "", "s.e01 s.e02 "},
      {"s.E01:1 s.E03:3 s.OLD:1 s.Old:1 s.EXE:text", 0, "", "s.E03 s.EXE s.OLD s.Old "},
      {"s.E02:2 s.E03:3", 0, "", ""},
      // A name the new image would be read with that holds no segment of
      // its own stops everything.
      {"s.E01:1 s.E02:text s.E03:3", 1, "s.E02", "s.E01 s.E02 s.E03 "},
      {"s.E01:1 s.E02:link", 1, "s.E02", "s.E01 s.E02 "},
      {"s.E01:link", 1, "s.E01", "s.E01 "},
      {"s.E01:1 s.E02:1", 1, "s.E02", "s.E01 s.E02 "},
      {"s.E01:2", 1, "s.E01", "s.E01 "},
      // An empty first segment (a write that failed at once) goes, and so
      // do the empty names a killed run made ahead of the library (two at
      // the most, after every segment); any other empty file is no part of
      // a set.
      {"s.E01:empty s.E02:2", 0, "", ""},
      {"s.E01:1 s.E02:empty", 0, "", ""},
      {"s.E01:1 s.E02:2 s.E03:empty s.E04:empty", 0, "", ""},
      {"s.E01:empty s.E02:empty", 0, "", ""},
      {"s.E01:1 s.E02:empty s.E03:3", 1, "s.E02", "s.E01 s.E02 s.E03 "},
      {"s.E01:1 s.E02:empty s.E03:empty s.E04:empty", 1, "s.E04", "s.E01 s.E02 s.E03 s.E04 "},
      {"s.E01:1 s.E02:empty s.E03:text", 1, "s.E03", "s.E01 s.E02 s.E03 "},
      // A segment others may have written may hold their data.
      {"s.E01:1 s.E02:shared", 2, "s.E02", "s.E01 s.E02 "},
  };
  const std::string set = dir.path + "/set";
  const std::string base = set + "/s";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    make_files(set, c.files);
    char kept[4096] = "";
    EXPECT_EQ(smif_ewf_set_check(base.c_str(), kept, sizeof(kept)), c.rc);
    EXPECT_STREQ(kept, c.rc ? (set + "/" + c.kept).c_str() : "");
    EXPECT_EQ(smif_ewf_set_remove(base.c_str(), kept, sizeof(kept)), c.rc);
    EXPECT_EQ(run_shell("cd '" + set + "' && ls | LC_ALL=C sort | tr '\\n' ' '"), c.left);
  }
  char kept[16] = "";
  EXPECT_EQ(smif_ewf_set_check((dir.path + "/none/s").c_str(), kept, sizeof(kept)), 0);
}

// Writes text as the library writes a segment: by name, through the path
// it was given.
bool library_writes(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The names of a new image are made before the library reaches them, never
// over what is there; the library, cut off, reaches none; at the end the
// names it never started are gone (the first stays: it is the image's).
TEST_F(SmifTest, NewImageNamesAreMadeAheadOfTheLibrary) {
  const std::string set = dir.path + "/names";
  const std::string base = set + "/s";
  const auto left = [&] { return run_shell("cd '" + set + "' && ls | LC_ALL=C sort | tr '\\n' ' '"); };
  make_files(set, "s.E01:1 s.E02:2 t.E01:1");
  smif_ewf_names n;
  char kept[4096] = "";
  ASSERT_EQ(smif_ewf_names_claim(&n, base.c_str(), kept, sizeof kept), 0) << kept;
  EXPECT_EQ(left(), "s.E01 t.E01 ");  // the older set gone, the first name made
  EXPECT_EQ(n.lib_base, "/proc/self/fd/" + std::to_string(n.pin) + "/s");
  EXPECT_EQ(run_shell("stat -c %s '" + base + ".E01'"), "0\n");
  // The library starts segment 1: the next name is made.
  ASSERT_TRUE(library_writes(n.lib_base + ".E01", "EVF 1"));
  ASSERT_EQ(smif_ewf_names_ahead(&n, 1, kept, sizeof kept), 0);
  EXPECT_EQ(left(), "s.E01 s.E02 t.E01 ");
  EXPECT_EQ(n.used, 1);
  ASSERT_EQ(smif_ewf_names_ahead(&n, 2, kept, sizeof kept), 0);
  EXPECT_EQ(left(), "s.E01 s.E02 s.E03 t.E01 ");
  // Something comes under the name after them: it is kept, and named.
  run_shell("cd '" + set + "' && ln -s t.E01 s.E04");
  ASSERT_TRUE(library_writes(n.lib_base + ".E02", "EVF 2"));
  EXPECT_EQ(smif_ewf_names_ahead(&n, 2, kept, sizeof kept), 4);
  EXPECT_STREQ(kept, (base + ".E04").c_str());
  smif_ewf_names_cut(&n);
  errno = 0;
  EXPECT_FALSE(library_writes(n.lib_base + ".E04", "EVF 4"));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(library_writes(n.lib_base + ".E01", "EVF 1"));
  smif_ewf_names_release(&n);
  EXPECT_EQ(left(), "s.E01 s.E02 s.E04 t.E01 ");  // s.E03, made and never started, is gone
  EXPECT_EQ(run_shell("cat '" + base + ".E02' '" + set + "/t.E01' | head -c 5"), "EVF 2");
  EXPECT_EQ(n.dirfd, -1);
  EXPECT_EQ(n.pin, -1);

  // A name made ahead that holds another file by then is not removed; an
  // unused first name stays.
  make_files(set, "");
  smif_ewf_names m;
  ASSERT_EQ(smif_ewf_names_claim(&m, base.c_str(), kept, sizeof kept), 0) << kept;
  ASSERT_EQ(smif_ewf_names_ahead(&m, 2, kept, sizeof kept), 0);
  EXPECT_EQ(left(), "s.E01 s.E02 ");
  run_shell("cd '" + set + "' && : > other && mv other s.E02");
  smif_ewf_names_release(&m);
  EXPECT_EQ(left(), "s.E01 s.E02 ");
}

// A directory where another user could move the image's files away is
// refused before anything in it changes.
TEST_F(SmifTest, NewImageRefusesADirectoryOthersMayRearrange) {
  const std::string set = dir.path + "/open";
  const std::string base = set + "/s";
  make_files(set, "s.E01:1");
  run_shell("chmod 0777 '" + set + "'");
  char kept[4096] = "";
  EXPECT_EQ(smif_ewf_set_check(base.c_str(), kept, sizeof kept), 3);
  EXPECT_EQ(std::string(kept),
            "[" + base + ".E01] is not written: [" + set +
                "] is a directory that other users can write and that is not sticky, so they "
                "may rename the files in it");
  smif_ewf_names n;
  EXPECT_EQ(smif_ewf_names_claim(&n, base.c_str(), kept, sizeof kept), 3);
  smif_ewf_names_release(&n);
  EXPECT_EQ(run_shell("ls '" + set + "'"), "s.E01\n");
  run_shell("chmod 1777 '" + set + "'");
  EXPECT_EQ(smif_ewf_set_check(base.c_str(), kept, sizeof kept), 0);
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
