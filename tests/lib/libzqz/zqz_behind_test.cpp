// Records written behind the caller: the next block packs while the last
// one is written, a failure is told once, by the next call that can fail,
// and the image then ends before the block that failed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "zqz_fixture.h"

using namespace zqz_test;

namespace {

constexpr uint32_t kBlock = 1 << 20;
constexpr int kBlocks = 4;

// What follows the block whose record fails, and what it must answer: the
// call, its result when it tells of the failure, and its result when made
// once more (the failure is told once; INT_MIN: not made again).
struct after_case {
  const char* name;
  bool behind;
  int (*call)(zqz_handle* h, const uint8_t* block);
  int told, again;
};

const after_case kCases[] = {
    {"next write", true, [](zqz_handle* h, const uint8_t* b) { return zqz_pwrite(h, -1, b, kBlock); }, -1, INT_MIN},
    {"sync", true, [](zqz_handle* h, const uint8_t*) { return zqz_sync(h); }, 0, 1},
    {"length update", true, [](zqz_handle* h, const uint8_t*) { return zqz_update_len(h, -1); }, 0, 1},
    {"writing behind off", true, [](zqz_handle* h, const uint8_t*) { return zqz_set_write_behind(h, 0); }, -1, 0},
    {"offset table", true, [](zqz_handle* h, const uint8_t*) { return zqz_woff_cache_write_to_file(h); }, -1,
     INT_MIN},
    {"close", true, nullptr, -1, INT_MIN},
};

// In a child whose files may not grow past limit bytes: blocks 0 to
// kBlocks - 1 of random data appended with writing behind as the case says,
// then the case's call. 0 when every answer was the expected one, else the
// number of the step that went wrong.
int run_child(const std::string& img, rlim_t limit, const after_case& c) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit lim{limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
  errp_rec err{};
  zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_CREATE, &err);
  if (!h || zqz_set_pack_type(h, ZCOMP_LZ4) != 0 || zqz_set_block_len(h, kBlock) != 0) return 11;
  if (c.behind && zqz_set_write_behind(h, 1) != 0) return 12;
  std::vector<uint8_t> buf(kBlock);
  for (int i = 0; i < kBlocks; i++) {
    fill(data_kind::random, static_cast<uint64_t>(i) * kBlock, buf.data(), kBlock);
    const int want = i == kBlocks - 1 && !c.behind ? -1 : static_cast<int>(kBlock);
    if (zqz_pwrite(h, -1, buf.data(), kBlock) != want) return 20 + i;
  }
  const std::string lost = "the block at offset " + std::to_string((kBlocks - 1) * kBlock) + " was not stored";
  if (c.behind) {
    if (!c.call) return zqz_close(h) == c.told ? 0 : 30;
    if (c.call(h, buf.data()) != c.told) return 31;
    if (std::string(errp_str(&err)).find(lost) == std::string::npos) return 32;
    if (zqz_size(h) != int64_t{kBlocks - 1} * kBlock) return 33;
    if (c.again != INT_MIN && c.call(h, buf.data()) != c.again) return 34;
  }
  return zqz_close(h) == 0 ? 0 : 35;
}

class zqz_behind_test : public scratch {};

TEST_F(zqz_behind_test, FailedRecordIsToldOnceAndTheImageEndsBeforeIt) {
  // Room for the header and three records of a random block (a little over
  // the block each), not for the fourth.
  constexpr rlim_t kLimit = ZQZ_HEAD_LEN + 3 * (kBlock + kBlock / 64) + kBlock / 2;
  for (const after_case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string img = path("b.zqz");
    std::filesystem::remove(img);
    std::filesystem::remove(img + "_off");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(run_child(img, kLimit, c));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The image holds the three blocks stored, by this library and by the
    // reference reader.
    errp_rec err{};
    zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDONLY, &err);
    ASSERT_NE(h, nullptr) << errp_str(&err);
    EXPECT_EQ(zqz_size(h), int64_t{kBlocks - 1} * kBlock);
    std::vector<uint8_t> buf((kBlocks - 1) * size_t{kBlock});
    EXPECT_EQ(zqz_pread(h, 0, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
    EXPECT_EQ(buf, make(data_kind::random, 0, buf.size()));
    zqz_close(h);
    EXPECT_EQ(ref("decode " + img + " " + path("b.raw")).substr(0, 10), "records 3 ");
    write_raw(path("b.want"), buf.size(), data_kind::random);
    EXPECT_EQ(run_shell("cmp " + path("b.want") + " " + path("b.raw") + " && echo same"), "same\n");
  }
}

// Without a failure, blocks written behind make the same image as blocks
// written in turn, byte for byte.
TEST_F(zqz_behind_test, SameImageWithAndWithoutWritingBehind) {
  std::string images[2];
  for (int behind = 0; behind < 2; behind++) {
    const std::string img = path(behind ? "on.zqz" : "off.zqz");
    errp_rec err{};
    zqz_handle* h = zqz_open(img.c_str(), OS_FILE_RDWR | OS_FILE_CREATE, &err);
    ASSERT_NE(h, nullptr) << errp_str(&err);
    ASSERT_EQ(zqz_set_pack_type(h, ZCOMP_LZ4), 0);
    ASSERT_EQ(zqz_set_block_len(h, kBlock), 0);
    ASSERT_EQ(zqz_set_write_behind(h, behind), 0);
    std::vector<uint8_t> buf(kBlock);
    // Kinds alternate and the last block is short: it ends the image and is
    // written at once.
    const uint64_t size = 9 * uint64_t{kBlock} + 12345;
    for (uint64_t off = 0; off < size; off += kBlock) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBlock, size - off));
      fill(off / kBlock % 2 ? data_kind::random : data_kind::mixed, off, buf.data(), n);
      ASSERT_EQ(zqz_pwrite(h, -1, buf.data(), n), static_cast<int>(n)) << errp_str(&err);
      // A read in between sees every block appended so far.
      if (off == 4 * uint64_t{kBlock}) {
        std::vector<uint8_t> back(kBlock);
        ASSERT_EQ(zqz_pread(h, static_cast<int64_t>(off), back.data(), kBlock), static_cast<ssize_t>(kBlock));
        EXPECT_EQ(back, buf);
      }
    }
    EXPECT_EQ(zqz_size(h), static_cast<int64_t>(size));
    EXPECT_EQ(zqz_woff_cache_write_to_file(h), 0) << errp_str(&err);
    EXPECT_EQ(zqz_close(h), 0);
    images[behind] = run_shell("tail -c +65 " + img + " | md5sum");
  }
  // The header differs only in its random id; everything after it is equal.
  EXPECT_EQ(images[0], images[1]);
}

}  // namespace
