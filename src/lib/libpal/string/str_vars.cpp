// ${NAME}, $NAME and %NAME% expansion.
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/os/os_env.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_var.h"

namespace {

// A null result (memory ran out) leaves out empty, so out must hold at least one byte; otherwise
// the text is copied within size and the allocation freed.
char* to_buf(char* result, char* out, size_t size) {
  if (!result) {
    out[0] = 0;
    return out;
  }
  str_safecopy(out, size, result);
  os_free(result);
  return out;
}

}  // namespace

int str_var_get(const char* text, str_buf* out, str_var_getter getter, const char* name, void* user) {
  // The getter hands over the value's allocation, and it is freed once appended.
  char* v = getter(name, user);
  if (!v) {
    LOG_ERR("[%s] var=[%s] get_failed\n", text, name);
    // An unknown name stays in the output as "${name}", so the text still shows what was asked
    // for.
    return str_buf_printf(out, "${%s}", name) < 0 ? -1 : 0;
  }
  const int rc = str_buf_add_str(out, v);
  os_free(v);
  return rc;
}

char* str_var_dup_env(const char* name, void* user) {
  (void)user;
  const char* v = os_getenv(name);
  return v ? os_strdup(v) : nullptr;
}

char* str_var_dup_star(const char* name, void* user) {
  (void)name;
  (void)user;
  return os_strdup("?*");
}

// The text is read in three states; names are collected in a growing string
// and the result in a str_buf, so literal runs and names of any length stay
// intact.
char* str_expand_vars_imp(const char* text, str_var_getter getter, void* user) {
  // A null text still yields an allocation, an empty one.
  if (!text) return os_strdup("");
  str_buf* out = str_buf_new();
  if (!out) return nullptr;
  enum { kText, kDollar, kBraced } state = kText;
  std::string name;
  const char* run = text;  // start of the literal run being collected
  // flush appends the literal bytes from run up to end.
  auto flush = [&](const char* end) { str_buf_add(out, run, static_cast<size_t>(end - run)); };
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    switch (state) {
      case kText:
        if (c == '$') {
          flush(p);
          state = kDollar;
          name.clear();
        }
        break;
      case kDollar:
        // In kDollar a name ends at '\', '-' or '/', and, once it has a character, also at ':',
        // '=' or another '$'; any other character joins it. For "$HOME/x", "HOME" is looked up at
        // '/', and run restarts at that '/', so it stays in the text.
        if (c == '{' && name.empty()) {
          state = kBraced;
        } else if (c == '\\' || c == '-' || c == '/' ||
                   (!name.empty() && (c == ':' || c == '=' || c == '$'))) {
          if (!name.empty()) str_var_get(text, out, getter, name.c_str(), user);
          name.clear();
          // After a '$' the state stays kDollar for the next name, so "$A$B" expands both; a '$'
          // met with an empty name is skipped.
          if (c != '$') {
            run = p;
            state = kText;
          }
        } else if (c != '$') {
          name += c;
        }
        break;
      case kBraced:
        if (c == '}') {
          if (!name.empty()) str_var_get(text, out, getter, name.c_str(), user);
          // run restarts past the '}', so the brace is not copied.
          run = p + 1;
          state = kText;
        } else {
          name += c;
        }
        break;
    }
  }
  // In kDollar or kBraced the literal run was already flushed at the '$'.
  if (state == kText) flush(text + strlen(text));
  if (state == kDollar && !name.empty()) str_var_get(text, out, getter, name.c_str(), user);
  // An unclosed "${" is logged and put back as "${name" without expansion.
  if (state == kBraced) {
    LOG_ERR("[%s] syntax error\n", text);
    str_buf_add_str(out, "${");
    str_buf_add_str(out, name.c_str());
  }
  return str_buf_detach_dup(out);
}

char* str_expand_env(const char* text) { return str_expand_vars_imp(text, str_var_dup_env, nullptr); }
char* str_expand_env_buf(const char* text, char* out, size_t size) {
  return to_buf(str_expand_env(text), out, size);
}
char* str_vars_to_glob(const char* text) { return str_expand_vars_imp(text, str_var_dup_star, nullptr); }
char* str_vars_to_glob_buf(const char* text, char* out, size_t size) {
  return to_buf(str_vars_to_glob(text), out, size);
}

char* str_expand_pct_vars_imp(const char* text, str_var_getter getter, void* user) {
  if (!text) return os_strdup("");
  std::string out, name;
  bool in_name = false;
  for (const char* p = text; *p; ++p) {
    if (*p != '%') {
      (in_name ? name : out) += *p;
      continue;
    }
    if (!in_name) {
      in_name = true;
      name.clear();
      continue;
    }
    in_name = false;
    // "%%" has an empty name and yields nothing.
    if (name.empty()) continue;
    if (char* v = getter(name.c_str(), user)) {
      out += v;
      os_free(v);
    } else {
      out += "%" + name + "%";
    }
  }
  // A trailing unpaired '%' and its name are kept as typed.
  if (in_name) out += "%" + name;
  return os_strdup(out.c_str());
}

char* str_expand_pct_env(const char* text) { return str_expand_pct_vars_imp(text, str_var_dup_env, nullptr); }
char* str_expand_pct_env_buf(const char* text, char* out, size_t size) {
  return to_buf(str_expand_pct_env(text), out, size);
}
