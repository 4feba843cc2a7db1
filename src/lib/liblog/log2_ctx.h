// The logger object, shared by the logger's own sources.
#pragma once

#include <atomic>
#include <cstdint>

#include "liblog/log2.h"
#include "liblog/log_out.h"
#include "libpal/string/str_tail.h"

struct os_mutex;
struct os_timespec;
struct str_buf;

struct log2_ctx {
  std::atomic<int32_t> busy{0};    // nonzero while a call of this logger writes
  std::atomic<uint64_t> owner{0};  // the thread that holds the busy count
  os_mutex* lock = nullptr;        // serialises whole log calls
  uint32_t prefix = LOG_PREFIX_DEFAULT;
  int32_t level = LOG2_DBG;
  uint8_t console_on = 1;
  int32_t console_level = LOG2_DBG;
  uint8_t file_on = 0;
  uint8_t syslog_on = 0;
  log2_level_cb cb_high = nullptr;  // levels above 4
  log2_level_cb cb_low = nullptr;   // levels 4 and below
  log2_hook_fn hook = nullptr;
  char last[1024] = {};
  str_tail last_tail{};
  str_buf* raw = nullptr;  // the current message without the console prefix
  log_file file{};
  log_net net{};
  void* rec_udp = nullptr;  // the UDP record kind's output (LOG2_CTL_BSV_URL)
};

// Sends a line to the outputs; sets *want_exit for a crit line that must end
// the process, which the caller does once it has released the lock.
int log2_output_imp(log2_ctx* lg, uint32_t flags, const char* tag, const char* line, int len, const char* raw,
                    bool* want_exit);

// The clock of the time prefixes (log2_set_time_source, else the wall clock).
void log2_now(os_timespec* out);
