// qparser: reads the text of the rule-filter language character by
// character, reports the first error with its line and column, and hands
// every finished rule to a sink.
//
// Statements end at a newline or ';'. A statement is a rule
// "[~][!]name op value" or a command "[~]@name value"; '#' starts a comment
// and a statement beginning with a single quote is skipped up to the next
// single quote. Values may be double- or single-quoted; a single-quoted
// value is not variable-expanded.
#pragma once

#include <cstddef>

constexpr size_t QPARSER_ERR_SIZE = 4096;
constexpr int QPARSER_SINK_REFUSED = -3;
// The longest name or (decoded) value a statement holds, in bytes.
constexpr size_t QPARSER_VALUE_MAX = 255;

// A finished rule: (user, enabled, name, operator id, value, expand, mode)
// where mode is 0 keep-if-match, 1 drop-if-match, 2 command. A negative
// result stops parsing: -2 names an unknown field, QPARSER_SINK_REFUSED a
// value the sink cannot use (the caller knows why).
using qparser_sink = int (*)(void* user, int enabled, const char* name, int op, const char* value, int expand,
                             int mode);

// 0, -1 with the reason in err (QPARSER_ERR_SIZE bytes), or the sink's
// negative result.
int qparser_parse(const char* text, qparser_sink sink, void* user, char* err);
int qparser_check(const char* text, char* err);
// The rules written back one per line (os_free); null on a syntax error.
char* qparser_format(const char* text, char* err);
int qparser_check_file(const char* path, char* err);
char* qparser_format_file(const char* path, char* err);

// Operator ids: an odd id negates the id below it; id + 2 of a text
// operator is its form that ignores case.
int qparser_op_id(const char* name);
const char* qparser_op_name(int id);

// One rule as a line of rule text, appended to a str_buf (user).
int qparser_format_rule(void* user, int enabled, const char* name, int op, const char* value, int expand, int mode);
// The value as it must be written in a statement so that it reads back the
// same: control characters escaped, quoted when needed. `cmd_quote` is the
// quote used for a command's value holding a blank. A new text (os_free).
char* qparser_quote_value(const char* value, int is_cmd, char cmd_quote);
