/*
 * Path helpers that work on text instead of the process's working directory: resolution against a
 * given directory, a change of directory that only edits the caller's current-directory string,
 * and program lookup along PATH. Only os_chdir_exe changes the real working directory, holding the
 * module mutex that os_chdir_mt_init creates and os_chdir_mt_exit frees.
 */
#include "libpal/os/os_cwd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

char* os_realpath_in(const char* path, const char* directory, char* out, size_t size) {
  CHK_ASSERT(path && out && size, nullptr);
  // Joined, not reached by chdir: the working directory is the whole
  // process's, and other threads resolve against it meanwhile.
  std::string joined = path;
  // An absolute path, or a call with no directory, is resolved as given; path "a/b" with directory
  // "/srv" becomes "/srv/a/b".
  if (path[0] != '/' && directory && *directory) {
    joined = directory;
    if (joined.back() != '/') joined += '/';
    joined += path;
  }
  char buf[PATH_MAX];
  // realpath needs every component to exist; a result that does not fit in size also fails and
  // leaves out empty.
  if (!realpath(joined.c_str(), buf) || str_safecopy(out, size, buf) != 0) {
    out[0] = '\0';
    return nullptr;
  }
  return out;
}

int os_chdir_mt(char* cur, size_t size, const char* target) {
  CHK_ASSERT(cur && size && target, -1);
  char base[4096], want[4096], next[4096];
  // A failure of either conversion ends the call with -1 before cur is touched.
  if (!path_win_to_posix_buf(cur, base, sizeof(base)) || !path_win_to_posix_buf(target, want, sizeof(want))) {
    LOG_ERR("realpath_mt [%s] failed\n", target);
    return -1;
  }
  if (strcmp(want, ".") == 0) {
    str_safecopy(next, sizeof(next), base);
  } else if (strcmp(want, "..") == 0) {
    // ".." drops trailing slashes and then the last component: "/a/b/" gives "/a", "/a" gives "/",
    // and "/" stays "/".
    std::string b(base);
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    const size_t slash = b.find_last_of('/');
    b = slash == std::string::npos || slash == 0 ? "/" : b.substr(0, slash);
    str_safecopy(next, sizeof(next), b.c_str());
  } else if (!path_absolute_posix(want, base, next, sizeof(next))) {
    LOG_ERR("realpath_mt [%s] failed\n", target);
    return -1;
  }
  std::string result(next);
  // The root needs no check. Any other result must exist, and a target that is a file falls back
  // to its containing directory: "/etc/hosts" gives "/etc/".
  if (result != "/") {
    struct stat st;
    if (stat(result.c_str(), &st) != 0) {
      os_set_verr(VERR_PATH_NOT_FOUND);
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
      const size_t slash = result.find_last_of('/');
      result = slash == 0 || slash == std::string::npos ? "/" : result.substr(0, slash);
    }
    if (result.back() != '/') result += '/';
  }
  if (str_safecopy(cur, size, result.c_str()) != 0) return -1;
  return 0;
}

int os_which(const char* program, char* out, size_t size) {
  CHK_ASSERT(program && out && size, -1);
  char buf[PATH_MAX];
  if (program[0] == '/') {
    if (!realpath(program, buf)) return -1;
    return str_safecopy(out, size, buf) == 0 ? 0 : -1;
  }
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // Each ':'-separated directory is tried in order, and '<=' lets the field after the last colon
  // be read. "/bin:" tries "/bin", then skips the empty field and stops.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = dirs.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty()) continue;
    char cand[PATH_MAX];
    str_sprintf_s(cand, sizeof(cand), "%s%s%s%s", dir.c_str(), "/", program, "");
    if (access(cand, X_OK) == 0 && realpath(cand, buf)) return str_safecopy(out, size, buf) == 0 ? 0 : -1;
  }
  // Not found: out still receives the bare name, and -1 is returned.
  str_safecopy(out, size, program);
  return -1;
}

int os_which_cmdline(const char* cmdline, char* out, size_t size) {
  CHK_ASSERT(cmdline && out && size, -1);
  std::string first(cmdline), rest;
  // The cut is made inside the copy. Its offset maps back into the untouched cmdline to take the
  // rest, first is shortened to its first NUL, and leading blanks of the rest are dropped.
  if (char* cut = str_cut_first_arg(first.data())) {
    rest = cmdline + (cut - first.data());
    first.resize(strlen(first.c_str()));
    const size_t start = rest.find_first_not_of(" \t");
    rest = start == std::string::npos ? "" : rest.substr(start);
  }
  if (first.size() >= 2 && first.front() == '"' && first.back() == '"')
    first = first.substr(1, first.size() - 2);
  if (first.empty()) return -1;
  if (first[0] == '/') return str_safecopy(out, size, cmdline) == 0 ? 0 : -1;
  char prog[PATH_MAX];
  if (os_which(first.c_str(), prog, sizeof(prog)) != 0) return -1;
  // The resolved path is quoted with path_quote before the rest is appended after one space.
  path_quote(prog, sizeof(prog));
  if (str_safecopy(out, size, prog) != 0) return -1;
  if (!rest.empty() && strcat_printf(out, size, " %s", rest.c_str()) < 0) return -1;
  return 0;
}

namespace {
os_mutex* g_chdir_lock = nullptr;
}

int os_chdir_mt_init() {
  if (!g_chdir_lock) g_chdir_lock = os_mutex_new();
  return g_chdir_lock ? 0 : -1;
}

void os_chdir_mt_exit() {
  os_mutex_free(g_chdir_lock);
  g_chdir_lock = nullptr;
}

int os_chdir_exe() {
  char dir[PATH_MAX];
  if (os_exe_get_dir(dir, sizeof(dir)) != 0) return -1;
  os_mutex_guard g(g_chdir_lock);
  return chdir(dir) == 0 ? 0 : -1;
}
