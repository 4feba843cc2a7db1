// Client configuration: the directory that holds zq_client.ini and
// zq_proxy.ini, the client file's [conf] settings, and the session profiles
// that let a device be written as "///session/path".
//
// Every call opens the client file afresh (an edit by another program
// between calls is seen); only the paths found by zq_conf_init stay for the
// life of the process. Files that this code creates get mode 0600: they may
// hold passwords. Results: 0 or -1 unless stated.
#pragma once

#include <cstddef>
#include <cstdint>

struct errp_rec;

constexpr size_t ZQ_CONF_PATH_SIZE = 4096;

// Session kinds (conf_client_info::prot).
enum : int32_t { CONF_CLIENT_LOC = 2, CONF_CLIENT_NET = 3, CONF_CLIENT_ZQP = 4 };

// A session profile, the section "session/<name>" of the client file.
struct conf_client_info {
  int32_t prot;
  char name[256];
  uint8_t use_ssl;  // 1: zqps
  char ip[256];     // '_' stands for ':' (IPv6 addresses)
  char port[32];    // empty: the protocol's default
  char user[256];
  char pwd[256];
  char bs[8];
  char fmod[4];
  char dmod[4];
  char proxy[256];  // a section of the proxy file, empty for none
};

// ---- Directory and [conf] settings (client.cpp) ----

// Finds the directory once: ZQ_ENV_CONF_DIR, the working directory (only
// when the file there is the user's own and writable by no one else), then
// the program's directory. 0, or -1 when none holds the client file.
int zq_conf_init();
// The paths for dir (or for ZQ_ENV_CONF_DIR when it is set), exported as
// ZQ_PROXY_FILE and ZQ_CACHE. 0.
int zq_conf_set_path(const char* dir);
// 0 when dir holds zq_client.ini (paths set, variables exported).
int zq_conf_try_dir(const char* dir);
// The stored paths; "" before a directory is chosen.
const char* zq_conf_client_file();
const char* zq_conf_proxy_file();
// Adds connect_timeout, read_timeout and write_timeout from the client file
// (6, 15, 8 by default) where the URL (URL_BUF_SIZE, in place) lacks them.
int zq_conf_add_timeouts(char* url);
// A time-out key's value (its default without a client file); -1 for any
// other key.
int zq_conf_get_int(const char* key);
int zq_conf_set_int(const char* key, int value);
int zq_conf_set_str(const char* key, const char* value);
// The [conf] value, "" when absent, path-normalised. "cache_dir" is
// ZQ_CACHE when that is set. 0.
int zq_conf_get_str(const char* key, char* out, size_t size);

// ---- Session profiles (client_profile.cpp) ----

int conf_client_get_info(const char* name, conf_client_info* info, errp_rec* errp);
int conf_client_set_info(const conf_client_info* info);
// 1 or 0, -1 when the file cannot be opened.
int conf_client_is_exist(const char* name);
int conf_client_del(const char* name);
int conf_client_copy_move(const char* old_name, const char* new_name);
// Adds the built-in sessions "localhost" and "network", then calls back for
// each readable session but "network" and "_Quick_Connection".
using conf_walk_fn = void (*)(void* user, const char* name, int32_t prot);
int conf_walk_item(conf_walk_fn fn, void* user);

// The profile's URL; user and password percent-encoded. The copy result
// (0, or 34 when out is too small: out emptied), or -1 (out emptied) for a
// zqp profile whose URL would not read back the same: an ip that is no host
// name or address (url_host_fits), a port that is not a number up to 65535.
// conf_client_set_info refuses to write such a profile, and the URL
// getters give -1 for one found in the file.
int conf_client_info_2_url(const conf_client_info* info, char* out, size_t size);
// out: URL_BUF_SIZE. 0 or -1; an empty name gives "" (name_2_url only).
int conf_client_get_url(const char* name, char* out, errp_rec* errp);
int conf_client_name_2_url(const char* name, char* out, errp_rec* errp);
// "///session/rest?query" to the session's URL with the rest as its path
// and the query appended; any other text is copied. out: URL_BUF_SIZE.
int conf_client_path_2_url(const char* text, char* out, errp_rec* errp);
int conf_client_path_2_url_inplace(char* text);
