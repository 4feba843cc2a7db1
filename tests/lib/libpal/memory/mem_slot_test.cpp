/*
 * Tests the slot table. An add fills the lowest empty slot and reports its index. Deleting or
 * taking empties a slot without shrinking length. A full table grows and logs to stderr. A random
 * run against a vector model checks every result and the length after each step.
 */
#include "libpal/memory/mem_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// The addresses serve only as distinct non-null pointers; the contents are never used.
char pool[64];

TEST(MemSlot, SeventeenthGoesToSixteenThenSeventeen) {
  mem_slot_array t{};
  ASSERT_EQ(mem_slot_init(&t), 0);
  for (int i = 0; i < 16; i++) ASSERT_EQ(mem_slot_add(&t, &pool[i]), 0);
  uint32_t idx = 0;
  {
    stderr_capture cap;  // the table's growth is logged
    // The seventeenth add finds all 16 slots full, so the table grows to 32 and the pointer lands
    // at index 16; the new slots are null.
    ASSERT_EQ(mem_slot_add2(&t, &pool[16], &idx), 0);
  }
  EXPECT_EQ(idx, 16u);
  EXPECT_EQ(t.capacity, 32u);
  for (uint32_t i = 17; i < 32; i++) EXPECT_EQ(t.slots[i], nullptr);
  ASSERT_EQ(mem_slot_add2(&t, &pool[17], &idx), 0);
  EXPECT_EQ(idx, 17u);
  // Index 20 is past length 18, so get returns null.
  EXPECT_EQ(mem_slot_get(&t, 20), nullptr);
  mem_slot_exit(&t);
}

TEST(MemSlot, EmptiedSlotIsReusedLengthNeverShrinks) {
  mem_slot_array t{};
  mem_slot_init(&t);
  for (int i = 0; i < 5; i++) mem_slot_add(&t, &pool[i]);
  EXPECT_EQ(mem_slot_del_idx(&t, 3), 0);
  uint32_t idx = 0;
  mem_slot_add2(&t, &pool[9], &idx);
  // The slot emptied at index 3 is reused before anything is appended.
  EXPECT_EQ(idx, 3u);
  void* got = nullptr;
  // take hands back the pointer and empties slot 4, yet length stays 5; index 5, equal to length,
  // fails with -1.
  EXPECT_EQ(mem_slot_take(&t, 4, &got), 0);
  EXPECT_EQ(got, &pool[4]);
  EXPECT_EQ(t.length, 5u);
  EXPECT_EQ(mem_slot_take(&t, 5, &got), -1);
  mem_slot_exit(&t);
}

TEST(MemSlot, NullIsRefused) {
  mem_slot_array t{};
  mem_slot_init(&t);
  stderr_capture cap;
  EXPECT_EQ(mem_slot_add(&t, nullptr), -1);
  EXPECT_EQ(mem_slot_del(&t, nullptr), -1);
  EXPECT_NE(cap.text().find("expr[p]: chk_assert failed"), std::string::npos);
  EXPECT_EQ(t.length, 0u);
  mem_slot_exit(&t);
}

TEST(MemSlot, Reserve) {
  mem_slot_array t{};
  mem_slot_init(&t);
  // A reserve below the current capacity of 16 fails, while 40 grows the table to exactly 40 null
  // slots.
  EXPECT_EQ(mem_slot_reserve(&t, 8), -1);
  {
    stderr_capture cap;
    EXPECT_EQ(mem_slot_reserve(&t, 40), 0);
  }
  EXPECT_EQ(t.capacity, 40u);
  for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(t.slots[i], nullptr);
  mem_slot_exit(&t);
}

// Random operations against a plain model: a vector of slots where the
// lowest empty one takes the next pointer.
TEST(MemSlot, RandomOperationsMatchModel) {
  std::mt19937 rng(8);
  mem_slot_array t{};
  t.lock_on = 1;
  ASSERT_EQ(mem_slot_init(&t), 0);
  std::vector<void*> ref;  // index = handle; size = length
  stderr_capture cap;      // growth lines
  for (int step = 0; step < 3000; step++) {
    void* p = &pool[rng() % 64];
    // Indices run up to length + 1, so both valid and out-of-range indices get tested.
    const uint32_t idx = rng() % (static_cast<uint32_t>(ref.size()) + 2);
    switch (rng() % 6) {
      case 0:
      case 1: {
        // The model expects the first null entry in ref, or its end when there is none.
        auto it = std::find(ref.begin(), ref.end(), nullptr);
        const uint32_t want = static_cast<uint32_t>(it - ref.begin());
        if (it == ref.end())
          ref.push_back(p);
        else
          *it = p;
        uint32_t got = 0;
        ASSERT_EQ(mem_slot_add2(&t, p, &got), 0);
        ASSERT_EQ(got, want);
        break;
      }
      case 2: {
        void* out = nullptr;
        if (idx < ref.size()) {
          ASSERT_EQ(mem_slot_take(&t, idx, &out), 0);
          ASSERT_EQ(out, ref[idx]);
          ref[idx] = nullptr;
        } else {
          ASSERT_EQ(mem_slot_take(&t, idx, &out), -1);
        }
        break;
      }
      case 3: {
        auto it = std::find(ref.begin(), ref.end(), p);
        // find and del both act on the first matching slot; a pointer held twice keeps its later
        // copy.
        ASSERT_EQ(mem_slot_find(&t, p), it == ref.end() ? -1 : static_cast<int>(it - ref.begin()));
        ASSERT_EQ(mem_slot_del(&t, p), it == ref.end() ? -1 : 0);
        if (it != ref.end()) *it = nullptr;
        break;
      }
      case 4:
        ASSERT_EQ(mem_slot_get(&t, idx), idx < ref.size() ? ref[idx] : nullptr);
        break;
      default:
        // set replaces any index below length, including an emptied one, and fails past it.
        ASSERT_EQ(mem_slot_set(&t, idx, p), idx < ref.size() ? 0 : -1);
        if (idx < ref.size()) ref[idx] = p;
        break;
    }
    // Length grows only by appends and never shrinks, matching ref.size().
    ASSERT_EQ(t.length, ref.size());
  }
  mem_slot_exit(&t);
}

}  // namespace
