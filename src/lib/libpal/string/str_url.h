// URL texts and plain paths: parsing into parts, rebuilding, questions about
// a name, query keys read and edited in place, and renderings for log lines
// that never show a secret.
//
// URL texts live in buffers of URL_BUF_SIZE bytes (terminator included);
// functions that edit a URL in place take such a buffer. The one state is
// the rule by which device names are shown (url_name_rule_set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct str_map;

constexpr size_t URL_BUF_SIZE = 8192;
constexpr size_t URL_PART_SIZE = 4096;  // outputs of the protocol and host getters
// The buffer of a parsed record: the parts of a text of up to
// URL_BUF_SIZE - 1 characters with a terminator each, and "name" or "file"
// for a protocol the text does not spell out.
constexpr size_t URL_PARTS_SIZE = URL_BUF_SIZE + 16;

// The parts are NUL-terminated texts laid back to back in `data`; an absent
// part is "". The caller owns the record and the buffer.
struct str_url {
  char* protocol;  // "file" for a plain path, "name" for a "///..." text
  char* user;
  char* passwd;
  char* host;     // an IPv6 literal without its brackets
  uint16_t port;  // 0: none given
  char* path;     // "/" when a URL has none
  char* query;    // without the '?'
  char* hash;     // without the '#'
  char* data;
  uint32_t size;
};

// Set-query modes.
enum : int { URL_SET_ALWAYS = 1, URL_SET_NOT_EXIST = 2, URL_SET_EXIST = 3, URL_DEL_EXIST = 4 };

// URL classes of url_get_type.
enum : int {
  URL_TYPE_OTHER = 0,
  URL_TYPE_FILE = 1,
  URL_TYPE_HTTP = 3,
  URL_TYPE_ZQP = 4,
  URL_TYPE_FTP = 5,
  URL_TYPE_DEV = 8,
  URL_TYPE_NET = 9,
  URL_TYPE_NAME = 16,
};

// "set_always", "set_not_exist", "set_exist", "del_exist", else "unknown".
const char* url_query_mode_str(int mode);

// ---- Parsing and parts (str_url.cpp) ----

// In place: unquoting (blanks and enclosing quote pairs), then '\' -> '/'.
char* url_text_normalize(char* text);
// Clears the record and the buffer, then url_parser_imp. 0 or -1.
int url_parser(str_url* url, char* buf, size_t size, const char* text);
// -1 for a text of URL_BUF_SIZE characters or more, a port above 65535, an
// IPv6 host without its ']', brackets around anything but an IPv6 address
// (with an optional zone after '%'), or parts that do not fit the record's
// buffer (URL_PARTS_SIZE holds those of every text that is short enough).
// The protocol is a leading [A-Za-z][A-Za-z0-9+.-]* before "://"; a text
// without one is a plain path. User information is taken only from the
// authority (up to the first '/', '?' or '#').
int url_parser_imp(str_url* url, const char* text);
// Why url_parser refuses the text (its reason, which never quotes the
// text), or null when it parses.
const char* url_parse_error(const char* text);
// Where the password of the user information stands in a normalized text,
// as it is typed (percent-encoded): 0 with its offset and length (0 for
// "u:@h"), or -1 when the text carries none.
int url_password_span(const char* normalized, size_t* at, size_t* len);

int url_get_protocol(const char* text, char* out);  // out: URL_PART_SIZE
// "proto://..." or "file://..." when the text does not parse.
char* url_get_protocol_hint(const char* text, char* out);
// -1 when the text does not parse or has no host.
int url_get_host(const char* text, char* out);
// Copy result, or -1 when the text does not parse or the path is empty.
int url_get_path(const char* text, char* out, size_t size);
// The last component of the path, inside out; "" without a path.
char* url_get_path_name(const char* text, char* out, size_t size);
int url_get_type(const char* text);
// The explicit port, else 80 for http, 443 for https, else 0.
int url_get_port(const str_url* url);
int url_is_tcp(const str_url* url);
int url_is_ssl(const str_url* url);
// Rebuilds the text (with the password) into out (URL_BUF_SIZE).
char* url_fmt(const str_url* url, char* out);
// The non-empty parts but the password, one per line, on standard output.
void url_print(const str_url* url);

// 1 when host, written into a URL as url_fmt writes it (in brackets when it
// holds ':'), reads back from it as the whole host: not when it holds '@',
// a blank or a delimiter that ends a host, or brackets around anything but
// an IPv6 address. A host that fails would hand the credentials before it,
// or the connection, to some other name.
int url_host_fits(const char* host);

