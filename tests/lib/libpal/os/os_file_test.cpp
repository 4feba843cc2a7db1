/*
 * Exercises the os_file layer, where os_file_open picks a driver by path and the chosen one is
 * visible as ops->name. Regular files and unmatched paths such as /dev/urandom get "file", while
 * /dev/zero, /dev/random, /dev/null and the standard streams get drivers of their own. Results are
 * compared with stat, cmp, Python and the kernel's devices. The tests cover copying, vectored and
 * positioned I/O, writes cut off by RLIMIT_FSIZE, FIFOs fed by another process, and writes to
 * redirected standard output. They also cover loop devices and the save-space mode, which skips
 * zeros over known holes and punches old data. OsFileFlags tests the flag conversions, timeout
 * clamping, path normalising and the logged soft checks.
 */
#include "libpal/os/os_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/os_file_drv.h"
#include "libpal/os/os_file_local.h"
#include "support/test_util.h"

namespace {
// Each test gets its own temporary directory named after "zq_osfile"; SetUp aborts the test when
// it could not be made.
class OsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
  }
  // Only joins names; parent directories are not created here.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string sh(const std::string& cmd) { return run_shell(cmd); }
  // Parses stat's output as a number, so std::stoll throws if stat prints nothing, for example
  // when the file is missing.
  long long stat_num(const std::string& fmt, const std::string& p) {
    return std::stoll(sh("stat -c " + fmt + " '" + p + "'"));
  }

  temp_dir tmp_{"zq_osfile"};
  std::string dir_;
};

// Reads until os_file_read answers 0 or less, so an error ends the data the same way EOF does. The
// cap of 100000 rounds bounds an endless source at 700,000,000 bytes.
std::vector<uint8_t> read_all(os_file* f) {
  std::vector<uint8_t> out;
  uint8_t buf[7000];  // odd size: reads that do not line up with anything
  for (int i = 0; i < 100000; ++i) {
    const ssize_t n = os_file_read(f, buf, sizeof(buf));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// A linear congruential step keeping bits 16 to 23, so the same seed rebuilds the same bytes when
// the expected content is formed later.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}
}  // namespace

TEST_F(OsFile, RegularFileCopyIsCmpEqualAndSizeMatchesStat) {
  const std::string src = path("src.bin"), dst = path("dst.bin");
  // An odd size: with 7000-byte reads the last read returns 6001 bytes (300001 = 42 * 7000 +
  // 6001).
  sh("head -c 300001 /dev/urandom > '" + src + "'");
  os_file* in = os_file_open(src.c_str(), OS_FILE_RDONLY);
  ASSERT_NE(in, nullptr);
  EXPECT_STREQ(in->ops->name, "file");
  EXPECT_EQ(os_file_size(in), stat_num("%s", src));
  const auto data = read_all(in);
  EXPECT_EQ(data.size(), 300001u);
  // Positioned reads see the same bytes and leave the offset alone.
  uint8_t mid[100];
  // The positioned read must match the sequential data and leave the offset at 300001, where
  // read_all stopped.
  EXPECT_EQ(os_file_pread(in, mid, sizeof(mid), 150000), 100);
  EXPECT_EQ(memcmp(mid, data.data() + 150000, 100), 0);
  EXPECT_EQ(os_file_offset(in), 300001);
  // Close answers 1 on success here, unlike the byte counts of the data calls.
  EXPECT_EQ(os_file_close(in), 1);

  os_file* out = os_file_open(dst.c_str(), OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(os_file_write(out, data.data(), 100000), 100000);
  // The positioned write fills from 100000 onward, so the two writes together rebuild all 300001
  // bytes, which cmp then checks.
  EXPECT_EQ(os_file_pwrit(out, data.data() + 100000, 200001, 100000), 200001);
  EXPECT_EQ(os_file_close(out), 1);
  EXPECT_EQ(system(("cmp -s '" + src + "' '" + dst + "'").c_str()), 0);
  EXPECT_EQ(sh("stat -c %a '" + dst + "'"), "644\n");
}

TEST_F(OsFile, VectorCallsAndInfo) {
  const std::string p = path("v.bin");
  os_file* f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREATE);
  ASSERT_NE(f, nullptr);
  char a[] = "hello ", b[] = "world";
  struct iovec iov[2] = {{a, 6}, {b, 5}};
  // The vector write takes both buffers in order, 6 + 5 = 11 bytes at offset 0. The positioned
  // form then puts the same 11 bytes at 100..110 without moving the offset, so the file is 111
  // bytes with a gap from 11 to 99.
  EXPECT_EQ(os_file_writv(f, iov, 2), 11);
  EXPECT_EQ(os_file_pwritv(f, iov, 2, 100), 11);
  EXPECT_EQ(os_file_offset(f), 11);
  char c[6] = {}, d[6] = {};
  struct iovec rv[2] = {{c, 5}, {d, 5}};
  // From 101 the file holds "ello world": the first 5 bytes fill c and the next 5 fill d. The
  // sixth byte of each stays zero, so they compare as strings.
  EXPECT_EQ(os_file_preadv(f, rv, 2, 101), 10);
  EXPECT_STREQ(c, "ello ");
  EXPECT_STREQ(d, "world");
  os_file_info info{};
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, 160), 1);
  EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
  EXPECT_EQ(info.size, 111);
  EXPECT_EQ(info.offset, 11);
  EXPECT_EQ(info.block_size, 512u);  // 111 bytes: nothing reads fully
  // An unknown control code answers 0 and sets errno to EPERM.
  EXPECT_EQ(os_file_ioctl(f, 99, nullptr, 0), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(os_file_close(f), 1);
  // Info can also be taken by path, which works for a directory that was never opened.
  ASSERT_EQ(os_file_get_info(dir_.c_str(), &info), 1);
  EXPECT_EQ(info.type, OS_FILE_TYPE_DIR);
}

