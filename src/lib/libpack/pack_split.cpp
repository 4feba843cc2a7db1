#define LOG_TAG "pack"
#include "libpack/pack_split.h"

#include <lz4.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "liblog/log2.h"
#include "libpack/pack_ex.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_cpu.h"

// Where a packed piece can be joined to its neighbours: the literals of its
// first sequence, what follows them up to its last sequence, and the
// literals of that last one (which a block always ends with).
struct piece_shape {
  size_t head_at, head_len;  // literals of the first sequence
  uint8_t head_match;        // the match nibble of the first token
  bool single;               // the first sequence is the last: literals only
  size_t body_at, body_end;  // from the first sequence's match to the last sequence
  size_t tail_at, tail_len;  // literals of the last sequence
};

struct zsplit_piece {
  void* state;  // LZ4 state of this piece's thread
  uint8_t* buf;
  size_t cap;
  uint8_t* spare;  // the buffer of the call before, swapped with buf
  size_t spare_cap;
  const uint8_t* in;
  int n;
  bool ok;
  piece_shape shape;
};

// The crew that packs the pieces of a block with the caller's thread. A
// block is announced by raising `gen`, which wakes every worker with one
// call (waking them one by one cost the caller a system call and an
// interrupt each). `ticket` holds the block's number, its piece count and
// the next piece to take in one word, so that a worker that wakes late, when
// the caller has finished that block and started another, can never take a
// piece of the wrong block or lose one of the right block.
struct zsplit_work {
  zsplit_piece* pieces = nullptr;
  std::atomic<uint64_t> ticket{0};  // block << 32 | count << 16 | next
  std::atomic<uint32_t> gen{0};
  std::atomic<int> done{0};  // pieces of the current block packed
  std::atomic<bool> stop{false};
  std::vector<std::thread> crew;
};

namespace {

void pack_piece(zsplit_piece* pc);

// Takes pieces of block `block` until none is left.
void take_pieces(zsplit_work* w, uint32_t block) {
  uint64_t t = w->ticket.load(std::memory_order_acquire);
  for (;;) {
    const auto next = static_cast<uint32_t>(t & 0xffff);
    if (static_cast<uint32_t>(t >> 32) != block || next >= ((t >> 16) & 0xffff)) return;
    if (!w->ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
    pack_piece(&w->pieces[next]);
    const int count = static_cast<int>((t >> 16) & 0xffff);
    if (w->done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) w->done.notify_one();
    t = w->ticket.load(std::memory_order_acquire);
  }
}

void crew_member(zsplit_work* w) {
  uint32_t seen = 0;
  for (;;) {
    w->gen.wait(seen, std::memory_order_acquire);
    seen = w->gen.load(std::memory_order_acquire);
    if (w->stop.load(std::memory_order_acquire)) return;
    take_pieces(w, seen);
  }
}

constexpr size_t kCut = 4096;  // pieces start on page boundaries of the input

// A length whose token nibble is 15 goes on in bytes, each 255 but the last.
bool read_len(const uint8_t* p, size_t n, size_t* at, size_t* len) {
  if (*len != 15) return true;
  uint8_t b = 255;
  while (b == 255) {
    if (*at >= n) return false;
    b = p[(*at)++];
    *len += b;
  }
  return true;
}

// Walks the sequences of a packed piece (heads and lengths only). False when
// they do not make a block that ends in a literals-only sequence.
bool parse(const uint8_t* p, size_t n, piece_shape* s) {
  size_t at = 0;
  for (bool first = true; at < n; first = false) {
    const size_t seq = at;
    const uint8_t token = p[at++];
    size_t lit = token >> 4;
    if (!read_len(p, n, &at, &lit) || lit > n - at) return false;
    const size_t lit_at = at;
    at += lit;
    if (first) {
      s->head_at = lit_at;
      s->head_len = lit;
      s->head_match = token & 15;
      s->body_at = at;
    }
    if (at == n) {
      s->single = first;
      s->body_end = seq;
      s->tail_at = lit_at;
      s->tail_len = lit;
      return true;
    }
    size_t match = token & 15;
    if (n - at < 2) return false;
    at += 2;
    if (!read_len(p, n, &at, &match)) return false;
  }
  return false;
}

void pack_piece(zsplit_piece* pc) {
  const int got = LZ4_compress_fast_extState(pc->state, reinterpret_cast<const char*>(pc->in),
                                             reinterpret_cast<char*>(pc->buf), pc->n, static_cast<int>(pc->cap),
                                             ZCOMP_LZ4_ACCELERATION);
  pc->ok = got > 0 && parse(pc->buf, static_cast<size_t>(got), &pc->shape);
}

// The pieces a block is cut into at most: several per thread, so that the
// threads that drew quick pieces take more of them (measured at 512 MiB, 8
// threads: one piece per thread 0.30 to 0.33 s, two 0.28 to 0.32, four 0.26
// to 0.29, the image 77.8, 78.9 and 79.8 % of the input).
int piece_slots(int threads) { return std::min(4 * threads, ZSPLIT_MAX_PIECES); }

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(os_cpu_num());
}

// Builds the list of ranges of the joined block. Literals waiting for the
// sequence that takes them are kept as ranges until a match (or the end)
// gives that sequence its head.
class joiner {
 public:
  explicit joiner(zsplit* s) : s_(s) {}

