// Path texts: resolving dots, absolute paths, home directories and names
// built from outside input.
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/os/os_assert.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decoded name from outside (a server's listing, a saved list) must stay
// one entry inside dir: no separator, no NUL, no "." or "..".
bool is_single_component(const char* name, int decoded_len) {
  // decoded_len counts the terminator, so a strlen shorter than decoded_len - 1 means a NUL inside
  // the name.
  if (static_cast<size_t>(decoded_len - 1) != strlen(name)) return false;  // an embedded NUL
  if (strchr(name, '/') || strchr(name, '\\')) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// HOME is tried first, then the user database through getpwuid_r with a 16384-byte buffer. Any
// failure leaves out as "".
void home_dir(char* out, size_t size) {
  out[0] = 0;
  if (const char* h = os_getenv("HOME")) {
    str_safecopy(out, size, h);
    return;
  }
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    str_safecopy(out, size, res->pw_dir);
}

}  // namespace

char* path_build_unescape_name(char* out, size_t size, const char* dir, const char* ename) {
  str_safecopy(out, size, dir);
  if (dir[0] && !out[0]) return out;
  // An empty escaped name returns dir as copied, without a separator added.
  if (!ename[0]) return out;
  const size_t n = strlen(out);
  if ((n == 0 || !is_sep(out[n - 1])) && str_safecat(out, size, "/") != 0) return out;

  char name[PATH_WORK];
  int len = 1;
  str_unescape_cstr_buf(ename, name, sizeof name, &len);
  // A length of 1 or less is an empty decoded name, which would leave only the directory.
  if (len <= 1) {
    out[0] = 0;
    return out;
  }
  if (!is_single_component(name, len)) {
    LOG_ERR("path=[%s] escape_name=[%s] error: not a single name!!\n", dir, ename);
    out[0] = 0;
    return out;
  }
  const size_t text = strlen(out), dlen = strlen(name);
  // The whole fit is checked before the copy, so out never holds part of the name.
  if (size < text + dlen + 2) {
    LOG_ERR("path=[%s] escape_name=[%s] error: too long!!\n", dir, ename);
    pl_dump_stack();
    out[0] = 0;
    return out;
  }
  memcpy(out + text, name, dlen + 1);
  return out;
}

char* path_expand_home(const char* text, char* out, size_t size) {
  char home[PATH_WORK];
  home_dir(home, sizeof home);
  // The home text is put in front whether or not text starts with '~'. With HOME "/h", "~/x" gives
  // "/h/x" and "~x" gives "/hx".
  str_sprintf_s(out, size, "%s%s", home, text[0] == '~' ? text + 1 : text);
  return out;
}

// Trace "/a/./b/../c": r is "/", then "/a/" (open holds 1), "." is skipped, then "/a/b/" (open
// holds 3). The ".." cuts r back to 3, giving "/a/", and then "/a/c". A ".." kept in a relative
// path is not in open, so a later ".." cannot remove it. An absolute path drops such entries, so
// "/../x" gives "/x".
char* path_resolve_dots(char* out, size_t size, const char* path) {
  if (size) out[0] = 0;
  std::string r;
  std::vector<size_t> open;  // start of each open component in r
  const bool absolute = path[0] == '/';
  if (absolute) r = "/";
  for (const char* p = path; *p;) {
    while (*p == '/') ++p;
    if (!*p) break;
    const char* end = strchr(p, '/');
    const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    // open holds at most size - 2 entries; past that, null comes back with out emptied when size
    // allows.
    if (open.size() + 1 >= size) return nullptr;  // too many open components
    const std::string_view comp(p, len);
    if (comp == "..") {
      if (!open.empty()) {
        r.resize(open.back());
        open.pop_back();
      } else if (!absolute) {
        r += "../";
      }
    } else if (comp != ".") {
      open.push_back(r.size());
      r.append(p, len);
      // A component followed by '/' keeps it, so "a/" stays "a/" and "a" stays "a".
      if (end) r += '/';
    }
    p += len;
  }
  // When nothing is left, as for "." or "a/..", the result is "./".
  if (r.empty()) r = "./";
  if (r.size() + 1 > size) return nullptr;
  memcpy(out, r.c_str(), r.size() + 1);
  return out;
}

char* path_absolute_imp(int posix, const char* path, const char* base, char* out, size_t size) {
  if (size) out[0] = 0;
  char work[PATH_WORK];
  // base is used only for a relative path that does not start with '~'. cwd stands in for a null
  // base.
  if (path_is_absolute(path)) {
    str_safecopy(work, sizeof work, path);
  } else if (path[0] == '~') {
    path_expand_home(path, work, sizeof work);
  } else {
    char cwd[PATH_WORK];
    if (!base) {
      if (!getcwd(cwd, sizeof cwd)) {
        LOG_ERRNO("getcwd failed: ");
        return nullptr;
      }
      base = cwd;
    }
    path_join(work, sizeof work, base, path);
  }
  if (!work[0]) return nullptr;  // did not fit (logged)

  if (posix) {
    path_win_to_posix(work, sizeof work);
    return path_resolve_dots(out, size, work);
  }
  path_normalize(work);
  // The drive is kept out of the dot resolution: "C:/a/../b" resolves "/a/../b" into out + 2 and
  // then gets "C:" in front, giving "C:/b".
  if (is_letter(work[0]) && work[1] == ':') {
    if (size < 3) return nullptr;
    if (!path_resolve_dots(out + 2, size - 2, work + 2)) {
      out[0] = 0;
      return nullptr;
    }
    out[0] = work[0], out[1] = ':';
    return out;
  }
  return path_resolve_dots(out, size, work);
}

char* path_absolute(const char* path, const char* base, char* out, size_t size) {
  return path_absolute_imp(0, path, base, out, size);
}

char* path_absolute_posix(const char* path, const char* base, char* out, size_t size) {
  return path_absolute_imp(1, path, base, out, size);
}

char* path_realpath(const char* path, char* resolved) { return realpath(path, resolved); }

char* path_tmp_name(const char* path, char* out) {
  unsigned char b[16];
  // A short or failed read of the 16 random bytes gives null and an empty out.
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    LOG_ERRNO("getrandom failed: ");
    out[0] = 0;
    return nullptr;
  }
  auto u16 = [&](int i) { return static_cast<unsigned>(b[i] << 8 | b[i + 1]); };
  // Emptied, the stem would put the probe file somewhere else.
  char stem[PATH_WORK];
  if (str_safecopy(stem, sizeof stem, path) != 0) {
    out[0] = 0;
    return nullptr;
  }
  path_del_ext(stem);
  // The 16 bytes fill the braces as 8-4-4-4-12 hex digits. Bytes 0 to 3 form the first group, then
  // come the pairs 4-5, 6-7 and 8-9, then bytes 10 to 15. For example, "dir/f.txt" gives
  // "dir/f{...}".
  const unsigned u32 = static_cast<unsigned>(b[0]) << 24 | u16(1) << 8 | b[3];
  // A result that str_sprintf_s reports as PATH_WORK or more is refused with null.
  if (str_sprintf_s(out, PATH_WORK, "%s{%08X-%04X-%04X-%04X-%04X%04X%04X}", stem, u32, u16(4), u16(6), u16(8),
                    u16(10), u16(12), u16(14)) >= static_cast<int>(PATH_WORK))
    return nullptr;
  return out;
}
