// zqi devices: the project file, the names of the raw device and of the
// cache file, and the handle that joins them.
#define LOG_TAG "zqi"

#include "libzqi/libzqi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "libblock/bd_drv.h"
#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_own_file.h"
#include "libpal/os/os_path_walk.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_var.h"
#include "libpal/string/str_wiped.h"
#include "libzqi/fcache.h"
#include "libzqi/zqi_inter.h"

namespace {

// Keys that the copy engine adds to an output's name; the same device read
// later has none of them.
constexpr const char* kAddedKeys[] = {"fsize", "sector_size", "acquiry_soft_ver"};

bool is_url(const char* s) { return strstr(s, "://") != nullptr; }

// The directory of a path with its trailing separator ("" for a bare name).
std::string dir_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string();
}

// A local name made absolute against the working directory, so that it
// means the same from wherever it is read again; URLs stay as they are.
// False when the result does not fit.
bool local_absolute(char* name, size_t size) {
  if (!url_is_plain_path(name) || path_is_absolute(name)) return true;
  constexpr size_t kCwd = 4096;
  std::unique_ptr<char[]> cwd(new (std::nothrow) char[kCwd]), out(new (std::nothrow) char[URL_BUF_SIZE]);
  if (!cwd || !out || !os_getcwd(cwd.get(), kCwd) ||
      !path_join(out.get(), URL_BUF_SIZE, cwd.get(), name)[0] || strlen(out.get()) >= size)
    return false;
  strcpy(name, out.get());
  return true;
}

// The query items (split at '&') whose key is no secret, as the renderings
// of names tell secrets (url_query_key_is_secret). The text after a '#'
// inside an item is read as a query of its own, as a reader may split there.
std::string drop_secret_items(std::string_view q) {
  std::string out;
  for (size_t start = 0; start <= q.size();) {
    const size_t end = std::min(q.find('&', start), q.size());
    const std::string item(q.substr(start, end - start));
    const size_t eq = item.find('=');
    if (eq == std::string::npos || !url_query_key_is_secret(item.substr(0, eq).c_str())) {
      const size_t mark = item.find('#');
      if (!out.empty()) out += '&';
      out += mark == std::string::npos ? item : item.substr(0, mark + 1) + drop_secret_items(item.substr(mark + 1));
    }
    start = end + 1;
  }
  return out;
}

// The name without the query keys whose values are secrets.
void strip_secret_keys(char* url, size_t size) {
  char* mark = strchr(url, '?');
  if (!mark) return;
  const std::string kept = drop_secret_items(mark + 1);
  *mark = 0;
  if (!kept.empty()) str_safecopy(mark, size - static_cast<size_t>(mark - url), ("?" + kept).c_str());
}

// The name without its password (the project file must not keep it).
void strip_password(char* url, size_t size) {
  str_url u{};
  str_wiped buf(URL_PARTS_SIZE);  // the parts hold the password
  if (!is_url(url) || url_parser(&u, buf.data(), buf.size(), url) != 0 || !u.passwd || !*u.passwd) return;
  char empty[1] = "";
  u.passwd = empty;
  std::vector<char> out(URL_BUF_SIZE);
  if (url_fmt(&u, out.data())) str_safecopy(url, size, out.data());
}

bool has_ctrl(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return true;
  return false;
}

// An ini value as the project file holds it: in double quotes when it has a
// blank, '#' or ';'. False for a value no line can hold.
bool ini_value(const char* v, std::string* out) {
  if (has_ctrl(v)) return false;
  if (strpbrk(v, " #;")) {
    if (strchr(v, '"')) return false;
    *out = std::string("\"") + v + "\"";
  } else {
    *out = v;
  }
  return true;
}

int64_t fc_size(fcache* h) { return static_cast<int64_t>(h->head.raw_size); }
int32_t fc_sector_size(fcache* h) { return static_cast<int32_t>(h->head.sector_size); }

zqi_handle* wrap(fcache* c, errp_rec* errp) {
  if (!c) return nullptr;
  auto* h = new (std::nothrow) zqi_handle{&fcache_wfile_drv, c};
  if (!h) {
    libfcache_close(c);
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
  }
  return h;
}

