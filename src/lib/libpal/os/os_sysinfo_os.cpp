// Operating system, processor and memory facts.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_var.h"

int os_get_info(char* out, size_t size) {
  if (!out || !size) return -1;
  // out is emptied first so that a uname failure leaves an empty string.
  out[0] = '\0';
  utsname u{};
  if (uname(&u) != 0) {
    PL_LOG(LOG2_DBG | LOG2_F_ERRNO, "uname error: ");
    return -1;
  }
  str_sprintf_s2(out, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine,
                 u.domainname);
  return 0;
}

const char* os_get_arch() {
  static char arch[16];
  if (arch[0]) return arch;
  utsname u{};
  if (uname(&u) != 0) {
    LOG_ERRNO("uname error: ");
    str_safecopy(arch, sizeof arch, "unkown");
  } else if (pl_glob_match("i??6", u.machine, 0, 0)) {
    str_safecopy(arch, sizeof arch, "x86");
  } else {
    str_safecopy_trunc(arch, sizeof arch, u.machine);
  }
  return arch;
}

// Tries DISTRIB_DESCRIPTION from /etc/lsb-release, then the trimmed text of /etc/redhat-release,
// then a fixed fallback; the result is cached in a static buffer of at most 63 characters.
const char* os_get_distro() {
  static char distro[64];
  if (distro[0]) return distro;
  char* text = os_cat("/etc/lsb-release");
  char value[256] = "";
  if (text && str_get_line_kv_val_unquote(text, "DISTRIB_DESCRIPTION", value, sizeof value) == 0 &&
      value[0]) {
    str_safecopy_trunc(distro, sizeof distro, value);
  }
  os_free(text);
  if (!distro[0] && (text = os_cat("/etc/redhat-release")) != nullptr) {
    str_safecopy_trunc(distro, sizeof distro, str_trim(text));
    os_free(text);
  }
  if (!distro[0]) str_safecopy(distro, sizeof distro, "unkown linux");
  return distro;
}

// Uses the text after the colon on the first "model name" line, trimmed, adds the core count, and
// caches the result after the first call.
const char* os_cpu_info() {
  static char info[256];
  if (info[0]) return info;
  FILE* f = fopen("/proc/cpuinfo", "re");
  char line[512], model[256] = "";
  while (f && fgets(line, sizeof line, f)) {
    const char* colon = strchr(line, ':');
    if (!str_begins_with(line, "model name") || !colon) continue;
    str_safecopy_trunc(model, sizeof model, colon + 1);
    str_trim(model);
    break;
  }
  if (f) fclose(f);
  if (model[0])
    str_sprintf_s2(info, sizeof info, "%s [%u Core]", model, os_cpu_num());
  else
    str_sprintf_s2(info, sizeof info, "unkown cpu [%u Core]", os_cpu_num());
  return info;
}

uint64_t os_mem_get_total() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // If sysconf cannot report either value, the result is 0 rather than a negative product.
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

uint64_t os_mem_get_avail() {
  FILE* f = fopen("/proc/meminfo", "re");
  if (!f) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "MemAvailable: %llu", &kb) == 1) break;
    // kb is reset after each line that does not match, so a file without MemAvailable yields 0.
    kb = 0;
  }
  fclose(f);
  return static_cast<uint64_t>(kb) * 1024;
}

// Percent of total not available, with avail capped at total; 8000 MB total and 2000 MB available
// give 75.
int os_mem_usage() {
  const uint64_t total = os_mem_get_total();
  if (total == 0) return 0;
  const uint64_t avail = std::min(os_mem_get_avail(), total);
  return static_cast<int>((total - avail) * 100 / total);
}

int os_mem_throttle_ms(int usage, int limit) {
  if (usage < limit) return 0;
  const long d = usage - limit;
  // The sleep grows with the square of the overshoot, capped at 2000 ms: at the limit it is 200,
  // 10 over gives (100+100)*2 = 400, and 30 over reaches 2000.
  return static_cast<int>(std::min(2000L, (d * d + 100) * 2));
}

// Zero or negative settings are replaced by 80%, 500 ms and 15000 ms and written back. Usage is
// sampled at most once per check_ms; when over the limit, the function logs at most once per
// log_ms, sleeps, and returns the milliseconds slept.
int os_mem_check_usage_sleep(os_mem_check* state) {
  if (!state) return 0;
  if (state->limit <= 0) state->limit = 80;
  if (state->check_ms <= 0) state->check_ms = 500;
  if (state->log_ms <= 0) state->log_ms = 15000;
  const uint64_t now = os_time_ms();
  if (now - state->last_check < static_cast<uint64_t>(state->check_ms)) return 0;
  state->last_check = now;
  const int usage = os_mem_usage();
  const int ms = os_mem_throttle_ms(usage, state->limit);
  if (ms == 0) return 0;
  if (now - state->last_log >= static_cast<uint64_t>(state->log_ms)) {
    state->last_log = now;
    LOG_DBG("mem_usage=%d%% sleep %d ms ...", usage, ms);
  }
  os_msleep(static_cast<uint32_t>(ms));
  return ms;
}

// Rebuilt on every call into one static buffer, so each call overwrites the text the previous one
// returned.
const char* os_mem_info_text() {
  static char text[128];
  char size[32];
  str_fmt_size(os_mem_get_total(), 0, size, sizeof size);
  str_sprintf_s2(text, sizeof text, "%s PS=%u", size, static_cast<unsigned>(sysconf(_SC_PAGESIZE)));
  return text;
}
