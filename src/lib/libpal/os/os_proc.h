// Child processes: wait statuses and detaching into the background.
#pragma once

#include <sys/types.h>

// The exit code of a normally ended child; the signal number (logged) of
// one ended or stopped by a signal; -1 (logged) otherwise.
int os_waitpid_status_2_eno(pid_t pid, int status, const char* label);
// Detaches into the background; 0 in the background process, -1 on failure.
int os_daemonize();
