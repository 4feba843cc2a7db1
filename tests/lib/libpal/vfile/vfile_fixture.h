// A scratch directory per test and small file helpers for the virtual file
// tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "libpal/libpal.h"
#include "support/test_util.h"

class VfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pl_init();
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void spit(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  // Random bytes of python's own generator written to p.
  void py_random_file(const std::string& p, size_t n, int seed = 1) {
    run_python("import random\nr=random.Random(" + std::to_string(seed) + ")\nopen('" + p +
               "','wb').write(r.randbytes(" + std::to_string(n) + "))\n");
  }

  temp_dir tmp_{"zq_vfile"};
  std::string dir_;
};
