// Syslog settings: the target URL and the "facility.priority" names. The
// properties: a line always goes out with a value the RFC allows (an
// unknown name gives user.notice), and the stored target never shows the
// URL's password (told from other bytes by a planted marker,
// fuzz_marker.h).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_marker.h"
#include "fuzz/fuzz_util.h"
#include "liblog/log_out.h"
#include "libpal/string/str_url.h"

namespace {

std::string password_of(const std::string& url) {
  const parsed_url u(url.c_str());
  return u.rc == 0 ? u.url.passwd : "";
}

// The target as the output keeps it, after an open that checks the
// transport it chose.
std::string stored_target(const std::string& url) {
  auto* net = new log_net{};
  if (log_net_open(net, url.c_str()) == 0)
    FUZZ_CHECK(net->transport == LOG_NET_UDP || net->transport == LOG_NET_TCP, "transport %d",
               static_cast<int>(net->transport));
  const char* kept = log_net_get_url(net);
  std::string s = kept ? kept : "";
  log_net_close(net);
  delete net;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    fuzz_init();
    return true;
  }();
  (void)once;
  // "name\nurl"
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string name = in.substr(0, nl).c_str();
  const std::string url = nl == std::string::npos ? "" : in.substr(nl + 1).c_str();

  for (int table : {SYSLOG_FACILITIES, SYSLOG_PRIORITIES}) {
    const int v = syslog_name_lookup(name.c_str(), table);
    FUZZ_CHECK(v >= -1 && v <= 192, "lookup %d", v);
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0) {
    if (syslog_write(nullptr, sv[0], name.c_str(), "tg", "x\n") > 0) {
      char buf[2048] = {};
      const ssize_t n = recv(sv[1], buf, sizeof buf - 1, 0);
      FUZZ_CHECK(n > 3 && buf[0] == '<', "no <PRI>");
      const int pri = atoi(buf + 1);
      FUZZ_CHECK(pri >= 0 && pri <= 191, "PRI %d", pri);
    }
    close(sv[0]);
    close(sv[1]);
  }

  // No byte of the URL's password shows in the stored target.
  const std::string planted = fuzz_plant_marker(url, password_of);
  const size_t shown = fuzz_marker_excess(planted, stored_target);
  FUZZ_CHECK(shown == 0, "%zu password bytes shown in [%s]", shown, stored_target(planted).c_str());
  return 0;
}
