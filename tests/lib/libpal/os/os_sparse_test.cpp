/*
 * Checks the sparse-file helpers in a fresh directory from TmpDirTest, comparing them with the
 * shell and Python. It covers creating an empty file together with its parent directories. It also
 * covers whether the file system under a path keeps holes, judged against a reference file that
 * Python writes past its end.
 */
#include "libpal/os/os_sparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_util.h"
#include "tmp_dir_fixture.h"

namespace {
using OsSparse = TmpDirTest;
}  // namespace

TEST_F(OsSparse, CreateEmptyMakesParentsAndTruncates) {
  const std::string f = dir_ + "/a/b/f";
  ASSERT_EQ(os_file_create_empty(f.c_str()), 0);
  EXPECT_EQ(run_shell("stat -c '%s %a' '" + f + "'"), "0 644\n");
  run_shell("printf data > '" + f + "'");
  // A second create on a file that now holds data must bring it back to size 0. A directory path
  // gives -1.
  ASSERT_EQ(os_file_create_empty(f.c_str()), 0);
  EXPECT_EQ(run_shell("stat -c %s '" + f + "'"), "0\n");
  EXPECT_EQ(os_file_create_empty(dir_.c_str()), -1);
}

TEST_F(OsSparse, AnswerMatchesAHoleMadeByTruncate) {
  // The independent answer: does a file with a hole keep it here?
  const std::string ref = dir_ + "/ref";
  // The reference file skips 16384 bytes before its one written byte. Where the hole is kept,
  // allocated blocks times 512 stay below the size, and Python prints True.
  const bool keeps = run_python("import os;f=open('" + ref +
                                "','wb');f.seek(16384);f.write(b'x');f.close();"
                                "s=os.stat('" +
                                ref + "');print(s.st_blocks*512<s.st_size)") == "True\n";
  EXPECT_EQ(os_fs_sparse_supported(ref.c_str()), keeps ? 1 : 0);  // already sparse itself
  const std::string plain = dir_ + "/plain";
  run_shell("printf x > '" + plain + "'");
  // A one-byte file has no hole, so this answer must come from a probe file the call makes next to
  // it.
  EXPECT_EQ(os_fs_sparse_supported(plain.c_str()), keeps ? 1 : 0);  // by the probe file
  EXPECT_EQ(os_fs_sparse_supported_bool(plain.c_str()), keeps);
  EXPECT_EQ(run_shell("ls '" + dir_ + "' | wc -l"), "2\n");  // the probe is gone
  EXPECT_EQ(os_fs_sparse_supported((dir_ + "/missing/x").c_str()), -1);
}
