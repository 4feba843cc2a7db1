/*
 * Runs a ring of MaxQueueSize slots of BlockSize bytes, addressed by 64-bit read and write indices
 * that only grow and are folded onto slots by modulo. Writers reserve a slot under the mutex, copy
 * the record, raise the atomic readable byte count and signal written_ev. Readers test readable
 * without the lock, may wait on written_ev, then take records under the mutex and signal read_ev,
 * which rbuf_write_wait waits on. rbuf_alloc_lock and rbuf_alloc_unlock split one write across two
 * calls that hold the mutex in between.
 */
#include "libpal/memory/rbuf.h"

#include <cstring>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/pcond.h"
#include "libpal/os/os_assert.h"

namespace {

// With 9 slots of 102 bytes, index 11 maps to slot 2 at offset 204.
uint8_t* slot_at(rbuf* h, uint64_t idx) { return h->slots + (idx % h->MaxQueueSize) * h->BlockSize; }

uint32_t prefix_get(const rbuf* h, const uint8_t* slot) {
  if (h->bs_byte == 2) {
    uint16_t v;
    memcpy(&v, slot, 2);
    return v;
  }
  uint32_t v;
  memcpy(&v, slot, 4);
  return v;
}

void prefix_put(const rbuf* h, uint8_t* slot, uint32_t size) {
  if (h->bs_byte == 2) {
    const uint16_t v = static_cast<uint16_t>(size);
    memcpy(slot, &v, 2);
  } else {
    memcpy(slot, &size, 4);
  }
}

// The slot for the next record, the oldest record dropped when the ring is
// full. Called with the mutex held.
uint8_t* reserve(rbuf* h, uint32_t size) {
  // A full ring overwrites the oldest slot: its length moves from readable into the drop counters,
  // and used stays at the slot count.
  if (h->used >= h->MaxQueueSize) {
    const uint32_t old = prefix_get(h, slot_at(h, h->read_idx));
    h->read_idx++;
    h->drop_bytes += old;
    h->drop_count++;
    h->readable.fetch_sub(old);
  } else {
    h->used++;
  }
  uint8_t* slot = slot_at(h, h->write_idx);
  h->write_idx++;
  prefix_put(h, slot, size);
  h->write_bytes += size;
  h->write_count++;
  return slot + h->bs_byte;
}

bool size_ok(const rbuf* h, uint32_t size) { return size > 0 && size <= h->BlockSize - h->bs_byte; }

void free_parts(rbuf* h) {
  pcond_free(h->written_ev);
  pcond_free(h->read_ev);
  os_mutex_free(h->mutex);
  os_free(h->slots);
  // The object was built with placement new in rbuf_init, so its destructor runs before the raw
  // memory is freed; this also serves a half-built ring.
  h->~rbuf();
  os_free(h);
}

}  // namespace

rbuf* rbuf_init(uint32_t all_size, uint32_t block_size) {
  CHK_ASSERT(all_size > 2, nullptr);
  // Sizes above 65535 make a wide ring with 32-bit prefixes.
  CHK_ASSERT(block_size > 2, nullptr);
  const uint32_t bs_byte = block_size > UINT16_MAX ? 4 : 2;
  const uint64_t bsize = uint64_t{block_size} + bs_byte;
  if (bsize > UINT32_MAX) return nullptr;
  // all_size 1000 with block_size 100 gives 102-byte slots and 1000 / 102 = 9 slots; the 82 bytes
  // left at the end are never used.
  const uint64_t count = all_size / bsize;
  if (count < 2) {
    LOG_ERR("MaxQueueSize=%d <2 error\n", static_cast<int>(count));
    return nullptr;
  }
  void* mem = os_zalloc(sizeof(rbuf));
  if (!mem) return nullptr;
  rbuf* h = new (mem) rbuf{};
  h->all_size = all_size;
  h->BlockSize = static_cast<uint32_t>(bsize);
  h->MaxQueueSize = static_cast<uint32_t>(count);
  h->wide = bs_byte == 4;
  h->bs_byte = bs_byte;
  h->slots = static_cast<uint8_t*>(os_malloc(all_size));
  h->mutex = os_mutex_new();
  h->written_ev = pcond_new();
  h->read_ev = pcond_new();
  if (!h->slots || !h->mutex || !h->written_ev || !h->read_ev) {
    free_parts(h);
    return nullptr;
  }
  return h;
}

