// Coloured console lines.
//
// Colours: 2 reverse white, 3 green, 5 cyan, 7 bold yellow, 8 bold red,
// 9 bold reverse red, others white; 0 means plain. Colour sequences are
// written only when the stream is a terminal, so that lines piped into a
// file or a script carry no escape bytes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// The escape sequence of a colour.
const char* os_color_code(int colour);
// Writes text, wrapped in the colour's sequence and the reset sequence when
// colour is not 0 and the stream is a terminal. Control bytes other than
// newline and tab are written escaped (str_shown, STR_SHOWN_LINE).
void os_color_write(FILE* stream, int colour, const char* text);
// Formats the text and writes it with os_color_write; 0.
int os_color_fprintf(FILE* stream, int colour, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A one-line message that carries names or values from outside: formatted
// as os_color_fprintf formats, then written with its own final newline kept
// and every other newline and every tab shown by name (\n, \t), other
// control bytes escaped as os_color_write escapes them, so that no value
// can start a console line of its own; 0.
int os_color_write_line(FILE* stream, int colour, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int os_color_vwrite_line(FILE* stream, int colour, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// One line of standard input into out (the line end kept, as fgets);
// out, or null at the end of input.
char* os_stdin_gets(char* out, size_t size);
// Waits until a key is pressed on standard input, with line editing and
// echo switched off meanwhile; the key itself stays unread.
void os_wait_key();
