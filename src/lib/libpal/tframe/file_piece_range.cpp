#include "libpal/tframe/file_piece_range.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

#include "libpal/tframe/file_piece_ring.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// Notifies under the lock: once the last buffer is back the owner may free
// the ring, condition included, as soon as it gets the lock.
void give_back(file_piece_ring* ring, uint32_t slot) {
  std::lock_guard<std::mutex> g(ring->lock);
  ring->free.push_back(slot);
  ring->given_back.notify_all();
}

void run_piece(void* arg) {
  auto* t = static_cast<file_piece_task*>(arg);
  const uint8_t* p = t->ring->mem + static_cast<size_t>(t->slot) * t->ring->stride;
  file_piece_consume(t->ring, t->consume, t->owner, t->bs, p, t->len, t->idx);
  give_back(t->ring, t->slot);
}

// A free buffer, waiting up to timeout_ms for a task to hand one back; -1
// when none came.
int64_t take(file_piece_ring* ring, int timeout_ms) {
  std::unique_lock<std::mutex> g(ring->lock);
  if (!ring->given_back.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                 [ring] { return !ring->free.empty(); }))
    return -1;
  const uint32_t slot = ring->free.back();
  ring->free.pop_back();
  return slot;
}

// Waits until every buffer is back; false on time-out.
bool all_back(file_piece_ring* ring, int timeout_ms) {
  std::unique_lock<std::mutex> g(ring->lock);
  return ring->given_back.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                   [ring] { return ring->free.size() == ring->tasks.size(); });
}

}  // namespace

void file_piece_consume(const file_piece_ring* ring, file_piece_fn consume, void* owner, uint32_t bs,
                        const uint8_t* p, uint32_t len, int32_t idx) {
  if (ring->piece < bs) {
    consume(owner, p, len, idx);
    return;
  }
  for (uint32_t at = 0; at < len; at += bs) consume(owner, p + at, std::min(bs, len - at), idx++);
}

file_piece_ring* file_piece_ring_new(uint32_t piece, uint32_t slots) {
  return file_piece_ring_new_sides(piece, slots, 1);
}

file_piece_ring* file_piece_ring_new_sides(uint32_t piece, uint32_t slots, uint32_t sides) {
  if (piece == 0 || slots == 0 || sides == 0 || static_cast<uint64_t>(piece) * sides > UINT32_MAX)
    return nullptr;
  auto* ring = new (std::nothrow) file_piece_ring;
  if (ring == nullptr) return nullptr;
  ring->piece = piece;
  ring->stride = piece * sides;
  // On huge pages where the system gives them: a piece of 2 MiB is then one
  // page to fault in and one TLB entry, for the read that fills it and the
  // task that consumes it, instead of 512 of each. That made the reading
  // thread of the pool modes, which bounds their rate, about a sixth cheaper.
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t size = static_cast<size_t>(ring->stride) * slots;
  void* mem = nullptr;
  if (posix_memalign(&mem, size >= kHuge ? kHuge : 4096, size) != 0) mem = nullptr;
  if (mem != nullptr && size >= kHuge) madvise(mem, size / kHuge * kHuge, MADV_HUGEPAGE);
  ring->mem = static_cast<uint8_t*>(mem);
  try {
    ring->tasks.resize(slots);
    for (uint32_t i = 0; i < slots; i++) ring->workers.push_back(file_piece_worker{ring, i});
    for (uint32_t i = 0; i < slots; i++) ring->free.push_back(slots - 1 - i);
  } catch (...) {
    file_piece_ring_free(ring);
    return nullptr;
  }
  if (ring->mem == nullptr) {
    file_piece_ring_free(ring);
    return nullptr;
  }
  return ring;
}

void file_piece_ring_free(file_piece_ring* ring) {
  if (ring == nullptr) return;
  free(ring->mem);
  delete ring;
}

uint32_t file_piece_size(uint32_t bs, uint32_t target, bool whole_blocks) {
  if (bs >= target) return whole_blocks ? bs : target;
  return target / bs * bs;
}

int file_piece_range_run(const file_piece_range* r, int64_t offset, uint32_t length, int64_t* done) {
  if (r->pool != nullptr && r->read_shared != nullptr) return file_piece_shared_run(r, offset, length, done);
  *done = 0;
  file_piece_ring* ring = r->ring;
  int ret = 0;
  int32_t idx = 0;
  for (uint32_t rest = length; rest > 0;) {
    const int64_t slot = take(ring, r->timeout_ms);
    if (slot < 0) {
      ERRP_SET(r->errp, VERR_TIMEOUT, nullptr);
      ret = -1;
      break;
    }
    const auto s = static_cast<uint32_t>(slot);
    const uint32_t want = std::min(ring->piece, rest);
    uint8_t* buf = ring->mem + static_cast<size_t>(s) * ring->stride;
    const ssize_t n = file_range_read(r->read, r->owner, r->errp, buf, want, offset);
    if (n < 0) {
      give_back(ring, s);
      ret = -1;
      break;
    }
    *done += n;
    const auto got = static_cast<uint32_t>(n);
    ring->tasks[s] = file_piece_task{ring, r->consume, r->owner, r->bs, s, got, idx};
    if (r->pool == nullptr) {
      run_piece(&ring->tasks[s]);
    } else if (thead_ctx_create(r->pool, run_piece, &ring->tasks[s]) != 0) {
      give_back(ring, s);
      ERRP_SET(r->errp, VERR_NO_MEMORY, "Failed to push task to queue");
      ret = -1;
      break;
    }
    idx += ring->piece < r->bs ? 1 : static_cast<int32_t>((got + r->bs - 1) / r->bs);
    // A short read is the end of the input. Ended on a block boundary, it
    // left the next block without a byte: the range is not complete.
    if (got < want) {
      if ((length - rest + got) % r->unit == 0) {
        ERRP_SET(r->errp, VERR_EOF, nullptr);
        ret = -1;
      }
      break;
    }
    offset += n;
    rest -= got;
  }
  // The buffers are reused by the next range only once every task is done.
  if (!all_back(ring, r->timeout_ms)) {
    ERRP_SET(r->errp, VERR_TIMEOUT, nullptr);
    return -1;
  }
  return ret;
}
