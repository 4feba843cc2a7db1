/*
 * The writer takes a block with mbuf_alloc, fills it and commits it with mbuf_alloc_unref, or does
 * both through mbuf_write. The reader gets that block with mbuf_read_peek or mbuf_read_ref and
 * releases it with mbuf_read_unref. write_count and read_count pick the block each side is at, and
 * outstanding bounds how far the writer runs ahead of the reader.
 */
#include "libpal/memory/mbuf.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/pcond.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"

mbuf* mbuf_init(uint32_t all_size, uint32_t block_size) {
  CHK_ASSERT(all_size > 2, nullptr);
  CHK_ASSERT(block_size > 0, nullptr);
  auto* m = static_cast<mbuf*>(os_zalloc(sizeof(mbuf)));
  auto* buf = static_cast<uint8_t*>(os_malloc(all_size));
  if (m == nullptr || buf == nullptr) {
    os_free(m);
    os_free(buf);
    return nullptr;
  }
  m->all_size = all_size;
  m->block_size = block_size;
  // With all_size 1000 and block_size 256 this gives 3 blocks; the 232 bytes left over are never
  // handed out.
  m->max_queue_size = all_size / block_size;
  m->buffer = buf;
  if (m->max_queue_size == 0) {
    LOG_ERR("max_queue_size=%d <=0 error\n", (int)m->max_queue_size);
    os_free(buf);
    os_free(m);
    return nullptr;
  }
  m->mutex = os_mutex_new();
  m->written = pcond_new();
  m->read_ev = pcond_new();
  if (m->mutex == nullptr || m->written == nullptr || m->read_ev == nullptr) {
    mbuf_exit(m);
    return nullptr;
  }
  return m;
}

int mbuf_exit(mbuf* h) {
  CHK_ASSERT(h != NULL, -1);
  os_mutex_free(h->mutex);
  if (h->written != nullptr) pcond_free(h->written);
  if (h->read_ev != nullptr) pcond_free(h->read_ev);
  os_free(h->buffer);
  os_free(h);
  return 0;
}

void mbuf_reset(mbuf* m) {
  {
    os_mutex_guard g(m->mutex);
    m->read_count = 0;
    m->write_count = 0;
    m->outstanding = 0;
    m->short_block = nullptr;
    m->short_size = 0;
  }
  pcond_reset(m->written);
  pcond_reset(m->read_ev);
}

namespace {

// Under the mutex. Blocks are not reused within a range, so the pipe is
// also full once the range has used every block of the buffer.
bool full_locked(const mbuf* m) {
  // With 3 blocks the pipe is full when 3 are outstanding, or once 3 were committed since the
  // reset even if all were read.
  return m->outstanding + 1 > m->max_queue_size || m->write_count >= m->max_queue_size;
}

}  // namespace

uint8_t* mbuf_alloc(mbuf* m) {
  os_mutex_guard g(m->mutex);
  if (full_locked(m)) return nullptr;
  // Nothing advances here: a second call before the commit returns the same block, for example
  // buffer + 512 when write_count is 2 and blocks are 256 bytes.
  return m->buffer + static_cast<size_t>(m->write_count) * m->block_size;
}

int mbuf_alloc_unref(mbuf* m, uint32_t size) {
  mbuf* ctx = m;
  CHK_ASSERT(size > 0 && size <= ctx->block_size, -1);
  {
    os_mutex_guard g(m->mutex);
    if (m->write_count >= m->max_queue_size) return -1;
    // Only one short block is remembered; the reader compares block addresses against it to report
    // its length.
    if (size < m->block_size) {
      m->short_block = m->buffer + static_cast<size_t>(m->write_count) * m->block_size;
      m->short_size = size;
    }
    m->write_count++;
    m->outstanding++;
  }
  pcond_signal(m->written);
  return 0;
}

int mbuf_write(mbuf* m, const void* data, uint32_t size) {
  mbuf* ctx = m;
  uint8_t* block = mbuf_alloc(m);
  CHK_ASSERT(block != NULL, -1);
  CHK_ASSERT(size > 0 && size <= ctx->block_size, -1);
  memcpy(block, data, size);
  return mbuf_alloc_unref(m, size);
}

int mbuf_is_full(mbuf* m) {
  os_mutex_guard g(m->mutex);
  return full_locked(m) ? 1 : 0;
}

int mbuf_write_wait(mbuf* m, const void* data, uint32_t size, int timeout_ms) {
  // Waits at most twice on read_ev, rechecking in between; a pipe still full afterwards gives -1
  // with nothing written.
  for (int i = 0; i < 2 && mbuf_is_full(m); i++) pcond_wait(m->read_ev, timeout_ms);
  if (mbuf_is_full(m)) return -1;
  return mbuf_write(m, data, size);
}

int mbuf_is_empty(mbuf* m) {
  os_mutex_guard g(m->mutex);
  return static_cast<uint32_t>(m->read_count) >= m->write_count ? 1 : 0;
}

int mbuf_wait_is_empty(mbuf* m, int timeout_ms) {
  if (mbuf_is_empty(m)) return 1;
  pcond_wait(m->read_ev, timeout_ms);
  return mbuf_is_empty(m);
}

uint8_t* mbuf_read_peek(mbuf* m, uint32_t* len) {
  os_mutex_guard g(m->mutex);
  if (static_cast<uint32_t>(m->read_count) >= m->write_count) return nullptr;
  uint8_t* block = m->buffer + static_cast<size_t>(m->read_count) * m->block_size;
  // Peeking leaves read_count alone, so repeated peeks return the same block until
  // mbuf_read_unref.
  if (len != nullptr) *len = block == m->short_block ? m->short_size : m->block_size;
  return block;
}

uint8_t* mbuf_read_ref(mbuf* m, uint32_t* len, int timeout_ms) {
  // A block already pending is taken at once: the reader drains a range's
  // tail without a wait per block.
  if (uint8_t* block = mbuf_read_peek(m, len)) return block;
  // If no commit arrives before the timeout, the second peek returns null.
  pcond_wait(m->written, timeout_ms);
  return mbuf_read_peek(m, len);
}

int mbuf_read_unref(mbuf* m) {
  {
    os_mutex_guard g(m->mutex);
    // outstanding stops at zero, while read_count always advances.
    if (m->outstanding > 0) m->outstanding--;
    m->read_count++;
  }
  pcond_signal(m->read_ev);
  return 0;
}

int mbuf_read_wait(mbuf* h, void* buf, uint32_t len, int timeout_ms) {
  CHK_ASSERT(h != NULL, -1);
  CHK_ASSERT(buf != NULL, -1);
  mbuf* ctx = h;
  // buf must fit a full block, since a short length is known only once the block is read.
  CHK_ASSERT(len >= ctx->block_size, -1);
  uint32_t n = 0;
  uint8_t* block = mbuf_read_ref(h, &n, timeout_ms);
  if (block == nullptr) return 0;
  memcpy(buf, block, n);
  mbuf_read_unref(h);
  return static_cast<int>(n);
}
