/*
 * Checks the zqfile stdio-like layer against expectations and against the C library. It covers
 * mode parsing, open and close, byte-order-mark handling, in-memory text, reopening and URL-style
 * query keys on names. It also covers a pluggable cipher hook, volume drivers that mount
 * directories, and swapping the default driver. Most tests take their temporary paths from the
 * VfileTest fixture and write or read whole files with its spit and slurp helpers. The cipher,
 * volume and default-driver tests install process-wide hooks, and the volume test unmounts
 * everything it mounted.
 */
#include "libpal/vfile/zqfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/libpal/vfile/vfile_fixture.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/vfile/zqfile_stream.h"

namespace {

using ZqFile = VfileTest;

// Each row maps a mode string and share value to the return code and the two flag words
// zqfile_parse_mode must produce. The rows show that "rb+" and "r+b" parse alike, that "wx" gives
// the same flags as "w", and that for "r" the share value changes only the open flags. Rows with
// rc -1 (unknown letter "x", empty mode, share 0) only check the failure.
TEST(ZqFileMode, Table) {
  struct Case {
    const char* mode;
    int share;
    int rc;
    uint32_t open_flags;
    uint32_t obj_flags;
  } cases[] = {
      {"r", 16, 0, 0x1, 0x4},    {"w", 16, 0, 0x2a, 0x2},    {"a", 16, 0, 0x1a, 0xa},
      {"rb+", 16, 0, 0x4, 0x10}, {"r+b", 16, 0, 0x4, 0x10},  {"w+", 16, 0, 0x2c, 0x0},
      {"a+", 16, 0, 0x1c, 0x8},  {"wx", 16, 0, 0x2a, 0x2},   {"rbb+", 16, 0, 0x1, 0x14},
      {"rtb", 16, 0, 0x1, 0x14}, {"rbt+", 16, 0, 0x1, 0x14}, {"r++", 16, 0, 0x4, 0x0},
      {"r", 32, 0, 0x501, 0x4},  {"w+", 32, 0, 0x52c, 0x0},  {"r", 48, 0, 0x601, 0x4},
      {"r", 64, 0, 0x701, 0x4},  {"r", 128, 0, 0x101, 0x4},  {"r+", 128, 0, 0x4, 0x0},
      {"x", 16, -1, 0, 0},       {"", 16, -1, 0, 0},         {"r", 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t of = 0;
    uint32_t ff = 0;
    EXPECT_EQ(zqfile_parse_mode(c.mode, c.share, &of, &ff), c.rc) << c.mode << " " << c.share;
    // On a failed parse the flag outputs are left unchecked.
    if (c.rc != 0) continue;
    EXPECT_EQ(of, c.open_flags) << c.mode << " " << c.share;
    EXPECT_EQ(ff, c.obj_flags) << c.mode << " " << c.share;
  }
}

// A share value of 0 must fail before anything is opened, with errno set to the POSIX mapping of
// VERR_INVALID_PARAMETER; the same file with share 128 opens.
TEST_F(ZqFile, ShareZeroFailsWithInvalidParameter) {
  spit(path("t"), "x");
  errno = 0;
  EXPECT_EQ(zqfile_fsopen(path("t").c_str(), "r", 0), nullptr);
  EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));
  zqfile* f = zqfile_fsopen(path("t").c_str(), "r", 128);
  EXPECT_NE(f, nullptr);
  zqfile_fclose(f);
}

