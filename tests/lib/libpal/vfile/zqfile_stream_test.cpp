/*
 * Tests the buffered zqfile streams against cmp, python and the C library's FILE streams. Each
 * test opens objects in the fixture's scratch directory, drives them through the zqfile read,
 * write, seek and line calls, and checks the results directly or hands the produced files to cmp.
 * Shared data is sized from kPieces so that copies cross the read-write buffer at many offsets;
 * some tests shrink that buffer with zqfile_set_rw_bsize, which affects only objects opened while
 * the new size is in force.
 */
#include "libpal/vfile/zqfile_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/libpal/vfile/vfile_fixture.h"
#include "libpal/env/malloc.h"

namespace {

using ZqStream = VfileTest;

// Piece sizes that straddle the 256 KiB buffer from both sides.
const std::vector<size_t> kPieces = {1, 7, 4095, 262143, 2, 262144, 262145, 3, 524289, 100000, 1, 65536};
// Sums to 1,480,366 bytes; making the reference exactly this long lets the read after the last
// piece in copy_in_pieces hit end of file.
size_t pieces_total() {
  size_t t = 0;
  for (size_t p : kPieces) t += p;
  return t;
}

// Copies in through zqfile_fread and out through zqfile_fwrite, piece by
// piece; the copy must equal the original byte for byte.
void copy_in_pieces(zqfile* in, zqfile* out) {
  std::vector<char> buf(600000);
  for (size_t p : kPieces) {
    ASSERT_EQ(zqfile_fread(buf.data(), 1, p, in), p);
    ASSERT_EQ(zqfile_fwrite(buf.data(), 1, p, out), p);
  }
  // One byte more finds nothing and must raise the end-of-file flag.
  EXPECT_EQ(zqfile_fread(buf.data(), 1, 1, in), 0u);
  EXPECT_EQ(zqfile_feof(in), 1);
}

TEST_F(ZqStream, FileLayerCopyIsByteExactAcrossBufferBoundaries) {
  py_random_file(path("ref"), pieces_total());
  zqfile* in = zqfile_fopen(path("ref").c_str(), "rb");
  zqfile* out = zqfile_fopen(path("out").c_str(), "wb");
  ASSERT_TRUE(in && out);
  copy_in_pieces(in, out);
  EXPECT_EQ(zqfile_fclose(in), 0);
  EXPECT_EQ(zqfile_fclose(out), 0);
  // cmp compares the files outside the library, so an off-by-one at a buffer edge in either
  // direction shows up as a byte difference.
  run_shell("cmp '" + path("ref") + "' '" + path("out") + "'");
}

TEST_F(ZqStream, DescriptorCopyIsByteExact) {
  py_random_file(path("ref"), pieces_total(), 7);
  zqfile* in = zqfile_fdopen(open(path("ref").c_str(), O_RDONLY), "rb");
  zqfile* out = zqfile_fdopen(open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), "wb");
  ASSERT_TRUE(in && out);
  copy_in_pieces(in, out);
  EXPECT_EQ(zqfile_fclose(in), 0);
  EXPECT_EQ(zqfile_fclose(out), 0);
  run_shell("cmp '" + path("ref") + "' '" + path("out") + "'");
}

// The temporary file is a text-mode object: its reads drop carriage returns,
// so the data here has none.
TEST_F(ZqStream, TemporaryFileReadsBackWhatWasWritten) {
  py_random_file(path("ref"), pieces_total(), 3);
  std::string ref = slurp(path("ref"));
  std::erase(ref, '\r');
  zqfile* t = zqfile_tmpfile();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(zqfile_fwrite(ref.data(), 1, ref.size(), t), ref.size());
  // The position counts bytes written even if they are not yet flushed; rewind then returns to the
  // start for the read-back.
  EXPECT_EQ(zqfile_ftello(t), static_cast<int64_t>(ref.size()));
  zqfile_rewind(t);
  std::string back(ref.size(), '\0');
  EXPECT_EQ(zqfile_fread(back.data(), 1, back.size(), t), ref.size());
  EXPECT_TRUE(back == ref);
  EXPECT_EQ(zqfile_fclose(t), 0);
}

