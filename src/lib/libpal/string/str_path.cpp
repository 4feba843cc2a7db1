// Path texts: tests, normalising, parts and building.
#include "libpal/string/str_path.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "libpal/os/os_assert.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Scans the whole text and keeps the last '/' or '\' seen, so the result is the final separator,
// or null when there is none.
char* last_sep(const char* path) {
  const char* s = nullptr;
  for (const char* p = path; *p; ++p)
    if (is_sep(*p)) s = p;
  return const_cast<char*>(s);
}

void replace_chr(char* s, char a, char b) {
  for (; *s; ++s)
    if (*s == a) *s = b;
}

}  // namespace

int path_is_absolute(const char* path) {
  // clang-format off
  CHK_ASSERT(path, 0);
  // clang-format on
  if (is_sep(path[0])) return 1;
  if (is_letter(path[0]) && path[1] == ':') return 1;
  return strstr(path, "://") || strstr(path, ":\\") ? 1 : 0;
}

int path_is_win_abs(const char* path) { return path && ((path[0] && path[1] == ':') || path[0] == '\\'); }

int path_is_win_root(const char* path) {
  if (!path) return 0;
  char p[8];
  if (strlen(path) >= sizeof p) return 0;
  strcpy(p, path);
  replace_chr(p, '/', '\\');
  for (const char* root : {"\\\\.\\", "\\\\?\\", "\\\\\\", "\\\\", "\\"})
    if (strcmp(p, root) == 0) return 1;
  return 0;
}

// The empty test comes first, so the character before the start is never read.
int path_is_sep_tail(const char* path) { return path && path[0] && is_sep(path[strlen(path) - 1]); }
int path_is_sep_head(const char* path) { return path && is_sep(path[0]); }
int path_is_name_only(const char* text) { return text && !last_sep(text); }

// Both directory parts keep their trailing separator and are then normalised, so "a\b\x" and
// "a/b/y" both compare as "a/b/".
int path_is_same_dir(const char* a, const char* b) {
  char da[PATH_WORK], db[PATH_WORK];
  str_safecopy(da, sizeof da, a);
  str_safecopy(db, sizeof db, b);
  path_normalize(path_get_dir(da));
  path_normalize(path_get_dir(db));
  return strcmp(da, db) == 0;
}

int path_cmp_imp(const char* a, const char* b, int ignore_case) {
  char na[PATH_WORK], nb[PATH_WORK];
  path_normalize_buf(a, na, sizeof na);
  path_normalize_buf(b, nb, sizeof nb);
  return ignore_case ? strcasecmp(na, nb) : strcmp(na, nb);
}

int path_cmp(const char* a, const char* b) { return path_cmp_imp(a, b, 0); }
int path_icmp(const char* a, const char* b) { return path_cmp_imp(a, b, 1); }

char* path_normalize(char* path) {
  str_trim(path);
  replace_chr(path, '\\', '/');
  if (str_is_all_chr(path, '/')) {
    strcpy(path, "/");
    return path;
  }
  if (strncmp(path, "file://", 7) == 0) memmove(path, path + 7, strlen(path + 7) + 1);
  return path_to_posix(path);
}

char* path_normalize_buf(const char* path, char* out, size_t size) {
  str_safecopy(out, size, path);
  return path_normalize(out);
}

// With sep '/', every '\' becomes '/'; with any other sep, every '/' becomes sep. The squeeze also
// merges a leading double separator: \\srv\x with '/' gives "/srv/x".
char* path_conv_sep(char* path, int sep) {
  replace_chr(path, sep == '/' ? '\\' : '/', static_cast<char>(sep));
  return str_squeeze_chr(path, sep);
}

char* path_to_posix(char* path) { return path_conv_sep(path, '/'); }

wchar_t* path_wto_win_sep(wchar_t* path) {
  size_t o = 0;
  for (size_t i = 0; path[i]; ++i) {
    const wchar_t c = path[i] == L'/' ? L'\\' : path[i];
    // o never passes i, so writes stay behind the read. The test looks at the last character
    // written, not at the input.
    if (c == L'\\' && o > 0 && path[o - 1] == L'\\') continue;
    path[o++] = c;
  }
  path[o] = 0;
  return path;
}

