// The server's per-address check of failed logins: an address that failed
// `fail_count` times in a row is locked for a while, and every login's
// outcome goes to the optional login log file. Internal to libpwd.
#pragma once

#include <cstddef>
#include <cstdint>

struct ipcheck_conf {
  const char* log_path;  // null or empty: no login log
  int32_t log_size;
  int32_t fail_count;  // 0: the check is off (outcomes are still logged)
  int32_t lock_minutes;
  int32_t max_ip;
  uint64_t (*now_ms)();
};

struct ipcheck;

// Null only when memory runs out.
ipcheck* ipcheck_init(const ipcheck_conf* conf);
void ipcheck_exit(ipcheck* chk);
// Before each login: 0, or 2 with err filled while the address is locked.
int ipcheck_check(ipcheck* chk, const char* addr, char* err, size_t err_size);
// After a failed login: counts it and locks the address at the limit.
void ipcheck_fail(ipcheck* chk, const char* addr, const char* user);
// After a good login: forgets the address's failures.
void ipcheck_ok(ipcheck* chk, const char* addr, const char* user);
