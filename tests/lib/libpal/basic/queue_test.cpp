/*
 * Tests the queue by replaying random push, pop, delete and clear calls against std::deque. It
 * covers queues that allocate their own nodes and queues that link caller items through their
 * first word, each both bounded and unbounded. A freed_log, passed as the user pointer with
 * freed_log::fn, records every item the queue hands to its free callback, so tests can check which
 * items del, clear and close release. Other tests cover the consumer chain's order, deleting the
 * tail, death on null arguments, timed waits, a producer blocked by a full queue, and per-producer
 * FIFO order across four threads.
 */
#include "libpal/basic/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "libpal/env/os_time.h"

namespace {

// Items are integers cast to pointers; the tests never tag 0, since a null pop means the queue is
// empty.
void* tag(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t untag(void* p) { return reinterpret_cast<uintptr_t>(p); }

struct freed_log {
  std::vector<uintptr_t> items;
  static void fn(void* user, void* item) { static_cast<freed_log*>(user)->items.push_back(untag(item)); }
};

// The queue overwrites link, the first member, with its own chain pointer (see
// OwnNodesAreLinkedThroughTheirFirstWord); value identifies the item.
struct own_item {
  void* link;
  int value;
};

}  // namespace

// Random operation sequences replayed against std::deque, for both node
// modes and for bounded and unbounded queues.
TEST(Queue, ModelAgainstDeque) {
  for (bool not_alloc : {false, true}) {
    for (int32_t max : {0, 1, 3, 17}) {
      std::mt19937 rng(1234 + max + (not_alloc ? 100 : 0));
      freed_log freed;
      // The fields are the user pointer for the callback, the bound (0 means unbounded), the
      // own-node mode and the free callback.
      queue_param p{&freed, max, not_alloc, freed_log::fn};
      queue* q = queue_new(&p);
      ASSERT_NE(q, nullptr);
      // next starts at 1 and the loop stops once next reaches 3999, so own[next] always stays
      // inside the 4000 slots.
      std::vector<own_item> own(4000);
      std::deque<uintptr_t> model;
      uintptr_t next = 1;
      for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 100);
        if (op < 45) {
          own[next].value = static_cast<int>(next);
          void* item = not_alloc ? static_cast<void*>(&own[next]) : tag(next);
          const int r = queue_push(q, item);
          // A push onto a full bounded queue returns -2 and does not queue the item.
          if (max != 0 && static_cast<int32_t>(model.size()) == max) {
            ASSERT_EQ(r, -2);
          } else {
            ASSERT_EQ(r, 0);
            model.push_back(next);
          }
          ++next;
        } else if (op < 85) {
          void* got = queue_pop(q);
          if (model.empty()) {
            ASSERT_EQ(got, nullptr);
          } else {
            ASSERT_NE(got, nullptr);
            const uintptr_t v =
                not_alloc ? static_cast<uintptr_t>(static_cast<own_item*>(got)->value) : untag(got);
            ASSERT_EQ(v, model.front());
            model.pop_front();
          }
        } else if (op < 97 && !not_alloc) {
          // Delete an item that is queued, or one that never was.
          const bool present = !model.empty() && rng() % 4 != 0;
          // next + 1000 has never been pushed, so deleting it must return -1 and free nothing.
          const uintptr_t v = present ? model[rng() % model.size()] : next + 1000;
          const size_t before = freed.items.size();
          ASSERT_EQ(queue_del(q, tag(v)), present ? 0 : -1);
          if (present) {
            model.erase(std::find(model.begin(), model.end(), v));
            ASSERT_EQ(freed.items.size(), before + 1);
            ASSERT_EQ(freed.items.back(), v);
          }
        } else if (op >= 99) {
          const size_t before = freed.items.size();
          ASSERT_EQ(queue_clear(q), 0);
          // Only allocating queues hand their items to the callback.
          ASSERT_EQ(freed.items.size(), before + (not_alloc ? 0 : model.size()));
          model.clear();
        }
        ASSERT_EQ(queue_size(q), static_cast<int>(model.size()));
        ASSERT_EQ(queue_empty(q), model.empty() ? 1 : 0);
        // isfull is 1 only for a bounded queue holding exactly max items.
        ASSERT_EQ(queue_isfull(q), max != 0 && static_cast<int32_t>(model.size()) == max ? 1 : 0);
        if (next >= own.size() - 1) break;
      }
      const size_t before = freed.items.size();
      // Closing hands the remaining items of an allocating queue to the callback, in addition to
      // those already logged.
      EXPECT_EQ(queue_close(q), 0);
      EXPECT_EQ(freed.items.size(), before + (not_alloc ? 0 : model.size()));
    }
  }
}

