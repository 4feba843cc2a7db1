// Opening ini sources: text in memory and files.
#define LOG_TAG "conf"
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libconf/ini/ini_lines.h"
#include "libconf/ini/iniparser.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_var.h"
#include "libpal/vfile/zqfile_stream.h"

namespace {

// The format attribute lets the compiler check the arguments of calls as for printf.
int default_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int default_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = vfprintf(stderr, format, ap);
  va_end(ap);
  return rc;
}

// Atomic so one thread can replace the reporter while another reports through it.
std::atomic<ini_error_fn> g_error{default_error};

char* file_gets(char* buf, int n, void* ctx) { return zqfile_fgets(buf, n, static_cast<zqfile*>(ctx)); }

// Reads one character ahead and pushes it back, so the next fgets still sees it.
bool file_at_end(void* ctx) {
  auto* f = static_cast<zqfile*>(ctx);
  int c = zqfile_fgetc(f);
  if (c < 0) return true;
  zqfile_ungetc(c, f);
  return false;
}

}  // namespace

// A null callback restores default_error rather than storing null.
void ini_set_error_callback(ini_error_fn fn) { g_error = fn ? fn : default_error; }

dictionary* iniparser_load_all(zqfile* in) {
  if (!in) return nullptr;
  // Adapts the stream to the line source that ini_load_lines reads.
  ini_line_src src{file_gets, file_at_end, in};
  return ini_load_lines(&src);
}

dictionary* ini_parse_text(const char* text) {
  zqfile* f = text ? zqfile_open_text(text) : nullptr;
  if (!f) {
    // A null text is reported the same way as a text that cannot be opened.
    g_error.load()("iniparser: cannot open [str]\n");
    return nullptr;
  }
  dictionary* d = iniparser_load_all(f);
  zqfile_fclose(f);
  return d;
}

dictionary* ini_parse_file(const char* name) {
  if (!name) {
    g_error.load()("iniparser: cannot open %s\n", "(null)");
    return nullptr;
  }
  if (pl_glob_imatch_any(name, "*.dat")) {
    // Such files hold encoded text; no decoder is installed in this system.
    LOG_DBG("no decoder for [%s]\n", name);
    return nullptr;
  }
  // The stream skips a leading UTF-8 byte order mark.
  zqfile* f = zqfile_fopen(name, "r");
  if (!f) {
    g_error.load()("iniparser: cannot open %s\n", name);
    return nullptr;
  }
  // The stream is closed whether or not the load succeeded.
  dictionary* d = iniparser_load_all(f);
  zqfile_fclose(f);
  return d;
}
