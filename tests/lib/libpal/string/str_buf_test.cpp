/*
 * Tests str_buf, a growable NUL-terminated buffer: its capacity steps, get and detach, editing
 * calls, and, through replaced allocator hooks, that old memory is wiped before it is freed and
 * that a failed growth changes nothing. Also tests str_tail, which keeps recent whole lines in
 * caller storage. The StrBufHooks fixture installs failing_malloc and checking_free with
 * pl_malloc_init and restores the saved hooks afterwards; the hooks and the tests share the g_
 * counters.
 */
#include "libpal/string/str_buf.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_tail.h"

namespace {

TEST(StrBuf, GrowthSteps) {
  struct {
    size_t first, second;
    // Each row gives the bytes of the first add, the bytes of the second add and the capacity
    // expected afterwards. 4095 bytes and their NUL exactly fill the first 4096 bytes; one byte
    // more moves the capacity to 16384.
    uint32_t cap;
  } cases[] = {
      {4095, 0, 4096},   {4096, 0, 16384},   {5000, 0, 16384},
      {16383, 0, 65536}, {65535, 1, 131072}, {131071, 0, 262144},
  };
  for (const auto& c : cases) {
    str_buf* b = str_buf_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->cap, 4096u);
    const std::string a(c.first, 'a'), z(c.second, 'z');
    ASSERT_EQ(str_buf_add(b, a.data(), a.size()), 0);
    ASSERT_EQ(str_buf_add(b, z.data(), z.size()), 0);
    EXPECT_EQ(b->cap, c.cap) << c.first << "+" << c.second;
    EXPECT_EQ(std::string(b->data), a + z);
    // Every byte from the end of the text up to the capacity must be zero, including memory gained
    // by growth.
    for (uint32_t i = b->len; i < b->cap; ++i) ASSERT_EQ(b->data[i], 0);
    str_buf_free(b);
  }
}

TEST(StrBuf, DetachAndGet) {
  str_buf* b = str_buf_new();
  // On an empty buffer both get and detach return null. The handle is not used again after detach,
  // and the test starts a new buffer instead.
  EXPECT_EQ(str_buf_get(b), nullptr);
  EXPECT_EQ(str_buf_detach(b), nullptr);
  b = str_buf_new();
  // detach_dup gives an allocated "" for an empty buffer instead of null.
  char* s = str_buf_detach_dup(b);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  os_free(s);
  b = str_buf_new();
  ASSERT_EQ(str_buf_add_str(b, "xy"), 0);
  EXPECT_STREQ(str_buf_get(b), "xy");
  s = str_buf_detach(b);
  EXPECT_STREQ(s, "xy");
  os_free(s);
}

TEST(StrBuf, EditingOperations) {
  str_buf* b = str_buf_new();
  // Adds the character only when it is not already the last one, so the second call changes
  // nothing.
  EXPECT_EQ(str_buf_add_chr_not_exist_tail(b, '\n'), 0);
  EXPECT_STREQ(b->data, "\n");
  EXPECT_EQ(str_buf_add_chr_not_exist_tail(b, '\n'), 0);
  EXPECT_STREQ(b->data, "\n");
  // Returns the number of bytes appended: 5 for "k=42;" and 0 for an empty format result.
  EXPECT_EQ(str_buf_printf(b, "%s=%d;", "k", 42), 5);
  EXPECT_EQ(str_buf_printf(b, "%s", ""), 0);
  EXPECT_STREQ(b->data, "\nk=42;");
  // The replacement may be longer: "\nk=42;" (6 bytes) becomes "\nkey=42;" (8 bytes), and len
  // follows.
  EXPECT_EQ(str_buf_replace(b, "k", "key"), 0);
  EXPECT_STREQ(b->data, "\nkey=42;");
  EXPECT_EQ(b->len, 8u);
  EXPECT_EQ(str_buf_replace(b, "key=42", ""), 0);
  EXPECT_STREQ(b->data, "\n;");
  EXPECT_EQ(b->data[3], 0);  // the old text beyond is cleared
  str_buf_del_last_chr(b);
  EXPECT_STREQ(b->data, "\n");
  // Deleting more than len stops at 0, and deleting the last character of an empty buffer leaves
  // it at 0.
  str_buf_del_tail(b, 10);
  EXPECT_EQ(b->len, 0u);
  str_buf_del_last_chr(b);
  EXPECT_EQ(b->len, 0u);
  ASSERT_EQ(str_buf_add_str(b, "abcdef"), 0);
  // clear keeps the 4096-byte allocation but zeroes the old text.
  str_buf_clear(b);
  EXPECT_EQ(b->len, 0u);
  EXPECT_EQ(b->cap, 4096u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b->data[i], 0);
  str_buf_free(b);
}

