// The query keys of device names: one table of every key that some part of
// the system reads from a name (the block layer, the drivers, the cipher,
// volumes, write caches, network, login and proxy, and the case metadata of
// new images), and the check that refuses any other key. A mistyped key is
// otherwise read by nobody, and the run goes on without what it asked for:
// a cipher, a volume, a time-out.
#define LOG_TAG "block2"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libblock/bd_curl_text.h"
#include "libblock/bd_priv.h"
#include "libblock/bd_smif.h"
#include "libnet/proxy_conf.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"

namespace {

// count: a whole number of 0 or more (seconds, a switch, a level);
// onoff: 0 or 1, where only 1 turns something on;
// sector: a sector size the layer takes, or 0 for the device's own;
// sectors: a count of sectors from a device's start.
enum class kind { text, int32, sectors, count, onoff, sector, size, flags, base64, header };

// The longest value (unescaped) that every reader of a key takes whole. A
// longer one would be cut or dropped where it is read: a cipher or a proxy
// silently gone, a path or a login made up.
constexpr size_t kNumberMax = 63;    // numbers are read through 64 bytes
constexpr size_t kWhole = SIZE_MAX;  // read through a name-sized buffer

struct key_rule {
  const char* name;
  kind k;
  size_t max;
};

constexpr key_rule kKeys[] = {
    // The block layer: sector cipher, open flags, sector size, volume window.
    {"alg", kind::text, 63},
    {"key", kind::text, kWhole},  // anything but 64 hex digits is an invalid key
    {"flags", kind::flags, 255},
    {"sector_size", kind::sector, kNumberMax},
    {"vol_idx", kind::int32, kNumberMax},
    {"sector_off", kind::sectors, kNumberMax},
    // Time-outs in seconds: files, network connections, URLs, libyal images.
    {"connect_timeout", kind::count, kNumberMax},
    {"read_timeout", kind::count, kNumberMax},
    {"write_timeout", kind::count, kNumberMax},
    {"read-timeout", kind::count, kNumberMax},
    // Proxies and logins. A proxy is named by a section of the proxy file.
    {"proxy", kind::text, PROXY_NAME_SIZE - 1},
    {"proxy_url", kind::base64, kWhole},
    {"username", kind::text, kWhole},
    {"password", kind::text, kWhole},
    {"allow_plain_login", kind::onoff, kNumberMax},
    {"cookie", kind::text, kWhole},
    {"ftpport", kind::text, kWhole},
    {"debug", kind::count, kNumberMax},
    // zqsd transfers, memory disks, write caches.
    {"pack", kind::text, 15},
    {"size", kind::size, kNumberMax},
    {"wcache", kind::text, 4095},
    {"wcache_read", kind::count, kNumberMax},
    {"wcache_max_size", kind::size, kNumberMax},
    // Image writers: the source's size and compression (the case metadata
    // is the EWF writer's own table).
    {"fsize", kind::size, kNumberMax},
    {"pack_level", kind::count, kNumberMax},
};

const key_rule* find_rule(const char* key) {
  for (const key_rule& r : kKeys)
    if (strcmp(r.name, key) == 0) return &r;
  static const key_rule kCase{"", kind::header, kSmifHeaderValueMax};
  for (const smif_header_key& h : smif_header_keys)
    if (strcmp(h.key, key) == 0) return &kCase;
  return nullptr;
}

bool whole_int(const char* v, long long lo, long long hi) {
  const char* digits = *v == '+' || *v == '-' ? v + 1 : v;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long long n = strtoll(v, &end, 10);
  return errno == 0 && *end == 0 && n >= lo && n <= hi;
}

// Why a number the key's kind bounds is out of its range, or null.
const char* number_range_fault(kind k, const char* v) {
  if (k == kind::sectors && *v) {
    // The layer multiplies by the sector size into a signed byte offset: a
    // negative count or one past 63 bits even at 512 bytes a sector would
    // reach the driver as a huge unsigned offset.
    const long long n = strtoll(v, nullptr, 10);
    if (n < 0) return "has a negative value";
    if (n > INT64_MAX / 512) return "has a value whose byte offset passes 2^63 even at 512 bytes a sector";
    return nullptr;
  }
  if (!*v || !whole_int(v, INT32_MIN, INT32_MAX)) return nullptr;
  const long long n = strtoll(v, nullptr, 10);
  if (k == kind::count && n < 0) return "has a negative value";
  // Any other number would read as 0, and turn off what it may look to
  // turn on.
  if (k == kind::onoff && n != 0 && n != 1) return "has a value other than 0 or 1";
  if (k == kind::sector && n != 0 && !bd_sector_size_valid(static_cast<int32_t>(n)))
    return "has a value that is no sector size (512, 1024, 2048 or 4096)";
  return nullptr;
}

// An empty value is the key's default, as every reader takes it.
bool value_usable(kind k, const char* v) {
  if (!*v) return true;
  uint64_t size = 0;
  uint32_t flags = 0;
  switch (k) {
    case kind::text:
    case kind::header:  // checked on its own, with its reason
      return true;
    case kind::base64:
      return str_base64_is_valid(v) != 0;
    case kind::int32:
    case kind::count:
    case kind::onoff:
    case kind::sector:
      return whole_int(v, INT32_MIN, INT32_MAX);
    case kind::sectors:
      return whole_int(v, INT64_MIN, INT64_MAX);
    case kind::size:
      return str_parse_size_whole(v, INT64_MAX, &size) == 0;
    case kind::flags:
      return os_sflag2pf_check(v, &flags) == 0;
  }
  return false;
}

// Why the unescaped value cannot be read as typed, or "" when it can. The
// reasons never quote the value: it may be a secret.
std::string value_refusal(const key_rule& rule, char* value) {
  // Measured as the readers take it, untrimmed.
  if (rule.max != kWhole && strlen(value) > rule.max)
    return "has a value longer than " + std::to_string(rule.max) + " bytes";
  if (rule.k == kind::header) {
    const char* bad = smif_header_value_check(value);
    return bad ? std::string("has a value that ") + bad : std::string();
  }
  // Checked as the readers take it: a blank that a decoded "%20" put
  // around it would pass a trimmed check and then change what is read.
  if (!value_usable(rule.k, value)) return "has an unusable value";
  const char* range = number_range_fault(rule.k, value);
  return range ? range : std::string();
}

// A key is named in messages only when it looks like one: a mistyped
// separator can put a secret into the key's place.
int refuse_key(const std::string& key, const char* why, int item, errp_rec* errp) {
  if (url_query_key_showable(key.c_str()))
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key [%s] %s", key.c_str(), why);
  else
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key %d of the name %s", item, why);
  return VERR_INVALID_PARAMETER;
}

// What of a name's query the system reads. foreign: keys no layer reads
// are someone else's (an HTTP URL's query goes to its server, and a
// plug-in reads what keys it likes). http: only the keys that the block
// layer, the URL driver and (with "wcache") the write cache read from an
// HTTP name are the system's; an item that some other driver would read
// is the server's, sent as typed.
struct key_scope {
  bool foreign;
  bool http;
  bool cached;
  const bd_drv* drv;  // the driver the open would pick, or null
};

key_scope scope_of(const char* name, uint32_t flags) {
  if (url_get_type(name) == URL_TYPE_HTTP) return {true, true, url_query_exist(name, "wcache") != 0, nullptr};
  if (url_is_plain_path(name) && !(flags & BD_OPEN_PROBE)) return {false, false, false, &bd_drv_file};
  const bd_drv* drv = bd_find_drv(name, flags);
  return {drv && drv->type == BD_DRV_PLUGIN, false, false, drv};
}

const key_rule* rule_in_scope(const std::string& key, const key_scope& sc) {
  const key_rule* rule = find_rule(key.c_str());
  if (!rule || !sc.http) return rule;
  if (curl_is_sys_key(key.c_str())) return rule;
  return sc.cached && (key == "wcache_read" || key == "wcache_max_size") ? rule : nullptr;
}

// The decoded values of the keys read so far, wiped when the check ends:
// some are secrets.
struct seen_values {
  std::vector<std::pair<std::string, std::string>> items;
  ~seen_values() {
    for (auto& [key, value] : items) explicit_bzero(value.data(), value.size());
  }
  // False when the key came before with another value: every reader takes
  // the first, and the second would be dropped without a word.
  bool add(const std::string& key, const char* value) {
    for (const auto& [k, v] : items)
      if (k == key) return v == value;
    items.emplace_back(key, value);
    return true;
  }
};

// Why the value (trimmed, as every lookup trims it) cannot be read as typed,
// or "" when it can; its decoded form is added to seen.
std::string value_why(const std::string& key, const key_rule& rule, char* raw, seen_values& seen) {
  if (const char* fault = str_url_arg_fault(raw)) return std::string("has a value that ") + fault;
  char value[URL_BUF_SIZE];
  std::string why = str_unescape_url_args(raw, value, sizeof(value)) != 0 ? "has an unusable value"
                                                                          : value_refusal(rule, value);
  if (why.empty() && !seen.add(key, value)) why = "is given twice with different values";
  explicit_bzero(value, sizeof(value));
  return why;
}

// The white space every lookup trims from a key and its value.
constexpr const char* kBlanks = " \t\r\n\v\f";
// A case value is stored as typed, but blanks typed around it are dropped
// by every lookup (and at the end of a name, by its trimming): the header
// would hold another value than the one typed.
constexpr const char* kCaseBlanks =
    "has blanks typed around its value, which would be dropped: write %20 for a blank that belongs to it";

bool blank_at(char c) { return c != 0 && strchr(kBlanks, c) != nullptr; }

// One item "key=value" of the query; 0 when it is usable.
int check_item(std::string text, int item, const key_scope& sc, seen_values& seen, errp_rec* errp) {
  const bool foreign = sc.foreign;
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    if (foreign) return 0;
    // No reader takes such an item: a key=value mistyped would go without
    // a word.
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "query item %d of the name is not key=value", item);
    return VERR_INVALID_PARAMETER;
  }
  text[eq] = 0;
  const std::string key = str_trim(text.data());
  const key_rule* rule = rule_in_scope(key, sc);
  if (!rule) return foreign ? 0 : refuse_key(key, "is not a key of any device", item, errp);
  const char* typed = text.data() + eq + 1;
  if (rule->k == kind::header && *typed && (blank_at(typed[0]) || blank_at(typed[strlen(typed) - 1]))) {
    explicit_bzero(text.data(), text.size());
    return refuse_key(key, kCaseBlanks, item, errp);
  }
  const std::string why = value_why(key, *rule, str_trim(text.data() + eq + 1), seen);
  explicit_bzero(text.data(), text.size());
  return why.empty() ? 0 : refuse_key(key, why.c_str(), item, errp);
}

