// Files on HTTP, HTTPS, FTP, FTPS, SCP and SFTP servers as read-only block
// devices, through libcurl's easy interface: one handle per device, one
// byte-range transfer per read, so the connection stays open across reads.
//
// A read trusts only bytes that are known to start at the offset asked
// for, of the file the open found: an HTTP request carries the file's
// validator as If-Range, and the answer must be 206 with one Content-Range
// that matches the request and the file's size, or a 200 that proves to be
// the whole file opened. A server that ignores byte ranges sends such a
// whole file to every request: that answer is read as one stream, the
// bytes before the read's offset dropped and the transfer paused between
// reads, so that the next read goes on where the last one ended (a read
// before that point asks anew, and drops again). SCP, which has no ranges,
// serves offset 0 only. Every other transfer stops once the reader's buffer
// is full; each read is bounded by the read time-out, and ends at once when
// the device's owner asks it to stop.
#define LOG_TAG "block2"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_curl_answer.h"
#include "libblock/bd_curl_text.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libnet/libnet.h"
#include "libnet/proxy_conf.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_flag.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_wiped.h"
#include "libssl/libssl.h"

namespace {

enum : int32_t { KIND_HTTP = 1, KIND_HTTPS = 2, KIND_FTP = 4, KIND_FTPS = 8, KIND_SCP = 16, KIND_SFTP = 32 };

struct curl_state {
  CURL* curl;
  // Runs every transfer of the device and keeps its connections between
  // them; its short waits let a stop request end a transfer at once.
  CURLM* multi;
  proxy_info proxy;
  int32_t connect_timeout;
  int32_t timeout;
  char* cookie;
  // The cookie as host-only entries of libcurl's cookie engine, for the
  // URL's own host: a redirect to another host does not carry it.
  std::vector<std::string> cookie_lines;
  bool target_ipv4;  // the URL's host is an IPv4 address
  char* username;
  char* password;
  char* ftpport;
  bool userinfo;  // the URL itself holds a user name or password
  int32_t debug;
  volatile int32_t* abort;  // the owner's stop request, or null
  uint8_t* buf;
  size_t size;
  size_t total;
  int32_t kind;
  uint8_t tls;
  // The URL handed to libcurl: the system's query keys and the user
  // information taken out.
  std::string url;
  // The file as the open found it, and its validator as sent (HTTP).
  curl_file_id id;
  curl_slist* if_range;
  // What the current answer has told of itself.
  curl_answer answer;
  int64_t offset;  // where the current read starts
  bool checked;    // the answer's status was checked before its first byte
  bool full;       // the transfer was stopped because the buffer is full
  // A whole-file answer read as one stream (a server that ignores ranges).
  bool stream;                // the current answer is one
  bool live;                  // its transfer waits, paused, in the multi handle
  int64_t stream_pos;         // the file offset just past every byte it delivered
  uint64_t skip;              // its bytes still to drop before the read's own
  bool skipped;               // some were dropped since the last look
  std::vector<uint8_t> held;  // bytes past the last read's buffer; they end at stream_pos
  uint64_t deadline;          // os_time_ms by which the read must end; 0 for none
  int fault_code;     // the verrno of a refused answer
  std::string fault;  // why a read refused the answer
  char errbuf[CURL_ERROR_SIZE];
};

std::mutex g_global_lock;
bool g_global_started = false;
// Each name's file as the process first opened it: a reopen after a failure
// must find the same file, or the run would go on with another version.
std::map<std::string, curl_file_id> g_first_seen;

int32_t curl_url_kind(const char* url) {
  static const struct {
    const char* prefix;
    int32_t kind;
  } kKinds[] = {{"ftp://", KIND_FTP},   {"ftps://", KIND_FTPS}, {"http://", KIND_HTTP},
                {"https://", KIND_HTTPS}, {"scp://", KIND_SCP},   {"sftp://", KIND_SFTP}};
  for (const auto& k : kKinds)
    if (strncmp(url, k.prefix, strlen(k.prefix)) == 0) return k.kind;
  return -1;
}

bool is_http(const curl_state* st) { return st->kind == KIND_HTTP || st->kind == KIND_HTTPS; }
bool is_ssh(const curl_state* st) { return st->kind == KIND_SCP || st->kind == KIND_SFTP; }

// Seconds of a time-out key: 0 or not a number gives the default, and the
// value is kept within 1..600.
int32_t timeout_key(const char* url, const char* key, int32_t def) {
  int v = url_get_query_int(url, key, def);
  if (v == 0) v = def;
  return v < 1 ? 1 : v > 600 ? 600 : v;
}

char* dup_key(const char* url, const char* key) {
  if (!url_query_exist(url, key)) return nullptr;
  str_wiped v(URL_BUF_SIZE);
  return os_strdup(url_get_query_str(url, key, "", v.data(), v.size()));
}

void state_free(curl_state* st) {
  if (!st) return;
  if (st->live) curl_multi_remove_handle(st->multi, st->curl);
  if (st->curl) curl_easy_cleanup(st->curl);
  if (st->multi) curl_multi_cleanup(st->multi);
  for (char* p : {st->cookie, st->username, st->password, st->ftpport}) {
    if (p) explicit_bzero(p, strlen(p));
    os_free(p);
  }
  for (std::string& line : st->cookie_lines) explicit_bzero(line.data(), line.size());
  explicit_bzero(&st->proxy, sizeof(st->proxy));
  curl_slist_free_all(st->if_range);
  delete st;
}

// libcurl's verbose lines, where libcurl would write them (standard error),
// with credentials masked and the server's control bytes made visible.
int curl_debug_cb(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) {
    const char mark = type == CURLINFO_TEXT ? '*' : type == CURLINFO_HEADER_IN ? '<' : '>';
    const std::string masked = curl_mask_debug(data, size);
    const std::string text = curl_visible(masked.data(), masked.size());
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
      fprintf(stderr, "%c %.*s", mark, static_cast<int>(end - start), text.c_str() + start);
      start = end;
    }
    if (!text.empty() && text.back() != '\n') fputc('\n', stderr);
  }
  return 0;
}

