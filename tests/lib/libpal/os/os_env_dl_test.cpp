/*
 * Tests the environment helpers and the dynamic loader wrappers, each against values set in the
 * same test.
 */
#include <gtest/gtest.h>

#include "libpal/os/os_dl.h"
#include "libpal/os/os_env.h"
#include "support/test_util.h"

TEST(OsEnv, ValuesAsTextIntegerAndSize) {
  EXPECT_EQ(os_setenv("ZQ_TEST_ENV", "42", 1), 0);
  EXPECT_STREQ(os_getenv("ZQ_TEST_ENV"), "42");
  EXPECT_EQ(os_getenv_int("ZQ_TEST_ENV"), 42);
  // With overwrite 0, an existing value stays.
  EXPECT_EQ(os_setenv("ZQ_TEST_ENV", "7", 0), 0);  // kept without overwrite
  EXPECT_EQ(os_getenv_int("ZQ_TEST_ENV"), 42);
  EXPECT_EQ(os_setenv_fmt("ZQ_TEST_ENV", "%dk", 4), 0);
  // A "k" suffix multiplies by 1024, so "4k" reads as 4096.
  EXPECT_EQ(os_getenv_size("ZQ_TEST_ENV"), 4096u);
  EXPECT_EQ(os_unsetenv("ZQ_TEST_ENV"), 0);
  EXPECT_EQ(os_getenv("ZQ_TEST_ENV"), nullptr);
  // An unset variable reads as 0 for both the integer and the size readers.
  EXPECT_EQ(os_getenv_int("ZQ_TEST_ENV"), 0);
  EXPECT_EQ(os_getenv_size("ZQ_TEST_ENV"), 0u);
}

TEST(OsDl, CloseAfterAFailedLookupDoesNotStop) {
  void* h = os_dlopen2("libm.so.6");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(os_dlsym(h, "cos"), nullptr);
  EXPECT_EQ(os_dlsym(h, "no_such_symbol_zq"), nullptr);  // leaves a loader error
  // A loader error left by the failed lookup must not make the close fail.
  EXPECT_EQ(os_dlclose(h), 0);
  EXPECT_EQ(os_dlopen("libzq_missing.so"), nullptr);
  EXPECT_NE(os_dlerror(), nullptr);
}