// Each mode on an existing and on a missing file, next to fopen(3) on a twin:
// whether it opens, what a read gives, where a write lands.
TEST_F(ZqFile, ModesBehaveLikeFopen) {
  const char* modes[] = {"r",   "w",   "a",   "r+",  "w+",  "a+",  "rb", "wb", "ab",
                         "rb+", "r+b", "wb+", "w+b", "ab+", "a+b", "rt", "wt", "r+t"};
  for (const char* mode : modes) {
    for (bool exists : {true, false}) {
      SCOPED_TRACE(std::string(mode) + (exists ? " existing" : " missing"));
      // Both twins are removed first, so the "missing" case really starts without a file and no
      // earlier mode's output carries over.
      unlink(path("ours").c_str());
      unlink(path("theirs").c_str());
      if (exists) {
        spit(path("ours"), "hello\n");
        spit(path("theirs"), "hello\n");
      }
      zqfile* f = zqfile_fopen(path("ours").c_str(), mode);
      FILE* c = fopen(path("theirs").c_str(), mode);
      // Both opens must succeed or both fail; when they fail, the zqfile attempt must not have
      // created the file either.
      ASSERT_EQ(f != nullptr, c != nullptr);
      if (!c) {
        EXPECT_NE(access(path("ours").c_str(), F_OK), 0);
        continue;
      }
      // Four zeroed bytes for a three-byte read keep both buffers NUL-terminated for the string
      // comparison.
      char got[4] = {};
      char want[4] = {};
      EXPECT_EQ(zqfile_fread(got, 1, 3, f), fread(want, 1, 3, c));
      EXPECT_STREQ(got, want);
      // A zero seek between reading and writing is what C stdio requires before switching
      // direction on an update stream, so both sides make it.
      zqfile_fseeko(f, 0, SEEK_CUR);
      fseek(c, 0, SEEK_CUR);
      zqfile_fwrite("XY", 1, 2, f);
      fwrite("XY", 1, 2, c);
      zqfile_fclose(f);
      fclose(c);
      // Comparing whole files checks where the two bytes landed: overwritten at the read position,
      // appended, or written into a truncated file.
      EXPECT_EQ(slurp(path("ours")), slurp(path("theirs")));
    }
  }
}