// Header lines of the answers of one transfer, for what they tell of the
// file (HTTP only: FTP hands its facts over as header text too).
size_t curl_header_cb(char* data, size_t size, size_t n, void* priv) {
  auto* st = static_cast<curl_state*>(priv);
  const size_t len = size * n;
  if (is_http(st)) curl_answer_line(&st->answer, data, len);
  return len;
}

// The size probe keeps no body.
size_t curl_drop_cb(char*, size_t size, size_t n, void*) { return size * n; }

// A stop request of the device's owner ends a transfer, also one that
// waits for a server that has gone silent.
int curl_progress_cb(void* priv, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* st = static_cast<const curl_state*>(priv);
  return os_flag_get(st->abort) ? 1 : 0;
}

// Past the read's deadline: the read time-out, counted anew while bytes
// before the read's offset are dropped (a whole-file answer read from its
// start may take longer than that to reach it).
bool read_timed_out(curl_state* st) {
  if (st->deadline == 0) return false;
  const uint64_t now = os_time_ms();
  if (st->skipped) st->deadline = now + static_cast<uint64_t>(st->timeout) * 1000;
  st->skipped = false;
  if (now < st->deadline) return false;
  snprintf(st->errbuf, sizeof st->errbuf, "Operation timed out: the read did not end within %d seconds",
           static_cast<int>(st->timeout));
  return true;
}

