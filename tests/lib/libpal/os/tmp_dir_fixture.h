// A fresh directory for each test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_util.h"

class TmpDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  temp_dir tmp_{"zq_ostest"};
  std::string dir_;
};