TEST_F(ZqFile, ByteOrderMarkIsSkippedInTextModeOnly) {
  spit(path("t"),
       "\xEF\xBB\xBF"
       "ab\n");
  zqfile* f = zqfile_fopen(path("t").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Text mode recognises the UTF-8 mark, sets the UTF-8 code page and starts the position after
  // the three mark bytes.
  EXPECT_EQ(f->code_page, 65001u);
  EXPECT_EQ(zqfile_ftello(f), 3);
  EXPECT_EQ(zqfile_fgetc(f), 'a');
  zqfile_fclose(f);
  f = zqfile_fopen(path("t").c_str(), "rb");
  // In binary mode the mark is data, so the first byte read is 0xEF.
  EXPECT_EQ(zqfile_fgetc(f), 0xEF);
  zqfile_fclose(f);
  // Without a mark nothing is lost, also where the handle cannot seek back.
  spit(path("n"), "xyz123");
  f = zqfile_fopen(path("n").c_str(), "r");
  EXPECT_EQ(zqfile_ftello(f), 0);
  EXPECT_EQ(zqfile_fgetc(f), 'x');
  zqfile_fclose(f);
  // A pipe cannot seek back, so any bytes read ahead while looking for a mark must still be handed
  // to the caller. The inputs are a marked 8-byte string, one shorter than a mark, and one without
  // a mark.
  for (const std::string data : {"\xEF\xBB\xBF"
                                 "piped",
                                 "pi", "piped"}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    f = zqfile_fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    zqfile_fread(buf, 1, sizeof(buf) - 1, f);
    // Only the 8-byte input (3 mark bytes plus "piped") has a mark, so it must read back as
    // "piped". "pi" and "piped" must come back whole.
    EXPECT_STREQ(buf, data.size() == 8 ? "piped" : data.c_str());
    zqfile_fclose(f);
  }
}

TEST_F(ZqFile, TextInMemory) {
  const char text[] = "a\nb";
  zqfile* f = zqfile_open_text(text);
  ASSERT_NE(f, nullptr);
  // The size is 3 because the terminating NUL of the 4-byte array is not part of the text.
  EXPECT_EQ(zqfile_size(f), 3);
  char line[8];
  ASSERT_NE(zqfile_fgets(line, sizeof(line), f), nullptr);
  EXPECT_STREQ(line, "a\n");
  ASSERT_NE(zqfile_fgets(line, sizeof(line), f), nullptr);
  EXPECT_STREQ(line, "b");
  // After the last line, which has no newline, fgets returns null and the end-of-file flag reads
  // 1.
  EXPECT_EQ(zqfile_fgets(line, sizeof(line), f), nullptr);
  EXPECT_EQ(zqfile_feof(f), 1);
  EXPECT_EQ(zqfile_fputs("no", f), -1);  // read only
  EXPECT_EQ(zqfile_fseeko(f, -1, SEEK_END), 0);
  EXPECT_EQ(zqfile_fgetc(f), 'b');
  EXPECT_EQ(zqfile_fclose(f), 0);
}

// The expected "data\n+" shows that zqfile_fputs ends the line with a newline. It also shows that
// zqfile_fclose flushes this output without closing fd, so the owner's later write lands after it.
TEST_F(ZqFile, CloseWritesPendingOutputOfABorrowedHandle) {
  const int fd = open(path("t").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  zqfile* f = zqfile_open_handle(fd + 1, ZQFILE_DRV_FD, 0, "w");
  ASSERT_NE(f, nullptr);
  zqfile_fputs("data", f);
  EXPECT_EQ(zqfile_fclose(f), 0);
  EXPECT_EQ(write(fd, "+", 1), 1);  // still open for its owner
  close(fd);
  EXPECT_EQ(slurp(path("t")), "data\n+");
}

// freopen keeps the same object but points it at b with the new mode; a is left as it was. A null
// name makes freopen return null.
TEST_F(ZqFile, ReopenMovesTheObjectToAnotherFile) {
  spit(path("a"), "first");
  zqfile* f = zqfile_fopen(path("a").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zqfile_fgetc(f), 'f');
  EXPECT_EQ(zqfile_freopen(path("b").c_str(), "w", f), f);
  zqfile_fputs("second", f);
  EXPECT_EQ(zqfile_fclose(f), 0);
  EXPECT_EQ(slurp(path("a")), "first");
  EXPECT_EQ(slurp(path("b")), "second\n");
  f = zqfile_fopen(path("a").c_str(), "r");
  EXPECT_EQ(zqfile_freopen(nullptr, "r", f), nullptr);
}

// The "?cp=936" suffix is stripped from the name, so the file is created at the plain path. A
// plain fopen keeps the default code page, while zqfile_open_with, given a driver, applies the
// query and reports 936.
TEST_F(ZqFile, QueryIsNotPartOfTheName) {
  zqfile* f = zqfile_fopen((path("q") + "?cp=936").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code_page, 65001u);  // read only when a driver is given
  zqfile_fclose(f);
  EXPECT_EQ(access(path("q").c_str(), F_OK), 0);
  f = zqfile_open_with((path("q") + "?cp=936").c_str(), "r", zqfile_get_default_drv());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code_page, 936u);
  zqfile_fclose(f);
}

// A cipher that adds the file position and the key's first byte.
void* xor_open(const char*, const char* key, const char*) { return new int(key[0]); }
void xor_close(void* ctx) { delete static_cast<int*>(ctx); }
// Encrypting adds k + pos + i to each byte and decrypting subtracts it, both modulo 256 through
// the uint8_t cast. With key "K" (75), the byte at file offset 0 is stored as b + 75.
int xor_crypt(void* ctx, int enc, void* buf, size_t len, int64_t pos) {
  auto* b = static_cast<uint8_t*>(buf);
  const int k = *static_cast<int*>(ctx);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(b[i] + (enc ? 1 : -1) * (k + pos + i));
  return 0;
}

// The two writes (100 bytes, then the rest) check that the file position reaches the hook
// correctly across calls. The file is then read back with the key, which must give the original,
// and without it, which gives the stored bytes.
TEST_F(ZqFile, CipherHookTransformsByPosition) {
  zqfile_set_crypt_func(xor_open, xor_close, xor_crypt);
  py_random_file(path("ref"), 600000, 2);
  const std::string ref = slurp(path("ref"));
  zqfile* f = zqfile_fopen((path("c") + "?alg=add&key=K").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(zqfile_fwrite(ref.data(), 1, 100, f), 100u);
  ASSERT_EQ(zqfile_fwrite(ref.data() + 100, 1, ref.size() - 100, f), ref.size() - 100);
  EXPECT_EQ(zqfile_fclose(f), 0);
  // Python writes the expected ciphertext, (b + 75 + i) & 255 for each offset i, and cmp must find
  // it equal to what the hook produced.
  run_python("d=open('" + path("ref") + "','rb').read()\nopen('" + path("exp") +
             "','wb').write(bytes((b+75+i)&255 for i,b in enumerate(d)))\n");
  run_shell("cmp '" + path("c") + "' '" + path("exp") + "'");
  f = zqfile_fopen((path("c") + "?key=K").c_str(), "rb");
  std::string back(ref.size(), '\0');
  EXPECT_EQ(zqfile_fread(back.data(), 1, back.size(), f), ref.size());
  EXPECT_TRUE(back == ref);
  zqfile_fclose(f);
  f = zqfile_fopen(path("c").c_str(), "rb");  // no key: the bytes as stored
  EXPECT_EQ(zqfile_fgetc(f), static_cast<uint8_t>(ref[0] + 75));
  zqfile_fclose(f);
}

// A volume driver whose volumes are directories.
int g_umounts = 0;
// Any path containing "bad" fails with an error message; otherwise the volume context is a heap
// copy of the directory path, which dir_umount frees and counts.
void* dir_mount(const char* path, errp_rec* errp) {
  if (std::string(path).find("bad") != std::string::npos) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "no such archive");
    return nullptr;
  }
  return new std::string(path);
}
int dir_umount(void* vol) {
  ++g_umounts;
  delete static_cast<std::string*>(vol);
  return 0;
}
// The volume-relative path is joined to the volume directory, and the os_file_open result is
// returned as the handle.
intptr_t dir_open(void* vol, const char* path, uint32_t flags) {
  return reinterpret_cast<intptr_t>(
      os_file_open((*static_cast<std::string*>(vol) + "/" + path).c_str(), flags));
}

