// Helpers shared by the unit tests.
#pragma once

#include <string>

// Runs `code` with Debian's python3 (the independent reference) and returns
// what it printed on standard output. Fails the test when python fails.
std::string run_python(const std::string& code);

// Runs a shell command and returns its standard output.
std::string run_shell(const std::string& cmd);

// Path of a file under tests/.
std::string test_data_path(const std::string& rel);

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
