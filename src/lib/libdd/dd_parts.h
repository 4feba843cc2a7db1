// Steps of a run that live in their own modules: opening the devices, the
// block read and write, diff and sync, the reports and the data cipher.
#pragma once

#include <cstdint>

struct dd_ctx;

// Opening (or reopening) the devices of a run: 0 or a run result.
int dd_init(dd_ctx* ctx);
// One block of input: its bytes (0 at the end) or a run result.
int dd_read_block(dd_ctx* ctx, uint32_t* zlen);
// Writes (or, for clear, hash and byte count, accounts) one block.
int dd_write_block(dd_ctx* ctx, uint8_t* buf, uint32_t len, uint32_t zlen);
// Copy mode: pads and regroups a block of len bytes read, then writes it.
int dd_copy_block(dd_ctx* ctx, uint32_t len, uint32_t zlen);
// One diff or sync step; the run's verdict; the cut of a finished sync.
int diff_sync(dd_ctx* ctx);
int dd_diff_verdict(dd_ctx* ctx);
int dd_diff_report(dd_ctx* ctx);
int dd_sync_truncate(dd_ctx* ctx);
// Reports.
int dd_print_progress(dd_ctx* ctx, int64_t count, int64_t bad_offset, int sleep_secs);
int dd_print_report(dd_ctx* ctx, int result);
int dd_hash_fetch(dd_ctx* ctx);
int dd_hash_print(dd_ctx* ctx);
// The data cipher of a run.
int dd_crypt_init(dd_ctx* ctx);
int dd_crypt_exit(dd_ctx* ctx);