TEST_F(ZqStream, LinesWrittenAndReadBack) {
  zqfile* f = zqfile_fopen(path("ini").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // zqfile_fputs appends a newline: the file below holds "[log]\n".
  EXPECT_GE(zqfile_fputs("[log]", f), 0);
  // The return value is the byte count: "level=7\n" is 8 bytes.
  EXPECT_EQ(zqfile_fprintf(f, "%s=%d\n", "level", 7), 8);
  EXPECT_EQ(zqfile_fputc('x', f), 'x');
  EXPECT_EQ(zqfile_fclose(f), 0);
  EXPECT_EQ(slurp(path("ini")), "[log]\nlevel=7\nx");

  f = zqfile_fopen(path("ini").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  std::vector<std::string> lines;
  // The counter caps the loop at ten lines, so a reader that never reports the end cannot spin
  // forever; the last line "x" comes back without a newline.
  for (int i = 0; i < 10 && zqfile_fgets(line, sizeof(line), f); ++i) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"[log]\n", "level=7\n", "x"}));
  EXPECT_EQ(zqfile_feof(f), 1);
  EXPECT_EQ(zqfile_fclose(f), 0);
}

TEST_F(ZqStream, PositionCountsPendingOutput) {
  zqfile* f = zqfile_fopen(path("p").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(zqfile_fwrite("0123456789", 1, 10, f), 10u);
  EXPECT_EQ(zqfile_ftello(f), 10);
  EXPECT_EQ(slurp(path("p")), "");  // still in the buffer
  // The seek flushes the pending bytes, so the file on disk now holds all ten.
  EXPECT_EQ(zqfile_fseeko(f, 0, SEEK_SET), 0);
  EXPECT_EQ(slurp(path("p")), "0123456789");
  EXPECT_EQ(zqfile_fgetc(f), '0');
  EXPECT_EQ(zqfile_ftello(f), 1);
  // From position 1, after reading '0', moving two more lands on 3; SEEK_END with -1 lands on the
  // last byte, '9'.
  EXPECT_EQ(zqfile_fseeko(f, 2, SEEK_CUR), 0);
  EXPECT_EQ(zqfile_fgetc(f), '3');
  EXPECT_EQ(zqfile_fseeko(f, -1, SEEK_END), 0);
  EXPECT_EQ(zqfile_fgetc(f), '9');
  EXPECT_EQ(zqfile_size(f), 10);
  EXPECT_EQ(zqfile_fclose(f), 0);
}

}  // namespace

