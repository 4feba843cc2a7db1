// Helpers shared by the task-frame tests.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/test_util.h"

// A fresh directory under /tmp, removed with everything in it.
struct tmp_dir {
  std::string path;
  tmp_dir() {
    char tmpl[] = "/tmp/tframe_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~tmp_dir() { run_shell("rm -rf '" + path + "'"); }
};

inline std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}
