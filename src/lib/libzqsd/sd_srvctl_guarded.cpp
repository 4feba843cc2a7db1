// The two server control calls whose texts the server acts on beyond
// reading them: a user and password handed to the server (code 11), and
// the server's disk tool (code 10100), whose argument text the server
// splices into a command line. Each is made only in a form that cannot
// carry more than its values.
#define LOG_TAG "sdcli"
#include <strings.h>

#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/string/str_base64.h"
#include "libpwd/libpwd.h"
#include "libzqsd/sd_priv.h"

namespace {

bool has_control(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return true;
  return false;
}

bool in_set(const char* s, const char* extra) {
  for (; *s; ++s) {
    const char c = *s;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !strchr(extra, c)) return false;
  }
  return true;
}

// A word that stays one word of the server's command line and is never
// read as an option.
bool safe_word(const char* s, const char* extra) { return s && s[0] && s[0] != '-' && in_set(s, extra); }

int refuse(zqsd_cli* cli, int verrno, const char* why) {
  ERRP_SET(cli->errp, verrno, "%s", why);
  return -1;
}

}  // namespace

int zqsd_cli_srv_set_user(zqsd_cli* cli, const char* user, const char* passwd) {
  if (!cli || !user || !passwd) return -1;
  if (!cli->nc.ssl)
    return refuse(cli, VERR_ACCESS_DENIED, "user and password go to the server on zqps sessions only");
  // A line end would add lines of its own to the key=value text.
  if (has_control(user) || has_control(passwd))
    return refuse(cli, VERR_INVALID_PARAMETER, "user or password holds a control character");
  std::string u = user, p = passwd;
  if (u[0] && p[0] && cli->lkey[0]) {
    // Scrambled, not encrypted: TLS is what protects the two values.
    std::string su(PL_BASE64_ENCODE_LEN(u.size()) + 1, '\0'), sp(PL_BASE64_ENCODE_LEN(p.size()) + 1, '\0');
    const int nu = libpwd_scramble(user, cli->lkey, su.data(), su.size());
    const int np = libpwd_scramble(passwd, cli->lkey, sp.data(), sp.size());
    if (nu < 0 || np < 0) return refuse(cli, VERR_NO_MEMORY, "scrambling failed");
    u.assign(su.c_str());
    p.assign(sp.c_str());
    explicit_bzero(sp.data(), sp.size());
  }
  std::string text = "user=" + u + "\npasswd=" + p + "\n";
  const int st = sd_srv_ioctl(cli, 0, ZQSD_SRV_SET_USER, text.c_str(), -1, 0, nullptr, nullptr);
  explicit_bzero(text.data(), text.size());
  explicit_bzero(p.data(), p.size());
  explicit_bzero(cli->req.buf, static_cast<size_t>(cli->req.buflen));
  return sd_done(cli, st);
}

int zqsd_cli_smart(zqsd_cli* cli, int call, const char* test, const char* dev, char* out, int osize) {
  if (!cli || !out || osize <= 0) return -1;
  out[0] = '\0';
  std::string text;
  if (call != ZQSD_SMART_SCAN && !safe_word(dev, "/_.-"))
    return refuse(cli, VERR_INVALID_PARAMETER, "device path must be of [A-Za-z0-9/_.-] and not begin with '-'");
  switch (call) {
    case ZQSD_SMART_SCAN:
      text = "--scan";
      break;
    case ZQSD_SMART_INFO:
      text = std::string("--smart=on -j -a ") + dev;
      break;
    case ZQSD_SMART_TEST:
      if (!safe_word(test, ",_-"))
        return refuse(cli, VERR_INVALID_PARAMETER, "test name must be of [A-Za-z0-9,_-] and not begin with '-'");
      text = std::string("-t force -t ") + test + " " + dev;
      break;
    case ZQSD_SMART_ABORT:
      text = std::string("-X ") + dev;
      break;
    default:
      return refuse(cli, VERR_INVALID_PARAMETER, "unknown disk tool call");
  }
  const unsigned char* p = nullptr;
  int n = 0;
  const int st = sd_srv_ioctl(cli, 0, ZQSD_SRV_DISK_TOOL, text.c_str(), -1, osize, &p, &n);
  if (st != ZQSD_OK) return sd_done(cli, st);
  const auto* t = reinterpret_cast<const char*>(p);
  const size_t len = strnlen(t, static_cast<size_t>(n));
  if (len >= static_cast<size_t>(osize)) return sd_done(cli, ZQSD_DATA_LEN_ERROR);
  sd_srv_text(out, static_cast<size_t>(osize), t, len, true);
  return sd_done(cli, ZQSD_OK);
}
