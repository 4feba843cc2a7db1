// Quoting texts for display, for ini values and for a POSIX shell.
//
// The _arg_ and _var_ forms only enclose a text in quotes when it holds a
// blank or another listed character; they do not escape quotes, '$' or
// backslashes inside it. They are for texts shown to people (messages, log
// lines) and are NOT safe for building shell commands: use
// str_quote_shell_sq for anything a shell will run.
#pragma once

#include <cstddef>

// An empty or null text gives the quote twice; a text holding a character
// of `set` and not already beginning with `quote` is enclosed in quotes;
// anything else is copied. Returns out (emptied on overflow).
char* str_quote_imp(const char* text, const char* set, char quote, char* out, size_t size);
char* str_quote_arg_dq(const char* text, char* out, size_t size);  // on space, tab, ';'
char* str_quote_arg_sq(const char* text, char* out, size_t size);
char* str_quote_var_sq(const char* text, char* out, size_t size);  // also on '$', '%'
char* str_quote_var_dq(const char* text, char* out, size_t size);
// Encloses in '"' on space, '#' or ';'. A value holding CR or LF could add
// lines to the ini file: it is refused (logged, out emptied, null).
char* str_quote_ini_val(const char* text, char* out, size_t size);

// The text as one word for a POSIX shell: runs without single quotes in
// single quotes, a lone single quote as \', longer runs of them in double
// quotes; an empty text gives ''. Null when out is too small.
char* str_quote_shell_sq(const char* text, char* out, size_t size);

// In place: strips blanks and enclosing pairs of '"' or single quotes
// until nothing more changes.
char* str_unquote(char* text);
