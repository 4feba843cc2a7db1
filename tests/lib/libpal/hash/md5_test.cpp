/*
 * Tests MD5 text and file hashing against a known digest and against the system md5sum tool.
 * Random files of several sizes are created in a temporary directory and hashed from a FIFO fed by
 * a background writer. The failure paths for a missing file and a directory are also checked. A
 * failed file hash must empty the output string.
 */
#include "libpal/hash/md5.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_util.h"

namespace fs = std::filesystem;

namespace {
// md5sum prints the digest, two spaces and the name; cut keeps the first 32 characters, and the
// shell result keeps its newline, hence the "\n" the tests add.
std::string md5sum(const std::string& file) { return run_shell("md5sum " + file + " | cut -c1-32"); }

TEST(Md5, StrHexOfTextAndOfNothing) {
  char out[33] = "junk";
  // An empty input gives an empty string, not the digest of zero bytes; out starts as "junk" to
  // show it is overwritten.
  EXPECT_STREQ(pl_md5_str_hex("", out), "");
  EXPECT_STREQ(pl_md5_str_hex("abc", out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FilesOfEveryShapeMatchMd5sum) {
  temp_dir d;
  // Sizes 0 and 1, exactly 2097152 bytes (2 MiB), and twice that plus 17, which leaves a short
  // tail.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2097152}, size_t{2097152 * 2 + 17}}) {
    const std::string f = (fs::path(d.path) / (std::string("f").append(std::to_string(n)))).string();
    run_shell("head -c " + std::to_string(n) + " /dev/urandom > " + f);
    char hex[33];
    ASSERT_EQ(pl_md5_file_hex(f.c_str(), hex), 0) << n;
    EXPECT_EQ(std::string(hex) + "\n", md5sum(f)) << n;
  }
}

// A pipe hands over its data in short reads; none of them ends the file.
TEST(Md5, ShortReadsFromAPipeDoNotEndTheFile) {
  temp_dir d;
  const std::string src = (fs::path(d.path) / "src").string(), fifo = (fs::path(d.path) / "fifo").string();
  run_shell("head -c 5000000 /dev/urandom > " + src);
  // Opening the FIFO for reading blocks until the background cat opens it for writing, so the
  // writer must be started before the hash call.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  run_shell("(cat " + src + " > " + fifo + ") >/dev/null 2>&1 &");
  char hex[33];
  // 5000000 bytes through a pipe arrive in many partial reads; the digest must cover all of them.
  ASSERT_EQ(pl_md5_file_hex(fifo.c_str(), hex), 0);
  EXPECT_EQ(std::string(hex) + "\n", md5sum(src));
}

TEST(Md5, MissingFileFailsWithoutDigest) {
  stderr_capture cap;
  char hex[33] = "x";
  EXPECT_EQ(pl_md5_file_hex("/nonexistent/zq_md5", hex), -1);
  // A failed open empties hex, which started as "x".
  EXPECT_STREQ(hex, "");
  EXPECT_EQ(pl_md5_file_hex(fs::temp_directory_path().c_str(), hex), -1);  // a directory: read fails
}
}  // namespace
