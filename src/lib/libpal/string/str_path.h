// Path texts in POSIX and Windows form: tests, normalising, parts, joining
// and resolving, without touching the file system (except path_realpath and
// the working and home directory lookups of path_absolute).
//
// Both '/' and '\' are separators unless a function says otherwise. Paths
// live in caller buffers; work copies are PATH_WORK bytes. Appends that do
// not fit leave an empty buffer (and are logged).
#pragma once

#include <cstddef>

constexpr size_t PATH_WORK = 4096;

// ---- Tests (1 or 0) ----
// Begins with '/' or '\', or with a letter and ':', or holds "://" or ":\".
int path_is_absolute(const char* path);
// Any character then ':', or a leading '\'.
int path_is_win_abs(const char* path);
// With '/' as '\': exactly \\.\ , \\?\ , \\\ , \\ or \ .
int path_is_win_root(const char* path);
int path_is_sep_tail(const char* path);
int path_is_sep_head(const char* path);
int path_is_name_only(const char* text);
// The normalised directory parts are equal.
int path_is_same_dir(const char* a, const char* b);

// strcmp / strcasecmp of the normalised paths.
int path_cmp_imp(const char* a, const char* b, int ignore_case);
int path_cmp(const char* a, const char* b);
int path_icmp(const char* a, const char* b);

// ---- Normalising (in place unless _buf) ----
// Trim; '\' -> '/'; only slashes -> "/"; a leading "file://" goes; runs of
// '/' collapse.
char* path_normalize(char* path);
char* path_normalize_buf(const char* path, char* out, size_t size);
// The other separator becomes sep; runs of sep collapse.
char* path_conv_sep(char* path, int sep);
char* path_to_posix(char* path);
// 32-bit characters: '/' -> '\', runs of '\' collapse.
wchar_t* path_wto_win_sep(wchar_t* path);
// "C:\dir\f" -> "/C_/dir/f", "/d:/x" -> "/d_/x".
char* path_win_to_posix(char* path, size_t size);
char* path_win_to_posix_buf(const char* path, char* out, size_t size);
// "C:rest" -> "/C_rest".
char* path_drive_to_posix(char* path, size_t size);

// Encloses the path in double quotes when it holds a space, tab or ';'.
char* path_quote(char* path, size_t size);
char* path_quote_buf(const char* path, char* out, size_t size);

// ---- Parts ----
// The last component (after the last separator), or the whole path.
char* path_get_name(const char* path);
// Cuts the last separator and the name ("a/b/c" -> "a/b").
char* path_cut_name(char* path);
// Keeps the directory with its trailing separator ("a/b/c" -> "a/b/"); a
// path without separator becomes "".
char* path_get_dir(char* path);
// The same on a copy in one static buffer shared by all threads.
char* path_get_dir_static(const char* path);
// Cuts the last component at its last '.'.
char* path_del_ext(char* path);
// Removes one trailing separator from a path longer than one character.
char* path_del_sep_tail(char* path);
int path_depth(const char* path);

// ---- Building ----
// Appends sep unless the path ends with a separator; "" becomes sep. 0, or
// -1 (path unchanged) without room for it (length + 2 > size).
int path_add_sep_not_exist_tail2(char* path, size_t size, int sep);
int path_add_sep_not_exist_tail(char* path, size_t size);
// Appends "/" (unless present) and the name without its leading separator.
char* path_add_name(char* path, size_t size, const char* name);
char* path_append_name(char* path, size_t size, const char* name);
char* path_append_name2(char* path, size_t size, const char* name);
// dir and name joined into out; "" when dir does not fit; an empty dir
// gives "/" and the name.
char* path_join_imp(char* out, size_t size, const char* dir, const char* name);
char* path_join(char* out, size_t size, const char* dir, const char* name);
// dir joined with a C-escaped name. The decoded name must be a single
// component: one holding '/', '\' or NUL, or one that is "." or "..", is
// refused (logged) and leaves out empty, as does a result that does not fit.
char* path_build_unescape_name(char* out, size_t size, const char* dir, const char* escaped_name);
// "~rest" -> home directory followed by "rest" (HOME, else the user
// database, else "").
char* path_expand_home(const char* text, char* out, size_t size);
// "." and ".." resolved textually ("/a/./b/../c" -> "/a/c", "a/../../b" ->
// "../b", "." -> "./"). Null (out emptied) when the result does not fit or
// holds size - 1 components or more.
char* path_resolve_dots(char* out, size_t size, const char* path);
// The path made absolute against base (null: the working directory), '~'
// expanded, dots resolved. The POSIX form rewrites drive letters
// ("/C_/..."); the other keeps a leading "C:". Null (out emptied) when the
// working directory is unknown or the result does not fit.
char* path_absolute_imp(int posix, const char* path, const char* base, char* out, size_t size);
char* path_absolute(const char* path, const char* base, char* out, size_t size);
char* path_absolute_posix(const char* path, const char* base, char* out, size_t size);
// realpath(3); resolved holds PATH_MAX bytes.
char* path_realpath(const char* path, char* resolved);
// The path without its extension followed by a random GUID text, in a
// PATH_WORK-byte out; a name for a probe file beside the path. Null when no
// random bytes could be had or the name does not fit.
char* path_tmp_name(const char* path, char* out);