// The project decides which device is read and where the cache lies: its
// text is taken only from a file that zqi_check_own_file takes, through the
// descriptor that was checked. Null with errp filled.
conf_handle* load_project(const char* proj, errp_rec* errp) {
  int64_t size = 0;
  const int fd = zqi_open_own(proj, O_RDONLY, "project file", &size, errp);
  if (fd == -2) return nullptr;
  std::string text;
  bool ok = fd >= 0;
  if (ok) {
    // The size fstat gave bounds the read; a file that grows meanwhile is
    // read as it was then.
    text.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (ok && got < text.size()) {
      const ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  const int eno = errno;
  if (fd >= 0) ::close(fd);
  conf_handle* conf = ok ? conf_load_str(text.c_str(), 0) : nullptr;
  if (!conf) {
    const std::string shown = zqi_shown(proj);
    LOG_DBG("conf_load [%s] failed\n", shown.c_str());
    ERRP_SET(errp, eno && !ok ? os_verr_get(eno) : VERR_GENERAL_FAILURE, "conf_load [%s] failed [%s]",
             shown.c_str(), ok ? "not an ini text" : os_strerror_of(eno));
  }
  return conf;
}

// The cache of a view seen through the sector cipher holds cipher text: read
// without it, or through another cipher, the view is another one, and what
// is written mixes with what is there. The key is never stored, so it is
// asked for again; a project that records no cipher opens as it always did.
bool cipher_matches(conf_handle* conf, const char* proj, const fcache_param* p, errp_rec* errp,
                    const char* where) {
  const char* kept = conf_get_str(conf, "cache_wfile", "alg", "");
  if (!*kept || strcmp(kept, p->alg) == 0) return true;
  if (!*p->alg)
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "[%s] is a view through the sector cipher alg=%s, whose key is never stored: give the key again "
             "on the %s name (?alg=%s&key=<64 hex digits>)",
             zqi_shown(proj).c_str(), kept, where, kept);
  else
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "[%s] is a view through the sector cipher alg=%s, not alg=%s",
             zqi_shown(proj).c_str(), kept, p->alg);
  return false;
}

zqi_handle* open_project(const char* path, fcache_param* p) {
  // On the heap: the raw device is opened inside this call.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[URL_BUF_SIZE]);
  if (!buf) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  char* const proj = buf.get();
  if (url_get_path(path, proj, URL_BUF_SIZE) != 0) {
    ERRP_SET(p->errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  // The project's relative names are relative to its own directory, which
  // a bare or relative name of the project does not tell by itself.
  if (!local_absolute(proj, PATH_MAX)) {
    ERRP_SET(p->errp, VERR_FILENAME_TOO_LONG, "the project's full path is longer than the system takes: %s",
             strerror(ENAMETOOLONG));
    return nullptr;
  }
  path_normalize(proj);
  conf_handle* conf = load_project(proj, p->errp);
  if (!conf) return nullptr;
  zqi_handle* h = nullptr;
  const char* type = conf_get_str(conf, "base", "type", "");
  if (strcmp(type, "cache_wfile") != 0) {
    ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type);
  } else if (cipher_matches(conf, proj, p, p->errp, "project's")) {
    const char* q = strchr(path, '?');
    p->raw_url = conf_get_str(conf, "cache_wfile", "raw_file", "");
    p->cache_file = conf_get_str(conf, "cache_wfile", "cache_file", "");
    p->proj_path = proj;
    p->proj_query = q ? q + 1 : "";
    h = wrap(libfcache_open(p), p->errp);
  }
  conf_free(conf);
  return h;
}

}  // namespace

bool zqi_oflags_read_only(uint32_t oflags) {
  return (oflags & OS_FILE_RDONLY) || !(oflags & (OS_FILE_WRONLY | OS_FILE_RDWR));
}

namespace {

void log_raw_file(const fcache_param* p) {
  std::unique_ptr<char[]> shown_raw(new (std::nothrow) char[URL_BUF_SIZE]);
  std::unique_ptr<char[]> shown_query(new (std::nothrow) char[URL_BUF_SIZE]);
  if (!shown_raw || !shown_query) return;
  url_name_hide(p->raw_url, shown_raw.get());
  url_name_hide(std::string("?").append(p->proj_query).c_str(), shown_query.get());
  const char* q = shown_query.get();
  LOG_DBG("raw_file=[%s] param=[%s]\n", shown_raw.get(), q[0] == '?' ? q + 1 : q);
}

}  // namespace

