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
  EXPECT_GE(zqfile_fputs("[log]", f), 0);
  EXPECT_EQ(zqfile_fprintf(f, "%s=%d\n", "level", 7), 8);
  EXPECT_EQ(zqfile_fputc('x', f), 'x');
  EXPECT_EQ(zqfile_fclose(f), 0);
  EXPECT_EQ(slurp(path("ini")), "[log]\nlevel=7\nx");

  f = zqfile_fopen(path("ini").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  std::vector<std::string> lines;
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
  EXPECT_EQ(zqfile_fseeko(f, 0, SEEK_SET), 0);
  EXPECT_EQ(slurp(path("p")), "0123456789");
  EXPECT_EQ(zqfile_fgetc(f), '0');
  EXPECT_EQ(zqfile_ftello(f), 1);
  EXPECT_EQ(zqfile_fseeko(f, 2, SEEK_CUR), 0);
  EXPECT_EQ(zqfile_fgetc(f), '3');
  EXPECT_EQ(zqfile_fseeko(f, -1, SEEK_END), 0);
  EXPECT_EQ(zqfile_fgetc(f), '9');
  EXPECT_EQ(zqfile_size(f), 10);
  EXPECT_EQ(zqfile_fclose(f), 0);
}

}  // namespace
