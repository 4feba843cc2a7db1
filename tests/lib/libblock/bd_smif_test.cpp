// The image driver over the libyal libraries, judged by qemu-img and the
// ewf tools (ewfinfo, ewfverify) and by md5sum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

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
#include "libblock/bd_caps.h"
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
    std::string error;
  } cases[] = {
      {img, OS_FILE_RDWR | BD_OPEN_PROBE, "Only read-only operations are supported"},
      {img, kCreate, "Only read-only operations are supported"},
      {dir.path + "/n.e01", OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND | BD_OPEN_PROBE,
       "This format does not support resume"},
      {dir.path + "/n.e01", OS_FILE_WRONLY | BD_OPEN_PROBE, "Only supports creating and writing files"},
      // Without the truncate flag an existing image is never removed.
      {e01, OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE,
       "This format does not support resume: [" + e01 + "] exists, and only a truncating open writes an image anew"},
      {dir.path + "/n.e01?pack_level=3", kCreate, "url param pack_level=3 invalid"},
      // A negative level is refused with the other keys, before the driver.
      {dir.path + "/n.e01?pack_level=-1", kCreate, "query key [pack_level] has a negative value"},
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

// A close finishes a new image as the finishing call would; a copy that will
// not complete it says so first, and then its close leaves nothing under the
// set's names.
TEST_F(SmifTest, NewEwfImageClosedIsWholeUnlessAbandoned) {
  const std::string data = file_bytes();
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "closed");
    const std::string d = dir.path + (abandon ? "/gone" : "/kept");
    run_shell("mkdir -p '" + d + "'");
    bd_dev* dev = open(d + "/x.E01", kCreate);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    EXPECT_TRUE(bd_dev_can(dev, BD_CAP_DROPS_UNFINISHED));
    std::string buf = data;
    ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
    if (abandon) {
      EXPECT_EQ(bd_ioctl(dev, BLOCK_ABANDON, nullptr, 0), 0);
    }
    EXPECT_EQ(bd_close(dev), 0);
    if (abandon) {
      EXPECT_EQ(run_shell("ls -A '" + d + "'"), "");
      continue;
    }
    EXPECT_EQ(run_shell("ls -A '" + d + "'"), "x.E01\n");
    EXPECT_EQ(run_shell("ewfverify -q '" + d + "/x.E01' >/dev/null 2>&1; echo $?"), "0\n");
    const std::string md5 = run_shell("md5sum < '" + file + "' | cut -c1-32");
    EXPECT_NE(run_shell("ewfinfo '" + d + "/x.E01'").find(md5.substr(0, 32)), std::string::npos);
  }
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

