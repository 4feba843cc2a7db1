// A started block layer and a scratch directory with a random 3 MiB file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/libpal/tframe/tframe_test_util.h"
#include "libblock/bd.h"
#include "libpal/os/os_file.h"

class BdTest : public testing::Test {
 protected:
  static constexpr int64_t kFileSize = 3 << 20;

  static void SetUpTestSuite() { bd_init(); }

  void SetUp() override {
    file = dir.path + "/disk.img";
    run_shell("head -c " + std::to_string(kFileSize) + " /dev/urandom > '" + file + "'");
  }

  // The bytes of a file, read back with dd (bs=1 ranges are small here).
  std::string dd(const std::string& path, int64_t bs, int64_t skip, int64_t count) {
    return run_shell("dd if='" + path + "' bs=" + std::to_string(bs) + " skip=" + std::to_string(skip) +
                     " count=" + std::to_string(count) + " status=none");
  }

  bd_dev* open(const std::string& name, uint32_t flags = OS_FILE_RDONLY) {
    err = errp_rec{};
    return bd_open2s(name.c_str(), flags, nullptr, &err);
  }

  // The error text of a name that must not open.
  std::string open_error(const std::string& name, uint32_t flags = OS_FILE_RDONLY) {
    bd_dev* dev = open(name, flags);
    if (dev) {
      bd_close(dev);
      return "(opened)";
    }
    return errp_str(&err);
  }

  temp_dir dir;
  std::string file;
  errp_rec err{};
};

inline std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
