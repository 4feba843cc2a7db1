// What findmnt says about the volume that holds a path: its mount point, or
// "" when the mount table has no entry for it (a chroot whose / is no mount
// point: only the mounts bound in are listed). Tests that check against
// findmnt skip what it cannot answer.
#pragma once

#include <string>

#include "support/test_util.h"

inline std::string findmnt_target(const std::string& path) {
  std::string t = run_shell("findmnt -n -o TARGET -T '" + path + "' 2>/dev/null | head -1");
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}