// 1 when the normalised name does not begin with a protocol and "://".
int url_is_plain_path(const char* name);
int url_is_absolute(const char* name);
int path_is_volume_index(const char* path);
// "///name/rest": name and rest (URL_BUF_SIZE each); keep_sep keeps the '/'
// that starts the rest. 0.
int url_split_name_path(const char* text, char* name, char* rest, int keep_sep);
char* url_mem_fmt(char* out, const void* addr, size_t size);  // "mem://%p_%zu"
int url_mem_scan(const char* text, void** addr, size_t* size);
// In place (URL_BUF_SIZE): quoted for display when the text holds a blank.
char* url_quote_dq(char* text);
char* url_quote_sq(char* text);

// A text parsed into a buffer of its own; rc is url_parser's result (-1
// also when no memory is left for the buffer). The buffer lives on the heap:
// names are parsed at every level of nested device opens.
struct parsed_url {
  str_url url{};
  std::unique_ptr<char[]> buf;
  int rc;
  explicit parsed_url(const char* text);
  parsed_url(const parsed_url&) = delete;
  parsed_url& operator=(const parsed_url&) = delete;
};

// ---- Query keys (str_url_query.cpp) ----

// The unescaped value, or def when the key is absent or text is null.
// 0, or 34 when out is too small (out emptied).
int url_get_query(const char* text, const char* key, const char* def, char* out, size_t size);
char* url_get_query_str(const char* text, const char* key, const char* def, char* out, size_t size);
char* url_get_query_dup(const char* text, const char* key, const char* def);  // os_free
int url_get_query_int(const char* text, const char* key, int def);
int64_t url_get_query_i64(const char* text, const char* key, int64_t def);
int64_t url_get_query_size(const char* text, const char* key, int64_t def);
int url_query_exist(const char* text, const char* key);
int url_query_exist_after_mark(const char* text, const char* key);
// key -> unescaped value (copied texts); null without a query. str_map_delete.
str_map* url_get_query_map(const char* text);

// The URL (URL_BUF_SIZE, in place) gets key=value by mode; escape
// percent-encodes the value, else a value holding '&' is refused. 0 or -1
// (logged, URL unchanged).
int url_set_query(char* url, const char* key, const char* val, int escape, int mode);
int url_set_query_mode(char* url, const char* key, const char* val, int mode);
int url_set_query_int_mode(char* url, const char* key, int val, int mode);
int url_set_query_i64_mode(char* url, const char* key, int64_t val, int mode);
int url_set_query_str(char* url, const char* key, const char* val);
int url_add_query_str(char* url, const char* key, const char* val);
int url_set_query_raw(char* url, const char* key, const char* val);
int url_set_query_int(char* url, const char* key, int val);
int url_add_query_int(char* url, const char* key, int val);
int url_set_query_i64(char* url, const char* key, int64_t val);
int url_add_query_i64(char* url, const char* key, int64_t val);
// The value is the Base64 text of `text` with its terminator.
int url_set_query_base64(char* url, const char* key, const char* text);
int url_set_query_base64_url(char* url, const char* key, const char* text);
// kv is "key=value".
int url_set_query_kv(char* url, const char* kv);
int url_set_query_kv_raw(char* url, const char* kv);
int url_del_query(char* url, const char* key);
// Appends a path piece before the query. 0 (-1 when it does not fit).
int url_add_path(char* url, const char* piece);
// Appends "?kv" or "&kv" unchecked. 0 (-1 when it does not fit).
int url_append_query(char* url, const char* kv);

// ---- Renderings for log lines (str_url_hide.cpp) ----

