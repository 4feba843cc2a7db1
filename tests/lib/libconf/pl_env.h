// Starts the platform library once for a test binary (virtual files need it).
#pragma once

#include <gtest/gtest.h>

#include "libpal/libpal.h"

namespace {
class PlEnv : public ::testing::Environment {
 public:
  void SetUp() override { pl_init(); }
};
[[maybe_unused]] ::testing::Environment* const pl_env = ::testing::AddGlobalTestEnvironment(new PlEnv);
}  // namespace
