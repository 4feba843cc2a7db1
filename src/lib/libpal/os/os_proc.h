// Running other programs: a popen that keeps the child's error output
// apart, wait-status decoding, a command runner that returns the output
// texts, system(), other processes through /proc, and detaching into the
// background.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_array.h"

// A started command. Children get only their standard descriptors: every
// descriptor of ours is closed in them before the program starts.
struct os_perrno {
  char* cmd;
  pid_t pid;
  int fd;      // the child's standard output ("r") or standard input ("w")
  int fd_err;  // the child's error output
  int32_t finished;
  int32_t result;  // decoded exit status once finished
};

// mode "r" or "w" (else EINVAL). os_popen runs the command with /bin/sh -c;
// os_popen_argv splits it into arguments and searches PATH for the first.
// A start failure ends the child with the errno value as its status.
os_perrno* os_popen(const char* command, const char* mode);
os_perrno* os_popen_argv(const char* command, const char* mode);
// Everything the child writes on that pipe until its end, as a new text
// (os_free); null when memory runs out.
char* os_popen_read_out(os_perrno* handle);
char* os_popen_read_err(os_perrno* handle);
// Both pipes read together to their ends (a child that fills one while we
// wait on the other cannot stall): new texts (os_free) in out and err, either
// of which may be null. 0, or -1 when polling fails.
int os_popen_read_both(os_perrno* handle, char** out, char** err);
// 0 while the child runs, its decoded result once it ended, -1 when
// waitpid fails.
int os_perrno_get(os_perrno* handle);
// Waits up to ms milliseconds (1 ms polls); the result or -1.
int os_perrno_wait(os_perrno* handle, uint32_t ms);
// Closes both pipes, waits up to 1000 ms and frees the handle. 0.
int os_pclose(os_perrno* handle);

// Exit code of a normal exit, the signal number of a killed or stopped
// child (logged with label), -1 for anything else.
int os_waitpid_status_2_eno(pid_t pid, int status, const char* label);

// Command runner forms.
enum : int { OS_SYSTEM_SH = 1, OS_SYSTEM_EXEC = 2 };
os_perrno* os_system_sh(const char* command);    // os_popen(command, "r")
os_perrno* os_system_exec(const char* command);  // os_popen_argv(command, "r")
// Runs the command, collects its standard output and error output (either
// pointer may be null; texts are os_free'd by the caller), waits up to
// 1000 ms for it to end. Its result, or -1 when it could not start.
int os_system_output(const char* command, int form, char** out, char** err);

// Raw status of system(); -1 logged.
int os_system1(const char* command);
// Decoded exit code of system() (negative results unchanged).
int os_system2(const char* command);
// -1 when fork fails, 0 in the parent; the child ends with status 1.
int os_fork_stub();
// 0 "halt", 1 "poweroff", 2 "reboot": 1 when the command succeeded, else 0.
int os_power_cmd(int kind);

int os_process_id();
// 1 when /proc/<pid>/ is a directory.
int os_pid_exists(int pid);
// The program file of a process; 0 or -1.
int os_pid_get_exe(int pid, char* out, size_t size);
// The arguments joined with spaces; one holding a blank or a quote is
// written in double quotes with '"' and '\' escaped. 0 or -1.
int os_pid_get_cmdline(int pid, char* out, size_t size);
// Ids of the processes that run the program (a path, or a name along PATH);
// pl_i32_array_free it. Null when memory runs out or /proc cannot be read.
pl_i32_array* os_pid_find_by_exe(const char* program);
// 1 when SIGKILL could be sent.
int os_pid_kill(int pid);

// Continues in a detached background process (0); -1 when a fork fails.
int os_daemonize();