// Large positioned writes from a list of buffers: every byte must land
// where one write would have put it, whatever the buffer list looks like.
TEST_F(OsFile, LargeVectoredWritesLandWhereOneWriteWould) {
  const std::string p = path("big.bin");
  os_file* f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
  ASSERT_NE(f, nullptr);
  // 3 MiB + 4321 bytes from seed 7, so no size lines up with a power of two.
  const auto data = pattern(3 * 1048576 + 4321, 7);
  // Entries of odd sizes, empty ones and many of them.
  const size_t sizes[] = {4, 0, 65532, 3, 70000, 1, 0, 200000, 17, 5, 9, 11, 13, 2, 1, 1, 1, 1, 1, 1, 1, 700001};
  std::vector<iovec> list;
  size_t total = 0;
  for (size_t n : sizes) {
    // iovec's base is non-const, so the const buffer is cast; the write only reads from it.
    list.push_back({const_cast<uint8_t*>(data.data()) + total, n});
    total += n;
  }
  // The listed sizes sum to 1035605, so this last entry carries the remaining 2114444 bytes.
  list.push_back({const_cast<uint8_t*>(data.data()) + total, data.size() - total});
  // Offset 68 is unaligned, so the first 68 bytes stay a zero gap.
  EXPECT_EQ(os_file_pwritv(f, list.data(), static_cast<int>(list.size()), 68), static_cast<ssize_t>(data.size()));
  // Starts one byte past the end of the first write, leaving a single zero byte, and copies data
  // from offset 5 on.
  EXPECT_EQ(os_file_pwrit(f, data.data() + 5, 1048576 + 3, 1 + data.size() + 68), 1048576 + 3);
  EXPECT_EQ(os_file_close(f), 1);
  // Expected file: 68 zeros, all of data, the one zero byte, then the 1048579 bytes taken from
  // data + 5.
  std::vector<uint8_t> want(68 + data.size() + 1, 0);
  memcpy(want.data() + 68, data.data(), data.size());
  want.insert(want.end(), data.begin() + 5, data.begin() + 5 + 1048576 + 3);
  f = os_file_open(p.c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(read_all(f) == want);
  EXPECT_EQ(os_file_close(f), 1);
}

namespace {

// Runs body in a child process whose files may not grow past limit bytes,
// on a new file at p (SIGXFSZ ignored, so that a write past the limit fails
// with EFBIG): the child's exit status, 0 when body returned 0 and the file
// closed.
int with_size_limit(const std::string& p, rlim_t limit, int (*body)(os_file*)) {
  // The limit is set only in the child, so the test process keeps writing normally; a failed fork
  // answers -1.
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are equal so the child cannot raise its limit again.
    const rlimit lim{limit, limit};
    // Codes 10, 11 and 19 mark setup or close failures; bodies use 12 and up, so the exit status
    // says which step failed.
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
    os_file* f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
    if (f == nullptr) _exit(11);
    const int r = body(f);
    // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
    _exit(os_file_close(f) == 1 ? r : 19);
  }
  int status = 0;
  // A child killed by a signal, or a failed wait, gives -1 so the caller's comparison with 0
  // fails.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// A write that crosses the file size limit answers the bytes stored so
// far; nothing stored at all is -1 with EFBIG.
TEST_F(OsFile, LargeWriteAtTheSizeLimitIsShortThenFails) {
  const std::string p = path("limit.bin");
  // With a 200000-byte limit, 300000 bytes at 0 store 200000, and the vector write at 100 stores
  // 200000 - 100 = 199900. A write starting at the limit stores nothing at all, so it answers -1
  // with EFBIG.
  EXPECT_EQ(with_size_limit(p, 200000, [](os_file* f) {
              const std::vector<uint8_t> data(300000, 0x5a);
              const struct iovec one{const_cast<uint8_t*>(data.data()), data.size()};
              if (os_file_pwrit(f, data.data(), data.size(), 0) != 200000) return 12;
              if (os_file_pwritv(f, &one, 1, 100) != 199900) return 13;
              if (os_file_pwrit(f, data.data(), data.size(), 200000) != -1 || errno != EFBIG) return 14;
              return 0;
            }),
            0);
  EXPECT_EQ(stat_num("%s", p), 200000);
}

// Large writes reach the page cache in pieces: a piece refused after
// others went in still answers the bytes stored, as one write would.
TEST_F(OsFile, LimitOnAPieceBoundaryStopsALargeWriteAtTheBytesStored) {
  const std::string p = path("pieces.bin");
  // Twice 262144, so the limit falls exactly between two pieces of a large write.
  constexpr long kLimit = 2 * 262144;
  EXPECT_EQ(with_size_limit(p, kLimit, [](os_file* f) {
              const std::vector<uint8_t> data(3 * 400000, 0x3c);
              // A 1 MiB write at 0 stops at the 524288-byte limit.
              if (os_file_pwrit(f, data.data(), 1048576, 0) != kLimit) return 12;
              const struct iovec three[] = {{const_cast<uint8_t*>(data.data()), 400000},
                                            {const_cast<uint8_t*>(data.data()) + 400000, 400000},
                                            {const_cast<uint8_t*>(data.data()) + 800000, 400000}};
              // Three 400000-byte buffers at 1000 store 524288 - 1000 = 523288 bytes, even though
              // the cut falls inside the second buffer.
              if (os_file_pwritv(f, three, 3, 1000) != kLimit - 1000) return 13;
              if (os_file_seek(f, 4096, SEEK_SET) != 4096) return 14;
              // The sequential form starts at the sought offset, so 524288 - 4096 = 520192 bytes
              // are stored.
              if (os_file_write(f, data.data(), data.size()) != kLimit - 4096) return 15;
              return 0;
            }),
            0);
  EXPECT_EQ(stat_num("%s", p), kLimit);
}

TEST_F(OsFile, DeviceDriversBehaveLikeTheirDevices) {
  uint8_t buf[100];
  // Filled with 0xAA first so that all-zero bytes afterwards prove the read stored them.
  memset(buf, 0xAA, sizeof(buf));
  os_file* z = os_file_open("/dev/zero", OS_FILE_RDONLY);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(z->ops->name, "zero");
  EXPECT_EQ(os_file_read(z, buf, 100), 100);
  for (uint8_t v : buf) ASSERT_EQ(v, 0);
  EXPECT_EQ(os_file_close(z), 1);

  os_file* n = os_file_open("/dev/null", OS_FILE_WRONLY);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(os_file_write(n, buf, 100), 100);
  EXPECT_EQ(os_file_close(n), 1);

  // Written, zero and random take every byte and keep none, as the
  // kernel's devices do; a sync and a cut are no faults either.
  for (const char* dev : {"/dev/zero", "/dev/random"}) {
    os_file* w = os_file_open(dev, OS_FILE_WRONLY);
    ASSERT_NE(w, nullptr) << dev;
    EXPECT_EQ(os_file_write(w, buf, 100), 100) << dev;
    EXPECT_EQ(os_file_pwrit(w, buf, 100, 4096), 100) << dev;
    EXPECT_EQ(os_file_fsync(w), 1) << dev;
    EXPECT_EQ(os_file_ftruncate(w, 0), 1) << dev;
    EXPECT_EQ(os_file_close(w), 1) << dev;
  }

  os_file* r = os_file_open("/dev/random", OS_FILE_RDONLY);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->ops->name, "random");
  // A 1 MiB read answers the full length in one call.
  std::vector<uint8_t> big(1 << 20);
  EXPECT_EQ(os_file_read(r, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  size_t zeros = 0;
  for (uint8_t v : big) zeros += v == 0;
  // About 4096 zero bytes are expected in 1048576 random ones; the limit allows twice that.
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
  EXPECT_EQ(os_file_close(r), 1);

  // urandom is the real device, read through the local driver; it never
  // ends, so its size is unknown (0), found without running away.
  os_file* u = os_file_open("/dev/urandom", OS_FILE_RDONLY);
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->ops->name, "file");
  EXPECT_EQ(os_file_size(u), 0);
  os_file_info info{};
  EXPECT_EQ(os_file_ioctl(u, OS_FILE_GET_INFO, &info, 160), 1);
  // The info call reports the same unknown size of 0 as os_file_size.
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(os_file_close(u), 1);
}

TEST_F(OsFile, StandardStreamsUseDescriptorsZeroAndOne) {
  const std::string in_path = path("in.txt"), out_path = path("out.txt");
  sh("printf 'line one\\nline two\\n' > '" + in_path + "'");
  // Descriptors 0 and 1 are saved so they can be put back. gtest prints to descriptor 1, so every
  // assertion waits until after the restore below.
  const int saved_in = dup(0), saved_out = dup(1);
  const int in_fd = open(in_path.c_str(), O_RDONLY);
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  os_file* in = os_file_open("/dev/stdin", OS_FILE_RDONLY);
  os_file* out = os_file_open("/dev/stdout", OS_FILE_WRONLY);
  std::vector<uint8_t> got;
  os_file_info info{};
  // Guarded rather than asserted, so a failed open cannot return with the test's own descriptors
  // still redirected.
  if (in && out) {
    got = read_all(in);
    os_file_write(out, got.data(), got.size());
    os_file_ioctl(out, OS_FILE_GET_INFO, &info, 160);
  }
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);
  close(in_fd);
  close(out_fd);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  // Standard output reports no size or offset and counts as a stream with 512-byte blocks.
  EXPECT_EQ(os_file_size(out), 0);
  EXPECT_EQ(os_file_offset(out), 0);
  EXPECT_EQ(info.type, OS_FILE_TYPE_STREAM);
  EXPECT_EQ(info.block_size, 512u);
  EXPECT_EQ(os_file_close(in), 1);
  EXPECT_EQ(os_file_close(out), 1);
  // Every byte read from standard input must have reached the file behind standard output.
  EXPECT_EQ(system(("cmp -s '" + in_path + "' '" + out_path + "'").c_str()), 0);
}

namespace {
// Runs body with fd as descriptor 1 and puts the old one back; nothing may
// be printed meanwhile (gtest prints to descriptor 1).
template <typename F>
void as_stdout(int fd, F body) {
  // The saved copy lets descriptor 1 be restored and is then closed, so no descriptor leaks per
  // call.
  const int saved = dup(1);
  dup2(fd, 1);
  body();
  dup2(saved, 1);
  close(saved);
}
}  // namespace

// A positioned write to standard output lands that far past where the
// descriptor stood when it was opened (a writer before it moved it), and
// the descriptor moves on after it; opened again on the same file, the
// origin stays. With O_APPEND the data goes to the end, as with dd.
TEST_F(OsFile, StandardOutputWritesLandPastWhereItStood) {
  const std::string t = path("t"), app = path("app");
  sh("printf abcdefghij > '" + t + "'; printf abc > '" + app + "'");
  const int fd = open(t.c_str(), O_RDWR);
  const int afd = open(app.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_GE(afd, 0);
  // The descriptor now stands at 2, which becomes the origin when /dev/stdout is opened.
  ASSERT_EQ(write(fd, "XY", 2), 2);
  std::vector<ssize_t> got;
  as_stdout(fd, [&] {
    os_file* out = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    if (out == nullptr) return;
    // Offset 3 from origin 2 lands at 5, making the file "XYcde01hij".
    got.push_back(os_file_pwrit(out, "01", 2, 3));
    // Offset 0 lands at 2, and the descriptor then moves to 3.
    got.push_back(os_file_pwrit(out, "!", 1, 0));
    // The sequential write goes to 3 and leaves the descriptor at 4.
    got.push_back(os_file_write(out, "Q", 1));
    os_file* again = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    if (again != nullptr) {
      // The second open keeps origin 2 rather than 4, so offset 7 lands at 9, giving "XY!Qe01hi#".
      got.push_back(os_file_pwrit(again, "#", 1, 7));
      os_file_close(again);
    }
    os_file_close(out);
  });
  as_stdout(afd, [&] {
    os_file* out = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    if (out == nullptr) return;
    // With O_APPEND the offset is ignored, and "abc" becomes "abc01".
    got.push_back(os_file_pwrit(out, "01", 2, 1));
    os_file_close(out);
  });
  close(fd);
  close(afd);
  EXPECT_EQ(got, (std::vector<ssize_t>{2, 1, 1, 1, 2}));
  EXPECT_EQ(sh("cat '" + t + "'"), "XY!Qe01hi#");
  EXPECT_EQ(sh("cat '" + app + "'"), "abc01");
}

// A pipe cannot seek: the data goes where it stands, in order.
TEST_F(OsFile, StandardOutputOntoAPipeWritesInOrder) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::vector<ssize_t> got;
  as_stdout(p[1], [&] {
    os_file* out = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    if (out == nullptr) return;
    // Offsets 100 and 0 are both ignored on a pipe; the bytes arrive in call order.
    got.push_back(os_file_pwrit(out, "ab", 2, 100));
    got.push_back(os_file_pwrit(out, "cd", 2, 0));
    os_file_close(out);
  });
  close(p[1]);
  char buf[16] = {};
  // Both writes are already in the pipe and the write end is closed, so one read returns
  // everything.
  const ssize_t n = read(p[0], buf, sizeof(buf));
  close(p[0]);
  EXPECT_EQ(got, (std::vector<ssize_t>{2, 2}));
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "abcd");
}

