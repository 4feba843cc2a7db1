// Opening ini sources: text in memory and files.
#define LOG_TAG "conf"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "libconf/ini/ini_lines.h"
#include "libconf/ini/iniparser.h"
#include "liblog/log2.h"
#include "libpal/string/str_var.h"

namespace {

int default_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int default_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = vfprintf(stderr, format, ap);
  va_end(ap);
  return rc;
}

ini_error_fn g_error = default_error;

// Text in memory read as a text-mode stream: carriage returns are dropped.
struct text_src {
  const char* p;
  const char* end;
};

char* text_gets(char* buf, int n, void* ctx) {
  auto* t = static_cast<text_src*>(ctx);
  if (n <= 0 || t->p == t->end) return nullptr;
  int i = 0;
  while (i < n - 1 && t->p < t->end) {
    char c = *t->p++;
    if (c == '\r') continue;
    buf[i++] = c;
    if (c == '\n') break;
  }
  buf[i] = '\0';
  return buf;
}

bool text_at_end(void* ctx) {
  auto* t = static_cast<text_src*>(ctx);
  return t->p == t->end;
}

dictionary* parse_mem(const char* text, size_t len) {
  text_src t{text, text + len};
  ini_line_src src{text_gets, text_at_end, &t};
  return ini_load_lines(&src);
}

}  // namespace

void ini_set_error_callback(ini_error_fn fn) { g_error = fn ? fn : default_error; }

dictionary* ini_parse_text(const char* text) {
  if (!text) {
    g_error("iniparser: cannot open [str]\n");
    return nullptr;
  }
  return parse_mem(text, strlen(text));
}

dictionary* ini_parse_file(const char* name) {
  if (!name) {
    g_error("iniparser: cannot open %s\n", "(null)");
    return nullptr;
  }
  if (pl_glob_imatch_any(name, "*.dat")) {
    // Such files hold encoded text; no decoder is installed in this system.
    LOG_DBG("no decoder for [%s]\n", name);
    return nullptr;
  }
  FILE* f = fopen(name, "rb");
  if (!f) {
    g_error("iniparser: cannot open %s\n", name);
    return nullptr;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  return parse_mem(text.data() + skip, text.size() - skip);
}
