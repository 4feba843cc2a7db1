/*
 * Holds, for one or two sides, a list of byte ranges with a buffer each, and moves them between
 * the user's device and those buffers. file_chain_add merges contiguous ranges into a pending one.
 * It turns that range into an item on each side when a new range does not continue it or a zero
 * length closes the list. A walk visits one side's items in list order. Small items are packed
 * into a chained request in the side's req buffer, which is sent whenever the next entry would
 * overflow bsize. Large items go through the positioned read or write in pieces of at most bsize.
 */
#include "libpal/tframe/file_chain.h"

#include <algorithm>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"

namespace {

constexpr int kLe = 1;     // mem_get_*: little-endian
constexpr int kSetLe = 0;  // mem_set_*: little-endian

// Frees every item, its data and the array itself; with items null and cap 0, the next push_item
// starts a fresh array.
void free_items(file_chain_side* s) {
  for (int32_t i = 0; i < s->count; i++) {
    os_free(s->items[i]->data);
    os_free(s->items[i]);
  }
  os_free(s->items);
  s->items = nullptr;
  s->count = s->cap = 0;
}

// Forgets the batch in req without sending it.
void clear_batch(file_chain_side* s) {
  s->reply_expect = s->req_len = 0;
  s->first = s->entries = 0;
}

// The array doubles when full, starting at 8 slots (8, 16, 32...). On a failed allocation the list
// is left as it was; the new item's data holds len bytes that nothing has filled yet.
int push_item(file_chain_side* s, uint32_t off, uint32_t len) {
  if (s->count == s->cap) {
    const int32_t cap = s->cap > 0 ? s->cap * 2 : 8;
    auto* items = static_cast<file_chain_item**>(os_realloc(s->items, sizeof(file_chain_item*) * cap));
    if (items == nullptr) return -1;
    s->items = items;
    s->cap = cap;
  }
  auto* it = static_cast<file_chain_item*>(os_zalloc(sizeof(file_chain_item)));
  if (it == nullptr) return -1;
  it->data = static_cast<uint8_t*>(os_malloc(len));
  if (it->data == nullptr) {
    os_free(it);
    return -1;
  }
  it->off = off;
  it->len = len;
  s->items[s->count++] = it;
  return 0;
}

// The same range becomes an item on side 1 and, when there is one, on side 2. pending_len is
// cleared even on failure, so a range that failed to push is dropped.
int flush_pending(file_chain_ctx* c) {
  if (c->pending_len == 0) return 0;
  int ret = push_item(c->side1, c->pending_off, c->pending_len);
  if (ret == 0 && c->side2 != nullptr) ret = push_item(c->side2, c->pending_off, c->pending_len);
  c->pending_len = 0;
  return ret;
}

// Stable, so items with equal keys keep the order they were added in.
void sort_items(file_chain_side* s, bool by_len) {
  if (s == nullptr || s->count == 0) return;
  std::stable_sort(s->items, s->items + s->count,
                   [by_len](const file_chain_item* a, const file_chain_item* b) {
                     return by_len ? a->len < b->len : a->off < b->off;
                   });
}

int side_index(const file_chain_ctx* c, const file_chain_side* s) { return s == c->side1 ? 0 : 1; }

// Records a failure for the error callback; the walk's result.
int fail(file_chain_ctx* c, file_chain_side* s, const char* op, int dir, int64_t off, int ret) {
  s->err_op = op;
  s->err_dir = dir;
  s->err_off = off;
  if (c->error != nullptr) c->error(c, side_index(c, s));
  if (c->last_error != 0) return c->last_error;
  // A callback's last_error wins; otherwise a negative result passes through, such as -5 from
  // pread, and a non-negative one becomes -1.
  return ret < 0 ? ret : -1;
}

// Runs the progress callback; true when the walk is to stop.
bool progress(file_chain_ctx* c, file_chain_side* s) {
  if (c->progress == nullptr) return false;
  c->stop = c->progress(c, side_index(c, s));
  // Resetting after each call makes wr_since count only the bytes written since the previous call.
  s->wr_since = 0;
  return c->stop != 0;
}

// Reads one item in pieces of at most bsize.
int read_item(file_chain_ctx* c, file_chain_side* s, file_chain_item* it) {
  uint32_t done = 0;
  while (done < it->len) {
    // Pieces are at most bsize: len 10000 with bsize 4096 reads 4096, 4096, then 1808. A dry run
    // takes every piece as fully read without calling pread.
    const uint32_t piece = std::min<uint32_t>(it->len - done, static_cast<uint32_t>(c->bsize));
    const int64_t at = s->base + it->off + done;
    ssize_t n = piece;
    if (!c->local) n = c->pread(s->dev, it->data + done, piece, it, at);
    // Counted before the result is checked, so failed calls count too, and each call counts a full
    // bsize whatever its piece.
    s->rd_calls_bs += c->bsize;
    s->rd_asked += piece;
    if (n < 0) return fail(c, s, "pread", 1, s->base, static_cast<int>(n));
    if (static_cast<size_t>(n) > piece) n = piece;
    done += static_cast<uint32_t>(n);
    it->rlen = done;
    s->rd_walk += n;
    s->rd_total += n;
    // A short piece ends the item, with rlen at the bytes read so far.
    if (static_cast<uint32_t>(n) < piece) break;
  }
  return 0;
}

int read_error(const char* fmt, int v) {
  PL_LOG(LOG2_ERR, fmt, v);
  return -1;
}

// Sends the read batch and spreads its reply over the batch's items.
int send_read(file_chain_ctx* c, file_chain_side* s) {
  if (s->entries == 0) return 0;
  int rlen;
  if (c->local) {
    // A dry run executes the request here with no io, so every entry comes back at its full length
    // with no data read.
    rlen = file_chain_cpread_buf(nullptr, nullptr, s->req, s->req_len, s->reply, c->bsize, nullptr);
  } else {
    rlen = c->cpread(s->dev, s->req, s->req_len, s->reply, c->bsize);
  }
  s->rd_calls_bs += c->bsize;
  s->rd_asked += s->reply_expect;
  if (rlen < 0) return fail(c, s, "cpread", 1, s->base, rlen);
  // The reply buffer holds bsize bytes, so a longer claimed length is rejected before it is
  // parsed.
  if (rlen > c->bsize) return read_error("len=%d error: Data may be incorrect or incomplete\n", rlen);
  // Reply entries are matched in order from items[first]: two items of 100 and 50 bytes come back
  // as 4 + 100 + 4 + 50 = 158 bytes. A reply that ends early leaves the later items at the rlen 0
  // that walk_read gave them.
  uint32_t pos = 0;
  const auto end = static_cast<uint32_t>(rlen);
  for (int32_t idx = 0; pos < end; idx++) {
    if (end - pos < 4) return read_error("blen=%d error: Not Enough Data\n", static_cast<int>(end - pos));
    if (idx >= s->entries) return read_error("idx=%d error: Too much Data\n", idx);
    const uint32_t len = mem_get_u32(kLe, s->reply, pos);
    pos += 4;
    file_chain_item* it = s->items[s->first + idx];
    // A reply never fills an item past what was asked for it.
    if (len > end - pos || len > it->len) {
      return read_error("len=%d error: Data may be incorrect or incomplete\n", static_cast<int>(len));
    }
    memcpy(it->data, s->reply + pos, len);
    it->rlen = len;
    s->rd_walk += len;
    s->rd_total += len;
    pos += len;
  }
  clear_batch(s);
  c->stop = c->last_error = 0;
  return 0;
}

// The list was closed by file_chain_add(0, 0) before any walk: the pending
// range is not the walk's to touch (the other side may be walking too).
int walk_read(file_chain_ctx* c, file_chain_side* s, void* dev, int64_t base) {
  // The walk starts afresh: no stop, no error and no leftover batch, and rd_walk counts only this
  // walk.
  c->last_error = c->stop = 0;
  clear_batch(s);
  s->dev = dev;
  s->base = base;
  s->rd_walk = 0;
  const auto bsize = static_cast<uint64_t>(c->bsize);
  for (int32_t i = 0; i < s->count; i++) {
    file_chain_item* it = s->items[i];
    it->rlen = 0;
    int ret = 0;
    if (!c->cpread_ok) {
      ret = read_item(c, s, it);
    } else if (it->len + 4ull >= bsize) {
      ret = send_read(c, s);
      if (ret == 0) ret = read_item(c, s, it);
    } else {
      // The batch is sent first when one more entry would overflow the request or the reply. With
      // bsize 64 and 20-byte items, the first gives req 16 and reply 24, and the second gives req
      // 24 and reply 48. The third would need a reply of 72, so it starts a new batch.
      if (s->entries > 0 && (s->req_len + 8ull > bsize || s->reply_expect + it->len + 4ull > bsize)) {
        ret = send_read(c, s);
      }
      if (ret == 0) {
        if (s->entries == 0) {
          // Each batch begins with the base as an 8-byte value and records its first item, which
          // send_read needs to match replies to items.
          mem_set_u64(kSetLe, s->req, 0, static_cast<uint64_t>(base));
          s->req_len = 8;
          s->reply_expect = 0;
          s->first = i;
        }
        mem_set_u32(kSetLe, s->req, s->req_len, it->off);
        mem_set_u32(kSetLe, s->req, s->req_len + 4, it->len);
        s->req_len += 8;
        s->reply_expect += it->len + 4;
        s->entries++;
      }
    }
    if (ret != 0) return ret;
    // Progress runs after every item, including batched ones not yet sent. A stop returns 0 and
    // leaves the open batch unread, with its items at rlen 0.
    if (progress(c, s)) return 0;
  }
  // The last batch is sent here; the result of the final progress call is not used.
  const int ret = send_read(c, s);
  if (ret != 0) return ret;
  progress(c, s);
  return 0;
}

// Writes one item in pieces of at most bsize.
int write_item(file_chain_ctx* c, file_chain_side* s, file_chain_item* it) {
  uint32_t done = 0;
  while (done < it->len) {
    const uint32_t piece = std::min<uint32_t>(it->len - done, static_cast<uint32_t>(c->bsize));
    const int64_t at = s->base + it->off + done;
    ssize_t n = piece;
    if (!c->local) n = c->pwrite(s->dev, it->data + done, piece, it, at);
    s->wr_calls_bs += c->bsize;
    s->wr_asked += piece;
    // A failed write reports the end of the piece it attempted as the offset.
    if (n < 0) return fail(c, s, "pwrite", 0, at + piece, static_cast<int>(n));
    if (static_cast<size_t>(n) > piece) n = piece;
    done += static_cast<uint32_t>(n);
    it->wlen = done;
    s->wr_since += n;
    s->wr_total += n;
    if (static_cast<uint32_t>(n) < piece) break;
  }
  return 0;
}

int send_write(file_chain_ctx* c, file_chain_side* s) {
  if (s->entries == 0) return 0;
  int rlen;
  if (c->local) {
    rlen = file_chain_cpwrite_buf(nullptr, nullptr, s->req, s->req_len, s->reply, c->bsize, nullptr);
  } else {
    rlen = c->cpwrite(s->dev, s->req, s->req_len, s->reply, c->bsize);
  }
  s->wr_calls_bs += c->bsize;
  s->wr_asked += s->req_len;
  if (rlen < 0) return fail(c, s, "cpwrite", 0, s->base, rlen);
  if (rlen > c->bsize) return read_error("blen=%d error: Not Enough Data\n", rlen);
  const auto end = static_cast<uint32_t>(rlen);
  uint32_t pos = 0;
  // There is one 4-byte written length per entry, and each item's wlen is capped at its len.
  for (int32_t idx = 0; pos < end; idx++, pos += 4) {
    if (end - pos < 4) return read_error("blen=%d error: Not Enough Data\n", static_cast<int>(end - pos));
    if (idx >= s->entries) return read_error("idx=%d error: Too much Data\n", idx);
    file_chain_item* it = s->items[s->first + idx];
    it->wlen = std::min(mem_get_u32(kLe, s->reply, pos), it->len);
    s->wr_since += it->wlen;
    s->wr_total += it->wlen;
  }
  clear_batch(s);
  return 0;
}

}  // namespace

