// rbuf: a bounded ring of fixed-size slots holding variable-length records.
//
// The writer never blocks: when the ring is full the oldest record is
// dropped and counted. Readers may wait for data. A slot holds the record's
// length (2 bytes, or 4 in a wide ring whose records may exceed 65535 bytes,
// host byte order) followed by the record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct os_mutex;
struct pcond;

struct rbuf {
  uint32_t all_size;
  uint32_t BlockSize;  // record size limit plus the length prefix
  uint32_t used;
  uint32_t MaxQueueSize;
  uint8_t* slots;
  uint64_t read_idx;
  uint64_t write_idx;
  uint64_t write_bytes, write_count, read_bytes, read_count, drop_bytes, drop_count;
  std::atomic<uint32_t> readable;
  os_mutex* mutex;
  pcond* written_ev;
  pcond* read_ev;
  uint8_t wide;
  uint32_t bs_byte;
  uint32_t pending;  // size reserved by rbuf_alloc_lock, made visible at unlock
};

struct rbuf_stats {
  uint64_t write_bytes, read_bytes, drop_bytes, write_count, read_count, drop_count;
};

// Walks the output of rbuf_read_recs of a ring with 16-bit prefixes.
struct rbuf_cursor {
  const uint8_t* buf;
  size_t len;
  size_t pos;
};

using rbuf_rec_fn = void (*)(const void* rec, uint32_t len, void* user);

rbuf* rbuf_init(uint32_t all_size, uint32_t block_size);
int rbuf_exit(rbuf* h);
int rbuf_clear(rbuf* h);

// One record; -1 for a bad record or size, else 0 (never waits).
int rbuf_write(rbuf* h, const void* block, uint32_t size);
// Waits (twice at most) for room first; -1 still full, -2 time-out.
int rbuf_write_wait(rbuf* h, const void* block, uint32_t size, int timeout_ms);
// Reserves the next slot for `size` bytes and returns it with the ring
// locked; rbuf_alloc_unlock publishes the record and unlocks.
void* rbuf_alloc_lock(rbuf* h, uint32_t size);
int rbuf_alloc_unlock(rbuf* h);

// Modes: 0 prefixed records back to back, 1 one record, 2 callback,
// 3 records without prefixes back to back. Bytes delivered (0 in mode 2 and
// when nothing came), -1 on a failed check. timeout_ms as pcond_wait takes it.
int rbuf_read_imp(rbuf* h, void* buf, rbuf_rec_fn fn, void* user, uint32_t len, int mode, int timeout_ms);
int rbuf_read(rbuf* h, void* buf, uint32_t len);
int rbuf_read_timeout(rbuf* h, void* buf, uint32_t len, int timeout_ms);
int rbuf_read_proc(rbuf* h, rbuf_rec_fn fn, void* user, int timeout_ms);
int rbuf_read_recs(rbuf* h, void* buf, uint32_t len);
int rbuf_read_multi(rbuf* h, void* buf, uint32_t len);
int rbuf_read_multi_timeout(rbuf* h, void* buf, uint32_t len, int timeout_ms);

const void* rbuf_next_rec(rbuf_cursor* c, uint32_t* len);

uint32_t rbuf_get_bytes(rbuf* h);
int rbuf_is_full(rbuf* h);
int rbuf_is_empty(rbuf* h);
int rbuf_has_drops(rbuf* h);
uint64_t rbuf_get_drop_count(rbuf* h);
int rbuf_get_stats(rbuf* h, rbuf_stats* out);
