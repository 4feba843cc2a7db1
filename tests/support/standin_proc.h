// The stand-in zqsd server (zqsd_standin.py) as a child process of a test:
// started on a free port of 127.0.0.1, stopped (and waited for) when the
// object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class standin_proc {
 public:
  // root: the served directory; args: more command-line words
  // ("--version", "1.6.0", "--fault", "4:delay:1:seconds=3", ...).
  standin_proc(const std::string& root, const std::vector<std::string>& args = {});
  ~standin_proc();
  standin_proc(const standin_proc&) = delete;
  standin_proc& operator=(const standin_proc&) = delete;

  int port() const { return port_; }
  // The journal: one JSON line per command received.
  std::string journal_path() const { return journal_; }
  std::string journal() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;  // its standard input; closing it stops the server
  int port_ = 0;
  std::string journal_;
};
