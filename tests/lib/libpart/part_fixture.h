// Image files with partition tables made by real tools, and listing them
// through a file-backed source.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/libpal/tframe/tframe_test_util.h"
#include "libpart/libpart.h"
#include "support/test_util.h"

using vol_vec = std::vector<std::pair<uint64_t, uint64_t>>;

class PartTest : public ::testing::Test {
 protected:
  void TearDown() override { libpart_free(&list_); }

  std::string img(const std::string& name, const std::string& size) {
    std::string p = dir_.path + "/" + name;
    run_shell("truncate -s " + size + " '" + p + "'");
    return p;
  }

  // Lists path as a device of sector_size-byte sectors; the reader's result.
  int list(const std::string& path, uint32_t sector_size, int is_kmem = 0) {
    libpart_free(&list_);
    list_ = part_list{};
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    part_source src{};
    src.read = [](void* user, int64_t off, void* buf, size_t len) -> ssize_t {
      return pread(*static_cast<int*>(user), buf, len, off);
    };
    src.last_error = [](void*) -> const char* { return "pread failed"; };
    src.user = &fd;
    src.size = lseek(fd, 0, SEEK_END);
    src.sector_size = sector_size;
    src.is_kmem = is_kmem;
    const int rc = libpart_list_src(&src, &list_, err_);
    close(fd);
    return rc;
  }

  vol_vec vols() const {
    vol_vec v;
    for (uint32_t i = 0; i < list_.count; i++)
      v.emplace_back(part_at(&list_, i)->start, part_at(&list_, i)->count);
    return v;
  }
  static vol_vec sorted(vol_vec v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // "start size" lines of a tool's output.
  static vol_vec parse(const std::string& text) {
    vol_vec v;
    std::istringstream in(text);
    uint64_t a, b;
    while (in >> a >> b) v.emplace_back(a, b);
    return v;
  }
  // The volumes parted prints, in its order.
  static vol_vec parted_vols(const std::string& path) {
    return parse(
        run_shell("parted -s -m '" + path +
                  "' unit s print 2>/dev/null | awk -F: 'NR>2 {sub(/s$/,\"\",$2); sub(/s$/,\"\",$4); "
                  "print $2, $4}'"));
  }
  // The data volumes sfdisk prints (extended containers left out), in its order.
  static vol_vec sfdisk_vols(const std::string& path) {
    return parse(run_shell(
        "sfdisk -J '" + path +
        "' 2>/dev/null | /usr/bin/python3 -c 'import json,sys\n"
        "for p in json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]:\n"
        "    if p[\"type\"].lower() not in (\"5\", \"f\", \"85\"): print(p[\"start\"], p[\"size\"])'"));
  }

  temp_dir dir_;
  part_list list_{};
  char err_[4096] = {};
};
