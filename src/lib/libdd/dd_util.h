// What every step of a run shares: the colours of its console lines, the
// error line and the stop check.
#pragma once

#include <cstdio>

#include "libpal/os/os_console.h"

struct dd_ctx;

// Console colours: errors bold red; digest and diff result lines reverse.
constexpr int DD_COLOUR_ERR = 8;
constexpr int DD_COLOUR_RESULT = 2;

// One error line on standard error, in the error colour.
#define DD_ERR_LINE(...) os_color_fprintf(stderr, DD_COLOUR_ERR, __VA_ARGS__)

// A stop was requested (dd_stop, dd_close): every loop of a run ends at its
// next step with DD_ERR_STOP.
bool dd_stop_requested(const dd_ctx* ctx);

// A progress line ends without a newline: a line printed after it (the
// output's own, as it finishes or closes) starts one of its own, and the
// report after it needs none.
void dd_end_progress_line(dd_ctx* ctx);