int zqi_raw_url(const fcache_param* p, char* out, size_t size, errp_rec* errp) {
  int rc = 0;
  if (p->proj_path) {
    log_raw_file(p);
    if (!*p->raw_url) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "[%s] names no raw_file", zqi_shown(p->proj_path).c_str());
      return VERR_INVALID_PARAMETER;
    }
    if (is_url(p->raw_url) || path_is_absolute(p->raw_url))
      rc = str_safecopy(out, size, p->raw_url);
    else
      rc = path_join(out, size, dir_of(p->proj_path).c_str(), p->raw_url)[0] ? 0 : -1;
    if (rc == 0 && *p->proj_query) rc = url_append_query(out, p->proj_query);
  } else {
    rc = str_safecopy(out, size, p->raw_url);
    if (rc == 0) url_del_query(out, "wcache");
  }
  if (rc != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "raw device name too long");
    return VERR_INVALID_PARAMETER;
  }
  // The zqi device applies these through the block layer itself; the cipher
  // too, so the raw device must hand over its bytes unchanged.
  for (const char* k : {"flags", "sector_off", "vol_idx", "alg", "key"}) url_del_query(out, k);
  return 0;
}

int zqi_cache_path(const fcache_param* p, char* out, size_t size, errp_rec* errp) {
  constexpr size_t kName = 4096;
  std::unique_ptr<char[]> name_buf(new (std::nothrow) char[kName]);
  if (!name_buf) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return VERR_NO_MEMORY;
  }
  char* const name = name_buf.get();
  // An expansion too long for the buffer is refused: emptied, it would
  // pick the default cache, a file the user did not name.
  char* expanded = str_expand_pct_env(p->cache_file ? p->cache_file : "");
  const bool fits = expanded && strlen(expanded) < kName;
  if (fits) strcpy(name, expanded);
  os_free(expanded);
  if (!fits) {
    ERRP_SET(errp, VERR_FILENAME_TOO_LONG, "cache file name longer than the system takes: %s",
             strerror(ENAMETOOLONG));
    return VERR_FILENAME_TOO_LONG;
  }
  if (!name[0]) {
    LOG_DBG("cache_file= use default\n");
    zqi_cache_name(p->proj_path ? p->raw_url : p->given, name, kName);
  }
  path_normalize(name);
  LOG_DBG("cache_file_2=[%s]\n", zqi_shown(name).c_str());
  if (path_is_absolute(name)) return str_safecopy(out, size, name) == 0 ? 0 : VERR_INVALID_PARAMETER;
  std::string dir;
  if (p->proj_path) {
    dir = dir_of(p->proj_path);
  } else {
    const char* env = getenv("ZQ_CACHE");
    if (!env || !*env) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER,
               "cache file [%s] is relative and ZQ_CACHE names no directory for it", zqi_shown(name).c_str());
      return VERR_INVALID_PARAMETER;
    }
    dir = env;
  }
  LOG_DBG("t_path=[%s]\n", dir.c_str());
  if (!path_join(out, size, dir.c_str(), name)[0]) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "cache file path too long");
    return VERR_INVALID_PARAMETER;
  }
  path_normalize(out);
  return 0;
}

std::string zqi_shown(const char* path) {
  char out[URL_BUF_SIZE];
  const std::string shown = url_value_shown(path, out, sizeof out);
  explicit_bzero(out, sizeof out);
  return shown;
}

int zqi_refuse_file(const char* what, const char* path, const char* why, errp_rec* errp) {
  ERRP_SET(errp, VERR_ACCESS_DENIED, "%s [%s] refused: %s", what, zqi_shown(path).c_str(), why);
  return -1;
}

int zqi_check_own_file(uint32_t mode, uint32_t uid, uint64_t nlink, const char* what, const char* path,
                       errp_rec* errp) {
  // A second link is the same file under another name, which may be
  // another user's file in a place this user never meant to write.
  struct stat st{};
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_nlink = static_cast<nlink_t>(nlink);
  const char* fault = os_own_file_fault(st);
  return fault ? zqi_refuse_file(what, path, fault, errp) : 0;
}

