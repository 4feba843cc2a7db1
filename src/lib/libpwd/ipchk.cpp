// Failed logins by address, under one mutex. Records live from an address's
// first check until its next good login; when the table is full, the record
// whose last failure is oldest (a fresh record has none) makes room.
#define LOG_TAG "pwd"
#include "libpwd/ipchk.h"

#include <cinttypes>
#include <cstring>

#include "liblog/log2.h"
#include "liblog/log_out.h"
#include "libpal/basic/pl_map.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_safe.h"
#include "libpwd/pwd_shown.h"

namespace {

// One address's record, timed by the checker's now_ms clock. last_fail_ms stays 0 until the first
// failure, so an address that was only checked is evicted before any that failed. lock_until_ms is
// set only when fail_count reaches the limit.
struct ip_rec {
  uint64_t created_ms;
  uint64_t last_fail_ms;
  uint64_t lock_until_ms;
  int32_t fail_count;
};

}  // namespace

// ipcheck_init fixes the settings once. ips and the log are used only while lock is held, so log
// lines from concurrent logins are written one at a time.
struct ipcheck {
  int32_t fail_limit;
  uint64_t lock_ms;
  int64_t max_ip;
  uint64_t (*now_ms)();
  pl_map* ips;  // address text -> ip_rec
  os_mutex* lock;
  bool has_log;
  log_file log;
};

namespace {

const char* text_or_empty(const char* s) { return s ? s : ""; }

void login_log(ipcheck* chk, int level, const char* line) {
  if (!chk->has_log) return;
  log_file_write(&chk->log, level, "login", line, static_cast<int>(strlen(line)));
}

// Makes room for one more address; under the mutex.
void evict_oldest(ipcheck* chk) {
  const void* oldest = nullptr;
  uint64_t oldest_ms = UINT64_MAX;
  pl_map_iter it;
  // This is a linear scan over every record. Because the comparison is strict, a tie on
  // last_fail_ms keeps the record met first.
  for (pl_map_iter_first(chk->ips, &it, 0); it.key; pl_map_iter_next(chk->ips, &it)) {
    const auto* r = static_cast<const ip_rec*>(it.value);
    if (r->last_fail_ms < oldest_ms) {
      oldest_ms = r->last_fail_ms;
      oldest = it.key;
    }
  }
  // oldest stays null only for an empty map. max_ip is at least 1, so a full table always yields a
  // record to drop.
  if (oldest) pl_map_del(chk->ips, oldest);
}

// The address's record, made when missing; null when memory runs out.
ip_rec* get_rec(ipcheck* chk, const char* addr, uint64_t now) {
  if (auto* r = static_cast<ip_rec*>(pl_map_get(chk->ips, addr))) return r;
  // At max_ip records one is dropped before the insert. For example, with max_ip 10000 and 10000
  // addresses stored, one goes and then the new one is added.
  if (pl_map_count(chk->ips) >= chk->max_ip) evict_oldest(chk);
  // The record is zeroed, so it starts with no failures, no lock and a last_fail_ms of 0. It is
  // handed to the map, and if the set fails it is freed here instead.
  auto* r = static_cast<ip_rec*>(os_zalloc(sizeof(ip_rec)));
  if (!r) return nullptr;
  r->created_ms = now;
  if (pl_map_set(chk->ips, addr, r) < 0) {
    os_free(r);
    return nullptr;
  }
  return r;
}

}  // namespace

