// The library's further control calls, driven by one table: each code's
// argument fields, the output it sends back and the server version it
// needs. The named calls (removals with flags, the shadow-copy mount) are
// rows of the same table.
#define LOG_TAG "sdcli"
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/string/str_escape.h"
#include "libpal/string/str_zz.h"
#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

// Field letters of an argument text (fields joined by a tab):
//   s text as it stands   e escaped text   z escaped double-NUL list
//   d "%d"   u "%u"   x "%x"   X "%llx"   U "%llu"   I "%lli"
struct ctl_row {
  int chan;
  int code;
  const char* fields;
  int min_args;  // fewer values than fields: the text ends after them
  int out;
  const char* min_ver;  // null: no gate
  const char* func;     // named in a gate's refusal
};

constexpr int S = ZQSD_CTL_SRV, F = ZQSD_CTL_FILE;
constexpr int NONE = ZQSD_CTL_OUT_NONE, TEXT = ZQSD_CTL_OUT_TEXT, TLEN = ZQSD_CTL_OUT_TEXT_LEN;

// Not rows: the credentials call (its two values scrambled under one
// keystream, so the pair gives each other away) and the disk-tool call
// (caller text spliced into a tool's arguments); the close with attributes
// belongs to zqsd_cli_close2, which also frees the handle.
const ctl_row kRows[] = {
    {S, 10, "", 0, TLEN, nullptr, nullptr},
    {S, 12, "ss", 2, TEXT, nullptr, nullptr},
    {S, 10001, "s", 1, ZQSD_CTL_OUT_VALUES, nullptr, nullptr},
    {S, 10002, "s", 1, TLEN, nullptr, nullptr},
    {S, 10003, "s", 1, TLEN, nullptr, nullptr},
    {S, 10004, "ss", 2, TLEN, nullptr, nullptr},
    {S, 10005, "ss", 2, NONE, nullptr, nullptr},
    {S, 10006, "ex", 2, ZQSD_CTL_OUT_DIRENT, nullptr, nullptr},
    {S, 10007, "ss", 2, TEXT, nullptr, nullptr},
    {S, 10008, "ss", 2, TEXT, nullptr, nullptr},
    {S, 10009, "x", 1, ZQSD_CTL_OUT_HEX, nullptr, nullptr},
    {S, 10101, "s", 1, TEXT, nullptr, nullptr},
    {S, 10111, "s", 1, TEXT, "1.6.7", "zqsd_cli_vss_mount"},
    {S, 10112, "", 0, NONE, nullptr, nullptr},
    {S, 10120, "exdeeeee", 8, NONE, "1.8.5", "zqsd_cli_rdir_open"},
    {S, 10121, "", 0, NONE, nullptr, nullptr},
    {S, 10122, "s", 1, NONE, nullptr, nullptr},
    {S, 10123, "", 0, TLEN, nullptr, nullptr},
    {S, 10130, "dddxxxx", 7, NONE, nullptr, nullptr},
    {S, 10131, "", 0, NONE, nullptr, nullptr},
    {S, 10132, "s", 1, TLEN, nullptr, nullptr},
    // One escaped text, two of them, or an empty first and a second.
    {S, 10133, "ee", 1, NONE, nullptr, nullptr},
    {S, 10134, "ee", 1, NONE, nullptr, nullptr},
    {S, 10135, "ee", 1, NONE, nullptr, nullptr},
    {S, 10136, "ee", 1, NONE, nullptr, nullptr},
    {S, 10138, "ee", 1, NONE, nullptr, nullptr},
    {S, 10140, "ee", 1, NONE, nullptr, nullptr},
    {S, 10141, "ee", 1, NONE, nullptr, nullptr},
    {F, 10013, "s", 1, NONE, nullptr, nullptr},
    {F, 10014, "s", 1, NONE, nullptr, nullptr},
    {F, 10015, "s", 1, NONE, nullptr, nullptr},
    {F, 10042, "s", 1, NONE, nullptr, nullptr},
    {F, 10016, "ssu", 3, NONE, nullptr, nullptr},
    {F, 10018, "su", 2, NONE, nullptr, nullptr},
    {F, 10019, "su", 2, NONE, nullptr, nullptr},
    {F, 10020, "su", 2, NONE, nullptr, nullptr},
    {F, 10022, "su", 2, NONE, nullptr, nullptr},
    {F, 10025, "su", 2, NONE, nullptr, nullptr},
    {F, 10026, "su", 2, NONE, nullptr, nullptr},
    {F, 10021, "suU", 3, NONE, nullptr, nullptr},
    {F, 10023, "ss", 2, NONE, nullptr, nullptr},
    {F, 10024, "ss", 2, NONE, nullptr, nullptr},
    {F, 10027, "suu", 3, NONE, nullptr, nullptr},
    {F, 10028, "suu", 3, NONE, nullptr, nullptr},
    {F, 10029, "sUUUuuu", 7, NONE, nullptr, nullptr},
    {F, 10030, "sUUUuuu", 7, NONE, nullptr, nullptr},
    {F, 10035, "sI", 2, NONE, nullptr, nullptr},
    {F, 10036, "sd", 2, NONE, "1.7.8", "zqsd_cli_rmdir2"},
    {F, 10037, "sd", 2, NONE, "1.7.8", "zqsd_cli_remove2"},
    {F, 10038, "edxxXXXuu", 9, NONE, nullptr, nullptr},
    {F, 10039, "dxxXXXuu", 8, NONE, nullptr, nullptr},
    {F, 10040, "ssdxxXXXuu", 10, NONE, nullptr, nullptr},
    {F, 10041, "zsdxxXXXuu", 10, NONE, nullptr, nullptr},
    {F, 10101, "su", 2, NONE, nullptr, nullptr},
    {F, 10102, "u", 1, NONE, nullptr, nullptr},
    {F, 10103, "uu", 2, NONE, nullptr, nullptr},
    {F, 10104, "u", 1, NONE, nullptr, nullptr},
    {F, 10200, "", 0, NONE, nullptr, nullptr},
};

