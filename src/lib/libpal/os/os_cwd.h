// Working-directory helpers that never change the process's working
// directory behind other threads' backs, and program lookup along PATH.
#pragma once

#include <cstddef>

// Resolves path (relative ones against directory) into out; out, or null
// with out emptied when it cannot be resolved.
char* os_realpath_in(const char* path, const char* directory, char* out, size_t size);
// A change of directory that only rewrites the caller's text cur (size
// bytes): ".", "..", or a target made absolute against cur. A missing
// target fails with -103 and leaves cur. The result ends with '/'. 0 or -1.
int os_chdir_mt(char* cur, size_t size, const char* target);
// The program's full path: an absolute one resolved, else the first
// executable along PATH. -1 (out holds the name) when not found.
int os_which(const char* program, char* out, size_t size);
// The command line with its first argument (the program) resolved along
// PATH (quoted when it holds a space, tab or ';') and the rest appended; an
// absolute program leaves the line unchanged. 0, or -1 when the program is
// not found or the result does not fit.
int os_which_cmdline(const char* cmdline, char* out, size_t size);

// The module lock around changes of the process's working directory
// (library start-up and shut-down).
int os_chdir_mt_init();
void os_chdir_mt_exit();
// Changes the process's working directory to the executable's; 0 or -1.
int os_chdir_exe();
