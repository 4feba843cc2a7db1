/*
 * Wraps POSIX extended regular expressions. regmatch_imp compiles the pattern for a single test
 * and frees it again, and the str_ helpers only reorder its arguments. cns_reg walks the text
 * match by match, copying the text between matches, plus a literal replacement for each match,
 * into a new string.
 */
#include "libpal/regex/regex.h"

#include <regex.h>

#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"

int regmatch_imp(const char* pattern, const char* text, int icase) {
  if (!pattern || !text) return 0;
  regex_t re;
  const int flags = REG_EXTENDED | REG_NEWLINE | REG_NOSUB | (icase ? REG_ICASE : 0);
  // A pattern that fails to compile is logged and counts as no match.
  if (regcomp(&re, pattern, flags) != 0) {
    LOG_ERRNO("regcomp: ");
    return 0;
  }
  const int rc = regexec(&re, text, 0, nullptr, 0);
  regfree(&re);
  return rc == 0 ? 1 : 0;
}

int str_regmatch(const char* text, const char* pattern) { return regmatch_imp(pattern, text, 0); }
int str_regimatch(const char* text, const char* pattern) { return regmatch_imp(pattern, text, 1); }

char* cns_reg(const char* text, const char* pattern, const char* replacement) {
  if (!text || !pattern || !replacement) return nullptr;
  // A pattern equal to its replacement returns an unchanged copy without compiling.
  if (strcmp(pattern, replacement) == 0) return os_strdup(text);
  regex_t re;
  int rc = regcomp(&re, pattern, REG_EXTENDED);
  if (rc != 0) {
    char msg[256];
    regerror(rc, &re, msg, sizeof msg);
    LOG_ERR("%s: regex '%s'\n", msg, pattern);
    return nullptr;
  }
  std::string out;
  const size_t len = strlen(text);
  size_t pos = 0;
  bool after_match = false;  // the previous match ended right here
  // Every round consumes at least one character or ends the scan.
  for (size_t round = 0; round <= len + 1; ++round) {
    regmatch_t m;
    // REG_NOTBOL after the start keeps '^' from matching where a later search begins.
    rc = regexec(&re, text + pos, 1, &m, pos ? REG_NOTBOL : 0);
    if (rc == REG_NOMATCH) break;
    if (rc != 0) {
      char msg[256];
      regerror(rc, &re, msg, sizeof msg);
      LOG_ERR("%s: regcomp('%s')\n", msg, text + pos);
      regfree(&re);
      return nullptr;
    }
    const size_t so = pos + static_cast<size_t>(m.rm_so), eo = pos + static_cast<size_t>(m.rm_eo);
    out.append(text + pos, so - pos);
    if (eo > so) {
      out += replacement;
      pos = eo;
      after_match = true;
      continue;
    }
    // An empty match right after a match is no new match.
    if (!(after_match && so == pos)) out += replacement;
    after_match = false;
    if (so >= len) {
      pos = len;
      break;
    }
    out += text[so];
    pos = so + 1;
  }
  regfree(&re);
  out.append(text + pos, len - pos);
  return os_strdup(out.c_str());
}