  void piece(const zsplit_piece& pc) {
    const piece_shape& sh = pc.shape;
    literals(pc.buf + sh.head_at, sh.head_len);
    if (sh.single) return;
    head(sh.head_match);
    range(pc.buf + sh.body_at, sh.body_end - sh.body_at);
    literals(pc.buf + sh.tail_at, sh.tail_len);
  }
  // The block's last sequence: the literals left, without a match.
  int finish(const iovec** list, int* count) {
    head(0);
    *list = s_->list;
    *count = count_;
    return static_cast<int>(total_);
  }

 private:
  void range(const uint8_t* p, size_t n) {
    if (n == 0) return;
    s_->list[count_++] = iovec{const_cast<uint8_t*>(p), n};
    total_ += n;
  }
  void literals(const uint8_t* p, size_t n) {
    if (n == 0) return;
    waiting_[waiting_count_++] = iovec{const_cast<uint8_t*>(p), n};
    waiting_len_ += n;
  }
  void head(uint8_t match) {
    uint8_t* h = s_->heads + heads_used_;
    size_t k = 0;
    const size_t lit = waiting_len_;
    h[k++] = static_cast<uint8_t>((std::min<size_t>(lit, 15) << 4) | match);
    if (lit >= 15) {
      size_t rest = lit - 15;
      for (; rest >= 255; rest -= 255) h[k++] = 255;
      h[k++] = static_cast<uint8_t>(rest);
    }
    heads_used_ += k;
    range(h, k);
    for (int i = 0; i < waiting_count_; i++)
      range(static_cast<const uint8_t*>(waiting_[i].iov_base), waiting_[i].iov_len);
    waiting_count_ = 0;
    waiting_len_ = 0;
  }

  zsplit* s_;
  int count_ = 0;
  size_t total_ = 0;
  size_t heads_used_ = 0;
  // Every piece adds at most its head and tail literals before a head.
  iovec waiting_[ZSPLIT_MAX_PIECES + 1];
  int waiting_count_ = 0;
  size_t waiting_len_ = 0;
};

}  // namespace

int zsplit_open(zsplit* s, int threads) {
  CHK_ASSERT(s, -1);
  *s = zsplit{};
  if (threads <= 0) threads = usable_cpus();
  threads = std::min(threads, ZSPLIT_MAX_THREADS);
  if (threads < 2) return -1;
  const int pieces = piece_slots(threads);
  s->pieces = static_cast<zsplit_piece*>(os_calloc(static_cast<size_t>(pieces), sizeof(zsplit_piece)));
  if (!s->pieces) return -1;
  s->threads = threads;
  for (int i = 0; i < pieces; i++) {
    s->pieces[i].state = os_malloc(static_cast<size_t>(LZ4_sizeofState()));
    if (!s->pieces[i].state || !LZ4_initStream(s->pieces[i].state, static_cast<size_t>(LZ4_sizeofState()))) {
      zsplit_close(s);
      return -1;
    }
  }
  auto* w = new (std::nothrow) zsplit_work;
  if (!w) {
    zsplit_close(s);
    return -1;
  }
  w->pieces = s->pieces;
  s->work = w;
  try {
    for (int i = 1; i < threads; i++) w->crew.emplace_back(crew_member, w);
  } catch (...) {
    zsplit_close(s);
    return -1;
  }
  return 0;
}