const ctl_row* find_row(int chan, int code) {
  for (const auto& r : kRows)
    if (r.chan == chan && r.code == code) return &r;
  return nullptr;
}

// Appends one field; false for a value the field cannot carry. A tab in a
// text sent as it stands would shift the fields after it, so such a text
// is refused where more fields follow or precede it.
bool add_field(std::string& text, char kind, const zqsd_ctl_arg& a, bool several) {
  char num[32];
  const auto sn = static_cast<int64_t>(a.n);
  switch (kind) {
    case 's':
      if (!a.s || (several && strchr(a.s, '\t'))) return false;
      text += a.s;
      return true;
    case 'e': {
      if (!a.s) return false;
      const size_t need = str_escape_tab_imp(a.s, strlen(a.s), nullptr, 0);
      std::string esc(need, '\0');
      str_escape_tab_imp(a.s, strlen(a.s), esc.data(), need);
      text += esc.c_str();
      return true;
    }
    case 'z': {
      // An empty list names nothing: refused like an unsendable path.
      if (!a.s || (!a.s[0] && !a.s[1])) return false;
      const int end = str_zz_len(a.s, INT_MAX);
      if (end <= 0) return false;
      const int n = end + 2;  // both NULs of the terminating pair
      std::string esc(static_cast<size_t>(n) * 2 + 8, '\0');
      str_escape_tab_zz_buf(a.s, n, esc.data(), esc.size());
      text += esc.c_str();
      return true;
    }
    case 'd':
      if (sn < INT32_MIN || sn > INT32_MAX) return false;
      snprintf(num, sizeof num, "%d", static_cast<int>(sn));
      break;
    case 'u':
      if (a.n > UINT32_MAX) return false;
      snprintf(num, sizeof num, "%u", static_cast<unsigned>(a.n));
      break;
    case 'x':
      if (a.n > UINT32_MAX) return false;
      snprintf(num, sizeof num, "%x", static_cast<unsigned>(a.n));
      break;
    case 'X':
      snprintf(num, sizeof num, "%" PRIx64, a.n);
      break;
    case 'U':
      snprintf(num, sizeof num, "%" PRIu64, a.n);
      break;
    default:  // 'I'
      snprintf(num, sizeof num, "%" PRIi64, sn);
      break;
  }
  text += num;
  return true;
}

// The announced output size of a call.
int announced(int out, int osize) {
  switch (out) {
    case ZQSD_CTL_OUT_TEXT:
    case ZQSD_CTL_OUT_TEXT_LEN:
      return osize;
    case ZQSD_CTL_OUT_VALUES:
      return 1024;
    case ZQSD_CTL_OUT_DIRENT:
      return 0x80000;
    case ZQSD_CTL_OUT_HEX:
      return 64;
    default:
      return 0;
  }
}

size_t out_need(int out) {
  switch (out) {
    case ZQSD_CTL_OUT_VALUES:
      return 11 * sizeof(uint64_t);
    case ZQSD_CTL_OUT_DIRENT:
      return sizeof(zqsd_dirent);
    case ZQSD_CTL_OUT_HEX:
      return sizeof(uint32_t);
    default:
      return 1;
  }
}

