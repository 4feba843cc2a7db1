// The files a write cache's open makes (the cache file, and in wcache mode
// its project), and their removal when the copy they were made for will not
// be complete while the cache holds nothing of it.
#define LOG_TAG "zqi"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_url.h"
#include "libzqi/fcache.h"
#include "libzqi/zqi_inter.h"

namespace {

void note(fcache_made* m, const std::string& path, const struct stat& st) {
  m->path = path;
  m->dev = static_cast<uint64_t>(st.st_dev);
  m->ino = static_cast<uint64_t>(st.st_ino);
}

// Removes the file m names while it is still the file this open made: it
// is reached without a link planted on the way, and a file put in its place
// since is left alone.
void remove_made(fcache_made* m) {
  if (m->path.empty()) return;
  std::string base;
  errp_rec ignored{};
  const int dirfd = zqi_walk_parent(m->path.c_str(), 0, "cache file", &base, &ignored);
  struct stat st{};
  const bool same = dirfd >= 0 && fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    static_cast<uint64_t>(st.st_dev) == m->dev && static_cast<uint64_t>(st.st_ino) == m->ino;
  char shown[URL_BUF_SIZE];
  if (same && unlinkat(dirfd, base.c_str(), 0) == 0)
    LOG_DBG("removed [%s]: made for a copy that holds nothing\n", url_text_shown(m->path.c_str(), shown, sizeof shown));
  if (dirfd >= 0) ::close(dirfd);
  m->path.clear();
}

bool holds_a_block(const fcache* h) {
  return std::any_of(h->map.begin(), h->map.end(), [](uint64_t at) { return at != 0; });
}

}  // namespace

bool fcache_files_made(fcache* h, const fcache_param* p, const char* path, bool created, bool existing) {
  struct stat st{};
  if (created && fstat(os_file_get_fd(h->file), &st) == 0) note(&h->made_cache, path, st);
  if (p->proj_path) return true;
  const std::string proj = zqi_proj_path(path);
  const bool proj_found = lstat(proj.c_str(), &st) == 0 || errno != ENOENT;
  if (zqi_create_wcache_proj(p, path, existing, h->errp) != 0) {
    remove_made(&h->made_cache);
    return false;
  }
  // Noted only with the cache it names: a project over a cache the open
  // found holds that cache's view.
  if (!h->made_cache.path.empty() && !proj_found && lstat(proj.c_str(), &st) == 0) note(&h->made_proj, proj, st);
  return true;
}

void libfcache_abandon(fcache* h) {
  if (h->memory || h->made_cache.path.empty() || holds_a_block(h)) return;
  remove_made(&h->made_cache);
  remove_made(&h->made_proj);
}