TEST_F(OsFile, FifoFedByAnotherProcess) {
  const std::string fifo = path("fifo"), src = path("src.bin"), back = path("back.bin");
  sh("head -c 200000 /dev/urandom > '" + src + "'");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The writer is slow to start on purpose: the reader must wait for it
  // rather than see an early end.
  ASSERT_EQ(system(("(sleep 0.2; timeout 20 cat '" + src + "' > '" + fifo + "') &").c_str()), 0);
  os_file* f = os_file_open(fifo.c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  const auto data = read_all(f);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(data.size(), 200000u);

  // And the other way round: we write, cat reads.
  ASSERT_EQ(system(("(timeout 20 cat '" + fifo + "' > '" + back + "') &").c_str()), 0);
  f = os_file_open(fifo.c_str(), OS_FILE_WRONLY);
  ASSERT_NE(f, nullptr);
  size_t off = 0;
  // A FIFO write may store fewer bytes than asked, so the loop continues from where the last write
  // stopped.
  while (off < data.size()) {
    const ssize_t n = os_file_write(f, data.data() + off, data.size() - off);
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
  EXPECT_EQ(os_file_close(f), 1);
  // Waits up to 200 * 0.05 = 10 seconds for cat to finish writing the copy before comparing.
  sh("for i in $(seq 200); do [ \"$(stat -c %s '" + back +
     "' 2>/dev/null)\" = 200000 ] && break; sleep 0.05; done");
  EXPECT_EQ(system(("cmp -s '" + src + "' '" + back + "'").c_str()), 0);
}

TEST_F(OsFile, ProbedSizesAreWholePages) {
  struct Case {
    long long size;
    int64_t want;
  } cases[] = {{0, 0}, {4095, 0}, {4096, 4096}, {10000, 8192}, {1048576 + 5, 1048576}, {3 * 4096, 3 * 4096}};
  for (const auto& c : cases) {
    const std::string p = path(std::string("p") + std::to_string(c.size));
    sh("head -c " + std::to_string(c.size) + " /dev/urandom > '" + p + "'");
    const int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_local_file_probe_size(fd), c.want) << c.size;
    close(fd);
  }
}

TEST_F(OsFile, LoopDeviceSizeAndSaveSpaceNeverSkipsOnDisks) {
  const std::string img = path("disk.img");
  sh("head -c 1048576 /dev/urandom > '" + img + "'");
  // "|| true" turns a failing losetup into empty output, which means skip.
  const std::string dev = run_shell("losetup -f --show '" + img + "' 2>/dev/null || true");
  if (dev.empty()) GTEST_SKIP() << "cannot create a loop device here (losetup failed)";
  // Drops the newline that losetup prints after the device name.
  const std::string name = dev.substr(0, dev.size() - 1);
  os_file* f = os_file_open(name.c_str(), OS_FILE_RDWR | OS_FILE_SAVE_SPACE | OS_FILE_TRUNC);
  if (f) {
    EXPECT_EQ(os_file_size(f), std::stoll(sh("blockdev --getsize64 " + name)));
    os_file_info info{};
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, 160), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_BLOCK);
    EXPECT_EQ(info.block_size, std::stoul(sh("blockdev --getss " + name)));
    // Save-space is off on a block device even though it was asked for, so the zeros below are
    // really written.
    EXPECT_EQ(f->save_space, 0);
    // Zeros written onto a disk replace what was there.
    std::vector<uint8_t> zeros(262144, 0);
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 65536), 262144);
    os_file_close(f);
  }
  // The loop device is detached before asserting on f, so it is freed even when the open failed.
  sh("losetup -d " + name);
  ASSERT_NE(f, nullptr);
  // The 262144 bytes at image offset 65536 must now equal /dev/zero.
  EXPECT_EQ(sh("cmp -n 262144 -i 65536:0 '" + img + "' /dev/zero && echo same"), "same\n");
}

