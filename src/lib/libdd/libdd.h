// The copy engine: one run of the zqdd command.
//
//   dd_ctx* ctx = dd_new();
//   if (dd_work(ctx, &opt) == 0) ret = dd_wait_stop(ctx);  // exit status
//   dd_close(ctx);
//
// dd_work checks the options, prints the set-up lines, makes the buffers and
// the mode's record and starts the worker thread "dd_work"; the worker opens
// the devices, runs the block loop, reopens and resumes after a retryable
// failure, prints the final report and returns the run's result (0, or -1
// .. -8). dd_stop may come from another thread (the signal thread): the stop
// bit and the counters the interim report reads are atomics.
#pragma once

#include "libdd/dd_opt.h"

struct dd_ctx;  // the run record (dd_ctx.h)

dd_ctx* dd_new();
// 0 when the worker runs; 1 when the options are refused or set-up failed
// (nothing runs then, dd_close still frees what was made).
int dd_work(dd_ctx* ctx, const dd_opt* opt);
// Joins the worker; minus its result, or 1 when the join failed.
int dd_wait_stop(dd_ctx* ctx);
int dd_stop(dd_ctx* ctx);
// Stops the worker if it still runs and frees the run and the record.
int dd_close(dd_ctx* ctx);
// The final report of a run that ended with result.
int dd_print_report(dd_ctx* ctx, int result);
// The interim report (SIGUSR1) of a run still going: records, bytes and
// rate on standard error, nothing that is only known at the end; nothing
// once the worker has ended. May run on another thread at any moment of the
// run, but not beside dd_close: the caller keeps ctx alive until it returns.
int dd_print_interim(dd_ctx* ctx);

// The block layer, once per process.
int dd_block_init();
int dd_block_exit();
