// Lends the writer grain buffers from a fixed ring of slots, tests each submitted grain for zeros
// and deflates it on a thread pool made at the first submit (or inline when no worker can be had),
// and hands results to the sink strictly in submission order. head marks the slot being lent, tail
// the oldest slot in flight, and flight the count between them; only the submitting thread moves
// these, while workers only set a slot's state under the mutex and notify. A slot is lent again
// only after sink_oldest has waited for it and passed on its result.
#define LOG_TAG "tag"
#include "libvmdk/vmdk_zpipe.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <new>
#include <vector>

#include "liblog/log2.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// The finished states come last: sink_oldest waits for state >= kZero, so kZero, kData and kFailed
// must stay after kQueued.
enum : int { kFree = 0, kTaken, kQueued, kZero, kData, kFailed };

constexpr uint32_t kMarker = 12;

// One ring entry: the grain's raw bytes in `in`, its deflated form in `out` after kMarker bytes of
// room, and a zlib stream kept between grains and reset for each.
struct slot {
  vmdk_zpipe* zp = nullptr;
  std::unique_ptr<uint8_t[]> in;
  std::unique_ptr<uint8_t[]> out;
  uint32_t out_cap = 0;  // bytes of `out` after the marker room, padding excluded
  z_stream zs{};
  // Set only after deflateInit succeeded; vmdk_zpipe_free calls deflateEnd only for such slots.
  bool zs_on = false;
  int64_t grain = -1;
  uint32_t len = 0;
  uint32_t zlen = 0;
  // Atomic and stored under mu, so the condition-variable predicate reads it without a race.
  std::atomic<int> state{kFree};
};