int zqi_walk_parent(const char* path, int make, const char* what, std::string* base, errp_rec* errp) {
  std::vector<char> name(4096);
  char why[512];
  const int dirfd = os_walk_parent(path, make, name.data(), name.size(), why, sizeof why);
  if (dirfd >= 0) {
    *base = name.data();
    return dirfd;
  }
  if (!why[0]) return -1;
  zqi_refuse_file(what, path, why, errp);
  return -2;
}

int zqi_open_own(const char* path, int flags, const char* what, int64_t* size, errp_rec* errp) {
  // The project may name the device with its query: created for its owner
  // alone.
  char why[512];
  const int fd = os_open_own_perm(path, (flags & O_CREAT) ? "w" : "r", 0600, why, sizeof why);
  if (fd < 0) {
    if (!why[0]) return -1;
    zqi_refuse_file(what, path, why, errp);
    return -2;
  }
  struct stat st {};
  if (size && fstat(fd, &st) != 0) {
    const int eno = errno;
    ::close(fd);
    errno = eno;
    return -1;
  }
  if (size) *size = st.st_size;
  return fd;
}

namespace {

// The cache works without its project, which only lets a later run open it
// by name: the run goes on, and the user is told in the console's form
// (the log keeps the line too, below the console's level).
void no_project(const std::string& proj, const char* why) {
  LOG_WARN("zqi_create_wcache_proj error: %s\n", why);
  os_color_write_line(stderr, 0, "warning: write cache: its project file [%s] is not written: %s\n",
                      zqi_shown(proj.c_str()).c_str(), why);
}

}  // namespace

std::string zqi_proj_path(const char* cache_path) {
  std::string proj = cache_path;
  const size_t slash = proj.rfind('/');
  const size_t dot = proj.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) proj.resize(dot);
  return proj + ".zqi";
}

int zqi_create_wcache_proj(const fcache_param* p, const char* cache_path, bool existing, errp_rec* errp) {
  const std::string proj = zqi_proj_path(cache_path);
  // A cache written through a cipher holds cipher text: reopened without
  // it, what is written would mix with it, and the project would forget
  // the cipher. Its project tells (one that cannot be read tells nothing).
  if (existing && access(proj.c_str(), F_OK) == 0) {
    errp_rec ignored{};
    if (conf_handle* conf = load_project(proj.c_str(), &ignored)) {
      const bool same = cipher_matches(conf, proj.c_str(), p, errp, "device's");
      conf_free(conf);
      if (!same) return -1;
    }
  }
  std::vector<char> raw_buf(URL_BUF_SIZE);
  char* const raw = raw_buf.data();
  if (str_safecopy(raw, URL_BUF_SIZE, p->given) != 0) return 0;
  for (const char* k : {"flags", "wcache"}) url_del_query(raw, k);
  strip_secret_keys(raw, URL_BUF_SIZE);
  strip_password(raw, URL_BUF_SIZE);
  // Read again from the project's directory, a relative device name would
  // name another file.
  if (!local_absolute(raw, URL_BUF_SIZE)) {
    no_project(proj, "the device's name is too long for it");
    return 0;
  }
  const std::string pdir = dir_of(proj.c_str());
  const char* cache_val = dir_of(cache_path) == pdir ? cache_path + pdir.size() : cache_path;
  std::string rv, cv, av;
  if (!ini_value(raw, &rv) || !ini_value(cache_val, &cv) || !ini_value(p->alg, &av)) {
    no_project(proj, "a name holds characters a project file cannot keep");
    return 0;
  }
  // The cipher's name, never its key: the view is the deciphered one.
  std::string text = "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + rv + "\ncache_file=" + cv + "\n";
  if (!av.empty()) text += "alg=" + av + "\n";
  // The cache's directory first: the project lies beside the cache.
  std::string base;
  const int dirfd = zqi_walk_parent(cache_path, 1, "cache file", &base, errp);
  if (dirfd == -2) return -1;
  if (dirfd >= 0) ::close(dirfd);
  // An existing project is emptied only once it proved the user's own.
  const int fd = zqi_open_own(proj.c_str(), O_WRONLY | O_CREAT, "project file", nullptr, errp);
  if (fd == -2) return -1;
  bool ok = fd >= 0;
  ok = ok && fchmod(fd, 0600) == 0 &&
       ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int eno = errno;
  if (fd >= 0) ::close(fd);
  if (ok) return 0;
  errno = eno;
  PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "zqi_create_wcache_proj error: ");
  ERRP_SET(errp, eno ? os_verr_get(eno) : VERR_GENERAL_FAILURE, "project file [%s] cannot be written [%s]",
           zqi_shown(proj.c_str()).c_str(), os_strerror_of(eno));
  return -1;
}