TEST_F(OsFile, SaveSpaceSkipsOnlyKnownHolesAndPunchesOldData) {
  const std::string p = path("s.bin");
  std::vector<uint8_t> zeros(262144, 0);
  // New file opened with truncate: 256 KiB of zeros write nothing.
  os_file* f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC | OS_FILE_SAVE_SPACE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->save_space, 1);
  EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 0), 262144);
  // Skipped zeros do not grow the file while it is open; the close sets the size to 262144 with 0
  // blocks allocated.
  EXPECT_EQ(os_file_size(f), 0);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(stat_num("%s", p), 262144);
  EXPECT_EQ(stat_num("%b", p), 0);

  // An existing file full of data, rewritten as data / zeros / data without
  // truncate: the middle is punched (a hole) and reads back as zeros.
  sh("head -c 196608 /dev/urandom > '" + p + "'");
  std::vector<uint8_t> want = pattern(196608, 7);
  // The rewrite keeps 64 KiB of data, then 64 KiB of zeros, then 64 KiB of data; ref holds the
  // same bytes for cmp.
  memset(want.data() + 65536, 0, 65536);
  const std::string ref = path("ref.bin");
  {
    FILE* r = fopen(ref.c_str(), "wb");
    fwrite(want.data(), 1, want.size(), r);
    fclose(r);
  }
  f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_SAVE_SPACE);
  ASSERT_NE(f, nullptr);
  // punch is set because the file was opened with old data and no truncate.
  EXPECT_EQ(f->punch, 1);
  EXPECT_EQ(os_file_pwrit(f, want.data(), want.size(), 0), 196608);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(system(("cmp -s '" + p + "' '" + ref + "'").c_str()), 0);
  // SEEK_HOLE from 0 must report the punched middle at 65536 as the first hole.
  EXPECT_EQ(
      run_python("import os\nfd=os.open('" + p + "',os.O_RDONLY)\nprint(os.lseek(fd,0,os.SEEK_HOLE))\n"),
      "65536\n");

  // With truncate, zeros over data this open wrote are stored, not skipped.
  f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_TRUNC | OS_FILE_SAVE_SPACE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_pwrit(f, want.data(), 65536, 0), 65536);
  // These zeros overwrite data this open wrote, so they must be stored; skipping them would leave
  // the first 64 KiB as data.
  EXPECT_EQ(os_file_pwrit(f, zeros.data(), 65536, 0), 65536);
  EXPECT_EQ(os_file_pwrit(f, want.data() + 131072, 65536, 131072), 65536);
  EXPECT_EQ(os_file_close(f), 1);
  // The first 131072 bytes are the stored zeros plus the never-written gap from 65536 to 131071.
  EXPECT_EQ(sh("cmp -n 131072 '" + p + "' /dev/zero && echo zeros"), "zeros\n");
  EXPECT_EQ(stat_num("%s", p), 196608);

  // The current-position form goes to the driver and leaves the mark.
  f = os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_TRUNC | OS_FILE_SAVE_SPACE);
  ASSERT_NE(f, nullptr);
  // Offset -1 selects the current-position form, which bypasses the save-space bookkeeping, so
  // high_water stays 0.
  EXPECT_EQ(os_file_pwrit(f, zeros.data(), 1000, -1), 1000);
  EXPECT_EQ(f->high_water, 0);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(stat_num("%s", p), 1000);

  // A cut below the size the file had at open stays cut after the close.
  sh("head -c 196608 /dev/urandom > '" + p + "'");
  f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_SAVE_SPACE);
  ASSERT_NE(f, nullptr);
  // Cutting to 4096 from 196608 must not be undone when the close restores a size.
  EXPECT_EQ(os_file_ftruncate(f, 4096), 1);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(stat_num("%s", p), 4096);

  // Read-only or not a regular file: save-space stays off.
  f = os_file_open(p.c_str(), OS_FILE_RDONLY | OS_FILE_SAVE_SPACE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->save_space, 0);
  os_file_close(f);
  f = os_file_open("/dev/null", OS_FILE_WRONLY | OS_FILE_SAVE_SPACE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->save_space, 0);
  os_file_close(f);
}