// An open for writing that the name's own flags make read-only would
// create or empty the device and then fail every write.
int refuse_read_only(const char* name, uint32_t flags, errp_rec* errp) {
  const bool writes = !(flags & OS_FILE_RDONLY) && (flags & (OS_FILE_WRONLY | OS_FILE_RDWR));
  if (!writes || !url_query_exist(name, "flags")) return 0;
  char words[256];
  url_get_query_str(name, "flags", "", words, sizeof(words));
  if (!(os_sflag2pf(words) & OS_FILE_RDONLY)) return 0;
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "query key [flags]: readonly, and the device is opened for writing");
  return VERR_INVALID_PARAMETER;
}

// A packing level that the device would not read: the run would go on
// packing at another level, or not at all, without a word.
int refuse_unread_level(const char* name, uint32_t flags, const key_scope& sc, errp_rec* errp) {
  if (sc.foreign || !url_query_exist(name, "pack_level")) return 0;
  const bool writes = !(flags & OS_FILE_RDONLY) && (flags & (OS_FILE_WRONLY | OS_FILE_RDWR));
  if (writes && bd_drv_can(sc.drv, BD_CAP_PACK_LEVEL)) return 0;
  ERRP_SET(errp, VERR_INVALID_PARAMETER,
           "query key [pack_level] is not read by this device: only a VMDK or E01 image being written takes it");
  return VERR_INVALID_PARAMETER;
}

}  // namespace