TEST_F(SmifTest, TheOlderSetIsToldApartFromWhatIsInTheWay) {
  const struct {
    const char* files;
    int upto;
    int rc;
    const char* kept;  // the name that stops the write
    const char* old;   // the older set's parts, which go when the new image takes the names
  } cases[] = {
      {"s.E01:1 s.E02:2 s.E03:3 t.E01:1", 2, 0, "", "s.E01 s.E02 s.E03 "},
      // Other cases are other files; the set read with s.E01 ends at the
      // first name missing, so names beyond it are no part of it, and are in
      // the way only of an image that may grow to them.
      {"s.e01:1 s.e02:2 s.E01:1", 2, 0, "", "s.E01 "},
      {"s.E01:1 s.E03:3 s.OLD:1 s.Old:1 s.EXE:text", 2, 0, "", "s.E01 "},
      {"s.E01:1 s.E03:3", 3, 1, "s.E03", ""},
      {"s.E01:1 s.E07:text", 100, 1, "s.E07", ""},
      {"s.E02:2 s.E03:3", 2, 0, "", "s.E02 s.E03 "},
      // A name the new image would be read with that holds no segment of
      // its own stops everything.
      {"s.E01:1 s.E02:text s.E03:3", 2, 1, "s.E02", ""},
      {"s.E01:1 s.E02:link", 2, 1, "s.E02", ""},
      {"s.E01:link", 2, 1, "s.E01", ""},
      {"s.E01:1 s.E02:1", 2, 1, "s.E02", ""},
      {"s.E01:2", 2, 1, "s.E01", ""},
      // An empty first segment (a write that failed at once) goes, and so
      // do the empty names an older release's killed run made ahead of the
      // library (two at the most, after every segment); any other empty
      // file is no part of a set.
      {"s.E01:empty s.E02:2", 2, 0, "", "s.E01 s.E02 "},
      {"s.E01:1 s.E02:empty", 2, 0, "", "s.E01 s.E02 "},
      {"s.E01:1 s.E02:2 s.E03:empty s.E04:empty", 2, 0, "", "s.E01 s.E02 s.E03 s.E04 "},
      {"s.E01:1 s.E02:empty s.E03:3", 2, 1, "s.E02", ""},
      {"s.E01:1 s.E02:empty s.E03:empty s.E04:empty", 2, 1, "s.E04", ""},
      {"s.E01:1 s.E02:empty s.E03:text", 2, 1, "s.E03", ""},
      // A segment others may have written may hold their data.
      {"s.E01:1 s.E02:shared", 2, 2, "s.E02", ""},
  };
  const std::string set = dir.path + "/set";
  const std::string base = set + "/s";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    make_files(set, c.files);
    const int dirfd = ::open(set.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    char kept[4096] = "";
    std::vector<smif_ewf_part> old;
    EXPECT_EQ(smif_ewf_set_scan(dirfd, base.c_str(), c.upto, &old, kept, sizeof(kept)), c.rc);
    close(dirfd);
    const std::string why = c.rc == 2                            ? "can be written by other users"
                            : std::string(c.files).find(std::string(c.kept) + ":link") != std::string::npos
                                ? "is a symbolic link, not followed"
                                : "is no segment of an older one";
    EXPECT_STREQ(kept, c.rc ? ("[" + set + "/" + c.kept + "] would be read as part of the new image and " + why +
                               ": it is kept, move it away")
                                  .c_str()
                            : "");
    std::string names;
    for (const auto& p : old) names += p.name + " ";
    if (c.rc == 0) {
      EXPECT_EQ(names, c.old);
    }
  }
  char kept[16] = "";
  EXPECT_EQ(smif_ewf_set_check((dir.path + "/none/s").c_str(), 2, kept, sizeof(kept)), 0);
}

// Writes segment n's file header and text as the library writes a segment:
// by name, through the path it was given.
bool library_writes(const std::string& path, int n, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string head = std::string("EVF\x09\x0d\x0a\xff\x00\x01", 9) + static_cast<char>(n) + '\0' +
                           std::string(2, '\0') + text;
  const bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  close(fd);
  return ok;
}

