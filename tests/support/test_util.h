// Helpers shared by the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs `code` with Debian's python3 (the independent reference) and returns
// what it printed on standard output. Fails the test when python fails.
std::string run_python(const std::string& code);

// Lower-case hexadecimal of bytes, to hand them to python as bytes.fromhex.
std::string hex(const void* data, size_t n);
std::string hex(const std::string& bytes);
// The bytes of pairs of hexadecimal digits (a lone last digit is ignored).
std::string unhex(const std::string& text);
std::vector<uint8_t> unhex_bytes(const std::string& text);

// Runs a shell command and returns its standard output.
std::string run_shell(const std::string& cmd);

// Path of a file under tests/.
std::string test_data_path(const std::string& rel);

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when
// the object goes.
struct temp_dir {
  explicit temp_dir(const std::string& prefix = "zq_test");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string path;  // empty when the directory could not be made
};

// Captures what the code in between writes to standard error (log lines).
class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();
  std::string text();  // stops capturing on first call

 private:
  bool done_ = false;
  std::string text_;
};

// Time bounds in tests tell a fault from a slow machine, never measure
// speed: each lies far above what a loaded machine needs and at most a
// tenth of what the fault would wait for. kHangMs bounds waits for what
// comes unless the code is broken (a reply, another thread's mark, a
// child's end): only a hang reaches it.
constexpr int kHangMs = 30000;

// Polls done() (at first often, then every 20 ms) until it holds or
// limit_ms pass on the monotonic clock; true when it held.
bool wait_until(const std::function<bool()>& done, int limit_ms = kHangMs);
