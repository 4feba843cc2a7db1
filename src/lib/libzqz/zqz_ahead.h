// Packing the next block ahead of its write. While the handle's owner
// writes block N, another thread (the copy's read-ahead, which already holds
// block N+1) packs N+1 into a lane of its own; the owner's next write then
// only has to store the record. A lane keeps a copy of the bytes it packed,
// and a write uses a lane's record only when its own bytes are those bytes:
// what is written never depends on which thread packed it or on whether
// the block changed in between.
//
// Two lanes: one may hold the record being written while the other packs the
// next block. Each lane has its own split packer (and crew of threads).
#pragma once

#include <sys/uio.h>

#include <cstdint>

struct zqz_handle;
struct zqz_lane;
struct zqz_lanes;

// The handle's lanes, made by its owner on the first block that is packed in
// pieces (null when they cannot be had: the owner then packs whole blocks).
zqz_lanes* zqz_lanes_get(zqz_handle* h);
void zqz_lanes_free(zqz_lanes* l);

// For the owner's write of len bytes: a lane it has to itself until
// zqz_lane_done, null when none is free. When the oldest block packed ahead
// is these bytes, its record is in *list, *count and the result is its
// length; otherwise the lane packs buf now (0 when the split packer does not
// take it: the caller packs whole).
zqz_lane* zqz_lane_for_write(zqz_lanes* l, const void* buf, uint32_t len, const iovec** list, int* count, int* zlen);
void zqz_lane_done(zqz_lanes* l, zqz_lane* lane);