TEST(Queue, ConsumerChainIsUsedUpBeforeNewPushes) {
  queue_param p{nullptr, 0, false, nullptr};
  queue* q = queue_new(&p);
  for (uintptr_t v : {1, 2, 3}) queue_push(q, tag(v));
  EXPECT_EQ(untag(queue_pop(q)), 1u);  // 2 and 3 now sit in the consumer chain
  for (uintptr_t v : {4, 5}) queue_push(q, tag(v));
  // 4 and 5 come out only after 2 and 3, the items already waiting from the first pop.
  for (uintptr_t v : {2, 3, 4, 5}) EXPECT_EQ(untag(queue_pop(q)), v);
  EXPECT_EQ(queue_pop(q), nullptr);
  queue_close(q);
}

TEST(Queue, DeletingTheLastItemKeepsTheTail) {
  freed_log freed;
  queue_param p{&freed, 0, false, freed_log::fn};
  queue* q = queue_new(&p);
  for (uintptr_t v : {1, 2, 3}) queue_push(q, tag(v));
  // 3 is the tail. Pushing 4 afterwards must still link after 2, which the pops below confirm.
  EXPECT_EQ(queue_del(q, tag(3)), 0);
  queue_push(q, tag(4));
  EXPECT_EQ(queue_del(q, tag(9)), -1);
  EXPECT_EQ(queue_size(q), 3);
  for (uintptr_t v : {1, 2, 4}) EXPECT_EQ(untag(queue_pop(q)), v);
  // Pops do not call the free callback; only the deleted item 3 was released.
  EXPECT_EQ(freed.items, std::vector<uintptr_t>{3});
  queue_close(q);
}

TEST(Queue, OwnNodesAreLinkedThroughTheirFirstWord) {
  queue_param p{nullptr, 0, true, nullptr};
  queue* q = queue_new(&p);
  own_item a{tag(0xdead), 1}, b{tag(0xbeef), 2};
  queue_push(q, &a);
  queue_push(q, &b);
  EXPECT_EQ(a.link, &b);  // overwritten with the queue's link
  EXPECT_EQ(b.link, nullptr);
  EXPECT_EQ(queue_pop(q), &a);
  // The queue dies with this assertion text when del is called on an own-node queue.
  EXPECT_DEATH(queue_del(q, &b), "ctx->not_alloc_node == FALSE");
  queue_close(q);
  EXPECT_EQ(b.value, 2);  // left to its owner
}

TEST(Queue, NullQueueOrItemStops) {
  queue_param p{nullptr, 0, false, nullptr};
  queue* q = queue_new(&p);
  // A null item and a null queue both end the process with their assertion text.
  EXPECT_DEATH(queue_push(q, nullptr), "node!=NULL");
  EXPECT_DEATH(queue_pop(nullptr), "hq!=NULL");
  queue_close(q);
}

