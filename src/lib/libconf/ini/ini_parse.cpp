#define LOG_TAG "conf"
#include <cstdio>
#include <cstring>
#include <string>

#include "libconf/ini/ini_lines.h"
#include "libconf/ini/iniparser.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_tool.h"

// The reader's messages name the public entry point.
#define INI_LOG(flags, ...) \
  pal_log_printf((flags), LOG_TAG, __FILE__, __LINE__, "iniparser_load_all", __VA_ARGS__)

namespace {

constexpr int kLineSize = 1024;

struct fault_teller {
  ini_fault_fn fn = nullptr;
  void* user = nullptr;
};
thread_local fault_teller t_faults;

// True when someone reads the faults for a user.
bool tell_fault(int kind, int lineno) {
  if (!t_faults.fn) return false;
  t_faults.fn(kind, lineno, t_faults.user);
  return true;
}

void rtrim_len(char* line, int* len) {
  while (*len > 0 && str_is_space_chr(static_cast<unsigned char>(line[*len - 1]))) line[--*len] = '\0';
}

}  // namespace

// Fills key and value from a key line; false when no form matches.
bool ini_scan_key_line(const char* t, char* key, char* val) {
  key[0] = val[0] = '\0';
  if (sscanf(t, "%1023[^=] = \"%1023[^\"]\"", key, val) == 2) return true;
  if (sscanf(t, "%1023[^=] = '%1023[^']'", key, val) == 2) return true;
  if (sscanf(t, "%1023[^=] = %1023[^;#]", key, val) == 2) {
    str_trim(val);
    if (strcmp(val, "\"\"") == 0 || strcmp(val, "''") == 0) val[0] = '\0';
    return true;
  }
  if (sscanf(t, "%1023[^=] = %1023[;#]", key, val) == 2 || sscanf(t, "%1023[^=] %1023[=]", key, val) == 2) {
    val[0] = '\0';
    return true;
  }
  return false;
}

namespace {

struct loader {
  dictionary* d = nullptr;
  str_buf* pending = nullptr;  // comment lines waiting for their entry
  std::string section;

  // Stores the entry with the pending comments; false when memory ran out.
  bool store(const std::string& key, const char* value) {
    if (dictionary_store(d, key.c_str(), value, str_buf_get(pending)) != 0) {
      INI_LOG(LOG2_ERR, "memory allocation failure\n");
      return false;
    }
    str_buf_clear(pending);
    return true;
  }

  // One logical line: raw is the line without its trailing blanks.
  bool line(const char* raw, int lineno) {
    char t[kLineSize];
    snprintf(t, sizeof t, "%s", raw);
    str_trim(t);
    size_t len = strlen(t);
    if (len == 0) return str_buf_add_str(pending, "\n") == 0;
    if (t[0] == '#' || t[0] == ';')
      return str_buf_add_str(pending, raw) == 0 && str_buf_add_str(pending, "\n") == 0;
    char key[kLineSize], val[kLineSize];
    if (t[0] == '[' && t[len - 1] == ']') {
      key[0] = '\0';
      if (sscanf(t, "[%1023[^]]", key) < 0) key[0] = '\0';
      section = str_trim(key);
      return store(section, nullptr);
    }
    if (!ini_scan_key_line(t, key, val)) {
      INI_LOG(LOG2_DBG, "syntax error in (%d):\n", lineno);
      INI_LOG(LOG2_DBG, "-> %s\n", t);
      tell_fault(INI_FAULT_NOT_A_LINE, lineno);
      return true;
    }
    return store(section + '\t' + str_trim(key), val);
  }
};

}  // namespace

void ini_set_fault_callback(ini_fault_fn fn, void* user) { t_faults = {fn, user}; }

dictionary* ini_load_lines(const ini_line_src* src) {
  loader ld;
  ld.d = dictionary_create(0);
  ld.pending = str_buf_new();
  if (!ld.d || !ld.pending) {
    dictionary_destroy(ld.d);
    str_buf_free(ld.pending);
    return nullptr;
  }
  char line[kLineSize];
  int last = 0, lineno = 0;
  bool ok = true;
  while (ok && src->gets(line + last, kLineSize - last, src->ctx)) {
    lineno++;
    int len = static_cast<int>(strlen(line));
    if (len <= 1) {
      ok = str_buf_add_str(ld.pending, "\n") == 0;
      continue;
    }
    if (line[len - 1] != '\n' && !src->at_end(src->ctx)) {
      // Told to whoever reads for a user, it is a line of theirs; else an
      // error of the log.
      INI_LOG(tell_fault(INI_FAULT_TOO_LONG, lineno) ? LOG2_DBG : LOG2_ERR, "input line too long in (%d): \n",
              lineno);
      dictionary_destroy(ld.d);
      str_buf_free(ld.pending);
      return nullptr;
    }
    rtrim_len(line, &len);
    if (len > 0 && line[len - 1] == '\\') {
      // The next physical line is read over the backslash.
      INI_LOG(LOG2_DBG, "null_line_3\n");
      last = len - 1;
      continue;
    }
    last = 0;
    ok = ld.line(line, lineno);
  }
  if (ok && last > 0) {
    // Input ended right after a continuation: keep what was joined, as a
    // later read of it will take it once written (a line is stored without
    // its trailing blanks, and one that then ends in a backslash would
    // continue again).
    line[last] = '\0';
    for (rtrim_len(line, &last); last > 0 && line[last - 1] == '\\'; rtrim_len(line, &last)) line[--last] = '\0';
    ld.line(line, lineno);
  }
  if (str_buf_get(ld.pending) && dictionary_set_trailer(ld.d, str_buf_get(ld.pending)) != 0) {
    INI_LOG(LOG2_ERR, "memory allocation failure\n");
  }
  str_buf_free(ld.pending);
  return ld.d;
}