int rbuf_exit(rbuf* h) {
  CHK_ASSERT(h != NULL, -1);
  free_parts(h);
  return 0;
}

int rbuf_clear(rbuf* h) {
  if (!h) return -1;
  os_mutex_guard g(h->mutex);
  h->read_idx = h->write_idx = 0;
  h->used = 0;
  h->write_bytes = h->write_count = h->read_bytes = h->read_count = h->drop_bytes = h->drop_count = 0;
  // Readers test this count before they lock: a stale count would have
  // them look for records that are gone.
  h->readable.store(0);
  h->pending = 0;
  pcond_reset(h->written_ev);
  pcond_reset(h->read_ev);
  return 0;
}

int rbuf_write(rbuf* h, const void* block, uint32_t size) {
  CHK_ASSERT(h != NULL, -1);
  CHK_ASSERT(block != NULL, -1);
  CHK_ASSERT(size > 0 && size <= h->BlockSize - h->bs_byte, -1);
  {
    os_mutex_guard g(h->mutex);
    memcpy(reserve(h, size), block, size);
    // readable rises only after the payload is copied and while the mutex is held, so a reader
    // that sees a nonzero count finds the record complete.
    h->readable.fetch_add(size);
  }
  pcond_signal(h->written_ev);
  return 0;
}

int rbuf_write_wait(rbuf* h, const void* block, uint32_t size, int timeout_ms) {
  CHK_ASSERT(h != NULL, -1);
  // rbuf_is_full reports full one slot early, so with 9 slots this waits once 8 are used. After
  // two waits that still find it full, the call returns -1, and a failed wait returns its own
  // code.
  for (int i = 0; rbuf_is_full(h); ++i) {
    if (i == 2) return -1;
    const int r = pcond_wait(h->read_ev, timeout_ms);
    if (r != 0) return r;
  }
  return rbuf_write(h, block, size);
}

void* rbuf_alloc_lock(rbuf* h, uint32_t size) {
  if (!h || !size_ok(h, size)) return nullptr;
  os_mutex_lock(h->mutex);
  // The slot is taken and write_idx advanced now, but readable is not raised, so lock-free readers
  // do not see the record; readers that lock block on the mutex until rbuf_alloc_unlock.
  h->pending = size;
  return reserve(h, size);
}

int rbuf_alloc_unlock(rbuf* h) {
  CHK_ASSERT(h != NULL, -1);
  // The record is complete now: make it visible as rbuf_write does.
  const uint32_t size = h->pending;
  h->pending = 0;
  h->readable.fetch_add(size);
  os_mutex_unlock(h->mutex);
  // pending is 0 when no reservation was made, and then no reader is woken.
  if (size) pcond_signal(h->written_ev);
  return 0;
}

int rbuf_read_imp(rbuf* h, void* buf, rbuf_rec_fn fn, void* user, uint32_t len, int mode, int timeout_ms) {
  CHK_ASSERT(h != NULL, -1);
  // Mode 2 neither waits nor checks buf or len; it goes straight to the lock and hands every
  // record present to fn, with the mutex held.
  if (mode == 2) {
    CHK_ASSERT(fn != NULL, -1);
  } else {
    CHK_ASSERT(buf != NULL, -1);
    // Mode 0 needs room for a whole slot, prefix included; the other buffer modes need room for
    // the largest record.
    if (mode == 0) CHK_ASSERT(len >= h->BlockSize, -1);
    else CHK_ASSERT(len + h->bs_byte >= h->BlockSize, -1);
    if (h->readable.load() == 0) {
      // At most two waits are made; if readable is still 0 after the second, nothing is read.
      const int r = pcond_wait(h->written_ev, timeout_ms);
      if (r != 0 || h->readable.load() == 0) {
        pcond_wait(h->written_ev, timeout_ms);
        if (h->readable.load() == 0) return 0;
      }
    }
  }
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  {
    os_mutex_guard g(h->mutex);
    h->read_count++;
    const uint32_t rec_max = h->BlockSize - h->bs_byte;
    // Another reader may have emptied the ring since readable was tested; the loop then does not
    // run and 0 is returned.
    while (h->read_idx < h->write_idx) {
      const uint32_t left = len - done;
      // Mode 0 stops once less than a slot is left: with len 250, slots of 102 and records of 10
      // bytes (12 with prefix), it takes 13 records, 156 bytes, leaving 94.
      if (mode == 0 && left < h->BlockSize) break;
      if (mode == 3 && left < rec_max) break;
      if (mode == 1 && done > 0) break;
      uint8_t* slot = slot_at(h, h->read_idx);
      h->read_idx++;
      const uint32_t n = prefix_get(h, slot);
      h->read_bytes += n;
      switch (mode) {
        case 0:
          memcpy(out + done, slot, h->bs_byte + n);
          done += h->bs_byte + n;
          break;
        case 2:
          fn(slot + h->bs_byte, n, user);
          break;
        default:
          memcpy(out + done, slot + h->bs_byte, n);
          done += n;
          break;
      }
      h->used--;
      h->readable.fetch_sub(n);
      if (mode == 1) break;
    }
  }
  pcond_signal(h->read_ev);
  return mode == 2 ? 0 : static_cast<int>(done);
}

