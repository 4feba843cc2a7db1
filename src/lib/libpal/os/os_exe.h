// The running executable's directory.
#pragma once

#include <cstddef>

// The directory of /proc/self/exe with its trailing '/', into out. 0, or -1
// (logged at verb level) when the link cannot be read or does not fit.
int os_exe_get_dir(char* out, size_t size);