// One transfer of the easy handle c, as curl_easy_perform would run it, but
// in waits of at most 200 ms, after each of which a stop request of the
// device's owner ends it (libcurl's own loop looks only once a second).
// The transfer of a whole-file answer whose reader's buffer is full is not
// ended but paused, and left in the multi handle for the next read
// (st->live); one already there goes on.
CURLcode curl_perform(curl_state* st, CURL* c) {
  if (!st->live && curl_multi_add_handle(st->multi, c) != CURLM_OK) return CURLE_FAILED_INIT;
  st->live = false;
  CURLcode rc = CURLE_OK;
  for (int running = 1; running;) {
    if (curl_multi_perform(st->multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running && st->stream && st->total == st->size && curl_easy_pause(c, CURLPAUSE_RECV) == CURLE_OK) {
      st->live = true;
      return CURLE_OK;
    }
    if (running && os_flag_get(st->abort)) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (running && read_timed_out(st)) {
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (running && curl_multi_poll(st->multi, nullptr, 0, 200, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  if (rc == CURLE_OK) {
    int left = 0;
    rc = CURLE_FAILED_INIT;
    while (const CURLMsg* m = curl_multi_info_read(st->multi, &left))
      if (m->msg == CURLMSG_DONE && m->easy_handle == c) rc = m->data.result;
  }
  curl_multi_remove_handle(st->multi, c);
  return rc;
}

// Whether the answer that is about to deliver body bytes holds the bytes
// of the current read. Only HTTP answers need the check: FTP and SFTP seek
// on the server, and SCP is read from offset 0 only. A 200 is held against
// the file as a whole (it starts at its first byte): proven, it becomes the
// stream the reads take their bytes from.
bool answer_fits(curl_state* st) {
  if (!is_http(st)) return true;
  long code = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const bool whole = code == 200;
  const int64_t first = whole ? 0 : st->offset;
  const int64_t last = whole ? st->id.size - 1 : st->offset + static_cast<int64_t>(st->size) - 1;
  st->fault_code =
      curl_answer_check(st->answer, code, length, st->id, first, last, st->if_range != nullptr, &st->fault);
  if (st->fault_code != 0 || !whole) return st->fault_code == 0;
  if (st->offset > 0) LOG_DBG("the server ignores byte ranges: its whole file is read from the start\n");
  st->stream = true;
  st->stream_pos = 0;
  st->skip = static_cast<uint64_t>(st->offset);
  st->held.clear();
  return true;
}

// Bytes of a whole-file answer: those before the read's offset are dropped,
// the read's own fill its buffer, and what comes past a full buffer is held
// for the next read. Once the buffer is full the transfer pauses: the
// bytes offered then come again when it goes on.
size_t stream_take(curl_state* st, const char* data, size_t len) {
  if (st->total == st->size) return CURL_WRITEFUNC_PAUSE;
  const size_t drop = static_cast<size_t>(std::min<uint64_t>(st->skip, len));
  st->skip -= drop;
  st->skipped = st->skipped || drop > 0;
  const size_t take = std::min(len - drop, st->size - st->total);
  if (take) memcpy(st->buf + st->total, data + drop, take);
  st->total += take;
  st->held.insert(st->held.end(), data + drop + take, data + len);
  st->stream_pos += static_cast<int64_t>(len);
  return len;
}

// Body bytes go into the reader's buffer; once it is full the transfer is
// stopped, since whatever follows is not part of this read.
size_t curl_write_cb(char* data, size_t size, size_t n, void* priv) {
  auto* st = static_cast<curl_state*>(priv);
  const size_t len = size * n;
  if (!st->checked) {
    if (!answer_fits(st)) return CURL_WRITEFUNC_ERROR;
    st->checked = true;
  }
  if (st->stream) return stream_take(st, data, len);
  const size_t room = st->size - st->total;
  const size_t take = len < room ? len : room;
  if (take) memcpy(st->buf + st->total, data, take);
  st->total += take;
  // SCP sends the whole file: it is stopped as soon as the buffer is full.
  if (take < len || (st->kind == KIND_SCP && st->total == st->size)) {
    st->full = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Redirects never leave the URL's own level of protection: HTTPS goes to
// HTTPS only, HTTP to HTTP or HTTPS.
const char* redirect_protocols(int32_t kind) {
  switch (kind) {
    case KIND_HTTPS:
      return "https";
    case KIND_HTTP:
      return "http,https";
    case KIND_FTP:
      return "ftp";
    case KIND_FTPS:
      return "ftps";
    case KIND_SCP:
      return "scp";
    default:
      return "sftp";
  }
}

// "host:port" of the proxy, an IPv6 address in brackets.
std::string proxy_host_port(const proxy_info& proxy) {
  const bool v6 = strchr(proxy.ip, ':') != nullptr;
  std::string text(v6 ? "[" : "");
  text.append(proxy.ip).append(v6 ? "]:" : ":").append(std::to_string(proxy.port));
  return text;
}

// The options of every easy handle of the device; a libcurl error code.
CURLcode curl_init_state(curl_state* st, CURL* c, errp_rec* errp) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, o, v);
  };
  set(CURLOPT_URL, st->url.c_str());
  set(CURLOPT_ERRORBUFFER, st->errbuf);
  // Also for plain URLs, which may be redirected to HTTPS.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, ssl_ca_file());
  if (is_ssh(st)) {
    // The server must be one the user has accepted before.
    const char* home = os_getenv("HOME");
    if (!home || !*home) {
      ERRP_SET(errp, VERR_ACCESS_DENIED, "HOME is not set: the server's host key cannot be checked");
      return CURLE_FAILED_INIT;
    }
    const std::string known = std::string(home) + "/.ssh/known_hosts";
    if (access(known.c_str(), R_OK) != 0) {
      ERRP_SET(errp, VERR_ACCESS_DENIED, "no readable %s: the server's host key cannot be checked",
               known.c_str());
      return CURLE_FAILED_INIT;
    }
    set(CURLOPT_SSH_KNOWNHOSTS, known.c_str());
  }
  for (const std::string& line : st->cookie_lines) set(CURLOPT_COOKIELIST, line.c_str());
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(st->connect_timeout));
  set(CURLOPT_TIMEOUT, static_cast<long>(st->timeout));
  // A Referer would carry the URL's query or user information to whatever
  // host a redirect names.
  set(CURLOPT_AUTOREFERER, st->userinfo || st->url.find('?') != std::string::npos ? 0L : 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 16L);
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FAILONERROR, 1L);
  // Larger pieces: fewer callbacks and socket reads per block.
  set(CURLOPT_BUFFERSIZE, 512L * 1024);
  set(CURLOPT_WRITEFUNCTION, curl_write_cb);
  set(CURLOPT_WRITEDATA, st);
  set(CURLOPT_PRIVATE, st);
  set(CURLOPT_HEADERFUNCTION, curl_header_cb);
  set(CURLOPT_HEADERDATA, st);
  set(CURLOPT_XFERINFOFUNCTION, curl_progress_cb);
  set(CURLOPT_XFERINFODATA, st);
  set(CURLOPT_NOPROGRESS, 0L);
  if (st->kind == KIND_FTP || st->kind == KIND_FTPS) {
    if (st->username && st->password) {
      const std::string up = std::string(st->username) + ":" + st->password;
      set(CURLOPT_USERPWD, up.c_str());
    } else if (st->username) {
      set(CURLOPT_USERNAME, st->username);
    }
    if (st->ftpport) set(CURLOPT_FTPPORT, st->ftpport);
  } else {
    if (st->username) set(CURLOPT_USERNAME, st->username);
    if (st->password) set(CURLOPT_PASSWORD, st->password);
  }
  if (st->proxy.proto != PROXY_NONE) {
    set(CURLOPT_PROXY, proxy_host_port(st->proxy).c_str());
    // The proxy resolves the target's name, as the network layer's SOCKS
    // connections do: the name never reaches the local resolver. SOCKS4
    // carries an IPv4 address as such (proxies without 4a take it).
    set(CURLOPT_PROXYTYPE, st->proxy.proto == PROXY_SOCKS4
                               ? static_cast<long>(st->target_ipv4 ? CURLPROXY_SOCKS4 : CURLPROXY_SOCKS4A)
                           : st->proxy.proto == PROXY_SOCKS5 ? static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME)
                                                             : static_cast<long>(CURLPROXY_HTTP));
    if (st->proxy.user[0]) set(CURLOPT_PROXYUSERNAME, st->proxy.user);
    if (st->proxy.pwd[0]) set(CURLOPT_PROXYPASSWORD, st->proxy.pwd);
    if (st->tls) set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    // The chosen proxy is used for every host: libcurl would otherwise let
    // a no_proxy variable send the transfer around it, unseen.
    set(CURLOPT_NOPROXY, "");
  } else {
    // The network layer has decided: no proxy, whatever libcurl would take
    // from the environment on its own.
    set(CURLOPT_PROXY, "");
  }
  if (st->if_range) set(CURLOPT_HTTPHEADER, st->if_range);
  set(CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps,scp,sftp");
  set(CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(st->kind));
  if (st->debug) {
    set(CURLOPT_DEBUGFUNCTION, curl_debug_cb);
    set(CURLOPT_VERBOSE, 1L);
  }
  if (rc != CURLE_OK) ERRP_SET(errp, VERR_GENERAL_FAILURE, "curl_easy_setopt: %s", curl_easy_strerror(rc));
  return rc;
}

// libcurl's own text for a failed transfer. Through a proxy the text says
// which proxy, and a refused tunnel says what the proxy answered: libcurl
// alone reports it as a bare "HTTP response code said error", which reads
// like the server's refusal.
std::string curl_err_text(const curl_state* st, CURL* c, CURLcode rc) {
  std::string text = st->errbuf[0] ? st->errbuf : curl_easy_strerror(rc);
  if (st->proxy.proto == PROXY_NONE) return text;
  long connect_code = 0;
  if (curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code >= 300) {
    text = "the proxy refused the tunnel with HTTP " + std::to_string(connect_code);
    if (connect_code == 401 || connect_code == 407) text += ": proxy user or password refused";
  }
  return text + " (through " + conf_proxy_id_2_str(st->proxy.proto) + " proxy " + proxy_host_port(st->proxy) + ")";
}

// A new easy handle with the device's options, or null with errp filled.
CURL* new_handle(curl_state* st, errp_rec* errp) {
  CURL* c = curl_easy_init();
  if (!c) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  if (curl_init_state(st, c, errp) != CURLE_OK) {
    curl_easy_cleanup(c);
    return nullptr;
  }
  return c;
}

// The file's size: HEAD for HTTP, SIZE for FTP, stat for SFTP, the
// protocol's own announcement for SCP; for HTTP also the file's validator
// (st->answer). 0 or -1 with errp filled.
int curl_get_len(curl_state* st, int64_t* len, errp_rec* errp) {
  CURL* c = new_handle(st, errp);
  if (!c) return -1;
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_drop_cb);
  curl_off_t got = -1;
  // A server that leaves out the length is asked again a few times.
  for (int i = 0; i < 5 && got < 0; ++i) {
    st->errbuf[0] = 0;
    st->answer = curl_answer{};
    const CURLcode rc = curl_perform(st, c);
    if (rc != CURLE_OK) {
      const std::string why = curl_err_text(st, c, rc);
      LOG_DBG("error: %s\n", why.c_str());
      ERRP_SET(errp, rc == CURLE_ABORTED_BY_CALLBACK ? VERR_CANCELLED : VERR_GENERAL_FAILURE, "%s", why.c_str());
      curl_easy_cleanup(c);
      return -1;
    }
    const CURLcode irc = curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &got);
    LOG_DBG("CONTENT_LENGTH_DOWNLOAD ret=%d d=%lld\n", static_cast<int>(irc), static_cast<long long>(got));
    if (irc != CURLE_OK) got = -1;
  }
  curl_easy_cleanup(c);
  if (got <= 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unknown file size or zero-length file");
    return -1;
  }
  if (got > INT64_MAX / 2) {
    ERRP_SET(errp, VERR_BAD_FILE_DATA, "the server reports size %lld, which no file has", static_cast<long long>(got));
    return -1;
  }
  *len = got;
  return 0;
}