char* path_win_to_posix(char* path, size_t size) {
  str_trim(path);
  path_to_posix(path);
  // path[1] is tested before path[2], so a one-character path is not read past its end. "/d:/x"
  // only loses its colon, while "C:/x" also gains a leading slash.
  if (path[0] == '/' && path[1] && path[2] == ':') {
    path[2] = '_';
  } else if (path[0] && path[1] == ':') {
    path_drive_to_posix(path, size);
  }
  return path;
}

char* path_win_to_posix_buf(const char* path, char* out, size_t size) {
  str_safecopy(out, size, path);
  return path_win_to_posix(out, size);
}

char* path_drive_to_posix(char* path, size_t size) {
  char work[PATH_WORK];
  // The text is rebuilt from work because the formatted result is written back into path itself.
  str_safecopy(work, sizeof work, path);
  if (work[0] && work[1]) work[1] = '_';
  str_sprintf_s(path, size, "/%s", work);
  return path;
}

char* path_quote(char* path, size_t size) {
  char work[PATH_WORK];
  // Quoting reads from a copy because the quoted text is written over path. A copy that fails
  // leaves path empty.
  if (str_safecopy(work, sizeof work, path) != 0) {
    path[0] = 0;
    return path;
  }
  return str_quote_arg_dq(work, path, size);
}

char* path_quote_buf(const char* path, char* out, size_t size) { return str_quote_arg_dq(path, out, size); }

char* path_get_name(const char* path) {
  char* s = last_sep(path);
  return s ? s + 1 : const_cast<char*>(path);
}

char* path_cut_name(char* path) {
  if (char* s = last_sep(path)) *s = 0;
  return path;
}

char* path_get_dir(char* path) {
  char* s = last_sep(path);
  if (s) {
    s[1] = 0;
  } else {
    path[0] = 0;
  }
  return path;
}

char* path_get_dir_static(const char* path) {
  static char buf[PATH_WORK];
  str_safecopy(buf, sizeof buf, path);
  return path_get_dir(buf);
}

// Only the last component is searched, so "a.d/file" stays whole. A name whose only dot is its
// first character, such as ".rc", is cut to nothing.
char* path_del_ext(char* path) {
  if (char* dot = strrchr(path_get_name(path), '.')) *dot = 0;
  return path;
}

char* path_del_sep_tail(char* path) {
  const size_t n = strlen(path);
  // n > 1 keeps a lone "/". Only one separator goes, so "a//" becomes "a/".
  if (n > 1 && is_sep(path[n - 1])) path[n - 1] = 0;
  return path;
}

int path_depth(const char* path) {
  int n = 0;
  for (; *path; ++path) n += is_sep(*path);
  return n;
}

int path_add_sep_not_exist_tail2(char* path, size_t size, int sep) {
  const size_t n = strlen(path);
  if (n > 0 && is_sep(path[n - 1])) return 0;
  // Two bytes are needed, one for the separator and one for the terminator: "abc" with size 4
  // gives -1.
  if (n + 2 > size) return -1;
  path[n] = static_cast<char>(sep);
  path[n + 1] = 0;
  return 0;
}

int path_add_sep_not_exist_tail(char* path, size_t size) {
  return path_add_sep_not_exist_tail2(path, size, '/');
}

char* path_add_name(char* path, size_t size, const char* name) {
  // When the "/" cannot be added, the path is returned as that append left it. Only one leading
  // separator of name is dropped, so "a" and "//x" give "a//x".
  if (!path_is_sep_tail(path) && str_safecat(path, size, "/") != 0) return path;
  str_safecat(path, size, is_sep(name[0]) ? name + 1 : name);
  return path;
}

char* path_append_name(char* path, size_t size, const char* name) { return path_add_name(path, size, name); }
char* path_append_name2(char* path, size_t size, const char* name) { return path_add_name(path, size, name); }

char* path_join_imp(char* out, size_t size, const char* dir, const char* name) {
  str_safecopy(out, size, dir);
  // A non-empty dir that leaves out empty did not fit, and the name is then not appended.
  if (dir[0] && !out[0]) return out;
  return path_add_name(out, size, name);
}

char* path_join(char* out, size_t size, const char* dir, const char* name) {
  return path_join_imp(out, size, dir, name);
}
