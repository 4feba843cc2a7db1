// Where the running program lives.
#pragma once

#include <cstddef>

// The program's full path from its command line (absolute, or resolved
// against the working directory); the fallback when /proc/self/exe cannot be
// read. 0 or -1.
int os_exe_get_name(char* out, size_t size);
// The program's directory with its trailing "/". 0 or -1.
int os_exe_get_dir(char* out, size_t size);
// The path of the file `name` beside the program: its directory joined with
// name (path_join). 0, or -1 when the directory is unknown; out is then the
// name joined to an empty directory.
int os_exe_get_path(char* out, size_t size, const char* name);
