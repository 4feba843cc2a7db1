// Text from outside (a command word, a device name, a file name someone
// else made) as a terminal line shows it: every byte a terminal would act
// on is written as an escape, as GNU dd quotes what it echoes.
//
// The escapes: \a \b \t \n \v \f \r by name, every other control byte,
// DEL, and each byte that is not part of a printable UTF-8 character (a C1
// control, an invalid or cut sequence) as a backslash and three octal
// digits (ESC is \033). In STR_SHOWN_WORD a backslash is doubled, so that
// the shown text reads back as one text; STR_SHOWN_LINE, for whole lines
// made elsewhere, keeps their newlines, tabs and backslashes;
// STR_SHOWN_ONE_LINE, for a log entry, is LINE with its line breaks escaped,
// so that the entry stays one line whatever it carries. STR_SHOWN_MESSAGE,
// for a console message, keeps only the message's own final newline and
// shows every other newline and every tab by name, so that no name or value
// it carries can start a console line of its own or line up as a column.
#pragma once

#include <cstddef>

enum : int { STR_SHOWN_WORD = 0, STR_SHOWN_LINE = 1, STR_SHOWN_ONE_LINE = 2, STR_SHOWN_MESSAGE = 3 };

// Writes the shown form into out (size bytes, terminator included; cut at a
// whole escape when it does not fit) and returns the size the whole shown
// form needs, terminator included. A null out only measures.
size_t str_shown_imp(const char* text, size_t length, char* out, size_t size, int mode);
// 1 when the shown form differs from the text.
int str_shown_differs(const char* text, int mode);
// A new allocation (os_free) of the shown form; a null text gives "".
char* str_shown_dup(const char* text, int mode);