TEST_F(OsFile, SaveSpaceFileCutShorterStaysCutAndReadsZerosPastTheCut) {
  const std::string p = path("cut.bin");
  sh("head -c 196608 /dev/urandom > '" + p + "'");
  const std::string before = sh("head -c 65536 '" + p + "' | md5sum");
  os_file* f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_SAVE_SPACE);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(os_file_ftruncate(f, 65536), 1);
  // Zeros written past the cut may be skipped: they read back as zeros.
  std::vector<uint8_t> zeros(65536, 0);
  // Written after the cut to 65536, these zeros may be skipped; the close still extends the file
  // to 131072 + 65536 = 196608.
  EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 131072), 65536);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(stat_num("%s", p), 196608);
  EXPECT_EQ(sh("head -c 65536 '" + p + "' | md5sum"), before);
  // Old data past the cut must not reappear; the last 131072 bytes read as zeros.
  EXPECT_EQ(sh("tail -c 131072 '" + p + "' | cmp -s -n 131072 - /dev/zero && echo zeros"), "zeros\n");
  // A cut with nothing written after it is where the file ends.
  f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_SAVE_SPACE);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(os_file_ftruncate(f, 1000), 1);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_EQ(stat_num("%s", p), 1000);
}

TEST_F(OsFile, CreateMakesParentsAndOpen2HonoursCreateNew) {
  const std::string p = path("a/b/c.txt");
  os_file* f = os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_CREATE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_close(f), 1);
  // OS_FILE_CREATE made the missing parents a and a/b, with mode 755.
  EXPECT_EQ(sh("stat -c %F '" + path("a/b") + "'"), "directory\n");
  EXPECT_EQ(sh("stat -c %a '" + path("a") + "'"), "755\n");
  errno = 0;
  // This flag set fails with EEXIST on the existing file, while the set at 638 opens it.
  EXPECT_EQ(os_file_open2(p.c_str(), 0x40000000u, 0, nullptr, 1, 0), nullptr);
  EXPECT_EQ(errno, EEXIST);
  f = os_file_open2(p.c_str(), 0xC0000000u, 0, nullptr, 3, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_close(f), 1);
  f = os_file_open3(path("o3.txt").c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL, 0600);
  ASSERT_NE(f, nullptr);
  // The file is removed by the close, which access confirms.
  os_file_set_delete_on_close(f);
  EXPECT_EQ(os_file_close(f), 1);
  EXPECT_NE(access(path("o3.txt").c_str(), F_OK), 0);
  EXPECT_EQ(os_file_open(path("missing").c_str(), OS_FILE_RDONLY), nullptr);
  // The error of a failed open is kept, to be fetched afterwards as VERR_FILE_NOT_FOUND.
  EXPECT_EQ(os_file_last_verr(), VERR_FILE_NOT_FOUND);
}

