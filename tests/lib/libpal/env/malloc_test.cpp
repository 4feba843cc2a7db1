/*
 * Tests the allocation wrappers. A counting hook installed with pl_malloc_init records every block
 * it hands out, which shows each wrapper allocates and frees only through the hooks and leaves
 * nothing behind. Other tests check the refusal with ENOMEM of sizes at or above 2^32 and of
 * overflowing products, the raw address kept before aligned blocks, and zero-filling of grown
 * blocks. Death tests check the fatal exits of the safe_ helpers and of null hooks.
 */
#include "libpal/env/malloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "libpal/env/os_mutex.h"
#include "libpal/env/tid_name.h"
#include "support/test_util.h"

namespace {

// A hook that counts and tracks every block, to show that the modules
// allocate through the hooks only.
struct counting {
  // Created fresh in SetUp; maps each live block to the size asked for.
  static inline std::map<void*, size_t>* live = nullptr;
  static inline size_t allocs = 0;
  static inline size_t frees = 0;
  // When set, the allocating hooks return null to act out an exhausted heap.
  static inline bool fail = false;

  static void* m(size_t n) {
    if (fail) return nullptr;
    // A zero-byte request gets one byte so the block has a pointer of its own to track; the
    // recorded size stays 0.
    void* p = malloc(n ? n : 1);
    (*live)[p] = n;
    ++allocs;
    return p;
  }
  static void* r(void* b, size_t n) {
    if (fail) return nullptr;
    // The old key is erased first because realloc may move the block.
    if (b) live->erase(b);
    void* p = realloc(b, n ? n : 1);
    (*live)[p] = n;
    ++allocs;
    return p;
  }
  static void f(void* b) {
    if (!b) return;
    // erase returns 1 only for a block the hook handed out and has not yet seen freed.
    EXPECT_EQ(live->erase(b), 1u) << "freed a block the hook did not hand out";
    ++frees;
    free(b);
  }
};

class CountingHook : public testing::Test {
 protected:
  void SetUp() override {
    // The previous hooks are saved so TearDown can put them back for later tests.
    saved_ = pl_malloc_get();
    counting::live = new std::map<void*, size_t>;
    counting::allocs = counting::frees = 0;
    counting::fail = false;
    pl_malloc_init(counting::m, counting::r, counting::f);
  }
  void TearDown() override {
    pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free);
    // Deleted only after the old hooks are back, since the counting hooks dereference live.
    delete counting::live;
  }
  pl_malloc_hooks saved_{};
};

// Lets a test pass variadic arguments to os_vasprintf, which takes a va_list.
int vas(char** out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = os_vasprintf(out, fmt, ap);
  va_end(ap);
  return r;
}

}  // namespace

TEST_F(CountingHook, EveryAllocationGoesThroughTheHooks) {
  struct step {
    const char* what;
    void* (*make)();
    void (*drop)(void*);
  };
  // Each maker is paired with its matching release: aligned blocks go back through os_free_align
  // and mutexes through os_mutex_free.
  const step steps[] = {
      {"os_malloc", [] { return os_malloc(10); }, os_free},
      {"os_zalloc", [] { return os_zalloc(10); }, os_free},
      {"os_calloc", [] { return os_calloc(3, 7); }, os_free},
      {"os_realloc", [] { return os_realloc(os_malloc(4), 4000); }, os_free},
      {"os_strdup", [] { return static_cast<void*>(os_strdup("abc")); }, os_free},
      {"os_strndup", [] { return static_cast<void*>(os_strndup("abcdef", 3)); }, os_free},
      {"os_memdup", [] { return os_memdup("abc", 3); }, os_free},
      {"os_asprintf",
       [] {
         char* s;
         os_asprintf(&s, "%d", 42);
         return static_cast<void*>(s);
       },
       os_free},
      {"os_malloc_align", [] { return os_malloc_align(100, 64); }, os_free_align},
      {"os_mutex_new", [] { return static_cast<void*>(os_mutex_new()); },
       [](void* m) { os_mutex_free(static_cast<os_mutex*>(m)); }},
      {"safe_strdup", [] { return static_cast<void*>(safe_strdup("x")); }, os_free},
  };
  for (const step& s : steps) {
    const size_t before = counting::allocs;
    void* p = s.make();
    ASSERT_NE(p, nullptr) << s.what;
    EXPECT_GT(counting::allocs, before) << s.what;
    s.drop(p);
    // An empty map after each release shows the step freed every block it took through the hooks,
    // including the block os_realloc replaced.
    EXPECT_TRUE(counting::live->empty()) << s.what << " left a block";
  }
}

TEST_F(CountingHook, ThreadNameRegistryAllocatesThroughTheHooks) {
  // Ending the registry first makes init start empty, so the allocation counted after set comes
  // from naming this thread.
  os_thread_name_exit();
  ASSERT_EQ(os_thread_name_init(), 0);
  const size_t before = counting::allocs;
  ASSERT_EQ(os_thread_name_set("counted"), 0);
  EXPECT_GT(counting::allocs, before);
  os_thread_name_exit();
  EXPECT_TRUE(counting::live->empty());
}

TEST_F(CountingHook, VasprintfBlockHoldsExactlyLengthPlusOne) {
  char* s = nullptr;
  // "ab-123" is 6 characters, so the block holds exactly 7 bytes with the terminator.
  ASSERT_EQ(vas(&s, "%s-%d", "ab", 123), 6);
  EXPECT_STREQ(s, "ab-123");
  EXPECT_EQ(counting::live->at(s), 7u);
  os_free(s);
  counting::fail = true;
  // A non-null value beforehand proves the failed call resets the output to null.
  s = reinterpret_cast<char*>(1);
  EXPECT_EQ(vas(&s, "%d", 1), -1);
  EXPECT_EQ(s, nullptr);
}

