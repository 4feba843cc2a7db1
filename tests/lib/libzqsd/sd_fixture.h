// A served directory and a stand-in zqsd server over it for the client
// tests, with the URL of a session to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libzqsd/libzqsd.h"
#include "support/standin_proc.h"
#include "support/test_util.h"

class sd_served {
 public:
  explicit sd_served(const std::vector<std::string>& args = {}) {
    root_ = base_.path + "/root";
    run_shell("mkdir -p '" + root_ + "'");
    srv_ = std::make_unique<standin_proc>(root_, args);
  }
  const std::string& root() const { return root_; }
  int port() const { return srv_->port(); }
  std::string journal() const { return srv_->journal(); }
  // zqp://user:pwd@127.0.0.1:port/path?query
  std::string url(const std::string& cred = "zq:secret", const std::string& path = "/",
                  const std::string& query = "") const {
    std::string u = "zqp://" + (cred.empty() ? "" : cred + "@") + "127.0.0.1:" + std::to_string(port()) + path;
    return query.empty() ? u : u + "?" + query;
  }
  // Writes a file under the root.
  void put(const std::string& rel, const std::string& bytes) const {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << bytes;
  }
  std::string get(const std::string& rel) const {
    std::ifstream f(root_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The journal's JSON lines, one per command received.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string j = journal();
    for (size_t b = 0, e; b < j.size(); b = e + 1) {
      e = j.find('\n', b);
      if (e == std::string::npos) e = j.size();
      if (e > b) out.push_back(j.substr(b, e - b));
    }
    return out;
  }
  // The exit command gets no reply: the server may journal it a moment
  // after the client has gone. Waits (bounded) for the last command to be
  // cmd.
  void settle(int cmd) const {
    wait_until([&] {
      const auto c = commands();
      return !c.empty() && c.back() == cmd;
    });
  }
  // The commands in order (a line's first "cmd" is the command; the
  // control code of a control call comes later among its entries).
  std::vector<int> commands() const {
    std::vector<int> out;
    for (const auto& l : lines()) {
      const size_t p = l.find("\"cmd\": ");
      if (p != std::string::npos) out.push_back(std::atoi(l.c_str() + p + 7));
    }
    return out;
  }

 private:
  temp_dir base_{"zq_sd"};  // first, so that it goes after the server
  std::string root_;
  std::unique_ptr<standin_proc> srv_;
};

// Random bytes from the system, n of them.
inline std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

// A session logged in with the plain login allowed (the stand-in speaks
// plain TCP).
inline zqsd_cli* sd_connect(const sd_served& s, errp_rec* errp, const std::string& query = "") {
  return zqsd_cli_connect2(s.url("zq:secret", "/", query.empty() ? "allow_plain_login=1"
                                                                   : "allow_plain_login=1&" + query)
                               .c_str(),
                           errp);
}