void zsplit_close(zsplit* s) {
  if (!s) return;
  if (zsplit_work* w = s->work) {
    w->stop.store(true, std::memory_order_release);
    w->gen.fetch_add(1, std::memory_order_acq_rel);
    w->gen.notify_all();
    for (std::thread& t : w->crew) t.join();
    delete w;
  }
  for (int i = 0; s->pieces && i < piece_slots(s->threads); i++) {
    os_free(s->pieces[i].state);
    os_free(s->pieces[i].buf);
    os_free(s->pieces[i].spare);
  }
  os_free(s->pieces);
  os_free(s->heads);
  os_free(s->spare_heads);
  *s = zsplit{};
}

int zsplit_pack(zsplit* s, const void* in, int n, const iovec** list, int* count) {
  CHK_ASSERT(s && (in || n == 0) && list && count, 0);
  if (!s->work || n < 2 * ZSPLIT_MIN_PIECE || n > LZ4_MAX_INPUT_SIZE) return 0;
  const int want = std::min(piece_slots(s->threads), n / ZSPLIT_MIN_PIECE);
  const size_t len = static_cast<size_t>(n);
  // Rounded up twice, so that `want` pieces always cover the input: a
  // length just past a multiple of want x kCut must not need one more piece
  // than there are records for.
  const size_t share = (len + static_cast<size_t>(want) - 1) / static_cast<size_t>(want);
  const size_t piece = (share + kCut - 1) / kCut * kCut;
  const int pieces = static_cast<int>((len + piece - 1) / piece);
  // The ranges of the last call stay as they are: its record may still be
  // being written.
  for (int i = 0; i < piece_slots(s->threads); i++) {
    std::swap(s->pieces[i].buf, s->pieces[i].spare);
    std::swap(s->pieces[i].cap, s->pieces[i].spare_cap);
  }
  std::swap(s->heads, s->spare_heads);
  std::swap(s->heads_cap, s->spare_heads_cap);
  // A joint's head holds at most its literals' length / 255 + 2 bytes.
  if (!os_buf_reserve(&s->heads, &s->heads_cap, len / 255 + 2 * static_cast<size_t>(pieces) + 16)) return 0;
  const auto* p = static_cast<const uint8_t*>(in);
  for (int i = 0; i < pieces; i++) {
    zsplit_piece& pc = s->pieces[i];
    const size_t at = piece * static_cast<size_t>(i);
    pc.in = p + at;
    pc.n = static_cast<int>(std::min(piece, len - at));
    pc.ok = false;
    if (!os_buf_reserve(&pc.buf, &pc.cap, static_cast<size_t>(LZ4_compressBound(pc.n)))) return 0;
  }
  // The caller's thread takes pieces like the workers and then waits for
  // the pieces they took.
  zsplit_work* w = s->work;
  const uint32_t block = w->gen.load(std::memory_order_relaxed) + 1;
  w->done.store(0, std::memory_order_relaxed);
  w->ticket.store(uint64_t{block} << 32 | static_cast<uint64_t>(pieces) << 16, std::memory_order_release);
  w->gen.store(block, std::memory_order_release);
  w->gen.notify_all();
  take_pieces(w, block);
  for (int d; (d = w->done.load(std::memory_order_acquire)) < pieces;) w->done.wait(d, std::memory_order_acquire);
  for (int i = 0; i < pieces; i++)
    if (!s->pieces[i].ok) return 0;
  joiner j(s);
  for (int i = 0; i < pieces; i++) j.piece(s->pieces[i]);
  return j.finish(list, count);
}
