// A connection to a name that resolves to several addresses: each is tried
// in the resolver's order until one connects, all of them within one
// time-out. A name often has an address that refuses or cannot be reached
// (localhost as ::1 beside 127.0.0.1, a host without a route for one
// family), so the first answer alone would fail where the next connects.
#pragma once

struct os_ipaddr;

// What one attempt reports.
enum os_connect_step : int {
  OS_CONNECT_DONE = 0,  // connected
  OS_CONNECT_NEXT = 1,  // this address failed; the next one may be tried
  OS_CONNECT_STOP = 2,  // the whole connect ends (time-out, abort)
};

// One attempt on addr, with left_ms of the shared time-out still to run
// (0 when it has run out, negative for none): an os_connect_step. The
// attempt keeps its own error; the last one tried is the caller's error.
using os_connect_try = int (*)(const os_ipaddr* addr, int left_ms, void* user);

// Calls attempt for addrs[0..count) in order until one answers
// OS_CONNECT_DONE or OS_CONNECT_STOP. timeout_ms (negative: none) counts
// from the call, so later addresses get what the earlier ones left; every
// address still gets its attempt, which with nothing left can only
// connect at once. The index of the address connected, or -1.
int os_connect_each(const os_ipaddr* addrs, int count, int timeout_ms, os_connect_try attempt, void* user);
