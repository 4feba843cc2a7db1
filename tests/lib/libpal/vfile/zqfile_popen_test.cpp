#include <gtest/gtest.h>

#include <string>

#include "libpal/libpal.h"
#include "libpal/vfile/zqfile.h"
#include "libpal/vfile/zqfile_stream.h"

namespace {
std::string read_all(zqfile* f) {
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = zqfile_fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}
}  // namespace

TEST(ZqPopen, CommandOutputEvenAfterMuchErrorOutput) {
  pl_init();
  // 1 MiB on standard error before anything on standard output: reading the
  // pipes in turn would stall here.
  zqfile* f = zqfile_popen("head -c 1048576 /dev/zero >&2; printf hello", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(f), "hello");
  zqfile_fclose(f);
}

TEST(ZqPopen, ErrorOutputWhenStandardOutputIsEmpty) {
  pl_init();
  zqfile* f = zqfile_popen("printf oops >&2", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(f), "oops");
  zqfile_fclose(f);
}