// 1 when a query key's value is a secret: alg, key, password, passwd,
// username, proxy_url, cookie, or a name holding pass, pwd, token or secret
// (ASCII case ignored).
int url_query_key_is_secret(const char* key);
// The query shown is the text after the first '?' as the lookups read it
// ('#' included), with every secret value hidden.
// Shows the protocol, the path and the query, with placeholders for user,
// password, host and port, and "_" for every secret query value. out:
// URL_BUF_SIZE.
char* url_safe_hide_fmt(const char* text, char* out);
// Shows everything but the password and the secret query values; no URL
// that the text holds shows its password either (url_text_hide_passwords).
char* url_safe_hide_key(const char* text, char* out);
// The same, with a test of each query key as it stands in the text (the
// whole item when it has no '='): URL_KEY_HIDE_VALUE shows its value as
// "_", URL_KEY_HIDE_ITEM the whole item.
enum : int { URL_KEY_SHOW = 0, URL_KEY_HIDE_VALUE = 1, URL_KEY_HIDE_ITEM = 2 };
using url_key_test = int (*)(const char* key);
char* url_safe_hide_keys(const char* text, char* out, url_key_test hide);
// url_safe_hide_fmt with that test of each key.
char* url_safe_hide_fmt_keys(const char* text, char* out, url_key_test hide);
// How the renderings with that test (null: none) show an item key=value:
// URL_KEY_SHOW, URL_KEY_HIDE_VALUE (also for a secret key) or
// URL_KEY_HIDE_ITEM.
int url_query_key_hiding(const char* key, url_key_test hide);
// In place, keeping its length: every byte that url_safe_hide_keys would
// not show of the password and the query becomes '*' (the whole text when
// it does not parse), and the password of any URL the text holds
// (url_text_scrub_passwords), so that a process's arguments no longer show
// them.
void url_scrub_keys(char* text, url_key_test hide);

// ---- Device names in messages (str_url_name.cpp) ----
//
// Every line that shows a device name or URL, in whatever layer, shows it
// as the logged command line does: the password hidden, values of secret
// keys and of keys that no reader of names knows as "_", an item without
// '=' as "_". Which keys are known is the rule of the layer that reads
// them, set when that layer starts.

// 1 when a query key may be named in a message: 1 to 32 letters, digits,
// '_', '-' or '.'. A mistyped separator can put a secret where a key stands.
int url_query_key_showable(const char* key);
// The test (a url_key_test) for a key that no reader knows: its value is
// hidden, and the whole item when the key (trimmed) is not showable.
int url_key_hide_unknown(const char* key);
// Sets the test of the keys of device names (null: none known, every value
// hidden). Safe to call while other threads render names.
void url_name_rule_set(url_key_test rule);
url_key_test url_name_rule();
// A device name or URL as messages show it: url_safe_hide_keys with the
// rule. out: URL_BUF_SIZE.
char* url_name_hide(const char* name, char* out);
// The same by the given rule: for the layer whose rule it is, before it has
// set it.
char* url_name_hide_as(const char* name, char* out, url_key_test rule);
// The same in url_safe_hide_fmt's form: placeholders for user, password,
// host and port.
char* url_name_hide_fmt(const char* name, char* out);

// ---- Values and messages (str_url_hide.cpp, str_url_text.cpp) ----

// A value (of a query key or a command word) as messages show it: when it
// is, decoded as a query value is, a URL with a password, that URL without
// it, its query values hidden as those of a name no reader knows; any other
// value as typed. Escaped as a word is; no URL inside it shows its
// password (url_text_hide_passwords). out: URL_BUF_SIZE.
char* url_value_hide(const char* value, char* out);
// In place, keeping its length: the passwords that url_value_hide does
// not show become '*'.
void url_value_scrub(char* value);
// In place: the password of every URL that a free text (a message quoting
// values, a value, a name) holds after any separator, typed or
// percent-encoded (in any number of layers), nested at any depth, taken out
// with its ':', so that "http://u:pw@h/" reads "http://u@h/". A URL is
// letters before ':' and one slash or more ('/' or '\\'); its password lies
// between the first ':' and the last '@' before the next '/', '?' or '#'.
// Repeated until no reading of the text, as typed or decoded, holds one.
// The text.
char* url_text_hide_passwords(char* text);
// The same in place keeping the length: each byte typed for a password
// becomes '*' (a password of '*' alone is left), for a process's arguments.
void url_text_scrub_passwords(char* text);
// A copy of text for a message or log line: url_text_hide_passwords, then
// cut to fit size bytes. out.
char* url_text_shown(const char* text, char* out, size_t size);
// The same three for one value (a query value, a word's value, a file
// name taken from one), which may reach a message decoded or with its '\\'
// read as '/': where its authority ended as typed can no longer be told, so
// a URL's user information there runs to the value's last '@'. No byte of a
// password that any reading of the value finds is left.
char* url_value_hide_passwords(char* value);
// The first len bytes of value (no terminator needed).
void url_value_scrub_passwords(char* value, size_t len);
char* url_value_shown(const char* value, char* out, size_t size);
