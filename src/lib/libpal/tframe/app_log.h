// The whole logger of a program: the logger takes the platform library's
// log calls, and the output kinds of the libraries above it (structured
// records, pcap log files) are registered with it. Explicit, at the start,
// so that no output depends on which objects a static link happened to keep.
#pragma once

#include "liblog/log2.h"

// The first call of a program, before anything logs. Returns 0.
int app_log_start();
