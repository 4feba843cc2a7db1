// Command lines and name checks.
#include "libpal/string/str_cmdline.h"

#include <cerrno>
#include <cstring>

#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

char* str_cut_first_arg(char* cmdline) {
  if (!cmdline) return nullptr;
  char* cut = nullptr;
  // For a quoted program, the cut falls just after the closing quote, so `"a b" c` keeps `"a b"`.
  // An unclosed quote cuts nothing and returns null.
  if (cmdline[0] == '"') {
    if (char* q = strchr(cmdline + 1, '"')) cut = q + 1;
  } else {
    cut = strchr(cmdline, ' ');
  }
  // When nothing follows the cut position, null is returned and the line is left untouched.
  if (!cut || !*cut) return nullptr;
  *cut = 0;
  return cut;
}

char* str_first_word_buf(const char* text, char* out, size_t size) {
  if (!text || !out || size == 0) return out;
  if (const char* sp = strchr(text, ' '))
    str_safecopy_imp(out, size, text, static_cast<long>(sp - text), 0);
  else
    str_safecopy(out, size, text);
  return out;
}

char* str_replace_first_word(const char* cmdline, const char* new_word, char* out, size_t size) {
  if (!cmdline || !new_word || !out || size == 0) return out;
  const char* rest = strchr(cmdline, ' ');
  // The rest of the line is appended only when new_word itself fit into out.
  if (!str_safecopy(out, size, new_word) && rest) str_safecat(out, size, rest);
  return out;
}

int str_argv_to_cmdline(int argc, const char* const* argv, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = 0;
  // Arguments may be as long as the system allows, and carry passwords: a
  // line that does not fit is told by the result alone, never logged.
  size_t used = 0;
  // The loop stops at argc or at the first null entry, whichever comes first.
  for (int i = 0; i < argc && argv && argv[i]; ++i) {
    const bool quote = strchr(argv[i], ' ') != nullptr;
    const size_t n = strlen(argv[i]);
    // The argument, its quotes, the trailing space and the terminator must fit in the space left.
    // For example, with size 10 the quoted "abc d" takes 8 bytes plus the terminator.
    if (n + (quote ? 2 : 0) + 1 >= size - used) {
      out[0] = 0;
      errno = ERANGE;
      return STR_SAFE_OVERFLOW;
    }
    if (quote) out[used++] = '"';
    memcpy(out + used, argv[i], n);
    used += n;
    if (quote) out[used++] = '"';
    // Every argument is followed by a space, including the last one.
    out[used++] = ' ';
    out[used] = 0;
  }
  return 0;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Collects arguments: counts them and their bytes, and copies them when the
// outputs are there.
struct argv_sink {
  char** argv;
  char* storage;
  size_t count = 0, bytes = 0;

  void start() {
    // Each argument's pointer is set to where its bytes will begin in storage.
    if (argv && storage) argv[count] = storage + bytes;
    ++count;
  }
  void put(char c) {
    if (argv && storage) storage[bytes] = c;
    ++bytes;
  }
  void put(char c, size_t n) {
    for (size_t i = 0; i < n; ++i) put(c);
  }
  // The terminator is counted in bytes as well.
  void end() { put(0); }
};

// The program: quotes toggle quoting and are dropped, nothing is escaped.
const char* read_program(const char* p, argv_sink& out) {
  out.start();
  bool quoted = false;
  for (; *p && (quoted || !is_blank(*p)); ++p) {
    if (str_is_quote_chr(*p))
      quoted = !quoted;
    else
      out.put(*p);
  }
  out.end();
  return p;
}

const char* read_argument(const char* p, argv_sink& out) {
  out.start();
  bool quoted = false;
  while (*p && (quoted || !is_blank(*p))) {
    // n is the length of the backslash run starting at p.
    const size_t n = strspn(p, "\\");
    if (n > 0) {
      p += n;
      // A run that is not followed by a quote is copied as it stands.
      if (!str_is_quote_chr(*p)) {
        out.put('\\', n);
        continue;
      }
      // Before a quote, the run is halved. An odd run also makes the quote literal: three
      // backslashes and a quote give one backslash and a quote.
      out.put('\\', n / 2);
      if (n % 2) {
        out.put(*p++);
        continue;
      }
    }
    if (str_is_quote_chr(*p)) {
      // Inside quotes, two quotes in a row give one literal quote and the argument stays quoted.
      if (quoted && str_is_quote_chr(p[1])) {
        out.put(*p);
        p += 2;
      } else {
        quoted = !quoted;
        ++p;
      }
      continue;
    }
    out.put(*p++);
  }
  out.end();
  return p;
}

}  // namespace

int str_cmdline_to_argv(const char* cmdline, char** argv, char* storage, size_t* count, size_t* size) {
  if (!cmdline) {
    errno = EINVAL;
    return -1;
  }
  argv_sink out{argv, storage};
  // Leading blanks are skipped. A line of blanks alone gives no arguments and a count of 1.
  const char* p = cmdline + strspn(cmdline, " \t");
  if (*p) p = read_program(p, out);
  for (;;) {
    p += strspn(p, " \t");
    if (!*p) break;
    p = read_argument(p, out);
  }
  // A null pointer is placed after the last argument pointer. The count below includes its slot.
  if (argv && storage) argv[out.count] = nullptr;
  if (count) *count = out.count + 1;
  if (size) *size = out.bytes;
  return 0;
}

namespace {
// These are the characters refused in a name. The list includes the space.
constexpr char kUnsafeNameChrs[] = ";/\\\"'?:@# ";

// A null text holds none of them, so it passes every check.
bool has_any(const char* text, const char* set) { return text && strpbrk(text, set) != nullptr; }
}  // namespace

int str_is_digits(const char* text) {
  if (!text) return 0;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return 0;
  return 1;
}

int str_has_multi_colon(const char* text) { return str_chr_count(text, ':') >= 2; }
int str_is_safe_name(const char* text) { return !has_any(text, kUnsafeNameChrs); }
int str_is_safe_query_key(const char* text) { return str_is_safe_name(text) && !has_any(text, "&="); }
int str_is_safe_query_val(const char* text) { return !has_any(text, "&"); }

int str_check_name(const char* text, int flags, char* msg) {
  // The lambda writes the message when msg is non-null and always yields 0.
  auto fail = [msg](const char* fmt, const char* set) {
    if (msg) str_sprintf_s(msg, STR_CHECK_MSG_SIZE, fmt, set);
    return 0;
  };
  if ((flags & STR_CHECK_NOT_EMPTY) && (!text || !*text)) return fail("%s", "Can't be empty");
  static const struct {
    int flag;
    const char* set;
  } kSets[] = {{STR_CHECK_SAFE_NAME, kUnsafeNameChrs},
               {STR_CHECK_NO_AMP_EQ, "&="},
               {STR_CHECK_NO_AMP, "&"},
               {STR_CHECK_NO_BRACKETS, "[]"}};
  // The sets are checked in table order, and the first set found is reported. The message quotes
  // the whole set, not the offending character.
  for (const auto& s : kSets)
    if ((flags & s.flag) && has_any(text, s.set)) return fail("Can't Contain [%s]", s.set);
  return 1;
}
