// Commands started with their output and error output on pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct os_perrno {
  char* cmd;
  pid_t pid;
  int fd;      // the child's standard output ("r") or input ("w")
  int fd_err;  // the child's error output
  int32_t finished;
  int32_t result;
};

// Null on failure (errno set).
os_perrno* os_popen(const char* command, const char* mode);
// Everything the child wrote on that pipe, as a new text (os_free), or null.
char* os_popen_read_out(os_perrno* p);
char* os_popen_read_err(os_perrno* p);
int os_pclose(os_perrno* p);