TEST(Malloc, FreeOfNullDoesNothing) {
  os_free(nullptr);
  os_free_align(nullptr);
  EXPECT_EQ(os_strdup(nullptr), nullptr);
}

TEST(Malloc, AlignedBlockKeepsTheRawAddressBeforeIt) {
  // E.g. with raw 0x1000 and 8-byte pointers, align 64 places p in [0x1008, 0x1048) on a multiple
  // of 64, i.e. 0x1040, with raw stored at 0x1038.
  for (size_t align : {4, 8, 16, 64, 4096}) {
    void* p = os_zalloc_align(100, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    void* raw;
    memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof raw);
    EXPECT_LE(static_cast<char*>(raw) + sizeof(void*), static_cast<char*>(p));
    EXPECT_LT(static_cast<char*>(p), static_cast<char*>(raw) + align + sizeof(void*));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<char*>(p)[i], 0);
    os_free_align(p);
  }
}

TEST(Malloc, RefusesSizesBeyondThirtyTwoBitsAndOverflows) {
  struct {
    const char* what;
    void* (*call)();
  } cases[] = {
      {"malloc 2^32", [] { return os_malloc(size_t{1} << 32); }},
      {"zalloc 2^32", [] { return os_zalloc(size_t{1} << 32); }},
      {"realloc 2^32", [] { return os_realloc(nullptr, size_t{1} << 32); }},
      {"calloc product 2^32", [] { return os_calloc(size_t{1} << 16, size_t{1} << 16); }},
      {"calloc product wraps", [] { return os_calloc(SIZE_MAX / 2, 3); }},
      {"align size + align wraps", [] { return os_malloc_align(SIZE_MAX - 8, 64); }},
      {"align size + align 2^32", [] { return os_malloc_align((size_t{1} << 32) - 16, 64); }},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(errno, ENOMEM) << c.what;
  }
  // One MiB is well below the limit and must still succeed.
  void* p = os_malloc((size_t{1} << 20));
  EXPECT_NE(p, nullptr);
  os_free(p);
}

TEST(Malloc, Realloc0LogsEvenWhenShrinking) {
  void* p = os_malloc(100);
  stderr_capture cap;
  // The log appears even though the block shrinks from 100 to 10 bytes.
  p = os_realloc0(p, 10);
  EXPECT_NE(cap.text().find("_realloc not support extend mem clear 0"), std::string::npos);
  os_free(p);
}

TEST(Malloc, ReallocZeroClearsTheGrownPart) {
  auto* p = static_cast<char*>(os_malloc(4));
  memset(p, 'x', 4);
  // Bytes 4 to 63 come back zeroed while the old 4 bytes are kept.
  p = static_cast<char*>(os_realloc_zero(p, 4, 64));
  for (int i = 4; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(p[3], 'x');
  os_free(p);
}

TEST(Malloc, ZallocOfZeroIsAValidBlock) {
  void* p = os_zalloc(0);
  EXPECT_NE(p, nullptr);
  os_free(p);
}

TEST(Malloc, StrndupStopsAtTheNulAndMemdupCopies) {
  // os_strndup stops at the embedded NUL, whereas os_memdup copies all 3 bytes past it.
  char* s = os_strndup("ab\0cd", 5);
  EXPECT_STREQ(s, "ab");
  os_free(s);
  EXPECT_EQ(os_strnlen("abcdef", 3), 3u);
  auto* m = static_cast<char*>(os_memdup("a\0b", 3));
  EXPECT_EQ(memcmp(m, "a\0b", 3), 0);
  os_free(m);
}

TEST(MallocDeath, SafeStrdupOfNullEndsTheProcessWithStatusOne) {
  // The death test checks both the exit status of 1 and the logged text.
  EXPECT_EXIT(safe_strdup(nullptr), testing::ExitedWithCode(1),
              "safe_strdup called with NULL which would have crashed strdup. Bailing out");
}

TEST(MallocDeath, SafeMallocOutOfMemoryEndsTheProcess) {
  EXPECT_EXIT(safe_malloc(size_t{1} << 33), testing::ExitedWithCode(1),
              "Failed to malloc 0 bytes of memory: .*Bailing out");
}

TEST(MallocDeath, HookWithNullIsAHardAssertion) {
  // Null hooks are refused by an assertion that ends the process.
  EXPECT_DEATH(pl_malloc_init(nullptr, nullptr, nullptr), "expr\\[m!=NULL\\]: assert failed");
}

TEST(Malloc, BufReserveGrowsOnlyWhenTooSmallAndKeepsTheOldOnFailure) {
  uint8_t* buf = nullptr;
  size_t have = 0;
  // os_buf_reserve grows only when the request exceeds the current size, to exactly that size. On
  // failure it returns false and leaves the buffer and its size as they were.
  ASSERT_TRUE(os_buf_reserve(&buf, &have, 100));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(have, 100u);
  uint8_t* first = buf;
  EXPECT_TRUE(os_buf_reserve(&buf, &have, 60));
  EXPECT_EQ(buf, first) << "large enough: kept";
  EXPECT_EQ(have, 100u);
  EXPECT_FALSE(os_buf_reserve(&buf, &have, size_t{1} << 32));
  EXPECT_EQ(buf, first) << "failed: the old buffer stays";
  EXPECT_EQ(have, 100u);
  ASSERT_TRUE(os_buf_reserve(&buf, &have, 5000));
  EXPECT_EQ(have, 5000u);
  buf[4999] = 1;
  os_free(buf);
}
