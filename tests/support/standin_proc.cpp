#include "support/standin_proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

standin_proc::standin_proc(const std::string& root, const std::vector<std::string>& args) {
  // The journal sits beside root and is named with the pid and a random number to keep it apart
  // from other journals.
  journal_ = root + "/../standin_journal_" + std::to_string(getpid()) + "_" + std::to_string(rand()) + ".jsonl";
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  std::vector<std::string> argv = {ZQ_PYTHON, std::string(ZQ_TEST_DATA_DIR) + "/support/zqsd_standin.py",
                                   "--root", root, "--port", "0", "--journal", journal_};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    // Reached only if execv fails.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  // The first line is "port N"; reading it also waits until the server
  // listens.
  FILE* f = fdopen(out[0], "r");
  char line[64] = {};
  // If the line is missing or malformed, port_ stays 0 and the test is marked failed, but the
  // object is still built.
  if (!f || !fgets(line, sizeof line, f) || sscanf(line, "port %d", &port_) != 1)
    ADD_FAILURE() << "stand-in server did not start: [" << line << "]";
  if (f) fclose(f);
}

standin_proc::~standin_proc() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  std::remove(journal_.c_str());
}

std::string standin_proc::journal() const {
  std::ifstream f(journal_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