// The proxy of the device, as the network layer chooses it from the keys
// proxy_url (Base64) and proxy, or the environment. 0 or -1.
int choose_proxy(curl_state* st, const char* url, errp_rec* errp) {
  const int rc = conf_proxy_get_by_keys(url, &st->proxy, errp);
  if (rc < 0) return -1;
  if (rc != 0) st->proxy.proto = PROXY_NONE;
  return 0;
}

// Reads the driver's query keys (the URL holds its query). 0 or -1.
int read_keys(curl_state* st, const char* url, errp_rec* errp) {
  st->connect_timeout = timeout_key(url, "connect_timeout", 6);
  st->timeout = timeout_key(url, "read_timeout", 15);
  auto replace = [](char*& field, char* v) {
    if (!v) return;
    if (field) explicit_bzero(field, strlen(field));
    os_free(field);
    field = v;
  };
  replace(st->username, dup_key(url, "username"));
  replace(st->password, dup_key(url, "password"));
  st->cookie = dup_key(url, "cookie");
  st->ftpport = dup_key(url, "ftpport");
  st->debug = url_get_query_int(url, "debug", 0);
  return choose_proxy(st, url, errp);
}

// The host libcurl itself finds in the URL: an IPv6 address without
// brackets and zone, as libcurl compares it; "" when it finds none.
std::string target_host(const std::string& url) {
  CURLU* u = curl_url();
  char* host = nullptr;
  const bool got = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                   curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  std::string h = got ? host : "";
  curl_free(host);
  curl_url_cleanup(u);
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, std::min(h.find('%'), h.size() - 1) - 1);
  return h;
}