// The library writes in the run's own directory; the older set stays until
// the new image takes its names, and a killed run's directory goes with the
// next run, while a living run's stays.
TEST_F(SmifTest, NewImageTakesTheSetsNamesOnlyWhenWhole) {
  const std::string set = dir.path + "/names";
  const std::string base = set + "/s";
  // What the set's directory holds, the names sorted.
  const auto left = [&] { return run_shell("cd '" + set + "' && ls -A | LC_ALL=C sort | tr '\\n' ' '"); };
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string line;
    for (const auto& n : names) line += n + " ";
    return line;
  };
  make_files(set, "s.E01:1 s.E02:2 s.E03:3 t.E01:1");
  // A folder under a run folder's name that no run marked (another user's
  // rename of a directory into it) stays, whatever it holds.
  run_shell("cd '" + set + "' && mkdir -m 700 .s.E01.zqdd-foreign && : > .s.E01.zqdd-foreign/s.E01");
  char kept[4096] = "";
  // A killed run's folder (marked, its image never closed) goes with the
  // next run; a living run's stays.
  smif_ewf_stage killed, living;
  ASSERT_EQ(smif_ewf_stage_open(&killed, base.c_str(), kept, sizeof kept), 0) << kept;
  ASSERT_TRUE(library_writes(killed.lib_base + ".E01", 1, "old"));
  smif_ewf_stage_release(&killed);
  ASSERT_EQ(smif_ewf_stage_open(&living, base.c_str(), kept, sizeof kept), 0) << kept;

  smif_ewf_stage st;
  ASSERT_EQ(smif_ewf_stage_open(&st, base.c_str(), kept, sizeof kept), 0) << kept;
  EXPECT_EQ(st.lib_base, "/proc/self/fd/" + std::to_string(st.stagefd) + "/s");
  EXPECT_EQ(st.stage.rfind(".s.E01.zqdd-", 0), 0u);
  EXPECT_EQ(smif_ewf_stage_path(&st), set + "/" + st.stage);
  EXPECT_EQ(run_shell("stat -c %a '" + set + "/" + st.stage + "'"), "700\n");
  EXPECT_EQ(left(), sorted({".s.E01.zqdd-foreign", living.stage, st.stage, "s.E01", "s.E02", "s.E03", "t.E01"}));
  ASSERT_TRUE(library_writes(st.lib_base + ".E01", 1, "one"));
  ASSERT_TRUE(library_writes(st.lib_base + ".E02", 2, "two"));
  EXPECT_EQ(smif_ewf_stage_count(&st), 2);
  EXPECT_EQ(left(), sorted({".s.E01.zqdd-foreign", living.stage, st.stage, "s.E01", "s.E02", "s.E03", "t.E01"}));
  ASSERT_EQ(smif_ewf_stage_publish(&st, kept, sizeof kept), 0) << kept;
  smif_ewf_stage_release(&st);
  const std::string after = sorted({".s.E01.zqdd-foreign", living.stage, "s.E01", "s.E02", "t.E01"});
  EXPECT_EQ(left(), after);
  EXPECT_EQ(run_shell("tail -c 3 -q '" + base + ".E01' '" + base + ".E02'"), "onetwo");

  // A file in the way at the name after the new image's: nothing moves, and
  // the image stays whole where it was written.
  ASSERT_EQ(smif_ewf_stage_open(&st, base.c_str(), kept, sizeof kept), 0) << kept;
  ASSERT_TRUE(library_writes(st.lib_base + ".E01", 1, "new"));
  run_shell("cd '" + set + "' && echo notes > s.E02");
  EXPECT_EQ(smif_ewf_stage_publish(&st, kept, sizeof kept), 1);
  EXPECT_EQ(std::string(kept), "[" + base + ".E02] would be read as part of the new image and is no segment of an "
                                             "older one: it is kept, move it away");
  EXPECT_EQ(run_shell("tail -c 3 -q '" + base + ".E01' '" + set + "/" + st.stage + "/s.E01'"), "onenew");
  // A run that stops short leaves none of its files.
  smif_ewf_stage_discard(&st);
  smif_ewf_stage_release(&st);
  EXPECT_EQ(left(), after);
  smif_ewf_stage_discard(&living);
  smif_ewf_stage_release(&living);
}