// Compares whole 8-byte words first (memcpy avoids unaligned loads), then the remaining 0 to 7
// bytes singly; an empty range counts as all zero.
bool all_zero(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w) return false;
  }
  for (; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

struct vmdk_zpipe {
  std::vector<std::unique_ptr<slot>> slots;
  size_t head = 0;   // next slot to lend
  size_t tail = 0;   // oldest slot in flight
  size_t flight = 0;  // slots queued or finished, not yet sunk
  // True between take and submit; while set, take lends the same head slot again.
  bool taken = false;
  // Once set, take and submit refuse, and sink_oldest drops results without calling the sink.
  bool failed = false;
  vmdk_zsink sink = nullptr;
  void* ctx = nullptr;
  thread_pool* pool = nullptr;
  // Keeps a failed thread_pool_init from being tried again at every submit.
  bool pool_tried = false;
  std::mutex mu;
  std::condition_variable cv;
};

namespace {

void deflate_slot(slot* s) {
  // An all-zero grain skips deflate and reaches the sink with zlen 0.
  int state = kZero;
  if (!all_zero(s->in.get(), s->len)) {
    state = kFailed;
    if (deflateReset(&s->zs) == Z_OK) {
      s->zs.next_in = s->in.get();
      s->zs.avail_in = s->len;
      s->zs.next_out = s->out.get() + kMarker;
      s->zs.avail_out = s->out_cap;
      // One Z_FINISH call: when the output does not fit in out_cap, deflate does not return
      // Z_STREAM_END and the slot ends kFailed.
      if (deflate(&s->zs, Z_FINISH) == Z_STREAM_END) {
        // deflateReset zeroed total_out, so it counts this grain's bytes only.
        s->zlen = static_cast<uint32_t>(s->zs.total_out);
        state = kData;
      }
    }
  }
  vmdk_zpipe* zp = s->zp;
  {
    // Storing under mu means the waiter cannot test the predicate, miss this store and then sleep
    // through the notify.
    std::lock_guard<std::mutex> lock(zp->mu);
    s->state.store(state);
  }
  zp->cv.notify_all();
}

void task(void* arg) { deflate_slot(static_cast<slot*>(arg)); }

// Waits for the oldest slot in flight and hands it to the sink (or drops it
// once the pipe has failed). 0 or -1.
int sink_oldest(vmdk_zpipe* zp) {
  slot* s = zp->slots[zp->tail].get();
  {
    std::unique_lock<std::mutex> lock(zp->mu);
    // Bounded: a queued slot always finishes (a worker runs it, or it ran inline).
    zp->cv.wait(lock, [s] { return s->state.load() >= kZero; });
  }
  const int state = s->state.load();
  // The slot is freed before any failure return, so flight always falls by one and the drain and
  // free loops end.
  zp->tail = (zp->tail + 1) % zp->slots.size();
  --zp->flight;
  s->state.store(kFree);
  if (zp->failed) return -1;
  int rc = 0;
  if (state == kFailed) {
    LOG_ERR("Deflate failed\n");
    rc = -1;
  } else {
    rc = zp->sink(zp->ctx, s->grain, s->out.get(), state == kZero ? 0 : s->zlen);
  }
  if (rc != 0) zp->failed = true;
  return rc;
}

}  // namespace

vmdk_zpipe* vmdk_zpipe_new(int level, uint32_t grain_bytes, int slots, vmdk_zsink sink, void* ctx,
                           errp_rec* errp) {
  auto zp = std::unique_ptr<vmdk_zpipe>(new (std::nothrow) vmdk_zpipe);
  if (!zp) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  zp->sink = sink;
  zp->ctx = ctx;
  if (slots <= 0) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    slots = static_cast<int>(4 * (cpus > 0 ? cpus : 1));
  }
  const uint32_t bound = static_cast<uint32_t>(deflateBound(nullptr, grain_bytes));
  const uint32_t total = (kMarker + bound + 511) / 512 * 512;
  for (int i = 0; i < slots; ++i) {
    auto s = std::unique_ptr<slot>(new (std::nothrow) slot);
    if (!s) break;
    s->zp = zp.get();
    s->in.reset(new (std::nothrow) uint8_t[grain_bytes]);
    s->out.reset(new (std::nothrow) uint8_t[total]);
    s->out_cap = bound;
    if (s->in && s->out && deflateInit(&s->zs, level) == Z_OK) s->zs_on = true;
    if (!s->zs_on) {
      zp->slots.clear();
      break;
    }
    zp->slots.push_back(std::move(s));
  }
  if (zp->slots.empty()) {
    LOG_DBG("deflateInit or grain buffers failed\n");
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  return zp.release();
}

void vmdk_zpipe_free(vmdk_zpipe* zp) {
  if (!zp) return;
  zp->failed = true;
  while (zp->flight > 0) sink_oldest(zp);  // bounded: flight shrinks by one each time
  if (zp->pool) thread_ctx_exit(zp->pool);
  for (auto& s : zp->slots)
    if (s->zs_on) deflateEnd(&s->zs);
  delete zp;
}

uint8_t* vmdk_zpipe_take(vmdk_zpipe* zp) {
  if (zp->failed) return nullptr;
  if (!zp->taken) {
    // flight equal to the slot count means head has caught up with tail: the slot to lend is the
    // oldest in flight, so its result must go to the sink first. With 4 slots and 4 in flight,
    // head and tail are the same index.
    if (zp->flight == zp->slots.size() && sink_oldest(zp) != 0) return nullptr;
    zp->taken = true;
  }
  return zp->slots[zp->head]->in.get();
}

int vmdk_zpipe_submit(vmdk_zpipe* zp, int64_t grain, uint32_t len) {
  if (zp->failed || !zp->taken) return -1;
  slot* s = zp->slots[zp->head].get();
  s->grain = grain;
  s->len = len;
  // Queued, below kZero, before any worker sees it, so sink_oldest waits for its result.
  s->state.store(kQueued);
  zp->taken = false;
  zp->head = (zp->head + 1) % zp->slots.size();
  ++zp->flight;
  if (!zp->pool_tried) {
    zp->pool_tried = true;
    thread_pool_param param{0, "vmdkz", nullptr};
    zp->pool = thread_pool_init(&param);
  }
  // Without workers the grain is deflated here, at once.
  if (!zp->pool || thead_ctx_create(zp->pool, task, s) != 0) deflate_slot(s);
  return 0;
}

int vmdk_zpipe_drain(vmdk_zpipe* zp) {
  // Starts at -1 when the pipe had already failed, yet still empties every slot in flight.
  int rc = zp->failed ? -1 : 0;
  while (zp->flight > 0)  // bounded: flight shrinks by one each time
    if (sink_oldest(zp) != 0) rc = -1;
  return rc;
}
