// Checked number parsing, dd-style size parsing, and the short texts for
// sizes, durations and rates shown in progress lines and reports.
//
// The checked parsers accept only a clean number (white space around it is
// trimmed). A rejected text is logged and gives 0: warn for an empty text or
// an illegal character, err with a logging-context dump for a value out of
// range. Callers that must tell 0 from an error test the text first.
#pragma once

#include <cstddef>
#include <cstdint>

// Decimal, one optional '+' or '-'.
int str_atoi(const char* text);
int64_t str_atoll(const char* text);
// Decimal, no sign. A null text is a broken contract.
uint64_t str_ato64u(const char* text);
uint32_t str_ato32u(const char* text);
uint16_t str_ato16u(const char* text);
uint8_t str_ato8u(const char* text);
// Hexadecimal digits of either case, no sign, no "0x". A nonzero digit
// beyond the type's width is logged ("overlimit") and gives 0.
uint64_t str_ato64x(const char* text);
uint32_t str_ato32x(const char* text);
uint16_t str_ato16x(const char* text);
uint8_t str_ato8x(const char* text);

// A unit row; a table ends with a row whose suffix is "".
struct str_size_unit {
  const char* suffix;
  uint64_t multiplier;
};
// c w b kB kD k KB KD K MB MD M GB GD G TB T PB P, searched in that order
// with letters compared without regard to case.
extern const str_size_unit str_size_units[];

// A number (decimal, fraction and exponent allowed) followed by up to two
// unit letters that chain ("2kw" = 2 * 1024 * 2). Returns the byte count, or
// 0 for any unusable text: a leading sign or blank, more than 256
// characters, three trailing letters, an unknown unit, or a value that does
// not fit 64 bits. Values above 2^53 lose their lowest bits.
uint64_t str_parse_num_unit(const char* text, const str_size_unit* units);
uint64_t str_parse_size(const char* text);
// A whole size: decimal digits, then at most two unit letters of
// str_size_units that chain as above, without blanks, sign or fraction.
// 0 with the byte count in out; -1 when the text is anything else; -2 when
// it is a whole size that does not fit 64 bits or exceeds max.
int str_parse_size_whole(const char* text, uint64_t max, uint64_t* out);

// Formatters: each writes into buf (a result that does not fit empties it
// and is logged) and returns buf.
//
// unit 0: "1023", "1.5K", "1.0M" ... (tenths, up to 'Y'); otherwise the
// count of units, rounded half up.
char* str_fmt_size(uint64_t value, uint64_t unit, char* buf, size_t size);
// The same in one static buffer shared by all threads; for one-off lines.
char* str_fmt_size_static(uint64_t value, uint64_t unit);
char* str_fmt_ns(uint64_t ns, char* buf, size_t size);
char* str_fmt_ms(uint64_t ms, char* buf, size_t size);
// "1 day 1 hour 1 minute", "2.250 seconds"; a negative duration leaves buf
// as it was.
char* str_fmt_duration(double seconds, char* buf, size_t size);
// "01:02:05.500"; days as "%d_" in front.
char* str_fmt_clock(double seconds, char* buf, size_t size);
char* str_fmt_hours(uint64_t hours, char* buf, size_t size);
// "1.500GB/S", "2.00MB/S", "1.5KB/S", "1024B/S".
char* str_fmt_speed(double bytes_per_second, char* buf, size_t size);
char* str_fmt_count_cn(uint64_t count, char* buf, size_t size);