TEST_F(OsFile, ControlCodesAgainstStatAndPythonLocks) {
  const std::string p = path("c.bin");
  os_file* f = os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREATE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_chmod(f, 0640), 1);
  EXPECT_EQ(sh("stat -c %a '" + p + "'"), "640\n");
  os_file_times t{};
  // Only t[1] is set, and stat's %Y shows it as the modification time.
  t.t[1] = {1000000000, 0};
  EXPECT_EQ(os_file_set_times(f, &t), 1);
  EXPECT_EQ(stat_num("%Y", p), 1000000000);
  os_file_stat st{};
  EXPECT_EQ(os_file_get_stat(f, &st), 1);
  EXPECT_EQ(st.mtime.sec, 1000000000);
  EXPECT_EQ(st.mode & 0777, 0640u);
  EXPECT_EQ(st.ino, static_cast<uint64_t>(stat_num("%i", p)));
  EXPECT_EQ(os_file_chown(f, getuid(), getgid()), 1);
  // A separate Python process cannot take bytes 5..14 without blocking while this lock covers
  // 0..99.
  EXPECT_EQ(os_file_lock(f, 2 | 0x10, 0, 100), 0);
  const std::string probe = "import fcntl\nf=open('" + p +
                            "','r+')\ntry:\n  fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB, 10, 5)\n"
                            "  print('free')\nexcept OSError:\n  print('held')\n";
  EXPECT_EQ(run_python(probe), "held\n");
  // After the call with 3 the same probe finds the range free.
  EXPECT_EQ(os_file_lock(f, 3, 0, 100), 0);
  EXPECT_EQ(run_python(probe), "free\n");
  uint32_t cls = 9;
  errno = EIO;
  // The class is derived from errno, EIO here, and matches the table entry {2, EIO, 1} at the end
  // of ConversionsAndTimeouts.
  EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, 4), 1);
  EXPECT_EQ(cls, 1u);
  EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFileFlags, ConversionsAndTimeouts) {
  stderr_capture cap;
  // Names are matched without regard to case and may be separated by commas, dashes or dots; an
  // unknown name gives 0 and a log line.
  EXPECT_EQ(os_sflag2pf("readonly,direct"), 0x41u);
  EXPECT_EQ(os_sflag2pf("RW-Sync"), 0x804u);
  EXPECT_EQ(os_sflag2pf("rw.readonly.vss"), 0x10001u);
  EXPECT_EQ(os_sflag2pf("bogus"), 0u);
  const std::string log = cap.text();
  EXPECT_NE(log.find("flags=[bogus] not support"), std::string::npos) << log;

  EXPECT_EQ(os_cflag2pf(0x80000000u, 3), 0x1u);
  EXPECT_EQ(os_cflag2pf(0xC0000000u, 2), 0x2Cu);
  EXPECT_EQ(os_cflag2pf(0x40000000u, 1), 0xAu);
  EXPECT_EQ(os_cflag2pf(0x20000000u, 5), 0x21u);
  EXPECT_EQ(os_cflag2pf(0, 4), 0x8u);
  EXPECT_EQ(os_oflag2pf(OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_SYNC), 0x80u | 0x4 | 0x8 | 0x20 | 0x800);
  EXPECT_EQ(os_oflag2pf(3), 0x81u);
  EXPECT_EQ(os_oflag2posix(OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL | OS_O_SYNC),
            O_WRONLY | O_CREAT | O_EXCL | O_SYNC);
  EXPECT_EQ(os_posix2oflag(O_RDWR | O_APPEND | O_DSYNC), OS_O_RDWR | OS_O_APPEND | OS_O_SYNC);
  // Each single flag combined with OS_O_RDWR must survive a trip to POSIX flags and back
  // unchanged.
  for (uint32_t fl : {0x4u, 0x8u, 0x10u, 0x20u, 0x40u, 0x80u, 0x100u, 0x200u, 0x800u, 0x1000u}) {
    EXPECT_EQ(os_posix2oflag(os_oflag2posix(fl | OS_O_RDWR)), fl | OS_O_RDWR) << fl;
  }

  struct {
    int kind, err, cls;
  } classes[] = {{2, 0, 0},  {2, EIO, 1}, {2, ENXIO, 2}, {2, ENOENT, 3}, {1, 2, 2},
                 {1, 23, 1}, {1, 55, 2},  {1, 1117, 1},  {1, 5, 3}};
  for (const auto& c : classes) EXPECT_EQ(os_eno_2_err_class(c.kind, c.err), c.cls) << c.kind << " " << c.err;
}