int file_chain_init(file_chain_ctx* chain) {
  // A bsize below 16 is refused. Each side gets req and reply buffers of bsize bytes.
  if (chain == nullptr || chain->bsize < 16) return -1;
  const int sides = chain->two_sided ? 2 : 1;
  for (int i = 0; i < sides; i++) {
    auto* s = static_cast<file_chain_side*>(os_zalloc(sizeof(file_chain_side)));
    if (s != nullptr) {
      s->req = static_cast<uint8_t*>(os_malloc(chain->bsize));
      s->reply = static_cast<uint8_t*>(os_malloc(chain->bsize));
    }
    (i == 0 ? chain->side1 : chain->side2) = s;
    if (s == nullptr || s->req == nullptr || s->reply == nullptr) {
      file_chain_exit(chain);
      return -1;
    }
  }
  return 0;
}

// Side pointers are set to null, so a second call does nothing.
void file_chain_exit(file_chain_ctx* chain) {
  if (chain == nullptr) return;
  for (file_chain_side** ps : {&chain->side1, &chain->side2}) {
    file_chain_side* s = *ps;
    if (s == nullptr) continue;
    free_items(s);
    os_free(s->req);
    os_free(s->reply);
    os_free(s);
    *ps = nullptr;
  }
}

// The byte counters of each side are kept. Only the items, batches, pending range, stop and
// last_error are cleared.
void file_chain_reset(file_chain_ctx* chain) {
  chain->stop = chain->last_error = 0;
  chain->pending_len = 0;
  for (file_chain_side* s : {chain->side1, chain->side2}) {
    if (s == nullptr) continue;
    clear_batch(s);
    free_items(s);
  }
}

