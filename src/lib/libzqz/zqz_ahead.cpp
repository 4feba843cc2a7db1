/*
 * Packs blocks ahead on two lanes guarded by one mutex. zqz_pack_ahead moves a free lane through
 * packing to ready. zqz_lane_for_write takes the oldest ready lane, or a free one, and owns it
 * until zqz_lane_done frees it. The state set under the lock reserves the lane, so the slow
 * packing runs without holding the lock.
 */
#include "libzqz/zqz_ahead.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "libpack/pack_split.h"
#include "libpal/env/malloc.h"
#include "libzqz/libzqz.h"

namespace {

// In packing and owned, a single thread uses the lane outside the lock. ready means the lane holds
// a record that is waiting for its write.
enum class lane_state { free, packing, ready, owned };

}  // namespace

struct zqz_lane {
  zsplit split{};
  lane_state state = lane_state::free;
  uint64_t seq = 0;   // order of the blocks packed ahead
  uint8_t* snap = nullptr;  // the bytes packed ahead
  size_t snap_cap = 0;
  uint32_t len = 0;
  const iovec* list = nullptr;
  int count = 0;
  int zlen = 0;
};

struct zqz_lanes {
  std::mutex mu;
  zqz_lane lane[2];
  uint64_t seq = 0;
  uint32_t block_len = 0;
};

zqz_lanes* zqz_lanes_get(zqz_handle* h) {
  zqz_lanes* l = h->lanes.load(std::memory_order_acquire);
  // split_off records that creating the lanes failed, so later calls return null and do not retry.
  // The release store pairs with the acquire loads.
  if (l || h->split_off) return l;
  l = new (std::nothrow) zqz_lanes;
  if (!l || zsplit_open(&l->lane[0].split, 0) != 0 || zsplit_open(&l->lane[1].split, 0) != 0) {
    zqz_lanes_free(l);
    h->split_off = 1;
    return nullptr;
  }
  l->block_len = h->head.block_len;
  h->lanes.store(l, std::memory_order_release);
  return l;
}

void zqz_lanes_free(zqz_lanes* l) {
  if (!l) return;
  for (zqz_lane& lane : l->lane) {
    zsplit_close(&lane.split);
    os_free(lane.snap);
  }
  delete l;
}

int zqz_pack_ahead(zqz_handle* h, const void* buf, uint32_t len) {
  zqz_lanes* l = h ? h->lanes.load(std::memory_order_acquire) : nullptr;
  // Only full blocks of block_len bytes are packed ahead.
  if (!l || !buf || len != l->block_len) return 0;
  zqz_lane* lane = nullptr;
  {
    std::lock_guard<std::mutex> g(l->mu);
    for (zqz_lane& c : l->lane)
      if (c.state == lane_state::free) {
        lane = &c;
        break;
      }
    if (!lane) return 0;
    lane->state = lane_state::packing;
  }
  int zlen = 0;
  if (os_buf_reserve(&lane->snap, &lane->snap_cap, len)) {
    // The copy lets zqz_lane_for_write compare the writer's bytes with what was packed.
    std::memcpy(lane->snap, buf, len);
    zlen = zsplit_pack(&lane->split, lane->snap, static_cast<int>(len), &lane->list, &lane->count);
  }
  std::lock_guard<std::mutex> g(l->mu);
  // A failed copy or pack returns the lane to free, and the write then packs the block itself.
  if (zlen <= 0) {
    lane->state = lane_state::free;
    return 0;
  }
  lane->len = len;
  lane->zlen = zlen;
  // Ready lanes get increasing sequence numbers, so the oldest one can be found.
  lane->seq = ++l->seq;
  lane->state = lane_state::ready;
  return 1;
}

zqz_lane* zqz_lane_for_write(zqz_lanes* l, const void* buf, uint32_t len, const iovec** list, int* count, int* zlen) {
  zqz_lane* lane = nullptr;
  bool ahead = false;
  {
    // The oldest block packed ahead is this write's or nobody's: the copy
    // writes its blocks in the order they were read.
    std::lock_guard<std::mutex> g(l->mu);
    for (zqz_lane& c : l->lane)
      if (c.state == lane_state::ready && (!lane || c.seq < lane->seq)) lane = &c;
    ahead = lane != nullptr;
    for (zqz_lane& c : l->lane)
      if (!lane && c.state == lane_state::free) lane = &c;
    if (!lane) return nullptr;
    lane->state = lane_state::owned;
  }
  // If the bytes differ, the lane's ahead record is dropped and the lane repacks the writer's buf.
  if (ahead && lane->len == len && std::memcmp(lane->snap, buf, len) == 0) {
    *list = lane->list;
    *count = lane->count;
    *zlen = lane->zlen;
    return lane;
  }
  *zlen = zsplit_pack(&lane->split, buf, static_cast<int>(len), list, count);
  return lane;
}

void zqz_lane_done(zqz_lanes* l, zqz_lane* lane) {
  std::lock_guard<std::mutex> g(l->mu);
  lane->state = lane_state::free;
}
