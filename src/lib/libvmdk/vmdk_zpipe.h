// Grains deflated on every core, written in order.
//
// The writer fills one grain at a time in a buffer the pipe lends it
// (vmdk_zpipe_take), then hands the grain over (vmdk_zpipe_submit); worker
// threads test it for zeros and deflate it while the writer goes on with the
// next. Results come back strictly in submission order through the sink,
// when the writer needs a buffer the oldest grain still holds, or when it
// drains the pipe. Only the thread that submits calls the sink.
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct vmdk_zpipe;

// What the sink receives for one grain: zlen 0 for a grain of zeros, else
// `out` holds 12 free bytes, then zlen bytes of zlib data, then room to pad
// the whole to a multiple of 512 bytes. 0, or -1 to stop the pipe.
using vmdk_zsink = int (*)(void* ctx, int64_t grain, uint8_t* out, uint32_t zlen);

// level: zlib's 0..9. slots 0: four per processor. Null (logged, errp
// filled) when memory or zlib could not be had.
vmdk_zpipe* vmdk_zpipe_new(int level, uint32_t grain_bytes, int slots, vmdk_zsink sink, void* ctx,
                           errp_rec* errp);
// Waits for the grains in flight (their results are dropped) and frees all.
void vmdk_zpipe_free(vmdk_zpipe* zp);
// The buffer of the grain being filled (grain_bytes bytes). A buffer taken
// and not submitted is lent again. Null when a result handed to the sink on
// the way failed.
uint8_t* vmdk_zpipe_take(vmdk_zpipe* zp);
// Queues the taken buffer's first len bytes as grain `grain`. 0 or -1.
int vmdk_zpipe_submit(vmdk_zpipe* zp, int64_t grain, uint32_t len);
// Hands every grain in flight to the sink, in order. 0, or -1 at the first
// deflate or sink failure (the rest are dropped).
int vmdk_zpipe_drain(vmdk_zpipe* zp);