TEST(OsFileFlags, TimeoutsAreClamped) {
  os_file* f = os_file_open("/dev/null", OS_FILE_WRONLY);
  ASSERT_NE(f, nullptr);
  stderr_capture cap;
  // Timeouts are in milliseconds and clamped to 1..600 seconds. 500 gives 0 s and is raised to 1
  // s, 700000 gives 700 s and is lowered to 600 s, and 5000 is kept at 5 s.
  os_file_set_read_timeout(f, 500);
  os_file_set_write_timeout(f, 700000);
  os_file_set_write_timeout(f, 5000);
  const std::string log = cap.text();
  EXPECT_NE(log.find("timeout=0s fix=1s error: too short"), std::string::npos) << log;
  EXPECT_NE(log.find("timeout=700s fix=600s error: too long"), std::string::npos) << log;
  os_file_close(f);
}

TEST(OsFileFlags, PathPreparation) {
  char out[4096];
  EXPECT_STREQ(os_file_norm_path("\\\\.\\PhysicalMemory", 0, out, sizeof(out)), "/dev/pmem");
  EXPECT_STREQ(os_file_norm_path("file://c:\\dir\\f.txt", OS_FILE_RAW_PATH, out, sizeof(out)),
               "c:/dir/f.txt");
  EXPECT_STREQ(os_file_norm_path("file:///tmp//a\\b", 0, out, sizeof(out)), "/tmp/a/b");
  EXPECT_STREQ(os_file_norm_path("\\dev\\null", 0, out, sizeof(out)), "/dev/null");
  EXPECT_STREQ(os_file_norm_path("/tmp//raw", OS_FILE_RAW_PATH, out, sizeof(out)), "/tmp//raw");
  EXPECT_EQ(os_file_find_ops("/dev/stdout"), &os_stdout_file_ops);
  // Driver lookup matches the whole path, so "/dev/nullx" and "/tmp/dev/null" fall back to the
  // local file driver.
  EXPECT_EQ(os_file_find_ops("/dev/nullx"), &os_local_file_ops);
  EXPECT_EQ(os_file_find_ops("/tmp/dev/null"), &os_local_file_ops);
}