ipcheck* ipcheck_init(const ipcheck_conf* conf) {
  const ipcheck_conf none{};
  if (!conf) conf = &none;
  auto* chk = static_cast<ipcheck*>(os_zalloc(sizeof(ipcheck)));
  if (!chk) return nullptr;
  // A fail_count of zero or below is stored as 0, which makes check and fail skip all counting.
  chk->fail_limit = conf->fail_count > 0 ? conf->fail_count : 0;
  // Minutes become ms in uint64_t: the default 60 gives 60 * 60000 = 3,600,000 ms, and a large
  // minute count cannot overflow int32.
  chk->lock_ms = static_cast<uint64_t>(conf->lock_minutes > 0 ? conf->lock_minutes : 60) * 60000;
  chk->max_ip = conf->max_ip > 0 ? conf->max_ip : 10000;
  chk->now_ms = conf->now_ms ? conf->now_ms : os_time_ms;
  chk->ips = pl_map_new_dict(PL_MAP_KEY_COPY | PL_MAP_VAL_OWN);
  chk->lock = os_mutex_new();
  // ipcheck_exit can take this half-built checker, because it frees only the parts that are
  // non-null.
  if (!chk->ips || !chk->lock) {
    ipcheck_exit(chk);
    return nullptr;
  }
  if (!chk->fail_limit) LOG_WARN("login_fail_count=0 stop ipcheck!\n");
  log_file_init(&chk->log);
  // has_log is set even when the open below fails, so later writes and exit still go through the
  // log object.
  if (conf->log_path && conf->log_path[0]) {
    chk->has_log = true;
    if (conf->log_size > 0) log_file_set_size(&chk->log, conf->log_size);
    log_file_set_mode(&chk->log, "a");
    if (log_file_open(&chk->log, conf->log_path) < 0) LOG_WARN("login log [%s] not opened\n", conf->log_path);
  }
  return chk;
}

void ipcheck_exit(ipcheck* chk) {
  if (!chk) return;
  if (chk->has_log) log_file_close(&chk->log);
  if (chk->ips) pl_map_free(chk->ips);
  if (chk->lock) os_mutex_free(chk->lock);
  os_free(chk);
}

int ipcheck_check(ipcheck* chk, const char* addr, char* err, size_t err_size) {
  // With the check off, no record is made at all.
  if (!chk->fail_limit) return 0;
  addr = text_or_empty(addr);
  os_mutex_guard guard(chk->lock);
  const uint64_t now = chk->now_ms();
  // Even a clean check creates a record, which may evict another address. If that allocation
  // fails, the login is let through.
  ip_rec* r = get_rec(chk, addr, now);
  if (!r || r->fail_count < chk->fail_limit) return 0;
  // While locked, the remaining time is shown in minutes: for example, 90000 ms left reads as
  // 1.50.
  if (now < r->lock_until_ms) {
    if (err && err_size)
      str_sprintf_s(err, err_size, "Login failed %d times, Please try again in %0.2f minutes", r->fail_count,
                    static_cast<double>(r->lock_until_ms - now) / 60000.0);
    return 2;
  }
  // The lock has run out, so the count restarts and the address gets fail_limit tries again.
  r->fail_count = 0;
  return 0;
}

void ipcheck_fail(ipcheck* chk, const char* addr, const char* user) {
  addr = text_or_empty(addr);
  // The log line is formatted before the mutex is taken, so the escaping runs outside it.
  char line[4096];
  str_sprintf_s(line, sizeof line, "\twarn\t%s\tlogin\tlogin failed form %s\n", pwd_shown(user).c_str(),
                pwd_shown(addr).c_str());
  os_mutex_guard guard(chk->lock);
  login_log(chk, LOG2_WARN, line);
  if (!chk->fail_limit) return;
  const uint64_t now = chk->now_ms();
  ip_rec* r = get_rec(chk, addr, now);
  if (!r) return;
  r->last_fail_ms = now;
  // The lock is set only on reaching exactly fail_limit. For example, with a limit of 3 and
  // 60-minute locks, a third failure at t locks the address until t + 3,600,000 ms.
  if (++r->fail_count == chk->fail_limit) r->lock_until_ms = now + chk->lock_ms;
}

void ipcheck_ok(ipcheck* chk, const char* addr, const char* user) {
  addr = text_or_empty(addr);
  char line[4096];
  str_sprintf_s(line, sizeof line, "\tinfo\t%s\tlogin\tlogin from %s\n", pwd_shown(user).c_str(),
                pwd_shown(addr).c_str());
  os_mutex_guard guard(chk->lock);
  login_log(chk, LOG2_INFO, line);
  // A good login drops the whole record, so the next failure count starts from zero.
  if (chk->fail_limit) pl_map_del(chk->ips, addr);
}
