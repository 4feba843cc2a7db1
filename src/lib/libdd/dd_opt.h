// The options record of a zqdd run and the dd-style words that fill it.
//
// The command turns each key=value argument into a field of dd_opt through
// the keyword table; the copy engine reads the finished record. The record
// owns the four name strings (if, of, proxy, proxy_url): dd_opt_free frees
// them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The flags word. The comma lists set the low groups (conv at bit 0, iflag
// at 16, oflag at 20, status at 24); the rest are the engine's own.
enum : uint32_t {
  DD_CONV_NOTRUNC = 0x1,
  DD_CONV_SYNC = 0x2,
  DD_CONV_NOERROR = 0x4,
  DD_CONV_FSYNC = 0x8,
  DD_CONV_SWAB = 0x10,
  DD_CONV_RESUME = 0x20,
  DD_CONV_BAD_READ = 0x40,
  DD_CONV_OFF_BLOCKS = 0x80,
  DD_CONV_CAL_ONE_TASK = 0x100,
  DD_CONV_CAL_FORCE_LOCAL = 0x200,
  DD_IFLAG_SKIP_BYTES = 0x10000,
  DD_IFLAG_DIRECT = 0x20000,
  DD_FLAG_INPUT_IMAGE = 0x40000,
  DD_IFLAG_VSS = 0x80000,
  DD_OFLAG_SEEK_BYTES = 0x100000,
  DD_OFLAG_DIRECT = 0x200000,
  DD_FLAG_OUTPUT_IMAGE = 0x400000,
  DD_STATUS_NONE = 0x1000000,
  DD_STATUS_NOXFER = 0x2000000,
  DD_STATUS_MD5 = 0x4000000,
  DD_STATUS_SHA1 = 0x8000000,
  DD_FLAG_OBS_BUFFER = 0x10000000,
  DD_FLAG_COUNT = 0x20000000,
  DD_FLAG_STOP = 0x40000000,
};

// Option modes (the engine turns 3 into 4, its diff by piece hashes).
enum : int32_t {
  DD_MODE_COPY = 0,
  DD_MODE_CLEAR = 1,
  DD_MODE_HASH = 2,
  DD_MODE_DIFF = 3,
  DD_MODE_DIFF_HASH = 4,
  DD_MODE_DIFF_BIN = 5,
  DD_MODE_SYNC = 6,
  DD_MODE_BCOUNT = 7,
};

struct dd_opt {
  int32_t mode;
  uint32_t flags;
  char* if_name;  // "if": input device name (path or URL)
  char* of_name;  // "of": output device name
  char* proxy;
  char* proxy_url;
  int64_t count;
  int64_t seek;
  int64_t skip;
  int32_t ibs;
  int32_t obs;
  int32_t mbs;
  int32_t bs_count;
  int32_t bad_retry_count;
  int32_t bad_skip_sectors;
  char bad_fill_str[33];
  int32_t retry_mode;  // 1 by time, 2 by count
  int32_t retry_delay_seconds;
  int32_t retry_timeout_minutes;
  int32_t retry_open;
  uint8_t disable_os_hibernate;
  uint8_t disable_pack_transport;
  int64_t cool_work_ms;
  int64_t cool_rest_ms;
  int32_t clear_chr;  // 0..255 a byte value, 256 random
  int32_t hash_flags;
  int32_t bcount_mode;
  int32_t diff_unit;
  int32_t diff_max_count;
  const uint32_t* thread_attr;
};

// The largest bs_count and diff_max_count the words take, as the usage text
// states them.
constexpr int32_t DD_BS_COUNT_MAX = 4096;
constexpr int32_t DD_DIFF_MAX_COUNT_MAX = 8192;

// Zeroes the record and sets the defaults. Returns 0.
int dd_opt_init(dd_opt* opt);
// Frees the four name strings and clears them. Returns 0.
int dd_opt_free(dd_opt* opt);

// The bits of a comma-separated list: the word at position i of the null-
// terminated `words` gives bit i. An unknown word is named in one error
// line on standard error and the process ends with status 1. The text is
// left as it was given.
uint32_t parse_comma_flags(char* text, const char* const* words, const char* list_name);

// Applies one "key=value" argument. 0, or -1 for a usage error (no '=', an
// unknown key or a value the key refuses), or DD_OPT_TOLD for a value whose
// line says all there is to say (one too long, a block size of 0): the
// command ends with status 1 without the usage text. Every refusal names
// the word first, in one line on standard error (an unknown key without
// its value).
enum : int { DD_OPT_TOLD = -2 };
int dd_opt_set_arg(dd_opt* opt, const char* arg);
// 1 when the len bytes at key are one of the keywords.
int dd_opt_is_key(const char* key, size_t len);

// A word as every message and log line shows it: a known word whole, the
// device and proxy names in it through bd_name_hide; a word the command
// does not know as its key alone (the whole word without '='), itself
// through bd_name_hide (a name typed without its "if=" keeps its secrets).
std::string dd_opt_word_shown(const char* word);
// A value (or a piece of one) as the messages about it show it: the bytes a
// terminal would act on escaped (str_shown).
std::string dd_opt_text_shown(const char* text);
// In place, keeping its length: what dd_opt_word_shown does not show of
// the word becomes '*', for the process's arguments once the word is read.
void dd_opt_word_scrub(char* word);

// Checked values of the numeric words.
enum : int {
  DD_NUM_INVALID = -1,  // not a whole number (with an allowed unit)
  DD_NUM_RANGE = -2,    // a whole number outside the word's range
};
// A size: decimal digits and up to two unit letters of the size parser
// ("4k", "1M", "2kw"); no sign, fraction, exponent or blank. 0 with the
// byte count in *out when it is at most max, else DD_NUM_INVALID or
// DD_NUM_RANGE.
int dd_opt_parse_size(const char* text, int64_t max, int64_t* out);
// A decimal integer with one optional sign, within [min, max].
int dd_opt_parse_int(const char* text, int64_t min, int64_t max, int64_t* out);

// The usage text (to `out`), and the same on standard error then exit(1).
void dd_usage_print(FILE* out);
[[noreturn]] void dd_usage_exit();
