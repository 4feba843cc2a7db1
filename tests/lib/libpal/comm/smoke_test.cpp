/*
 * Checks that the error-text library links and code 0 reads as success.
 */
#include <gtest/gtest.h>

#include "libpal/comm/verr.h"
TEST(Smoke, Works) { EXPECT_STREQ(verr2str(0), "Success."); }