int bd_name_check(const char* name, uint32_t flags, errp_rec* errp) {
  // Refused here, once, with the reason: every later look at the name
  // (probes, renderings, lookups) would fail again without saying why.
  if (const char* why = name ? url_parse_error(name) : nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "the name does not parse: %s", why);
    return VERR_INVALID_PARAMETER;
  }
  if (const int rc = name ? bd_local_name_check(name, errp) : 0; rc != 0) return rc;
  const char* mark = name ? strchr(name, '?') : nullptr;
  if (!mark) return 0;
  const key_scope sc = scope_of(name, flags);
  seen_values seen;
  int item = 0;
  for (const char* p = mark + 1;;) {
    const size_t n = strcspn(p, "&");
    ++item;
    // Empty items are skipped by every lookup.
    if (p + strspn(p, " \t\r\n\v\f") < p + n) {
      const int rc = check_item(std::string(p, n), item, sc, seen, errp);
      if (rc != 0) return rc;
    }
    if (!p[n]) break;
    p += n + 1;
  }
  int rc = refuse_read_only(name, flags, errp);
  if (rc == 0) rc = refuse_unread_level(name, flags, sc, errp);
  return rc != 0 ? rc : bd_cipher_check(name, errp);
}

int bd_name_check_typed(const char* typed, errp_rec* errp) {
  if (!typed) return 0;
  std::string name = typed;
  url_text_normalize(name.data());
  name.resize(strlen(name.c_str()));
  const std::string_view raw(typed);
  // The name read is a piece of the text typed ('\\' read as '/'), past the
  // blanks and quotes dropped before it.
  const auto read_at = [&](size_t at) {
    for (size_t i = 0; i < name.size(); ++i)
      if (raw[at + i] != name[i] && !(raw[at + i] == '\\' && name[i] == '/')) return false;
    return true;
  };
  size_t at = 0;
  while (at + name.size() <= raw.size() && !read_at(at) &&
         (blank_at(raw[at]) || raw[at] == '"' || raw[at] == '\''))
    ++at;
  const size_t end = at + name.size();
  const size_t mark = name.find('?');
  int rc = 0;
  // Blanks dropped right after the name, which has a query: typed after
  // the value of its last item.
  if (end < raw.size() && read_at(at) && blank_at(raw[end]) && mark != std::string::npos) {
    const size_t last = name.rfind('&');
    const std::string item = name.substr(last == std::string::npos || last < mark ? mark + 1 : last + 1);
    const size_t eq = item.find('=');
    std::string key = item.substr(0, eq == std::string::npos ? 0 : eq);
    key = str_trim(key.data());
    const key_rule* rule = eq == std::string::npos ? nullptr : find_rule(key.c_str());
    if (rule && rule->k == kind::header)
      rc = refuse_key(key, kCaseBlanks, 1 + static_cast<int>(std::count(name.begin() + mark, name.end(), '&')),
                      errp);
  }
  explicit_bzero(name.data(), name.size());  // it may hold a password
  return rc;
}

namespace {

// Values of keys no reader vouches for are hidden; a key that may be a
// secret goes whole. An empty item stays as it is.
int key_hiding(const char* key) {
  std::string work = key;
  const char* k = str_trim(work.data());
  return find_rule(k) ? URL_KEY_SHOW : url_key_hide_unknown(k);
}

}  // namespace

void bd_name_rule_register() { url_name_rule_set(key_hiding); }

char* bd_name_hide(const char* name, char* out) { return url_name_hide_as(name, out, key_hiding); }

void bd_name_scrub(char* name) { url_scrub_keys(name, key_hiding); }
