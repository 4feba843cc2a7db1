/*
 * Exercises the option table. os_opt_kv_get parses key=value text with case-insensitive keys and
 * only stores the value text in the entry's held field. os_opt_apply later writes that text into
 * the variable, while os_opt_kv_set2 writes at once. The fixture's table ends with an all-null
 * entry, and TearDown frees the held texts and the string Name received.
 */
#include "libpal/os/os_opt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libpal/env/malloc.h"
#include "support/test_util.h"

namespace {
struct OsOpt : ::testing::Test {
  int level = 0;
  char* name = nullptr;
  // level is an int option; Name uses type 1, which these tests show stores a string that TearDown
  // releases with os_free.
  os_opt table[3] = {
      {"level", &level, OS_OPT_INT, nullptr}, {"Name", &name, 1, nullptr}, {nullptr, nullptr, 0, nullptr}};
  void TearDown() override {
    os_opt_free(table);
    os_free(name);
  }
};
}  // namespace

TEST_F(OsOpt, HeldValuesAreAppliedLater) {
  EXPECT_EQ(os_opt_kv_get(table, "LEVEL=7"), 0);
  // Only the first '=' separates key from value, so the value keeps "a=b".
  EXPECT_EQ(os_opt_kv_get(table, "name=a=b"), 0);
  EXPECT_EQ(level, 0);
  EXPECT_STREQ(table[1].held, "a=b");
  os_opt_apply(table);
  EXPECT_EQ(level, 7);
  EXPECT_STREQ(name, "a=b");
  EXPECT_EQ(os_opt_kv_get(table, "level=9"), 0);  // replaces the held text
  EXPECT_STREQ(table[0].held, "9");
}

TEST_F(OsOpt, ErrorsAreLogged) {
  stderr_capture cap;
  EXPECT_EQ(os_opt_kv_get(table, "level"), -1);
  EXPECT_EQ(os_opt_kv_get(table, "size=1"), -1);
  EXPECT_EQ(os_opt_kv_set2(table, "size", "1"), -1);
  const std::string log = cap.text();
  EXPECT_NE(log.find("level syntax error Example: k=v"), std::string::npos);
  EXPECT_NE(log.find("unsupported key [size]"), std::string::npos);
}

TEST_F(OsOpt, SetStoresAtOnce) {
  EXPECT_EQ(os_opt_kv_set2(table, "LeVeL", "-3"), 0);
  EXPECT_EQ(os_opt_kv_set2(table, "name", "x"), 0);
  EXPECT_EQ(level, -3);
  EXPECT_STREQ(name, "x");
}

TEST_F(OsOpt, ListPrintsTheKeysAndEnds) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The list key runs in a forked child with stdout on the pipe, since it is expected to print the
  // keys and end the process with status 0; reaching _exit(9) means it returned instead.
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    os_opt_kv_get(table, "list");
    _exit(9);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "support the following key settings\nlevel\nName\n");
}
