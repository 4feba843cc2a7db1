// A range read by the pool's workers: each takes the next piece, reads it
// into its own buffer and consumes it. Pieces come in out of order; a piece
// is consumed only once every piece before it was read whole, so that what
// consume sees, the bytes done and the end of the range are those of reading
// in order, even when a read in the middle fails and a later one does not.
#include <algorithm>
#include <chrono>
#include <new>

#include "libpal/tframe/file_piece_ring.h"
#include "libpal/tframe/thread_pool.h"

namespace {

void run_worker(void* arg) {
  auto* w = static_cast<file_piece_worker*>(arg);
  file_piece_ring* ring = w->ring;
  file_piece_job& j = ring->job;
  uint8_t* buf = ring->mem + static_cast<size_t>(w->slot) * ring->stride;
  errp_rec err{};
  for (;;) {
    const uint32_t k = j.next.fetch_add(1);
    if (k >= j.pieces || j.stop.load()) break;
    const int64_t at = static_cast<int64_t>(k) * ring->piece;
    const auto want = static_cast<uint32_t>(std::min<int64_t>(ring->piece, j.length - at));
    int64_t n = j.read(j.owner, buf, want, j.offset + at, &err);
    if (n == 0) ERRP_SET(&err, VERR_EOF, nullptr);
    if (n <= 0) n = -1;
    bool take;
    {
      std::unique_lock<std::mutex> g(ring->lock);
      if (n == want) {
        j.whole[k] = 1;
        while (j.prefix < j.pieces && j.whole[j.prefix]) j.prefix++;
      } else if (k < j.end) {
        j.end = k;
        j.end_n = n;
        if (n < 0) errp_copy(&j.end_err, &err);
      }
      ring->ready.notify_all();
      ring->ready.wait(g, [&] { return j.stop.load() || j.prefix >= k || j.end < k; });
      take = !j.stop.load() && j.end >= k && n > 0;
    }
    if (take) {
      file_piece_consume(ring, j.consume, j.owner, j.bs, buf, static_cast<uint32_t>(n),
                         static_cast<int32_t>(k) * j.blocks);
      j.progress.fetch_add(1);
    }
    if (!take || n != want) break;
  }
  std::lock_guard<std::mutex> g(ring->lock);
  if (--j.running == 0) ring->given_back.notify_all();
}

// Waits until no worker of the ring's job runs, or until timeout_ms passed
// with no piece consumed; false then.
bool workers_done(file_piece_ring* ring, std::unique_lock<std::mutex>& g, int timeout_ms) {
  file_piece_job& j = ring->job;
  for (uint64_t seen = j.progress.load(); j.running > 0;) {
    if (ring->given_back.wait_for(g, std::chrono::milliseconds(timeout_ms), [&j] { return j.running == 0; }))
      return true;
    const uint64_t now = j.progress.load();
    if (now == seen) return false;
    seen = now;
  }
  return true;
}

void give_up(file_piece_ring* ring, std::unique_lock<std::mutex>& g) {
  ring->job.stop.store(true);
  g.unlock();
  ring->ready.notify_all();
}

}  // namespace

int file_piece_shared_run(const file_piece_range* r, int64_t offset, uint32_t length, int64_t* done) {
  *done = 0;
  file_piece_ring* ring = r->ring;
  file_piece_job& j = ring->job;
  std::unique_lock<std::mutex> g(ring->lock);
  // Workers of a range given up on time-out may still be at work.
  if (!workers_done(ring, g, r->timeout_ms)) {
    ERRP_SET(r->errp, VERR_TIMEOUT, nullptr);
    return -1;
  }
  const uint32_t pieces = length / ring->piece + (length % ring->piece != 0);
  try {
    j.whole.assign(pieces, 0);
  } catch (const std::bad_alloc&) {
    ERRP_SET(r->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  j.consume = r->consume;
  j.owner = r->owner;
  j.read = r->read_shared;
  j.bs = r->bs;
  j.blocks = ring->piece < r->bs ? 1 : static_cast<int32_t>((ring->piece + r->bs - 1) / r->bs);
  j.offset = offset;
  j.length = length;
  j.pieces = pieces;
  j.next.store(0);
  j.stop.store(false);
  j.prefix = 0;
  j.end = UINT32_MAX;
  j.end_n = 0;
  const auto workers = static_cast<uint32_t>(std::min<size_t>(ring->workers.size(), pieces));
  j.running = workers;
  g.unlock();
  int ret = 0;
  for (uint32_t i = 0; i < workers; i++) {
    if (thead_ctx_create(r->pool, run_worker, &ring->workers[i]) == 0) continue;
    // The workers already queued stop at their next piece.
    g.lock();
    j.running -= workers - i;
    give_up(ring, g);
    ERRP_SET(r->errp, VERR_NO_MEMORY, "Failed to push task to queue");
    ret = -1;
    break;
  }
  g.lock();
  if (!workers_done(ring, g, r->timeout_ms)) {
    give_up(ring, g);
    ERRP_SET(r->errp, VERR_TIMEOUT, nullptr);
    return -1;
  }
  if (ret != 0) return ret;
  if (j.end == UINT32_MAX) {
    *done = length;
    return 0;
  }
  // The first piece that came short ends the range, as read in order.
  *done = static_cast<int64_t>(j.end) * ring->piece + std::max<int64_t>(j.end_n, 0);
  if (j.end_n < 0) {
    errp_copy(r->errp, &j.end_err);
    return -1;
  }
  // Ended on a block boundary, it left the next block without a byte.
  if (*done % r->unit == 0) {
    ERRP_SET(r->errp, VERR_EOF, nullptr);
    return -1;
  }
  return 0;
}
