/*
 * Tries each address in turn through a caller's callback, stopping when one reports done or stop.
 * All attempts share one overall time budget. The result is the index that succeeded, or -1.
 */
#include "libpal/os/os_connect_each.h"

#include <cstdint>

#include "libpal/env/os_time.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_assert.h"

int os_connect_each(const os_ipaddr* addrs, int count, int timeout_ms, os_connect_try attempt, void* user) {
  CHK_ASSERT(addrs && attempt, -1);
  const uint64_t start = os_time_ms();
  for (int i = 0; i < count; ++i) {
    // A negative timeout passes -1, which means no limit. Otherwise the attempt gets the time
    // left: with 5000 ms and 1200 spent it gets 3800. Once the budget is spent it gets 0, and the
    // attempt is still made.
    int left = -1;
    if (timeout_ms >= 0) {
      const uint64_t spent = os_time_ms() - start;
      left = spent >= static_cast<uint64_t>(timeout_ms) ? 0 : timeout_ms - static_cast<int>(spent);
    }
    const int step = attempt(&addrs[i], left, user);
    if (step == OS_CONNECT_DONE) return i;
    if (step == OS_CONNECT_STOP) break;
  }
  return -1;
}