// Volumes get index strings "0" and "1" in mount order, and "1:in" then opens through volume 1. A
// failed mount prints the driver's message to stderr, and an index past the mounted count is
// refused.
TEST_F(ZqFile, VolumePaths) {
  zqfile_drv drv = *zqfile_get_default_drv();
  drv.mount = dir_mount;
  drv.umount = dir_umount;
  drv.open = dir_open;
  zqfile_vfs_set_drv(&drv);
  run_shell("mkdir '" + path("v0") + "' '" + path("v1") + "' '" + path("a.ZIP") + "'");
  spit(path("v1/in"), "one");
  spit(path("a.ZIP/in"), "zip");
  char idx[8];
  ASSERT_EQ(zqfile_vfs_mount(path("v0").c_str(), idx, sizeof(idx)), 0);
  EXPECT_STREQ(idx, "0");
  ASSERT_EQ(zqfile_vfs_mount(path("v1").c_str(), idx, sizeof(idx)), 0);
  EXPECT_STREQ(idx, "1");
  {
    stderr_capture cap;
    EXPECT_EQ(zqfile_vfs_mount(path("bad").c_str(), idx, sizeof(idx)), -1);
    EXPECT_NE(cap.text().find("mount [" + path("bad") + "] error: no such archive"), std::string::npos);
  }
  zqfile* f = zqfile_fopen("1:in", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->flags & ZQF_VOL);
  EXPECT_EQ(zqfile_fgetc(f), 'o');
  zqfile_fclose(f);
  EXPECT_EQ(g_umounts, 0);  // mounted volumes stay
  {
    stderr_capture cap;
    EXPECT_EQ(zqfile_fopen("3:in", "r"), nullptr);
    EXPECT_NE(cap.text().find("vol_idx=3 > max_vol_count=2"), std::string::npos);
  }
  // A path through a ".ZIP" component mounts that directory only for this file and unmounts it on
  // close, which gives the first counted unmount.
  f = zqfile_fopen((path("a.ZIP") + "\\in").c_str(), "r");  // an archive path mounts for this file
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zqfile_fgetc(f), 'z');
  zqfile_fclose(f);
  EXPECT_EQ(g_umounts, 1);
  EXPECT_EQ(zqfile_vfs_umount("0"), 0);
  zqfile_vfs_umount_all();
  // Three unmounts: the temporary archive volume, then "0" explicitly, then "1" through
  // umount_all.
  EXPECT_EQ(g_umounts, 3);
}

// With a copy of the text driver as the default, fopen treats the name itself as the content.
// Passing null restores the original driver, after which a missing path fails to open again.
TEST_F(ZqFile, DefaultDriverCanBeReplacedAndRestored) {
  zqfile_drv text = *zqfile_drv_find(ZQFILE_DRV_TEXT);
  zqfile_set_default_drv(&text);
  zqfile* f = zqfile_fopen("served from memory", "r");
  zqfile_set_default_drv(nullptr);
  ASSERT_NE(f, nullptr);
  char line[32];
  EXPECT_STREQ(zqfile_fgets(line, sizeof(line), f), "served from memory");
  zqfile_fclose(f);
  EXPECT_EQ(zqfile_fopen(path("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(zqfile_drv_find(5), nullptr);
}

// ZQLOCK on a null object must abort with a message containing "f!=NULL".
TEST(ZqFileDeath, WrongMagicStops) { EXPECT_DEATH(ZQLOCK(nullptr), "f!=NULL"); }

}  // namespace
