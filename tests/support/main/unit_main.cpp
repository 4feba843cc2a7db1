// The unit tests' main: the start every program of the system makes (the
// whole logger, with its output kinds registered), then the tests.
#include <gtest/gtest.h>

#include "libpal/tframe/app_log.h"

int main(int argc, char** argv) {
  app_log_start();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
