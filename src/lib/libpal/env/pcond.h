// Auto-reset event with a millisecond time-out: the wait behind every
// blocking hand-over between threads.
//
// A signal sets the event and wakes one waiter; a successful wait clears it
// again, so one signal releases one wait. A signal given while nobody waits
// stays set and releases the next wait at once. Timed waits run against the
// wall clock, so a step of the clock moves their deadlines.
#pragma once

struct pcond;

// Null when memory or a system object could not be had.
pcond* pcond_new();
void pcond_free(pcond* ev);
void pcond_signal(pcond* ev);
// Clears the event; 0.
int pcond_reset(pcond* ev);
// Waits until the event is set: timeout_ms -1 without limit, 0 only checks.
// 0 when signalled, -2 on time-out, -1 on a failed wait (logged; the event
// is left as it was).
int pcond_wait(pcond* ev, int timeout_ms);
