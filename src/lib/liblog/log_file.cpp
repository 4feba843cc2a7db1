// The log file output: text lines with their own prefix and a size cap, or
// a pcap file of structured "log" records through the pcap kind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log_name_shape.h"
#include "liblog/log_out.h"
#include "liblog/log_out_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_own_file.h"
#include "libpal/os/os_path_walk.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_tmp_beside.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_var.h"
#include "libpal/vfile/zqfile.h"
#include "libpal/vfile/zqfile_stream.h"

namespace {

bool ends_with(const char* s, const char* tail) {
  const size_t n = strlen(s), m = strlen(tail);
  return n >= m && strcmp(s + n - m, tail) == 0;
}

void close_text(log_file* out) {
  if (out->file) zqfile_fclose(out->file);
  out->file = nullptr;
}

// The environment's variables, noting the names that are not set: the
// expander's own line about them is dropped, since it is logged while the
// logger opens its file.
char* env_noting_unset(const char* name, void* user) {
  char* v = str_var_dup_env(name, nullptr);
  if (!v) {
    auto* unset = static_cast<std::string*>(user);
    // Built piece by piece: GCC 12 warns (-Wrestrict) on "[" + name + "]".
    std::string key("[");
    key.append(name).append("]");
    if (unset->find(key) == std::string::npos) unset->append(unset->empty() ? "" : ", ").append(key);
  }
  return v;
}

// The name with its variables expanded into out; what could not be
// expanded is said on the console, where the user reads it. False (out
// empty) when the expanded name does not fit: cut, it would name another
// file.
bool expand_name(const char* name, char* out, size_t size, size_t* length) {
  std::string unset;
  char* expanded = str_expand_vars_imp(name, env_noting_unset, &unset);
  const char* text = expanded ? expanded : name;
  *length = strlen(text);
  const bool fits = *length < size;
  if (fits)
    strcpy(out, text);
  else
    out[0] = 0;
  os_free(expanded);
  if (!fits) return false;
  const char* open = strstr(name, "${");
  const bool cut = open && !strchr(open, '}');
  if (unset.empty() && !cut) return true;
  char line[8192];
  if (!unset.empty())
    str_sprintf_s2(line, sizeof line,
                   "warning: log: [%s] the variable%s %s %s not set; the name is used as written\n", name,
                   unset.find(',') == std::string::npos ? "" : "s", unset.c_str(),
                   unset.find(',') == std::string::npos ? "is" : "are");
  else
    str_sprintf_s2(line, sizeof line,
                   "warning: log: [%s] a variable is not closed with '}'; the name is used as written\n",
                   name);
  os_color_write_line(stderr, 0, "%s", line);
  return true;
}

// A name (as configured, expanded or joined to its directory) too long for
// the buffers of a path, which are as long as the system takes one.
int refuse_long(log_file* out, size_t length) {
  if (length)
    os_color_fprintf(stderr, 0, "warning: log: a log file name of %zu characters is longer than the system "
                     "takes; file logging is off\n", length);
  else
    os_color_fprintf(stderr, 0, "warning: log: the log directory's name is longer than the system takes; file "
                     "logging is off\n");
  close_text(out);
  out->path[0] = 0;
  return -1;
}

// A file the output may not use (another user's, a FIFO, a link planted on
// the way): said once, and file logging stays off for the rest of the run.
int refuse(log_file* out, const char* path, const char* why) {
  // The path may hold bytes of a name someone else chose: shown escaped.
  os_color_write_line(stderr, 0, "warning: log: [%s] %s; file logging is off\n", path, why);
  close_text(out);
  out->path[0] = 0;
  return -1;
}

// After a failed (re)open: off when the file was refused, else -1 and the
// next line tries again.
int reopen_failed(log_file* out, const char* why) {
  if (why[0]) {
    char path[sizeof out->path];
    str_safecopy(path, sizeof path, out->path);
    return refuse(out, path, why);
  }
  return -1;
}

int reopen_append(log_file* out) {
  close_text(out);
  char why[512];
  out->file = log_out_fopen(out->path, "a+", out->key, why, sizeof why);
  return out->file ? 0 : reopen_failed(out, why);
}

// prefix, text, flush; 0, or -1 when the stream reports an error.
int put_line(zqfile* f, const char* prefix, const char* text, size_t len) {
  zqfile_fwrite(prefix, 1, strlen(prefix), f);
  if (len) zqfile_fwrite(text, 1, len, f);
  zqfile_fflush(f);
  return zqfile_ferror(f) ? -1 : 0;
}

// Of this user's own regular files (one link: see os_own_file_fault) that
// the configured name can have produced in the open file's directory (never
// another program's: see log_name_from_template), the ones first by name
// go; the open file itself is never among them, and counts towards
// `count`. Everything is looked at and removed relative to the directory
// reached once, so a name cannot be redirected between the two.
void prune(const log_file* out, int count) {
  const char* tmpl = path_get_name(out->name);
  const char* open_name = path_get_name(out->path);
  const char* pattern = path_get_name(out->pattern);
  char dir[4096];
  str_safecopy(dir, sizeof dir, out->path);
  char* slash = strrchr(dir, '/');
  if (!slash) return;
  slash[slash == dir ? 1 : 0] = 0;
  const int walked = os_walk_dir(dir, 0, nullptr, 0);
  if (walked < 0) return;
  const int dirfd = openat(walked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(walked);
  if (dirfd < 0) return;
  const int listfd = dup(dirfd);
  DIR* d = listfd >= 0 ? fdopendir(listfd) : nullptr;
  if (!d) {
    if (listfd >= 0) close(listfd);
    close(dirfd);
    return;
  }
  std::vector<std::string> names;
  bool open_seen = false;
  for (int i = 0; i < 1000000; ++i) {
    const struct dirent* e = readdir(d);
    if (!e) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (*pattern && !pl_glob_match_any(e->d_name, pattern)) continue;
    if (strcmp(e->d_name, open_name) == 0) {
      open_seen = true;
      continue;
    }
    struct stat st;
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || os_own_file_fault(st)) continue;
    if (log_name_from_template(tmpl, e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(d);
  const size_t keep_others = static_cast<size_t>(count) - (open_seen ? 1 : 0);
  if (names.size() > keep_others) {
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < names.size() - keep_others; ++i) os_unlink_own_at(dirfd, names[i].c_str());
  }
  close(dirfd);
}

}  // namespace

namespace {

// Hands a non-empty key to the cipher hook; a stream the key cannot reach
// is closed, so nothing is ever written in the clear under a key.
zqfile* with_key(zqfile* f, const char* key) {
  if (f && key && *key && zqfile_crypt_set_key(f, "", key) != 0) {
    zqfile_fclose(f);
    return nullptr;
  }
  return f;
}

// A new stream on a temporary file beside path (mode kept from it), or
// null; its name goes into tmp.
zqfile* open_tmp(const char* path, const char* key, std::string* tmp) {
  std::vector<char> name(strlen(path) + 8);
  const int fd = os_tmp_beside(path, name.data(), name.size());
  if (fd < 0) return nullptr;
  *tmp = name.data();
  zqfile* raw = zqfile_fdopen(fd, "w");
  if (!raw) close(fd);
  zqfile* t = with_key(raw, key);
  if (!t) os_unlink(tmp->c_str());
  return t;
}

}  // namespace

zqfile* log_out_fopen(const char* path, const char* mode, const char* key, char* why, size_t why_size) {
  // The log may sit where others can add names (/tmp): what another user
  // put under its name (their file, a FIFO, a link) is never written.
  const int fd = os_open_own(path, mode, why, why_size);
  if (fd < 0) return nullptr;
  zqfile* f = zqfile_fdopen(fd, mode);
  if (!f) close(fd);
  return with_key(f, key);
}

int log_out_follow(zqfile** f, const char* path, const char* key, char* why, size_t why_size) {
  struct stat open_st {}, path_st {};
  const int fd = *f ? zqfile_fileno(*f) : -1;
  if (fd >= 0 && fstat(fd, &open_st) == 0 && stat(path, &path_st) == 0 && S_ISREG(path_st.st_mode) &&
      open_st.st_ino == path_st.st_ino && open_st.st_dev == path_st.st_dev)
    return 0;
  if (*f) zqfile_fclose(*f);
  *f = log_out_fopen(path, "a+", key, why, why_size);
  return *f ? 0 : -1;
}

int log_out_cap(zqfile** f, const char* path, int64_t max_size, const char* key, char* why, size_t why_size) {
  if (zqfile_fseeko(*f, 0, SEEK_END) != 0) return 0;
  const int64_t size = zqfile_ftello(*f);
  if (size < max_size || max_size <= 0) return 0;
  const int64_t half = max_size / 2;
  auto* buf = static_cast<char*>(os_malloc(static_cast<size_t>(half)));
  if (!buf) return 0;  // skipped for this line
  // Read through a stream of its own: the log stream may be write-only.
  size_t n = 0;
  if (zqfile* in = log_out_fopen(path, "r", key)) {
    if (zqfile_fseeko(in, size - half, SEEK_SET) == 0) n = zqfile_fread(buf, 1, static_cast<size_t>(half), in);
    zqfile_fclose(in);
  }
  int rc = 0;
  if (n > 0) {
    const char* nl = static_cast<const char*>(memchr(buf, '\n', n));
    const size_t from = nl ? static_cast<size_t>(nl - buf) + 1 : 1;
    std::string tmp;
    bool ok = false;
    if (zqfile* t = open_tmp(path, key, &tmp)) {
      if (from < n) zqfile_fwrite(buf + from, 1, n - from, t);
      zqfile_fflush(t);
      ok = !zqfile_ferror(t);
      ok = zqfile_fclose(t) == 0 && ok;
      if (!ok) os_unlink(tmp.c_str());
    }
    if (ok) {
      zqfile_fclose(*f);
      *f = nullptr;
      if (os_replace_own(tmp.c_str(), path, nullptr, 0) != 0) os_unlink(tmp.c_str());
      *f = log_out_fopen(path, "a+", key, why, why_size);
      if (!*f) rc = -1;
    }
  }
  os_free(buf);
  if (*f) zqfile_fseeko(*f, 0, SEEK_END);
  return rc;
}

void log_file_init(log_file* out) {
  memset(out, 0, sizeof *out);
  out->mode[0] = 'w';
  out->max_size = 0x200000;
  out->type = LOG_FILE_TEXT;
}

int log_file_close(log_file* out) {
  close_text(out);
  if (out->pcap) {
    const log_out_kind* pcap = log_out_get(LOG_OUT_PCAP);
    if (pcap && pcap->close) pcap->close(out->pcap);
    out->pcap = nullptr;
  }
  out->path[0] = 0;
  return 0;
}

int log_file_open(log_file* out, const char* name) {
  OS_ASSERT(name != NULL);
  log_file_close(out);
  // No name is cut: a name cut short would write (and prune) the files of
  // another.
  char expanded[4096];
  size_t length = strlen(name);
  if (length >= sizeof out->name || !expand_name(name, expanded, sizeof expanded, &length))
    return refuse_long(out, length);
  if (out->dir_too_long && !path_is_absolute(expanded)) return refuse_long(out, 0);
  str_vars_to_glob_buf(name, out->pattern, sizeof out->pattern);
  strcpy(out->name, name);
  char joined[4096];
  const bool joins = !path_is_absolute(expanded) && out->dir[0];
  const std::string whole = joins ? std::string(out->dir) + "/" + expanded : std::string(expanded);
  if (whole.size() >= sizeof joined || (name[0] && !out->pattern[0])) return refuse_long(out, whole.size());
  strcpy(joined, whole.c_str());
  char full[4096];
  if (!path_absolute(joined, nullptr, full, sizeof full) || !full[0]) return -1;
  log2_echo("log_file_path=[%s] buf=[%s]\n", full, expanded);
  out->type = ends_with(full, ".pcap") ? LOG_FILE_PCAP : LOG_FILE_TEXT;
  char why[512];
  if (out->type == LOG_FILE_TEXT) {
    const char* mode = out->mode[0] == 'a' ? "a" : "w";
    // The key reaches the file through log_file_set_key, and on every reopen.
    if (!(out->file = log_out_fopen(full, mode, nullptr, why, sizeof why))) {
      log2_echo("fopen [%s] failed\n", full);
      return why[0] ? refuse(out, full, why) : -1;
    }
  } else {
    // Said here, where the user reads it; the pcap writer makes the same
    // checks again on what it opens, and opens nothing they refuse.
    if (os_check_own(full, why, sizeof why) != 0) return refuse(out, full, why);
    const log_out_kind* pcap = log_out_get(LOG_OUT_PCAP);
    if (!pcap || !pcap->open) {
      os_color_write_line(stderr, 0, "warning: log: no pcap output in this program; [%s] not opened\n", full);
      return -1;
    }
    out->pcap = pcap->open(full, out->mode[0] == 'a');
    if (!out->pcap) {
      log2_echo("bsvf_pcap_file %s err\n", full);
      return -1;
    }
  }
  str_safecopy(out->path, sizeof out->path, full);
  return 0;
}

int log_file_set_dir(log_file* out, const char* dir) {
  char buf[4096];
  if (!dir) dir = "";
  // Emptied, the directory would be the working one, and a file name with
  // it another file: a directory too long is kept out, and the open of a
  // name relative to it refuses.
  if (*dir && !path_is_absolute(dir)) {
    char exe_dir[4096];
    if (os_exe_get_dir(exe_dir, sizeof exe_dir) != 0) exe_dir[0] = 0;
    out->dir_too_long = strlen(exe_dir) + 1 + strlen(dir) >= sizeof buf;
    if (!out->dir_too_long) path_join(buf, sizeof buf, exe_dir, dir);
  } else {
    out->dir_too_long = strlen(dir) >= sizeof buf;
    if (!out->dir_too_long) strcpy(buf, dir);
  }
  if (out->dir_too_long) {
    out->dir[0] = 0;
    return -1;
  }
  // Never made through a link another user planted on the way: the log
  // file's own open then refuses the directory, saying why.
  const int fd = buf[0] ? os_walk_dir(buf, 1, nullptr, 0) : -1;
  if (fd >= 0)
    close(fd);
  else if (buf[0])
    log2_echo("os_mkdirs %s failed\n", buf);
  str_safecopy(out->dir, sizeof out->dir, buf);
  return 0;
}

int log_file_set_size(log_file* out, int size) {
  out->max_size = size < 1024 ? 1024 : size;
  return 0;
}

int log_file_set_max_num(log_file* out, int count) {
  if (count > 1 && out->dir[0] && out->path[0] && out->name[0]) prune(out, count);
  return 0;
}

int log_file_set_key(log_file* out, const char* key) {
  str_safecopy_trunc(out->key, sizeof out->key, key ? key : "");
  if (!out->file) return -1;
  if (!out->key[0] || zqfile_crypt_set_key(out->file, "", out->key) == 0) return 0;
  // A key that cannot reach the file must not leave it written in the
  // clear: the stream goes, and every reopen under the key fails too.
  close_text(out);
  return -1;
}

int log_file_set_mode(log_file* out, const char* mode) {
  if (!mode || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
    log2_echo("mode %s err\n", mode ? mode : "(null)");
    return -1;
  }
  out->mode[0] = mode[0];
  out->mode[1] = 0;
  return 0;
}

int log_file_write(log_file* out, int level, const char* tag, const char* text, int len) {
  if (!out->path[0] || out->type == LOG_FILE_PCAP) return 0;
  if (!text) text = "";
  const size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
  // Removed, replaced, or capped by another process: write where the name
  // points now, not into a file nobody will read.
  char why[512];
  if (log_out_follow(&out->file, out->path, out->key, why, sizeof why) != 0) return reopen_failed(out, why);

  os_timespec now{};
  log2_now(&now);
  const time_t t = static_cast<time_t>(now.sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  char tname[128];
  os_thread_name_get(tname, sizeof tname);
  const char* uname = log_level_to_uname(level);
  // Sized to what it holds: the time, the level, the process id, a thread
  // name (127 bytes at most) and a tag (255). A line may be logged at the
  // deepest point of nested device opens, so the frame stays small.
  char prefix[640];
  str_sprintf_s(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%06d %-5s %d --- [%s] %s ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(now.nsec / 1000), uname ? uname : "", os_process_id(), tname, tag ? tag : "tag");

  if (put_line(out->file, prefix, text, n) != 0) {
    log2_echo("log_file_write: fwrite error\n");
    if (reopen_append(out) != 0) return -1;
    if (put_line(out->file, prefix, text, n) != 0) {
      close_text(out);
      return -1;
    }
  }
  if (log_out_cap(&out->file, out->path, out->max_size, out->key, why, sizeof why) != 0)
    return reopen_failed(out, why);
  return 0;
}

const char* log_file_get_path(const log_file* out) { return out->path; }
int log_file_get_size(const log_file* out) { return out->max_size; }
int log_file_get_fd(const log_file* out) { return out->file ? zqfile_fileno(out->file) : -1; }

int log_file_pcap_out(uint32_t flags, const void* rec, size_t len, void* user) {
  auto* out = static_cast<log_file*>(user);
  const log_out_kind* pcap = log_out_get(LOG_OUT_PCAP);
  if (!out || !out->pcap || !pcap || !pcap->write) return 0;
  const int r = pcap->write(flags, rec, len, out->pcap);
  if (pcap->cap) pcap->cap(out->pcap, static_cast<uint64_t>(out->max_size));
  return r;
}
