// Command lines split into arguments and joined from them, and checks that
// keep names from breaking the syntax they are embedded in.
#pragma once

#include <cstddef>

// ---- Command lines ----

// In place, keeps only the first argument: a line beginning with '"' is cut
// after the next '"' (the quotes stay), any other line at its first space.
// Returns the cut position, or null when nothing was cut.
char* str_cut_first_arg(char* cmdline);
// The text up to its first space (a longer first word is cut to size-1);
// with no space, the whole text (str_safecopy: emptied on overflow).
char* str_first_word_buf(const char* text, char* out, size_t size);
// new_word followed by the command line from its first space on (the space
// included); a line without a space gives new_word alone.
char* str_replace_first_word(const char* cmdline, const char* new_word, char* out, size_t size);

// Joins arguments for DISPLAY ONLY (banners, log lines): each argument, in
// double quotes when it holds a space, followed by one space. Quotes and
// backslashes inside arguments are NOT escaped, so the result does not split
// back into the same arguments: never hand it to a shell, to
// str_cmdline_to_argv or to anything that runs a program.
// Returns 0, or STR_SAFE_OVERFLOW with out emptied when the line does not fit.
int str_argv_to_cmdline(int argc, const char* const* argv, char* out, size_t size);

// Splits a command line into arguments. The first (the program) ends at a
// blank outside quotes, and quotes merely toggle quoting. The others follow
// the usual quoting rules: '"' and '\'' (interchangeable) toggle quoting, two
// quotes in a row inside quotes give a literal quote, 2n backslashes before a
// quote give n backslashes and 2n+1 give n and a literal quote; other
// backslashes are literal.
//
// With argv and storage both non-null, the arguments are copied into storage
// with a pointer to each in argv and a null pointer after the last. Either way
// *count receives the argv slots used (arguments + 1) and *size the storage
// bytes used (terminators included), so a first call with null outputs sizes
// both. Returns 0, or -1 (errno EINVAL) for a null command line.
int str_cmdline_to_argv(const char* cmdline, char** argv, char* storage, size_t* count, size_t* size);

// ---- Name checks ----

// 1 when every character is a decimal digit (an empty text too).
int str_is_digits(const char* text);
// 1 when the text holds at least two ':' (an IPv6 address, not host:port).
int str_has_multi_colon(const char* text);
// 1 when the text is null or holds none of ; / \ " ' ? : @ # and space.
int str_is_safe_name(const char* text);
// str_is_safe_name, and neither '&' nor '='.
int str_is_safe_query_key(const char* text);
// 1 when the text holds no '&'.
int str_is_safe_query_val(const char* text);

enum : int {
  STR_CHECK_NOT_EMPTY = 1,
  STR_CHECK_SAFE_NAME = 2,
  STR_CHECK_NO_AMP_EQ = 4,
  STR_CHECK_NO_AMP = 8,
  STR_CHECK_NO_BRACKETS = 16,
};
constexpr size_t STR_CHECK_MSG_SIZE = 4096;

// Checks the text against the flags, in the order of their values. Returns 1
// when valid, else 0 with the first failure written into msg (null: not
// written; else STR_CHECK_MSG_SIZE bytes).
int str_check_name(const char* text, int flags, char* msg);