// Contiguous ranges merge: add(100, 50) then add(150, 30) leave pending [100, 180). A following
// add(300, 10) turns that range into an item and starts pending at 300 with length 10.
int file_chain_add(file_chain_ctx* chain, uint32_t off, uint32_t len) {
  if (len == 0) {
    const int ret = flush_pending(chain);
    sort_items(chain->side1, true);
    sort_items(chain->side2, true);
    return ret;
  }
  // Merged only while the grown range still fits its 32-bit length.
  if (chain->pending_len > 0 && off == chain->pending_off + chain->pending_len &&
      static_cast<uint64_t>(chain->pending_len) + len <= UINT32_MAX) {
    chain->pending_len += len;
    return 0;
  }
  const int ret = flush_pending(chain);
  chain->pending_off = off;
  chain->pending_len = len;
  return ret;
}

// Unlike file_chain_reset, this keeps the pending range and the batch state.
void file_chain_clear(file_chain_ctx* chain) {
  for (file_chain_side* s : {chain->side1, chain->side2}) {
    if (s != nullptr) free_items(s);
  }
}

int file_chain_pread(void* dev, file_chain_ctx* chain, int64_t base, int64_t* total) {
  const int ret = walk_read(chain, chain->side1, dev, base);
  if (total != nullptr) *total = chain->side1->rd_walk;
  return ret;
}