// Free hook that counts blocks still holding the marker when they go back.
pl_malloc_hooks g_saved;
// The number of blocks that still held kMarker when they were freed.
int g_dirty_frees = 0;
// The number of upcoming malloc calls that should fail; each call counts it down.
int g_fail_mallocs = 0;
const char kMarker[] = "K3Y!";

// The post-decrement makes a count of 1 fail exactly the next call and none after it.
void* failing_malloc(size_t n) { return g_fail_mallocs-- > 0 ? nullptr : malloc(n); }
void checking_free(void* p) {
  // Scans the block's whole usable size, which can be larger than what was requested, so leftovers
  // past the text are found too.
  if (p && memmem(p, malloc_usable_size(p), kMarker, 4)) ++g_dirty_frees;
  free(p);
}

class StrBufHooks : public testing::Test {
 protected:
  void SetUp() override {
    g_saved = pl_malloc_get();
    g_dirty_frees = 0;
    g_fail_mallocs = 0;
    // realloc is passed straight through, so only malloc can fail.
    pl_malloc_init(failing_malloc, realloc, checking_free);
  }
  // Restores the saved hooks so later tests get the normal allocator back.
  void TearDown() override { pl_malloc_init(g_saved.malloc, g_saved.realloc, g_saved.free); }
};

TEST_F(StrBufHooks, WipeCoversGrowthReplaceAndFree) {
  str_buf* b = str_buf_new();
  // The marker is written, then moved by growth, printf, replace, clear and a second add; every
  // block freed along the way, and the final one freed by free_wipe, must hold no copy of it.
  ASSERT_EQ(str_buf_add_str(b, kMarker), 0);
  const std::string filler(20000, '.');
  ASSERT_EQ(str_buf_add(b, filler.data(), filler.size()), 0);  // two growths
  EXPECT_EQ(b->cap, 65536u);
  ASSERT_EQ(str_buf_printf(b, "%s", kMarker), 4);
  ASSERT_EQ(str_buf_replace(b, ".", ","), 0);
  str_buf_clear(b);
  ASSERT_EQ(str_buf_add_str(b, kMarker), 0);
  str_buf_free_wipe(b);
  EXPECT_EQ(g_dirty_frees, 0);
}

TEST_F(StrBufHooks, FailedGrowthLeavesTheBufferAsItWas) {
  str_buf* b = str_buf_new();
  ASSERT_EQ(str_buf_add_str(b, "keep"), 0);
  const std::string big(5000, 'x');
  g_fail_mallocs = 1;
  // A malloc that fails during growth makes add return -1 while the text and capacity stay
  // unchanged.
  EXPECT_EQ(str_buf_add(b, big.data(), big.size()), -1);
  EXPECT_STREQ(b->data, "keep");
  EXPECT_EQ(b->cap, 4096u);
  g_fail_mallocs = 1;
  EXPECT_EQ(str_buf_new(), nullptr);
  g_fail_mallocs = 0;
  str_buf_free(b);
}

// The 16 bytes of storage include the NUL. An add that cannot fit even alone is dropped and the
// older lines stay; otherwise older whole lines give way to newer ones.
TEST(StrTail, KeepsWholeRecentLines) {
  struct {
    std::vector<const char*> adds;
    const char* want;
  } cases[] = {
      {{"abcd\n", "efgh\n", "123456"}, "123456"},
      {{"abcd\n", "efghij\n", "12345"}, "efghij\n12345"},
      {{"abcd\n", "efgh\n", "this is too long"}, "abcd\nefgh\n"},
      {{"0123456789abcdef", "x"}, "x"},  // 16 bytes and a NUL never fit: dropped
      {{"a\nb\nc\n", "d\ne\n"}, "a\nb\nc\nd\ne\n"},
  };
  for (const auto& c : cases) {
    char storage[16];
    str_tail t;
    str_tail_init(&t, storage, sizeof storage);
    for (const char* s : c.adds) str_tail_add(&t, s);
    EXPECT_STREQ(t.data, c.want);
    EXPECT_EQ(t.len, strlen(c.want));
  }
}

}  // namespace