int rbuf_read(rbuf* h, void* buf, uint32_t len) { return rbuf_read_imp(h, buf, nullptr, nullptr, len, 1, 0); }
int rbuf_read_timeout(rbuf* h, void* buf, uint32_t len, int timeout_ms) {
  return rbuf_read_imp(h, buf, nullptr, nullptr, len, 1, timeout_ms);
}
int rbuf_read_proc(rbuf* h, rbuf_rec_fn fn, void* user, int timeout_ms) {
  return rbuf_read_imp(h, nullptr, fn, user, 0, 2, timeout_ms);
}
int rbuf_read_recs(rbuf* h, void* buf, uint32_t len) { return rbuf_read_imp(h, buf, nullptr, nullptr, len, 0, 0); }
int rbuf_read_multi(rbuf* h, void* buf, uint32_t len) { return rbuf_read_imp(h, buf, nullptr, nullptr, len, 3, 0); }
int rbuf_read_multi_timeout(rbuf* h, void* buf, uint32_t len, int timeout_ms) {
  return rbuf_read_imp(h, buf, nullptr, nullptr, len, 3, timeout_ms);
}

const void* rbuf_next_rec(rbuf_cursor* c, uint32_t* len) {
  if (!c || !c->buf || c->pos + 2 > c->len) return nullptr;
  uint16_t n;
  memcpy(&n, c->buf + c->pos, 2);
  // A prefix that claims more bytes than remain ends the walk. With len 7 and a prefix of 5 at pos
  // 0, the record is bytes 2 to 6 and pos becomes 7, and the next call returns null.
  if (c->pos + 2 + n > c->len) return nullptr;
  const void* rec = c->buf + c->pos + 2;
  c->pos += 2 + n;
  if (len) *len = n;
  return rec;
}

// Read without the lock, so the count can change right after.
uint32_t rbuf_get_bytes(rbuf* h) { return h ? h->readable.load() : 0; }

int rbuf_is_full(rbuf* h) {
  if (!h) return 0;
  os_mutex_guard g(h->mutex);
  return h->used + 1 >= h->MaxQueueSize ? 1 : 0;
}

int rbuf_is_empty(rbuf* h) {
  if (!h) return 1;
  os_mutex_guard g(h->mutex);
  // Indices only grow, so the ring is empty when read_idx has caught up with write_idx.
  return h->read_idx >= h->write_idx ? 1 : 0;
}

int rbuf_has_drops(rbuf* h) {
  if (!h) return 0;
  os_mutex_guard g(h->mutex);
  return h->drop_count ? 1 : 0;
}

uint64_t rbuf_get_drop_count(rbuf* h) {
  CHK_ASSERT(h != NULL, 0);
  os_mutex_guard g(h->mutex);
  return h->drop_count;
}

int rbuf_get_stats(rbuf* h, rbuf_stats* out) {
  CHK_ASSERT(h != NULL, -1);
  CHK_ASSERT(out != NULL, -1);
  os_mutex_guard g(h->mutex);
  *out = {h->write_bytes, h->read_bytes, h->drop_bytes, h->write_count, h->read_count, h->drop_count};
  return 0;
}
