// Error lines, and the repeats of a run that reopens after a failure: each
// try fails the same way, and a line told once already is counted instead
// of told again, so that a minute of tries reads as one error and its count.
#define LOG_TAG "dd_a"
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "libdd/dd_util.h"
#include "libpal/os/os_console.h"
#include "libpal/comm/verr.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_url.h"

namespace {

// The lines that a repeat is compared with: those of the failing try, which
// are the last ones told.
constexpr size_t kKept = 16;

struct told_lines {
  std::mutex lock;
  std::deque<std::string> lines;
  bool retrying = false;
  int tries = 0;    // failed tries of the series so far
  int repeats = 0;  // lines not told again
};

told_lines& told() {
  static told_lines t;
  return t;
}

// The open-progress-line flag of the run whose lines these are.
std::atomic<std::atomic<uint8_t>*> g_progress{nullptr};

}  // namespace

void dd_err_line_progress(std::atomic<uint8_t>* open, bool on) {
  if (on) {
    g_progress = open;
    return;
  }
  g_progress.compare_exchange_strong(open, nullptr);
}

void dd_err_line(const char* fmt, ...) {
  // Sized to the text: a line cut inside a long name would lose its reason.
  char* text = nullptr;
  va_list ap;
  va_start(ap, fmt);
  const int n = os_vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string buf = text;
  os_free(text);
  // Every refusal is told here: a URL that some layer quoted inside a value
  // loses its password, however the value reached the message.
  url_text_hide_passwords(buf.data());
  buf.resize(strlen(buf.c_str()));
  told_lines& t = told();
  {
    std::lock_guard<std::mutex> g(t.lock);
    if (t.retrying) {
      for (const std::string& l : t.lines) {
        if (l == buf) {
          t.repeats++;
          return;
        }
      }
    }
    if (t.lines.size() == kKept) t.lines.pop_front();
    t.lines.emplace_back(buf);
  }
  // A progress line is written without its newline: the error starts a
  // line of its own, never at the end of one.
  std::atomic<uint8_t>* open = g_progress.load();
  if (open != nullptr && open->exchange(0)) fputc('\n', stderr);
  os_color_write_line(stderr, DD_COLOUR_ERR, "%s", buf.c_str());
}

void dd_err_own_lines(const errp_rec* err) {
  for (const char* line = errp_lines(err); *line; line += strlen(line) + 1) dd_err_line("error: %s\n", line);
}

void dd_retry_told_begin() {
  told_lines& t = told();
  std::lock_guard<std::mutex> g(t.lock);
  t.retrying = true;
  t.tries++;
}

void dd_retry_told_end(dd_tries_end how) {
  told_lines& t = told();
  int tries = 0, repeats = 0;
  {
    std::lock_guard<std::mutex> g(t.lock);
    if (!t.retrying) return;
    tries = t.tries + (how == dd_tries_end::gave_up ? 1 : 0);
    repeats = t.repeats;
    t.lines.clear();
    t.retrying = false;
    t.tries = t.repeats = 0;
  }
  if (repeats == 0) return;
  if (how == dd_tries_end::gave_up)
    os_color_fprintf(stderr, DD_COLOUR_ERR, "retry: the error told above ended each of %d tries\n", tries);
  else if (how == dd_tries_end::stopped)
    os_color_fprintf(stderr, DD_COLOUR_ERR, "retry: the error told above ended %d tries before the stop\n",
                     tries);
  else
    os_color_fprintf(stderr, DD_COLOUR_ERR,
                     "retry: the error told above ended %d tries, then the run went on\n", tries);
}
