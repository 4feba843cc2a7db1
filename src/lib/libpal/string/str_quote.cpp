// Quoting.
#include "libpal/string/str_quote.h"

#include <cstring>

#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

char* str_quote_imp(const char* text, const char* set, char quote, char* out, size_t size) {
  // A text already starting with the quote character is copied unchanged, so quoting twice does
  // not nest: "a b" given with its double quotes stays as it is.
  if (!text || !*text)
    str_sprintf_s(out, size, "%c%c", quote, quote);
  else if (strpbrk(text, set) && text[0] != quote)
    str_sprintf_s(out, size, "%c%s%c", quote, text, quote);
  else
    str_safecopy(out, size, text);
  return out;
}

char* str_quote_arg_dq(const char* text, char* out, size_t size) {
  return str_quote_imp(text, " \t;", '"', out, size);
}

char* str_quote_arg_sq(const char* text, char* out, size_t size) {
  return str_quote_imp(text, " \t;", '\'', out, size);
}

char* str_quote_var_sq(const char* text, char* out, size_t size) {
  return str_quote_imp(text, " \t$%;", '\'', out, size);
}

char* str_quote_var_dq(const char* text, char* out, size_t size) {
  return str_quote_imp(text, " \t$%;", '"', out, size);
}

char* str_quote_ini_val(const char* text, char* out, size_t size) {
  // A null text passes this test and gives two quotes.
  if (text && strpbrk(text, "\r\n")) {
    LOG_ERR("ini value holds a line break, refused\n");
    out[0] = 0;
    return nullptr;
  }
  return str_quote_imp(text, " #;", '"', out, size);
}

char* str_quote_shell_sq(const char* text, char* out, size_t size) {
  if (!text) text = "";
  size_t used = 0;
  bool fits = out != nullptr;
  // Writes while there is room and counts all the same.
  auto emit = [&](const char* s, size_t n) {
    // One byte is always kept for the terminator. After the first piece that does not fit, nothing
    // more is written, but used keeps growing.
    if (fits && used + n + 1 <= size)
      memcpy(out + used, s, n);
    else
      fits = false;
    used += n;
  };
  if (!*text) emit("''", 2);
  for (const char* p = text; *p;) {
    const size_t run = *p == '\'' ? strspn(p, "'") : strcspn(p, "'");
    const char* q = *p == '\'' ? "\"" : "'";
    // Trace it's: the pieces are 'it' then \' then 's', giving 'it'\''s'. A run of two single
    // quotes goes inside double quotes instead.
    if (run == 1 && *p == '\'') {
      emit("\\'", 2);
    } else {
      emit(q, 1);
      emit(p, run);
      emit(q, 1);
    }
    p += run;
  }
  if (!fits) {
    if (out && size) out[0] = 0;
    return nullptr;
  }
  out[used] = 0;
  return out;
}

char* str_unquote(char* text) {
  if (!text) return text;
  // before starts one above the length, so the first pass always runs. Two rounds per pass let
  // '"a"' lose its single quotes and then its double quotes.
  for (size_t before = strlen(text) + 1; strlen(text) != before;) {
    before = strlen(text);
    for (int round = 0; round < 2; ++round) {
      str_trim(text);
      str_strip_pair(text, '"', '"');
      str_strip_pair(text, '\'', '\'');
    }
  }
  return text;
}