int file_chain_pread2(void* dev, file_chain_ctx* chain, int64_t base) {
  file_chain_side* fctx = chain->side2;
  OS_ASSERT(fctx != NULL);
  return walk_read(chain, fctx, dev, base);
}

// Unlike the read walk, stop and last_error are not reset here. total is the growth of wr_total
// during this call.
int file_chain_pwrite(void* dev, file_chain_ctx* chain, int64_t base, int64_t* total) {
  file_chain_side* s = chain->side1;
  s->dev = dev;
  s->base = base;
  s->wr_since = 0;
  clear_batch(s);
  const int64_t start = s->wr_total;
  const auto bsize = static_cast<uint64_t>(chain->bsize);
  int ret = 0;
  bool stopped = false;
  for (int32_t i = 0; i < s->count && ret == 0 && !stopped; i++) {
    file_chain_item* it = s->items[i];
    it->wlen = 0;
    if (!chain->cpwrite_ok) {
      ret = write_item(chain, s, it);
    } else if (it->len + 16ull <= bsize) {
      if (s->entries > 0 && s->req_len + 8ull + it->len > bsize) ret = send_write(chain, s);
      if (ret == 0) {
        if (s->entries == 0) {
          mem_set_u64(kSetLe, s->req, 0, static_cast<uint64_t>(base));
          s->req_len = 8;
          s->first = i;
        }
        mem_set_u32(kSetLe, s->req, s->req_len, it->off);
        mem_set_u32(kSetLe, s->req, s->req_len + 4, it->len);
        memcpy(s->req + s->req_len + 8, it->data, it->len);
        s->req_len += 8 + it->len;
        s->entries++;
      }
    } else {
      ret = send_write(chain, s);
      if (ret == 0) ret = write_item(chain, s, it);
    }
    // A stop from progress leaves the open batch unsent and skips the final send.
    if (ret == 0) stopped = progress(chain, s);
  }
  if (ret == 0 && !stopped) {
    ret = send_write(chain, s);
    if (ret == 0) progress(chain, s);
  }
  if (total != nullptr) *total = s->wr_total - start;
  return ret;
}

// Both sides are sorted by offset so that their i-th items pair up. Pairs run up to the shorter
// list, and each compares side 1's whole data with the bytes side 2 read. Only the last pair's
// result is returned, or 0 when there are no items.
int file_chain_diff(file_chain_ctx* chain, mem_diff* recorder) {
  if (chain->side2 == nullptr) return -1;
  sort_items(chain->side1, false);
  sort_items(chain->side2, false);
  int ret = 0;
  const int32_t n = std::min(chain->side1->count, chain->side2->count);
  for (int32_t i = 0; i < n; i++) {
    const file_chain_item* a = chain->side1->items[i];
    const file_chain_item* b = chain->side2->items[i];
    ret = mem_diff_add_diff(recorder, chain->side1->base + a->off, a->data, a->len, b->data, b->rlen);
  }
  return ret;
}

void file_chain_buf_dump(file_chain_ctx* chain, int side) {
  file_chain_side* s = side == 0 ? chain->side1 : chain->side2;
  if (s == nullptr) return;
  LOG_DBG("[%d]===========================\n", side);
  for (int32_t i = 0; i < s->count; i++) {
    const file_chain_item* it = s->items[i];
    LOG_DBG("off=%d len=%d rlen=%d wlen=%d\n", (int)it->off, (int)it->len, (int)it->rlen, (int)it->wlen);
  }
  LOG_DBG("===========================\n");
}
