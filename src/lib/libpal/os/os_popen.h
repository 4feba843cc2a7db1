// Commands started with their output and error output on pipes: the popen
// calls live with the other process calls.
#pragma once

#include "libpal/os/os_proc.h"