// What a later run takes a folder under a run folder's name for: a killed
// run's marked folder, one a run was killed in as it made it (nothing in
// it but a mark cut short; for root, also one of an id no account has), or
// none of its business.
TEST_F(SmifTest, FoldersOfRunsKilledAsTheyWereMadeAreToldFromOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders other owners";
  const std::string set = dir.path + "/claims";
  const std::string base = set + "/s";
  char kept[4096] = "";
  smif_ewf_stage st;
  ASSERT_EQ(smif_ewf_stage_open(&st, base.c_str(), kept, sizeof kept), 0) << kept;
  const std::string mark = run_shell("cat '" + set + "/" + st.stage + "/zqdd-run'");
  ASSERT_GT(mark.size(), 10u);
  const std::string cut = mark.substr(0, 10);
  const struct {
    const char* name;
    const char* shell;  // run in the new folder
    int rc;
  } rows[] = {
      {"empty", "", 2},
      {"cut-mark", "printf %s \"$CUT\" > zqdd-run; chmod 600 zqdd-run", 2},
      {"empty-mark", ": > zqdd-run; chmod 600 zqdd-run", 2},
      {"whole-mark", "printf %s \"$MARK\" > zqdd-run; chmod 600 zqdd-run", 0},
      {"token", "chown 2251660180 .", 2},
      {"token-marked", "printf %s \"$MARK\" > zqdd-run; chmod 600 zqdd-run; chown 2251660180 .", 0},
      {"cut-and-more", "printf %s \"$CUT\" > zqdd-run; chmod 600 zqdd-run; : > s.E01", 1},
      {"other-mark", "printf %s \"$OTHER\" > zqdd-run; chmod 600 zqdd-run", 1},
      {"mark-others-read", "printf %s \"$CUT\" > zqdd-run; chmod 644 zqdd-run", 2},
      {"group-bits", "chmod 750 .", 1},
      {"another-owner", "chown 12345 .", 1},
      {"a-file", "cd .. && rmdir \"$OLDPWD\" && : > \"$OLDPWD\"", 1},
  };
  for (const auto& r : rows) {
    const std::string name = std::string(".s.E01.zqdd-") + r.name;
    run_shell("cd '" + set + "' && mkdir -m 700 '" + name + "' && cd '" + name + "' && MARK='" + mark + "' CUT='" +
              cut + "' OTHER='zqdd run folder of t.E01' sh -c '" + r.shell + "'");
    int fd = -1;
    EXPECT_EQ(smif_ewf_run_claim(&st, name.c_str(), &fd), r.rc) << r.name;
    if (fd >= 0) close(fd);
  }
  // A folder a living run holds is none to take.
  int fd = -1;
  EXPECT_EQ(smif_ewf_run_claim(&st, st.stage.c_str(), &fd), 1);
  smif_ewf_stage_discard(&st);
  smif_ewf_stage_release(&st);
}

// Without /proc the library opens its segments by path: a directory where
// another user may rename the run's own directory is refused then, saying
// what to do instead.
TEST_F(SmifTest, NewImageWithoutProcRefusesADirectoryOthersMayRearrange) {
  const std::string set = dir.path + "/open";
  make_files(set, "s.E01:1");
  run_shell("chmod 0777 '" + set + "'");
  const int dirfd = ::open(set.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  const std::string base = set + "/s";
  EXPECT_EQ(smif_ewf_dir_refusal(dirfd, base.c_str(), true), "");
  EXPECT_EQ(smif_ewf_dir_refusal(dirfd, base.c_str(), false),
            "[" + base + ".E01] is not written: [" + set +
                "] is a directory that other users can write and that is not sticky, so they may rename the files "
                "in it, and without /proc the image's files cannot be kept from them while they are written" +
                std::string(1, '\0') + "write the image into a directory of your own, then move its files there");
  run_shell("chmod 1777 '" + set + "'");
  EXPECT_EQ(smif_ewf_dir_refusal(dirfd, base.c_str(), false), "");
  close(dirfd);
  char kept[4096] = "";
  EXPECT_EQ(smif_ewf_set_check((set + "/s").c_str(), 2, kept, sizeof kept), 0) << kept;
}

// A refusal's advice goes into the device's error as a line of its own,
// apart from the text, whose names may carry a line break of their own.
TEST_F(SmifTest, RefusalAdviceIsALineOfItsOwn) {
  char kept[64];
  memset(kept, 'x', sizeof kept);
  smif_ewf_keep(kept, sizeof kept, "[a\nb] refused" + smif_ewf_advice("do this") + smif_ewf_advice("or that"));
  errp_rec err{};
  ERRP_SET(&err, VERR_ACCESS_DENIED, "%s", kept);
  smif_ewf_kept_lines(&err, kept);
  EXPECT_STREQ(errp_str(&err), "[a\nb] refused");
  const char* line = errp_lines(&err);
  EXPECT_STREQ(line, "do this");
  EXPECT_STREQ(line + strlen(line) + 1, "or that");
  // A text cut to fit keeps no advice it has no room for.
  char small[12];
  smif_ewf_keep(small, sizeof small, "[abcdef] refused" + smif_ewf_advice("do this"));
  EXPECT_STREQ(small, "[abcdef] r");
  errp_rec cut{};
  ERRP_SET(&cut, VERR_ACCESS_DENIED, "%s", small);
  smif_ewf_kept_lines(&cut, small);
  EXPECT_STREQ(errp_lines(&cut), "");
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