// The null device reads as ended, at its position or at any offset, as the
// kernel's does.
TEST(OsFileFlags, NullDeviceReadsAsEnded) {
  os_file* f = os_file_open("/dev/null", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  char buf[4];
  EXPECT_EQ(os_file_read(f, buf, 4), 0);
  EXPECT_EQ(os_file_pread(f, buf, 4, 4096), 0);
  // Writes to the null device are accepted in full.
  EXPECT_EQ(os_file_write(f, buf, 4), 4);
  os_file_close(f);
}

TEST(OsFileFlags, MissingSlotsAndNullHandlesAreSoftChecks) {
  stderr_capture cap;
  // Standard input has no write slot.
  os_file* in = os_file_open("/dev/stdin", OS_FILE_RDONLY);
  ASSERT_NE(in, nullptr);
  char buf[4] = {};
  EXPECT_EQ(os_file_write(in, buf, 4), -1);
  os_file_close(in);
  // A null handle is logged and answered with -1 or 0 rather than dereferenced.
  EXPECT_EQ(os_file_read(nullptr, buf, 4), -1);
  EXPECT_EQ(os_file_ioctl(nullptr, 0, nullptr, 0), 0);
  os_file* f = os_file_open("/dev/zero", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  // A zero device is not one of the three standard streams, so the request is refused and logged.
  EXPECT_FALSE(os_file_set_std_fd_proc(f, 1, nullptr, nullptr));
  os_file_close(f);
  const std::string log = cap.text();
  EXPECT_NE(log.find("expr[ctx->ops->writ]: chk_assert failed"), std::string::npos) << log;
  EXPECT_NE(log.find("expr[file && buf]: chk_assert failed"), std::string::npos) << log;
  EXPECT_NE(log.find("error: only support stdin|stdout|stderr"), std::string::npos) << log;
}