int zqi_cache_name(const char* url, char* buf, size_t len) {
  std::vector<char> name(URL_BUF_SIZE);
  if (!url || str_safecopy(name.data(), name.size(), url) != 0) return -1;
  for (const char* k : kAddedKeys) url_del_query(name.data(), k);
  const uint32_t crc = hash_crc32(name.data(), strlen(name.data()), 0);
  return str_sprintf_s(buf, len, "%x.cache", crc) < static_cast<int>(len) && buf[0] ? 0 : -1;
}

const fcache_drv fcache_wfile_drv = {
    .name = "cache_wfile",
    .open = libfcache_open,
    .close = libfcache_close,
    .size = fc_size,
    .sector_size = fc_sector_size,
    .pread = libfcache_pread,
    .pwrite = libfcache_pwrite,
    .sync = libfcache_sync,
    .abandon = libfcache_abandon,
};

zqi_handle* zqi_open(const char* path, uint32_t oflags, volatile int32_t* abort, errp_rec* errp,
                     const char* given_path, bd_open_args*) {
  // The raw device opens inside this call, and may be another write cache:
  // the texts live on the heap so that a level of nesting costs little stack.
  std::unique_ptr<char[]> work_buf(new (std::nothrow) char[URL_BUF_SIZE]);
  if (!work_buf) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  char* const work = work_buf.get();
  if (str_safecopy(work, URL_BUF_SIZE, path) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  fcache_param p{};
  p.given = given_path ? given_path : path;
  p.oflags = oflags;
  p.abort = abort;
  p.errp = errp;
  // The block layer applies the cipher above the cache (it checked the
  // name); the project records which one.
  char alg[64];
  url_get_query_str(work, "alg", "", alg, sizeof(alg));
  p.alg = alg;
  if (url_query_exist(work, "wcache")) {
    constexpr size_t kCache = 4096;
    std::unique_ptr<char[]> cache_buf(new (std::nothrow) char[kCache]);
    if (!cache_buf) {
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
      return nullptr;
    }
    char* const cache = cache_buf.get();
    if (url_get_query(work, "wcache", "", cache, kCache) != 0) {
      ERRP_SET(errp, VERR_FILENAME_TOO_LONG, "wcache: the name is longer than the system takes: %s",
               strerror(ENAMETOOLONG));
      return nullptr;
    }
    p.raw_url = work;
    p.cache_file = cache;
    p.cache_read = url_get_query_int(work, "wcache_read", 0);
    p.max_size = url_get_query_size(work, "wcache_max_size", 0);
    return wrap(libfcache_open(&p), errp);
  }
  return open_project(work, &p);
}

void zqi_close(void* h) {
  auto* z = static_cast<zqi_handle*>(h);
  if (!z) return;
  z->drv->close(z->cache);
  delete z;
}

int64_t zqi_size(void* h) { return static_cast<zqi_handle*>(h)->drv->size(static_cast<zqi_handle*>(h)->cache); }
int32_t zqi_sector_size(void* h) {
  return static_cast<zqi_handle*>(h)->drv->sector_size(static_cast<zqi_handle*>(h)->cache);
}
ssize_t zqi_pread(void* h, void* buf, size_t len, int64_t offset) {
  auto* z = static_cast<zqi_handle*>(h);
  return z->drv->pread(z->cache, buf, len, offset);
}
ssize_t zqi_pwrite(void* h, const void* buf, size_t len, int64_t offset) {
  auto* z = static_cast<zqi_handle*>(h);
  return z->drv->pwrite(z->cache, buf, len, offset);
}
int zqi_sync(void* h) {
  auto* z = static_cast<zqi_handle*>(h);
  return z->drv->sync(z->cache);
}
void zqi_abandon(void* h) {
  auto* z = static_cast<zqi_handle*>(h);
  z->drv->abandon(z->cache);
}