// The cookie as entries for the URL's own host. 0 or -1.
int bind_cookie(curl_state* st, errp_rec* errp) {
  const std::string h = target_host(st->url);
  if (curl_cookie_lines(st->cookie, h.c_str(), st->kind == KIND_HTTPS, &st->cookie_lines) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "cookie is not a list of name=value items of printable characters");
    return -1;
  }
  return 0;
}

// The file's identity from the size probe, held against the one this
// process found at its first open of the name; its validator becomes the
// If-Range of every read. 0 or -1 with errp filled.
int know_file(curl_state* st, int64_t size, errp_rec* errp) {
  st->id = is_http(st) ? curl_file_id_of(st->answer, size) : curl_file_id{size, "", ""};
  {
    // Keyed by the user and the URL as sent (a user's relative path names
    // that user's file); a password is not kept for the life of the process.
    const std::string key = std::string(st->username ? st->username : "") + "\n" + st->url;
    const std::lock_guard<std::mutex> hold(g_global_lock);
    const auto seen = g_first_seen.emplace(key, st->id);
    if (!seen.second && !curl_same_file(seen.first->second, st->id)) {
      ERRP_SET(errp, VERR_DISK_CHANGED, "the file changed on the server since it was first opened");
      return -1;
    }
  }
  const std::string v = curl_if_range(st->id);
  if (v.empty()) return 0;
  // Server text in a request header: one line of printable characters only.
  for (const char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return 0;
  st->if_range = curl_slist_append(nullptr, ("If-Range: " + v).c_str());
  if (!st->if_range) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  return 0;
}

// Ends a whole-file answer: its transfer, paused, is dropped.
void stream_end(curl_state* st) {
  if (st->live) curl_multi_remove_handle(st->multi, st->curl);
  st->live = st->stream = false;
  st->held.clear();
  st->skip = 0;
}

// Whether the whole-file answer under way serves a read at offset: it has
// not passed it yet, and either holds all the read asks or its transfer
// waits to go on. Its held bytes up to the read's end go into the buffer
// (those before it are dropped), and the bytes still to drop before the
// read's own are set.
bool stream_serves(curl_state* st, int64_t offset) {
  const int64_t next = st->stream_pos - static_cast<int64_t>(st->held.size());
  if (offset < next) return false;
  uint64_t drop = static_cast<uint64_t>(offset - next);
  const size_t have = st->held.size() - static_cast<size_t>(std::min<uint64_t>(drop, st->held.size()));
  if (!st->live && have < st->size) return false;
  const size_t from = st->held.size() - have;
  drop -= from;
  const size_t take = std::min(have, st->size);
  if (take) memcpy(st->buf, st->held.data() + from, take);
  st->held.erase(st->held.begin(), st->held.begin() + static_cast<std::ptrdiff_t>(from + take));
  st->total = take;
  st->skip = drop;
  return true;
}

void* bdrv_curl_open(const char* name, bd_open_args* args) {
  bd_dev* dev = args->dev;
  if (!bd_read_only(args->flags)) {
    BD_ERR(dev, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
    return nullptr;
  }
  {
    const std::lock_guard<std::mutex> hold(g_global_lock);
    if (!g_global_started) g_global_started = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    if (!g_global_started) {
      BD_ERR(dev, VERR_GENERAL_FAILURE, "curl_global_init failed");
      return nullptr;
    }
  }
  auto* st = new (std::nothrow) curl_state{};
  if (!st) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  st->multi = curl_multi_init();
  if (!st->multi) {
    BD_ERR(dev, VERR_NO_MEMORY, nullptr);
    state_free(st);
    return nullptr;
  }
  st->kind = curl_url_kind(name);
  st->tls = st->kind == KIND_HTTPS || st->kind == KIND_FTPS || is_ssh(st);
  st->abort = args->abort;
  {
    const parsed_url p(name);
    if (p.rc < 0) {
      BD_ERR(dev, VERR_INVALID_PARAMETER, "url_parser failed");
      state_free(st);
      return nullptr;
    }
    if (*p.url.user) st->username = os_strdup(p.url.user);
    if (*p.url.passwd) st->password = os_strdup(p.url.passwd);
    st->userinfo = *p.url.user || *p.url.passwd;
  }
  st->connect_timeout = 6;
  st->timeout = 15;
  if (strchr(name, '?') ? read_keys(st, name, &dev->err) != 0 : choose_proxy(st, name, &dev->err) != 0) {
    state_free(st);
    return nullptr;
  }
  // Only the server's own query items go to the server; the other kinds
  // have no query at all. The credentials travel apart from the URL.
  st->url = curl_strip_userinfo(curl_strip_sys_keys(name));
  if (!is_http(st)) st->url.erase(std::min(st->url.find('?'), st->url.size()));
  {
    // On the heap: a URL may lie at the bottom of nested device opens.
    std::vector<char> shown(URL_BUF_SIZE);
    LOG_DBG("url=[%s]\n", url_name_hide(name, shown.data()));
  }
  in_addr v4{};
  st->target_ipv4 = inet_pton(AF_INET, target_host(st->url).c_str(), &v4) == 1;
  if (st->cookie && is_http(st) && bind_cookie(st, &dev->err) != 0) {
    state_free(st);
    return nullptr;
  }

  int64_t size = 0;
  if (curl_get_len(st, &size, &dev->err) != 0 || know_file(st, size, &dev->err) != 0 ||
      !(st->curl = new_handle(st, &dev->err))) {
    state_free(st);
    return nullptr;
  }
  // Each read keeps its own time bound (curl_perform): a whole-file answer
  // read as one stream lasts as long as the reads that take it.
  curl_easy_setopt(st->curl, CURLOPT_TIMEOUT, 0L);
  dev->fsize = size;
  return st;
}

int bdrv_curl_close(void* handle) {
  state_free(static_cast<curl_state*>(handle));
  return 0;
}

ssize_t url_read_file(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) {
  auto* st = static_cast<curl_state*>(handle);
  if (offset < 0 || offset >= dev->fsize || len == 0) return 0;
  if (len > static_cast<uint64_t>(dev->fsize - offset)) len = static_cast<size_t>(dev->fsize - offset);
  if (st->kind == KIND_SCP && offset != 0) {
    BD_ERR(dev, VERR_NOT_SUPPORTED, "scp reads start at offset 0 only (offset=%lld)",
           static_cast<long long>(offset));
    return -1;
  }
  st->buf = static_cast<uint8_t*>(buf);
  st->size = len;
  st->total = 0;
  st->offset = offset;
  st->full = false;
  st->fault_code = 0;
  st->fault.clear();
  st->errbuf[0] = 0;
  st->skipped = false;
  st->deadline = os_time_ms() + static_cast<uint64_t>(st->timeout) * 1000;
  char range[64];
  str_sprintf_s(range, sizeof(range), "%lli-%lli", static_cast<long long>(offset),
                static_cast<long long>(offset + static_cast<int64_t>(len) - 1));
  if (st->stream && stream_serves(st, offset)) {
    if (st->total == st->size) {
      st->buf = nullptr;
      return static_cast<ssize_t>(st->total);
    }
    // The transfer goes on: the bytes it offered when it paused come first.
    st->checked = true;
    curl_easy_pause(st->curl, CURLPAUSE_CONT);
  } else {
    stream_end(st);
    st->checked = false;
    st->answer = curl_answer{};
    curl_easy_setopt(st->curl, CURLOPT_RANGE, st->kind == KIND_SCP ? nullptr : range);
  }
  const CURLcode rc = curl_perform(st, st->curl);
  st->buf = nullptr;
  if (rc != CURLE_OK || !st->live) {
    // Ended, or failed: a later read asks anew, except for the bytes that
    // the answer, whole, left held.
    if (rc != CURLE_OK) stream_end(st);
    st->live = false;
  }
  if (rc == CURLE_WRITE_ERROR && !st->checked && st->fault_code != 0) {
    LOG_DBG("error=%s\n", st->fault.c_str());
    BD_ERR(dev, st->fault_code, "%s", st->fault.c_str());
    return -1;
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && st->full)) {
    const std::string why = curl_err_text(st, st->curl, rc);
    // A transfer ended because the owner asked to stop is no fault: the run
    // reports its stop itself.
    const bool stopped = rc == CURLE_ABORTED_BY_CALLBACK && os_flag_get(st->abort);
    if (stopped)
      LOG_DBG("stopped on request: %s\n", why.c_str());
    else
      LOG_DBG("error=%s\n", why.c_str());
    BD_ERR(dev, rc == CURLE_ABORTED_BY_CALLBACK ? VERR_CANCELLED : VERR_GENERAL_FAILURE, "%s", why.c_str());
    return -1;
  }
  if (st->total == 0) {
    // Nothing arrived for a range inside the file: not the end of the data.
    BD_ERR(dev, VERR_GENERAL_FAILURE, "no data for %s bytes %s", is_http(st) ? "HTTP" : "the", range);
    return -1;
  }
  return static_cast<ssize_t>(st->total);
}

// Read-only: the shared refusal of a write.
ssize_t bdrv_curl_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) {
  return bd_no_write(dev, handle, offset, buf, len);
}

int bdrv_curl_probe(const char* name, uint32_t, void*) { return curl_url_kind(name) > 0 ? 0 : 1; }

int64_t bdrv_curl_size(bd_dev* dev, void*) { return dev->fsize; }

int bdrv_curl_ioctl(bd_dev* dev, void*, int code, void* rec, int len) {
  return bd_ioctl_image(dev, code, rec, len, BD_CLASS_IMAGE, "curl");
}

}  // namespace

const bd_drv bd_drv_curl = {
    .type = BD_DRV_CURL,
    .name = "curl",
    .bdrv_probe = bdrv_curl_probe,
    .bdrv_open = bdrv_curl_open,
    .bdrv_close = bdrv_curl_close,
    .bdrv_read = url_read_file,
    .bdrv_write = bdrv_curl_write,
    .bdrv_size = bdrv_curl_size,
    .bdrv_ioctl = bdrv_curl_ioctl,
};

const bd_drv* bdrv_curl_init() { return &bd_drv_curl; }

void bdrv_curl_exit() {
  const std::lock_guard<std::mutex> hold(g_global_lock);
  if (g_global_started) curl_global_cleanup();
  g_global_started = false;
  g_first_seen.clear();
}