namespace {

using ZqStreamMore = VfileTest;

TEST_F(ZqStreamMore, SmallBuffersCopyByteExact) {
  py_random_file(path("ref"), pieces_total(), 5);
  {
    stderr_capture cap;
    // The warning is printed, but the size still applies to objects opened next, as buf_size 16
    // shows.
    zqfile_set_rw_bsize(16);
    EXPECT_NE(cap.text().find("bs=16 error: may too small"), std::string::npos);
  }
  zqfile* in = zqfile_fopen(path("ref").c_str(), "rb");
  zqfile* out = zqfile_fopen(path("out").c_str(), "wb");
  // Restoring 256 KiB after both opens leaves the two objects at 16 bytes, so the copy runs on
  // tiny buffers.
  zqfile_set_rw_bsize(0x40000);
  ASSERT_TRUE(in && out);
  EXPECT_EQ(in->buf_size, 16u);
  copy_in_pieces(in, out);
  EXPECT_EQ(zqfile_fclose(in), 0);
  EXPECT_EQ(zqfile_fclose(out), 0);
  run_shell("cmp '" + path("ref") + "' '" + path("out") + "'");
}

// The same random walk of seeks, reads and writes on a zqfile and on a
// python file object opened "r+b"; reads and the final files must agree.
TEST_F(ZqStreamMore, MixedReadWriteSeekMatchesPython) {
  py_random_file(path("ours"), 1 << 20, 11);
  run_shell("cp '" + path("ours") + "' '" + path("theirs") + "'");
  zqfile* f = zqfile_fopen(path("ours").c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::string py = "import sys\nf=open('" + path("theirs") + "','r+b')\nout=[]\n";
  std::string ours;
  unsigned seed = 12345;
  // A 32-bit linear congruential generator; the python script only replays the operations it
  // picks.
  auto rnd = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  const size_t sizes[] = {1, 13, 4096, 262143, 262144, 262145, 300000};
  std::vector<char> buf(300000);
  for (int op = 0; op < 60; ++op) {
    const size_t n = sizes[rnd(7)];
    switch (rnd(3)) {
      case 0: {
        const int whence = static_cast<int>(rnd(3));
        // SEEK_SET lands within the first MiB, SEEK_CUR moves forward up to 999 bytes, and
        // SEEK_END moves back up to 2^19 - 1 bytes.
        const int64_t off = whence == 0   ? rnd(1 << 20)
                            : whence == 1 ? static_cast<int64_t>(rnd(1000))
                                          : -static_cast<int64_t>(rnd(1 << 19));
        ASSERT_EQ(zqfile_fseeko(f, off, whence), 0);
        py += "f.seek(" + std::to_string(off) + "," + std::to_string(whence) + ")\n";
        if (whence == 1 && zqfile_ftello(f) < 0) FAIL();
        break;
      }
      case 1: {
        const size_t got = zqfile_fread(buf.data(), 1, n, f);
        // Clearing the flags after every read stops an end-of-file or error flag from one read
        // affecting later steps.
        zqfile_clearerr(f);
        char head[64];
        snprintf(head, sizeof(head), "%zu:", got);
        // Each read is logged as its length and first eight bytes, in the same format as the
        // python append line.
        ours += head + std::string(buf.data(), got).substr(0, 8) + "|";
        py += "d=f.read(" + std::to_string(n) + ")\nout.append(b'%d:'%len(d)+d[:8]+b'|')\n";
        break;
      }
      default: {
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('A' + (op + i) % 26);
        ASSERT_EQ(zqfile_fwrite(buf.data(), 1, n, f), n);
        py += "f.write(bytes((65+(" + std::to_string(op) + "+i)%26) for i in range(" + std::to_string(n) +
              ")))\n";
      }
    }
    // After every operation both sides log their position, so any drift shows at the step where it
    // begins.
    py += "out.append(b'@%d;'%f.tell())\n";
    ours += std::string("@") + std::to_string(zqfile_ftello(f)) + ";";
  }
  py += "f.close()\nsys.stdout.buffer.write(b''.join(out))\n";
  EXPECT_EQ(zqfile_fclose(f), 0);
  EXPECT_TRUE(run_python(py) == ours);
  run_shell("cmp '" + path("ours") + "' '" + path("theirs") + "'");
}

// Append objects write at the end wherever the position was moved; "a+"
// reads from where it was moved to. The C library's streams are the
// reference (python's tell() does not know about append mode).
TEST_F(ZqStreamMore, AppendModesMatchTheCLibrary) {
  // In "a" and "ab" the C stream cannot read, so zqfile must return the same zero; the later write
  // after seeking to 0 still lands at the end, leaving position 16.
  for (const char* mode : {"a", "a+", "ab", "a+b"}) {
    SCOPED_TRACE(mode);
    spit(path("ours"), "0123456789");
    spit(path("theirs"), "0123456789");
    zqfile* f = zqfile_fopen(path("ours").c_str(), mode);
    FILE* c = fopen(path("theirs").c_str(), mode);
    ASSERT_TRUE(f && c);
    ASSERT_EQ(zqfile_fwrite("abc", 1, 3, f), 3u);
    ASSERT_EQ(fwrite("abc", 1, 3, c), 3u);
    ASSERT_EQ(zqfile_fseeko(f, 2, SEEK_SET), 0);
    ASSERT_EQ(fseek(c, 2, SEEK_SET), 0);
    char got[4] = {};
    char want[4] = {};
    EXPECT_EQ(zqfile_fread(got, 1, 3, f), fread(want, 1, 3, c));
    EXPECT_STREQ(got, want);
    ASSERT_EQ(zqfile_fseeko(f, 0, SEEK_SET), 0);
    ASSERT_EQ(fseek(c, 0, SEEK_SET), 0);
    ASSERT_EQ(zqfile_fwrite("def", 1, 3, f), 3u);
    ASSERT_EQ(fwrite("def", 1, 3, c), 3u);
    EXPECT_EQ(zqfile_ftello(f), ftello(c));
    EXPECT_EQ(zqfile_fclose(f), 0);
    EXPECT_EQ(fclose(c), 0);
    EXPECT_EQ(slurp(path("ours")), slurp(path("theirs")));
    EXPECT_EQ(slurp(path("ours")), "0123456789abcdef");
  }
}

TEST_F(ZqStreamMore, TextModeDropsCarriageReturnsBinaryKeepsThem) {
  spit(path("t"), "x\r\ny");
  for (const char* mode : {"r", "rb"}) {
    zqfile* f = zqfile_fopen(path("t").c_str(), mode);
    ASSERT_NE(f, nullptr);
    std::vector<int> got;
    for (int i = 0, c; i < 10 && (c = zqfile_fgetc(f)) != -1; ++i) got.push_back(c);
    // mode[1] is 'b' only for "rb", which keeps the carriage return (13).
    EXPECT_EQ(got, mode[1] ? (std::vector<int>{'x', 13, '\n', 'y'}) : (std::vector<int>{'x', '\n', 'y'}));
    zqfile_fclose(f);
  }
}

// Line ends: "\r\n" ends as "\n" and a lone trailing "\r" goes, in both
// modes; a carriage return inside a line stays, wherever a refill falls.
// The expected lines come from python.
TEST_F(ZqStreamMore, LineReadsMatchTheNewlineRule) {
  // The script draws 400 parts, including a lone "\r", "\r\r\n" and 5000-byte lines, ends the data
  // with "e\r", writes the file, then splits on "\n" and applies trim to get the expected lines
  // joined by "|".
  const std::string gen =
      "import random\nr=random.Random(4)\nparts=[b'a\\r\\n',b'b\\r',b'c\\rd\\n',b'\\n',b'x'*5000+b'\\n',"
      "b'\\r\\r\\n']\ndata=b''.join(r.choice(parts) for _ in range(400))+b'e\\r'\n"
      "open('" +
      path("t") +
      "','wb').write(data)\n"
      "out=[]\nfor l in data.split(b'\\n'):\n  out.append(l+b'\\n')\nout[-1]=out[-1][:-1]\n"
      "def trim(l):\n  if l.endswith(b'\\r\\n'): return l[:-2]+b'\\n'\n"
      "  if l.endswith(b'\\r'): return l[:-1]\n  return l\n"
      "import sys\nsys.stdout.buffer.write(b''.join(trim(l)+b'|' for l in out if l))\n";
  const std::string expected = run_python(gen);
  for (const char* mode : {"r", "rb"}) {
    stderr_capture quiet;
    zqfile_set_rw_bsize(4096);  // refills fall inside lines
    zqfile* f = zqfile_fopen(path("t").c_str(), mode);
    zqfile_set_rw_bsize(0x40000);
    quiet.text();
    ASSERT_NE(f, nullptr);
    std::string got;
    // No line can exceed 8192 bytes: at most 400 two-byte parts can precede a 5001-byte one, so
    // each line comes back whole across several 4096-byte refills.
    char line[8192];
    for (int i = 0; i < 10000 && zqfile_fgets(line, sizeof(line), f); ++i) got += std::string(line) + "|";
    EXPECT_TRUE(got == expected) << mode;
    zqfile_fclose(f);
  }
}

TEST_F(ZqStreamMore, GetlineDropsCarriageReturnsAndGrows) {
  run_python("open('" + path("t") + "','wb').write(b'ab\\r\\n'+b'z'*300000+b'\\nlast')\n");
  zqfile* f = zqfile_fopen(path("t").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char* line = nullptr;
  size_t cap = 0;
  // "ab\r\n" comes back as "ab\n", three bytes; the return value does not count the terminator.
  EXPECT_EQ(zqfile_getline(&line, &cap, f), 3);
  EXPECT_STREQ(line, "ab\n");
  EXPECT_EQ(zqfile_getline(&line, &cap, f), 300001);
  EXPECT_EQ(std::string(line), std::string(300000, 'z') + "\n");
  // The buffer grew to hold 300000 bytes, the newline and the terminator.
  EXPECT_GE(cap, 300002u);
  EXPECT_EQ(zqfile_getline(&line, &cap, f), 4);
  EXPECT_STREQ(line, "last");
  // At end of file getline returns -1; the buffer it allocated is released with os_free.
  EXPECT_EQ(zqfile_getline(&line, &cap, f), -1);
  os_free(line);
  zqfile_fclose(f);
}

TEST_F(ZqStreamMore, FgetsSizeLimits) {
  spit(path("t"), "abcdef\n");
  zqfile* f = zqfile_fopen(path("t").c_str(), "r");
  char b[8] = "zzz";
  // Size 0 gives null; size 1 stores only the terminator and reads nothing, so the next call, with
  // room for three bytes, still starts at "abc".
  EXPECT_EQ(zqfile_fgets(b, 0, f), nullptr);
  EXPECT_EQ(zqfile_fgets(b, 1, f), b);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(zqfile_fgets(b, 4, f), b);
  EXPECT_STREQ(b, "abc");
  EXPECT_EQ(zqfile_fgets(b, 8, f), b);
  EXPECT_STREQ(b, "def\n");
  EXPECT_EQ(zqfile_fgets(b, 8, f), nullptr);
  zqfile_fclose(f);
}

TEST_F(ZqStreamMore, UngetcHasEightBytesOfRoom) {
  spit(path("t"), "0123456789");
  zqfile* f = zqfile_fopen(path("t").c_str(), "rb");
  ASSERT_EQ(zqfile_fgetc(f), '0');
  EXPECT_EQ(zqfile_ungetc(-1, f), -1);
  // After one read, nine pushes fit and a tenth is refused; -1 cannot be pushed at all.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(zqfile_ungetc('a' + i, f), 'a' + i) << i;
  EXPECT_EQ(zqfile_ungetc('z', f), -1);
  char got[12] = {};
  EXPECT_EQ(zqfile_fread(got, 1, 11, f), 11u);
  // Pushed bytes come back last in, first out, and then the file resumes at '1'.
  EXPECT_EQ(std::string(got, 11), "ihgfedcba12");
  zqfile_fclose(f);
}

TEST_F(ZqStreamMore, UngetcOnAFreshObjectAndAfterEnd) {
  spit(path("t"), "q");
  zqfile* f = zqfile_fopen(path("t").c_str(), "rb");
  EXPECT_EQ(zqfile_ungetc('x', f), 'x');
  EXPECT_EQ(zqfile_fgetc(f), 'x');
  EXPECT_EQ(zqfile_fgetc(f), 'q');
  EXPECT_EQ(zqfile_fgetc(f), -1);
  EXPECT_EQ(zqfile_feof(f), 1);
  // Pushing back after end of file clears the end-of-file flag.
  EXPECT_EQ(zqfile_ungetc('y', f), 'y');
  EXPECT_EQ(zqfile_feof(f), 0);
  EXPECT_EQ(zqfile_fgetc(f), 'y');
  zqfile_fclose(f);
}

TEST_F(ZqStreamMore, NewlineConversionOnWrite) {
  zqfile* f = zqfile_fopen(path("t").c_str(), "wb");
  // ZQF_CRLF is set by hand; the write returns the caller's byte count, not the expanded one, and
  // an existing "\r\n" is not doubled.
  f->flags |= ZQF_CRLF;
  EXPECT_EQ(__zqfile_writv(f, "a\nb", 3), 3);
  EXPECT_EQ(__zqfile_writv(f, "c\r\nd", 4), 4);
  zqfile_fclose(f);
  EXPECT_EQ(slurp(path("t")), "a\r\nbc\r\nd");

  // Long data crosses the 8 KiB chunks; python's substitution is the reference.
  py_random_file(path("ref"), 50000, 9);
  const std::string data = slurp(path("ref"));
  f = zqfile_fopen(path("t").c_str(), "wb");
  f->flags |= ZQF_CRLF;
  EXPECT_EQ(zqfile_fwrite(data.data(), 1, data.size(), f), data.size());
  EXPECT_EQ(zqfile_fclose(f), 0);
  // The reference turns each "\n" not already preceded by "\r" into "\r\n", which also covers a
  // "\r" ending one chunk followed by a "\n" starting the next.
  run_python("import re\nd=open('" + path("ref") + "','rb').read()\nopen('" + path("exp") +
             "','wb').write(re.sub(rb'(?<!\\r)\\n',b'\\r\\n',d))\n");
  run_shell("cmp '" + path("t") + "' '" + path("exp") + "'");
}

// A device that refuses every write: the failure shows at flush and close,
// as with the C library's streams.
TEST_F(ZqStreamMore, FailedFlushAndCloseAreReported) {
  // Writes to /dev/full fail, but ten bytes only fill the buffer, so fwrite succeeds and the
  // failure waits for the flush.
  zqfile* f = zqfile_fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zqfile_fwrite("0123456789", 1, 10, f), 10u);
  EXPECT_EQ(zqfile_fflush(f), -1);
  EXPECT_EQ(zqfile_ferror(f), 1);
  zqfile_clearerr(f);
  // After clearerr the object accepts more buffered output, and close then reports the failed
  // flush of it.
  EXPECT_EQ(zqfile_fputs("pending", f), 1);
  EXPECT_EQ(zqfile_fclose(f), -1);
  // python's own close on /dev/full raises OSError, confirming that the device refuses writes.
  EXPECT_EQ(run_shell("/usr/bin/python3 -c \"\nimport sys\nf=open('/dev/full','w')\nf.write('x')\n"
                      "try:\n  f.close()\nexcept OSError:\n  print('fail')\n\""),
            "fail\n");
}

TEST_F(ZqStreamMore, WrongDirectionSetsTheErrorFlag) {
  spit(path("t"), "abc");
  zqfile* r = zqfile_fopen(path("t").c_str(), "r");
  // Writing to a read-only object writes nothing and sets the error flag, which rewind clears.
  EXPECT_EQ(zqfile_fwrite("x", 1, 1, r), 0u);
  EXPECT_EQ(zqfile_ferror(r), 1);
  zqfile_rewind(r);
  EXPECT_EQ(zqfile_ferror(r), 0);
  zqfile_fclose(r);
  zqfile* w = zqfile_fopen(path("t").c_str(), "a");
  // Reading from an append-only object fails the same way, and the file is left as it was written.
  EXPECT_EQ(zqfile_fgetc(w), -1);
  EXPECT_EQ(zqfile_ferror(w), 1);
  zqfile_fclose(w);
  EXPECT_EQ(slurp(path("t")), "abc");
}

TEST_F(ZqStreamMore, FlushWithoutObjectFlushesEveryWriter) {
  spit(path("b"), "");
  zqfile* a = zqfile_fopen(path("a").c_str(), "w");
  zqfile* b = zqfile_fopen(path("b").c_str(), "r+");
  ASSERT_TRUE(a && b);
  zqfile_fputs("one", a);
  zqfile_fputs("two", b);
  // Both outputs are still buffered; the null flush writes them, each with the newline that fputs
  // adds.
  EXPECT_EQ(slurp(path("a")) + slurp(path("b")), "");
  EXPECT_EQ(zqfile_fflush(nullptr), 0);
  EXPECT_EQ(slurp(path("a")) + slurp(path("b")), "one\ntwo\n");
  zqfile_fclose(a);
  zqfile_fclose(b);
}

// Standard objects over descriptors 0 and 1, here redirected to files.
TEST_F(ZqStreamMore, StandardObjects) {
  // Flushing the C library's stdout first keeps its pending bytes out of the redirected file.
  fflush(stdout);
  const int saved = dup(1);
  const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(dup2(out, 1), 0);
  // printf returns the four bytes of "n=5 "; puts returns 1 and ends the line.
  EXPECT_EQ(zqfile_printf("n=%d ", 5), 4);
  EXPECT_EQ(zqfile_puts("line"), 1);
  EXPECT_EQ(zqfile_putchar('!'), '!');
  // Output must be flushed before descriptor 1 is restored, or it would go to the original
  // standard output.
  EXPECT_EQ(zqfile_fflush(nullptr), 0);
  dup2(saved, 1);
  close(saved);
  close(out);
  EXPECT_EQ(slurp(path("out")), "n=5 line\n!");

  spit(path("in"), "\xEF\xBB\xBFl1\r\nl2\n");
  const int in = open(path("in").c_str(), O_RDONLY);
  const int saved_in = dup(0);
  ASSERT_GE(dup2(in, 0), 0);
  char line[16];
  // Standard input turns "\r\n" into "\n", and gets keeps the newline.
  ASSERT_NE(zqfile_gets(line, sizeof(line)), nullptr);
  EXPECT_STREQ(line, "\xEF\xBB\xBFl1\n");  // standard input keeps a byte-order mark
  EXPECT_EQ(zqfile_getchar(), 'l');
  dup2(saved_in, 0);
  close(saved_in);
  close(in);
}

}  // namespace
