/*
 * Implements the shared test helpers. They cover hex encoding and decoding of bytes, and polling a
 * condition with a growing pause up to a time limit. Shell commands and python snippets are run
 * with their standard output collected, and a gtest failure is recorded when they fail. A
 * temporary directory removes itself, and a stderr capture ends at its first text() or at
 * destruction. run_python writes the code to a mkstemp file and runs it through run_shell.
 */
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
// Reads until fread returns 0 and appends exactly n bytes each time, so embedded NUL bytes are
// kept.
std::string read_pipe(FILE* p) {
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  return out;
}
}  // namespace

std::string hex(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    // High nibble first: the byte 0xa5 gives "a5".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string hex(const std::string& bytes) { return hex(bytes.data(), bytes.size()); }

std::string unhex(const std::string& text) {
  std::string out;
  // Stops when fewer than two digits remain, so "abc" yields the single byte 0xab; std::stoi
  // throws when a pair starts with no hex digit.
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<uint8_t> unhex_bytes(const std::string& text) {
  const std::string bytes = unhex(text);
  return {bytes.begin(), bytes.end()};
}

bool wait_until(const std::function<bool()>& done, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // Quick for what comes at once, light on a machine that is slow to give it.
  useconds_t pause = 500;
  while (!done()) {
    // done() is checked once more at the deadline, so a condition that became true during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() >= end) return done();
    usleep(pause);
    // Pauses run 500, 1000, 2000, 4000, 8000, 16000 µs, then stay at the 20000 cap.
    pause = std::min<useconds_t>(pause * 2, 20000);
  }
  return true;
}

std::string run_shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed: " << cmd;
    return {};
  }
  std::string out = read_pipe(p);
  const int rc = pclose(p);
  // pclose gives the wait status: any nonzero exit or a signal fails the test, but the output is
  // still returned.
  EXPECT_EQ(rc, 0) << "command failed: " << cmd;
  return out;
}

std::string run_python(const std::string& code) {
  char path[] = "/tmp/zq_py_XXXXXX";
  // mkstemp fills in the XXXXXX in place, so path then names the created file.
  const int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  close(fd);
  // The temporary ofstream is flushed and closed at the end of this statement, before python reads
  // the file.
  std::ofstream(path) << code;
  std::string out = run_shell(std::string(ZQ_PYTHON) + " " + path);
  std::remove(path);
  return out;
}

std::string test_data_path(const std::string& rel) { return std::string(ZQ_TEST_DATA_DIR) + "/" + rel; }

temp_dir::temp_dir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "_XXXXXX";
  if (mkdtemp(tmpl.data()))
    path = tmpl;
  else
    ADD_FAILURE() << "mkdtemp failed: " << tmpl;
}

temp_dir::~temp_dir() {
  if (path.empty()) return;
  std::error_code ec;
  // The error_code overload keeps removal failures from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

stderr_capture::stderr_capture() { testing::internal::CaptureStderr(); }

// Ends the capture even when text() was never called, so it does not stay active into later code.
stderr_capture::~stderr_capture() { text(); }

std::string stderr_capture::text() {
  // GetCapturedStderr ends the capture, so it is called once and later calls return the saved
  // text.
  if (!done_) {
    done_ = true;
    text_ = testing::internal::GetCapturedStderr();
  }
  return text_;
}