// Decodes the reply's output (p, n) into out by kind: 0 or a status.
int decode_out(zqsd_cli* cli, int kind, const unsigned char* p, int n, void* out, int osize, int* result) {
  const auto* text = reinterpret_cast<const char*>(p);
  const void* nul = n ? memchr(p, '\0', static_cast<size_t>(n)) : nullptr;
  size_t len = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) : static_cast<size_t>(n);
  switch (kind) {
    case ZQSD_CTL_OUT_TEXT:
    case ZQSD_CTL_OUT_TEXT_LEN:
      if (len >= static_cast<size_t>(osize)) return ZQSD_DATA_LEN_ERROR;
      sd_srv_text(static_cast<char*>(out), static_cast<size_t>(osize), text, len, true);
      if (kind == ZQSD_CTL_OUT_TEXT_LEN) *result = static_cast<int>(strlen(static_cast<char*>(out)));
      return ZQSD_OK;
    case ZQSD_CTL_OUT_VALUES:
      return sd_values_decode(text, len, static_cast<uint64_t*>(out), 11) == 0 ? ZQSD_OK : ZQSD_DATA_ERROR;
    case ZQSD_CTL_OUT_DIRENT:
      if (len && text[len - 1] == '\n') --len;
      return sd_dirent_decode(text, len, cli->ge_1_5_3, static_cast<zqsd_dirent*>(out)) == 0 ? ZQSD_OK
                                                                                            : ZQSD_DATA_ERROR;
    case ZQSD_CTL_OUT_HEX:
      return sd_hex32_decode(text, len, static_cast<uint32_t*>(out)) == 0 ? ZQSD_OK : ZQSD_DATA_ERROR;
    default:
      return ZQSD_OK;
  }
}

}  // namespace

int zqsd_cli_ctl_out_kind(int chan, int code) {
  const ctl_row* r = find_row(chan, code);
  return r ? r->out : -1;
}

int zqsd_cli_ctl_call(void* handle, int chan, int code, const zqsd_ctl_arg* args, int nargs, void* out, int osize) {
  zqsd_cli* cli = nullptr;
  uint64_t id = 0;
  if (cli_get_ctx(handle, &cli, &id) != 0) return -1;
  const ctl_row* r = find_row(chan, code);
  if (!r) {
    ERRP_SET(cli->errp, VERR_NOT_SUPPORTED, "control call %d on channel %d is not one of this library's", code,
             chan);
    return -1;
  }
  if (r->min_ver && sd_ver_gate(cli, r->min_ver, r->func) != 0) return -1;
  const int nfields = static_cast<int>(strlen(r->fields));
  if (nargs < r->min_args || nargs > nfields || (nargs && !args)) return sd_done(cli, ZQSD_PATH_ERROR);
  if (r->out != ZQSD_CTL_OUT_NONE && (!out || osize <= 0 || static_cast<size_t>(osize) < out_need(r->out))) {
    ERRP_SET(cli->errp, VERR_INVALID_PARAMETER, "output of %d bytes is too small", osize);
    return -1;
  }
  std::string text;
  for (int i = 0; i < nargs; ++i) {
    if (i) text += '\t';
    if (!add_field(text, r->fields[i], args[i], nfields > 1)) return sd_done(cli, ZQSD_PATH_ERROR);
  }
  const char* data = nfields ? text.c_str() : nullptr;
  const int len = nfields ? static_cast<int>(text.size() + 1) : 0;
  if (chan == ZQSD_CTL_FILE) return sd_done(cli, sd_file_ioctl(cli, id, code, data, len));
  const unsigned char* p = nullptr;
  int n = 0;
  int st = sd_srv_ioctl(cli, id, code, data, len, announced(r->out, osize), &p, &n);
  int result = 0;
  if (st == ZQSD_OK && r->out != ZQSD_CTL_OUT_NONE) st = decode_out(cli, r->out, p, n, out, osize, &result);
  if (sd_done(cli, st) != 0) return -1;
  return result;
}

int zqsd_cli_rmdir2(zqsd_cli* cli, const char* path, int flags) {
  const zqsd_ctl_arg a[] = {{0, path}, {static_cast<uint64_t>(static_cast<int64_t>(flags)), nullptr}};
  return zqsd_cli_ctl_call(cli, ZQSD_CTL_FILE, 10036, a, 2, nullptr, 0);
}

int zqsd_cli_remove2(zqsd_cli* cli, const char* path, int flags) {
  const zqsd_ctl_arg a[] = {{0, path}, {static_cast<uint64_t>(static_cast<int64_t>(flags)), nullptr}};
  return zqsd_cli_ctl_call(cli, ZQSD_CTL_FILE, 10037, a, 2, nullptr, 0);
}

int zqsd_cli_vss_mount(zqsd_cli* cli, const char* text, char* out, int osize) {
  const zqsd_ctl_arg a[] = {{0, text}};
  return zqsd_cli_ctl_call(cli, ZQSD_CTL_SRV, 10111, a, 1, out, osize);
}
