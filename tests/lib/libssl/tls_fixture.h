// TLS peers for the tests: certificates made with the openssl command (a
// test CA, server certificates for chosen names and usages, a second CA the
// client does not know) and stunnel4 instances on 127.0.0.1 that terminate
// TLS in front of /bin/cat (an echo) or of a given loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_util.h"

extern char** environ;

// Certificates under a fresh directory; removed with the object.
struct tls_certs {
  temp_dir tmp{"zq_tls"};
  tls_certs() {
    make_ca("ca");
    make_ca("otherca");
  }
  std::string path(const std::string& name) const { return tmp.path + "/" + name; }

  void make_ca(const std::string& name) {
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
            " test CA' -keyout " + path(name + ".key") + " -out " + path(name + ".crt"));
  }
  // A server certificate signed by `ca` with the given subjectAltName and
  // extended key usage; writes <name>.crt and <name>.key.
  void make_server(const std::string& name, const std::string& ca, const std::string& san,
                   const std::string& eku = "serverAuth") {
    std::ofstream(path(name + ".ext")) << "subjectAltName=" << san << "\nextendedKeyUsage=" << eku
                                       << "\nbasicConstraints=CA:FALSE\n";
    openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=zq test server' -keyout " +
            path(name + ".key") + " -out " + path(name + ".csr"));
    openssl("x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path(ca + ".crt") + " -CAkey " +
            path(ca + ".key") + " -CAcreateserial -out " + path(name + ".crt") + " -extfile " + path(name + ".ext"));
  }
  // A server certificate signed by `ca` whose only name is its subject CN
  // (no extensions at all).
  void make_server_cn(const std::string& name, const std::string& ca, const std::string& cn) {
    openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + cn + "' -keyout " +
            path(name + ".key") + " -out " + path(name + ".csr"));
    openssl("x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path(ca + ".crt") + " -CAkey " +
            path(ca + ".key") + " -CAcreateserial -out " + path(name + ".crt"));
  }
  static void openssl(const std::string& args) { run_shell("openssl " + args + " 2>/dev/null"); }
};

// A free loopback port (bound, read, released).
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// One stunnel4 server in the foreground, stopped with the object. `target`
// is a loopback port to forward to, or 0 for an echo (/bin/cat per
// connection).
class stunnel_peer {
 public:
  stunnel_peer(const tls_certs& certs, const std::string& cert, int target = 0) {
    port_ = free_port();
    conf_ = certs.path(cert + "_" + std::to_string(port_) + ".conf");
    std::ofstream f(conf_);
    f << "foreground = yes\npid =\nsyslog = no\ndebug = 3\noutput = " << certs.path("stunnel.log") << "\n"
      << "[zq]\naccept = 127.0.0.1:" << port_ << "\n"
      << "cert = " << certs.path(cert + ".crt") << "\nkey = " << certs.path(cert + ".key") << "\n";
    if (target)
      f << "connect = 127.0.0.1:" << target << "\n";
    else
      f << "exec = /bin/cat\n";
    f.close();
    char* argv[] = {const_cast<char*>("stunnel4"), const_cast<char*>(conf_.c_str()), nullptr};
    if (posix_spawnp(&pid_, "stunnel4", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Ready when it accepts (a loaded machine may take seconds to start it).
    ready_ = pid_ > 0 && wait_until([this] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(fd);
      return up;
    });
  }
  ~stunnel_peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::string conf_;
};
