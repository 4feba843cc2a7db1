// Other processes, through /proc.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_cwd.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_safe.h"

int os_process_id() { return static_cast<int>(getpid()); }

// pid is printed as unsigned, so a negative pid becomes a large number that names no directory,
// and the answer is 0.
int os_pid_exists(int pid) {
  char path[64];
  str_sprintf_s(path, sizeof path, "/proc/%u/", static_cast<unsigned>(pid));
  return os_is_dir(path) == 1 ? 1 : 0;
}

int os_pid_get_exe(int pid, char* out, size_t size) {
  char path[64];
  str_sprintf_s(path, sizeof path, "/proc/%u/exe", static_cast<unsigned>(pid));
  // The link's target is what os_readlink puts in out. Any negative result from it, such as a
  // process that is gone or not readable, becomes -1.
  return os_readlink(path, out, size) < 0 ? -1 : 0;
}

// Appends one argument, quoted when it holds a blank or a quote.
static int add_arg(char* out, size_t size, const char* arg) {
  // A single quote starts quoting but is not escaped. For example, a b becomes "a b" and say "hi"
  // becomes "say \"hi\"".
  if (!strpbrk(arg, " \t'\"")) return str_safecat(out, size, arg);
  if (str_safecat_chr(out, size, '"') != 0) return -1;
  for (const char* p = arg; *p; p++) {
    if ((*p == '"' || *p == '\\') && str_safecat_chr(out, size, '\\') != 0) return -1;
    if (str_safecat_chr(out, size, *p) != 0) return -1;
  }
  return str_safecat_chr(out, size, '"');
}

int os_pid_get_cmdline(int pid, char* out, size_t size) {
  if (!out || !size) return -1;
  out[0] = '\0';
  char path[64];
  str_sprintf_s(path, sizeof path, "/proc/%u/cmdline", static_cast<unsigned>(pid));
  size_t len = 0;
  char* data = static_cast<char*>(os_file_read_all(path, &len, 1));
  if (!data) return -1;
  int rc = 0;
  // The items are NUL-terminated; the added NUL is counted in len.
  for (size_t off = 0; off + 1 < len; off += strlen(data + off) + 1) {
    // A space is added before every argument except the first. For example, the data ls\0-l\0 plus
    // the added NUL gives len 7, the items start at offsets 0 and 3, the loop stops at 6 and the
    // result is ls -l.
    if (out[0] && str_safecat_chr(out, size, ' ') != 0) rc = -1;
    if (rc == 0 && add_arg(out, size, data + off) != 0) rc = -1;
    if (rc != 0) break;
  }
  os_free(data);
  // On an overflow, nothing half written is left behind: out becomes empty.
  if (rc != 0) out[0] = '\0';
  return rc;
}

pl_i32_array* os_pid_find_by_exe(const char* program) {
  if (!program) return nullptr;
  char target[4096];
  // An absolute path is used as given. A bare name must be found by os_which, or the search
  // returns null.
  if (program[0] == '/')
    str_safecopy(target, sizeof target, program);
  else if (os_which(program, target, sizeof target) != 0)
    return nullptr;
  DIR* dir = opendir("/proc/");
  if (!dir) return nullptr;
  pl_i32_array* pids = pl_i32_array_new(0);
  while (pids) {
    const dirent* de = readdir(dir);
    if (!de) break;
    // Only the numeric entries of /proc are processes; others such as self or sys are skipped.
    if (!de->d_name[0] || !str_is_digits(de->d_name)) continue;
    char link[300], real[4096];
    str_sprintf_s(link, sizeof link, "/proc/%s/exe", de->d_name);
    // Processes that ended, or whose link cannot be resolved (for example, another user's), are
    // skipped quietly.
    if (!realpath(link, real)) continue;
    // The comparison uses os_file_same on the resolved path, not a match of the texts.
    if (os_file_same(real, target) == 1) pl_i32_array_push_back(pids, atoi(de->d_name));
  }
  closedir(dir);
  return pids;
}

int os_pid_kill(int pid) { return kill(pid, SIGKILL) == 0 ? 1 : 0; }
