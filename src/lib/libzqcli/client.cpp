// The client configuration directory and the client file's [conf] keys.
#define LOG_TAG "zqcli"
#include "libzqcli/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libzqcli/client_file.h"

namespace {

// Names joined to the chosen directory; zq_conf_set_path takes the gui file as client file when it
// exists.
constexpr char kClientName[] = "zq_client.ini";
constexpr char kGuiName[] = "zqdk-gui-user.ini";
constexpr char kProxyName[] = "zq_proxy.ini";

// The chosen paths, shared by all threads and changed only under lock; empty strings mean no
// directory was chosen.
struct conf_paths {
  std::mutex lock;
  char client[ZQ_CONF_PATH_SIZE] = "";
  char proxy[ZQ_CONF_PATH_SIZE] = "";
};

conf_paths& paths() {
  static conf_paths p;
  return p;
}

// Per-thread copies returned by zq_conf_client_file and zq_conf_proxy_file, so a caller's string
// does not change when another thread sets new paths; only the same thread's next call rewrites
// it.
thread_local char t_client[ZQ_CONF_PATH_SIZE];
thread_local char t_proxy[ZQ_CONF_PATH_SIZE];

// The only keys zq_conf_get_int accepts, with the values used when the file or key is absent.
const struct {
  const char* key;
  int def;
} kTimeouts[] = {{"connect_timeout", 6}, {"read_timeout", 15}, {"write_timeout", 8}};

int timeout_default(const char* key) {
  for (const auto& t : kTimeouts)
    if (!strcmp(key, t.key)) return t.def;
  return -1;
}

void set_paths(const char* client, const char* proxy) {
  std::lock_guard<std::mutex> g(paths().lock);
  str_safecopy_trunc(paths().client, ZQ_CONF_PATH_SIZE, client);
  str_safecopy_trunc(paths().proxy, ZQ_CONF_PATH_SIZE, proxy);
}

// Reads cache_dir through zq_conf_get_str, so it must run after set_paths has named the new client
// file; a non-empty ZQ_CACHE already set wins and is exported again.
void export_cache_dir(bool even_empty) {
  char cache[ZQ_CONF_PATH_SIZE];
  zq_conf_get_str("cache_dir", cache, sizeof cache);
  if (*cache || even_empty) os_setenv("ZQ_CACHE", cache, 1);
}

// stat follows symbolic links, so a link to a regular file also counts.
bool is_regular_file(const char* path) {
  struct stat sb{};
  return stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

// A file in the working directory could have been planted there by someone
// else (a shared or downloaded directory): it is taken only when it is the
// user's own and no one else may change it.
bool is_own_private_file(const char* path) {
  struct stat sb{};
  if (stat(path, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  // Refused also when group or others may write it, even if the user owns it.
  if (sb.st_uid != geteuid() || (sb.st_mode & (S_IWGRP | S_IWOTH))) {
    LOG_WARN("%s is not the user's own or is writable by others: not used\n", path);
    return false;
  }
  return true;
}

}  // namespace

const char* zq_conf_client_file() {
  std::lock_guard<std::mutex> g(paths().lock);
  str_safecopy_trunc(t_client, sizeof t_client, paths().client);
  return t_client;
}

const char* zq_conf_proxy_file() {
  std::lock_guard<std::mutex> g(paths().lock);
  str_safecopy_trunc(t_proxy, sizeof t_proxy, paths().proxy);
  return t_proxy;
}

conf_handle* zq_client_open(int create) {
  const char* path = zq_conf_client_file();
  if (!*path) return nullptr;
  // create makes a missing file; without it a missing file gives null.
  conf_handle* h = create ? conf_create_load(path) : conf_load(path);
  // The file holds passwords: private from its creation on.
  if (h && create) conf_set_file_mode(h, 0600);
  return h;
}

int zq_conf_try_dir(const char* dir) {
  if (!dir || !*dir) return -1;
  char client[ZQ_CONF_PATH_SIZE], proxy[ZQ_CONF_PATH_SIZE];
  // A directory whose files' names would not fit is no directory to use.
  if (strlen(dir) + 1 + std::max(strlen(kClientName), strlen(kProxyName)) >= sizeof client) return -1;
  path_join(client, sizeof client, dir, kClientName);
  // The directory is chosen only when the client file exists as a regular file; the proxy file
  // need not exist.
  if (!*client || !is_regular_file(client)) return -1;
  path_join(proxy, sizeof proxy, dir, kProxyName);
  // set_paths comes first because export_cache_dir reads cache_dir from the new client file.
  set_paths(client, proxy);
  os_setenv("ZQ_PROXY_FILE", proxy, 1);
  export_cache_dir(false);
  return 0;
}

int zq_conf_init() {
  // Once a client file is stored, later calls keep it.
  if (*zq_conf_client_file()) return 0;
  const char* env = os_getenv("ZQ_ENV_CONF_DIR");
  // Cut short, the name would be another directory, whose files would be
  // taken for the user's: one too long is not used.
  if (env && strlen(env) >= ZQ_CONF_PATH_SIZE) {
    LOG_WARN("ZQ_ENV_CONF_DIR is longer than the system takes a path: not used\n");
  } else if (env && *env) {
    if (zq_conf_try_dir(env) == 0) return 0;
  }
  // Falls back to the working directory, then to the program's directory.
  char dir[ZQ_CONF_PATH_SIZE], file[ZQ_CONF_PATH_SIZE];
  if (getcwd(dir, sizeof dir)) {
    path_join(file, sizeof file, dir, kClientName);
    // The ownership test runs first, so zq_conf_try_dir never sets paths for a working directory
    // whose client file fails it.
    if (*file && is_own_private_file(file) && zq_conf_try_dir(dir) == 0) return 0;
  }
  if (os_exe_get_dir(dir, sizeof dir) == 0 && zq_conf_try_dir(dir) == 0) return 0;
  std::lock_guard<std::mutex> g(paths().lock);
  // Leaves no client path, so zq_client_open gives null until a directory is set.
  paths().client[0] = 0;
  return -1;
}

int zq_conf_set_path(const char* dir) {
  const char* env = os_getenv("ZQ_ENV_CONF_DIR");
  // A non-empty ZQ_ENV_CONF_DIR overrides dir; with neither, the names are built from "".
  const char* from = env && *env ? env : dir ? dir : "";
  if (env && *env) LOG_DBG("use env_conf_dir=[%s]\n", env);
  LOG_VERB("path=[%s] epath=[%s]\n", dir ? dir : "", from);
  const std::string gui = std::string(from) + "\\" + kGuiName, cli = std::string(from) + "\\" + kClientName;
  char client[ZQ_CONF_PATH_SIZE], proxy[ZQ_CONF_PATH_SIZE];
  path_join(proxy, sizeof proxy, from, kProxyName);
  // Cut short, a name would be another file, taken for the user's
  // profiles: a directory whose names do not fit is not used.
  if (gui.size() >= sizeof client || cli.size() >= sizeof client || !proxy[0]) {
    LOG_WARN("the configuration directory's name is longer than the system takes a path: not used\n");
    set_paths("", "");
    return -1;
  }
  strcpy(client, gui.c_str());
  path_normalize(client);
  // The gui file is the client file only when it exists; otherwise zq_client.ini in the same
  // directory, whether or not that exists.
  if (os_file_exists(client) != 1) {
    strcpy(client, cli.c_str());
    path_normalize(client);
  }
  set_paths(client, proxy);
  os_setenv("ZQ_PROXY_FILE", proxy, 1);
  // even_empty: a directory without cache_dir sets ZQ_CACHE to "" rather than keeping the previous
  // directory's value.
  export_cache_dir(true);
  LOG_VERB("conf_client=[%s] conf_proxy=[%s]\n", client, proxy);
  return 0;
}

int zq_conf_get_int(const char* key) {
  // An unknown or null key gives -1 without opening the file; a missing file gives the default.
  const int def = key ? timeout_default(key) : -1;
  if (def < 0) return -1;
  conf_handle* h = zq_client_open(0);
  if (!h) return def;
  const int v = conf_get_int(h, "conf", key, def);
  conf_free(h);
  return v;
}

int zq_conf_add_timeouts(char* url) {
  conf_handle* h = zq_client_open(0);
  for (const auto& t : kTimeouts) {
    const int v = h ? conf_get_int(h, "conf", t.key, t.def) : t.def;
    // URL_SET_NOT_EXIST leaves a timeout the URL already has; a missing client file still adds the
    // three defaults.
    url_set_query_int_mode(url, t.key, v, URL_SET_NOT_EXIST);
  }
  if (h) conf_free(h);
  return 0;
}

int zq_conf_get_str(const char* key, char* out, size_t size) {
  // Emptied first, so any path that finds no value returns "".
  out[0] = 0;
  // Only cache_dir consults the environment, and a non-empty ZQ_CACHE wins over the file.
  const char* env = !strcmp(key, "cache_dir") ? os_getenv("ZQ_CACHE") : nullptr;
  if (env && *env) {
    str_safecopy_trunc(out, size, env);
  } else if (conf_handle* h = zq_client_open(0)) {
    str_safecopy_trunc(out, size, conf_get_str(h, "conf", key, ""));
    conf_free(h);
  }
  // Every non-empty value is normalised as a path, whatever the key.
  if (*out) path_normalize(out);
  return 0;
}

static int set_conf_value(const char* key, const char* value) {
  // create: the first setting makes the client file, with mode 0600.
  conf_handle* h = zq_client_open(1);
  if (!h) {
    LOG_ERR("conf_create_load [%s] fail\n", zq_conf_client_file());
    return -1;
  }
  int rc = conf_set_str(h, "conf", key, value);
  // Saved only when the set succeeded, so a failed set leaves the file as it was.
  if (rc == 0) rc = conf_save_file(h);
  conf_free(h);
  return rc == 0 ? 0 : -1;
}

int zq_conf_set_int(const char* key, int value) {
  // 16 bytes hold any 32-bit int: "-2147483648" is 11 characters plus the terminator.
  char text[16];
  str_sprintf_s(text, sizeof text, "%d", value);
  return set_conf_value(key, text);
}

int zq_conf_set_str(const char* key, const char* value) {
  const int rc = set_conf_value(key, value);
  // zq_conf_get_str reads ZQ_CACHE before the file, so it is updated too, or the old value would
  // keep hiding the new one.
  if (rc == 0 && !strcmp(key, "cache_dir")) os_setenv("ZQ_CACHE", value, 1);
  return rc;
}
