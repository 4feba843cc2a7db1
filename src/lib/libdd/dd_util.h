// What every step of a run shares: the colours of its console lines, the
// error line and the stop check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libpal/os/os_console.h"

struct dd_ctx;
struct errp_rec;

// Console colours: errors bold red; digest and diff result lines reverse.
constexpr int DD_COLOUR_ERR = 8;
constexpr int DD_COLOUR_RESULT = 2;

// One error line on standard error, in the error colour. While a run tries
// again after a failure, a line told in the failed try is not told again:
// dd_retry_told_end tells how many tries met it.
void dd_err_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define DD_ERR_LINE(...) dd_err_line(__VA_ARGS__)
// The program's own lines that follow the message of err (errp_lines), each
// an error line of its own, after the line that told the message.
void dd_err_own_lines(const errp_rec* err);
// on: the error lines are of the run whose open flag says that its progress
// line is open (written without its newline): a line ends it first, so that
// the error starts a line of its own. Off: no more, when it was that run's.
void dd_err_line_progress(std::atomic<uint8_t>* open, bool on);
// A failed try is followed by another.
void dd_retry_told_begin();
// How a run's tries ended.
enum class dd_tries_end { went_on, gave_up, stopped };
// The tries end; the lines that were not told again are counted in one line.
void dd_retry_told_end(dd_tries_end how);

// A key the run adds to a device name (a buffer of size bytes), replacing
// the name's own; -1 when the name has no room for it, which the error line
// says for word ("if", "of"), naming the key and the limit.
int dd_name_set_key(char* name, size_t size, const char* word, const char* key, const char* value);

// A stop was requested (dd_stop, dd_close): every loop of a run ends at its
// next step with DD_ERR_STOP.
bool dd_stop_requested(const dd_ctx* ctx);

// dd_stop_requested, also for a stop signal that reached the process and
// not yet the run (asked for here then). For the moments a run would end
// whole: a stop that came before its input ended must not pass for an end.
bool dd_stop_received(dd_ctx* ctx);

// A progress line ends without a newline: a line printed after it (the
// output's own, as it finishes or closes) starts one of its own, and the
// report after it needs none.
void dd_end_progress_line(dd_ctx* ctx);