TEST(Queue, TimedWaitsEndAfterTheirTime) {
  queue_param p{nullptr, 2, false, nullptr};
  queue* q = queue_new(&p);
  // Earlier traffic leaves both events signalled; that must not cut the
  // waits short.
  queue_push(q, tag(1));
  queue_pop(q);
  queue_push(q, tag(1));
  queue_pop(q);
  // A wait deaf to its time would hang; one that read it in seconds would
  // take 100 s: the upper bound is a tenth of that.
  uint64_t start = os_time_ms();
  EXPECT_EQ(queue_pop_wait(q, 100), nullptr);
  uint64_t took = os_time_ms() - start;
  // took + 1 allows one millisecond of clock rounding.
  EXPECT_GE(took + 1, 100u);
  EXPECT_LT(took, 10000u);

  queue_push(q, tag(1));
  queue_push(q, tag(2));
  start = os_time_ms();
  // With a wait of 0, a full queue gives -2 at once.
  EXPECT_EQ(queue_push_wait(q, tag(3), 0), -2);
  EXPECT_EQ(queue_push_wait(q, tag(3), 100), -2);
  took = os_time_ms() - start;
  EXPECT_GE(took + 1, 100u);
  EXPECT_LT(took, 10000u);
  EXPECT_EQ(untag(queue_pop(q)), 1u);
  // After one pop frees a slot, a zero wait succeeds.
  EXPECT_EQ(queue_push_wait(q, tag(3), 0), 0);
  queue_close(q);
}

TEST(Queue, FullQueueBlocksAProducerUntilAPop) {
  queue_param p{nullptr, 1, false, nullptr};
  queue* q = queue_new(&p);
  ASSERT_EQ(queue_push(q, tag(1)), 0);
  std::atomic<int> state{0};
  std::thread producer([&] {
    state = 1;
    // -1 is the wait passed for a push that should return only once the full queue takes the item.
    const int r = queue_push_wait(q, tag(2), -1);
    state = r == 0 ? 2 : 3;
  });
  while (state.load() == 0) os_yield();
  // State 3 would mean push_wait returned something other than 0.
  EXPECT_NE(state.load(), 3);
  EXPECT_EQ(queue_size(q), 1);
  EXPECT_EQ(untag(queue_pop(q)), 1u);
  // The pop wakes the producer; its item is next.
  EXPECT_EQ(untag(queue_pop_wait(q, -1)), 2u);
  producer.join();
  EXPECT_EQ(state.load(), 2);
  queue_close(q);
}

TEST(Queue, OrderPerProducerHoldsAcrossThreads) {
  constexpr int kProducers = 4;
  constexpr uintptr_t kEach = 5000;
  for (int32_t max : {0, 8}) {
    queue_param p{nullptr, max, false, nullptr};
    queue* q = queue_new(&p);
    std::vector<std::thread> ps;
    std::atomic<int> over{0};
    for (int id = 0; id < kProducers; ++id)
      ps.emplace_back([&, id] {
        for (uintptr_t s = 0; s < kEach; ++s) {
          // The producer id sits in the high 32 bits and the sequence starts at 1, so no tag is
          // ever null.
          if (queue_push_wait(q, tag((static_cast<uintptr_t>(id) << 32) | (s + 1)), -1) != 0) ++over;
          // A bounded queue must never report more than max items, even with four producers
          // pushing.
          if (max && queue_size(q) > max) ++over;
        }
      });
    std::vector<uintptr_t> last(kProducers, 0);
    bool in_order = true;
    for (uintptr_t n = 0; n < kProducers * kEach; ++n) {
      void* item = queue_pop_wait(q, -1);
      ASSERT_NE(item, nullptr);
      const uintptr_t v = untag(item);
      const auto id = static_cast<size_t>(v >> 32);
      const uintptr_t seq = v & 0xffffffffu;
      // Each producer's sequence must rise by exactly one: producer 2's items must come out as 1,
      // 2, 3 and so on. Interleaving between producers is allowed.
      in_order = in_order && id < last.size() && seq == last[id] + 1;
      if (id < last.size()) last[id] = seq;
    }
    for (auto& t : ps) t.join();
    EXPECT_TRUE(in_order) << "max " << max;
    EXPECT_EQ(over.load(), 0);
    EXPECT_EQ(queue_size(q), 0);
    queue_close(q);
  }
}
