// A text buffer on the heap for code that runs at every level of nested
// device opens, where stack buffers the size of a name would add up level
// by level. What it holds may be a secret (a password, a query value), so
// it is wiped before it goes back to the allocator.
#pragma once

#include <strings.h>

#include <cstddef>
#include <vector>

class str_wiped {
 public:
  // size bytes, all zero.
  explicit str_wiped(size_t size) : v_(size) {}
  ~str_wiped() { explicit_bzero(v_.data(), v_.size()); }
  str_wiped(const str_wiped&) = delete;
  str_wiped& operator=(const str_wiped&) = delete;

  char* data() { return v_.data(); }
  const char* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }

 private:
  std::vector<char> v_;
};
