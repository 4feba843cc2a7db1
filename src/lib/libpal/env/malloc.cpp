/*
 * Allocation front end. Every block goes through one global set of malloc, realloc and free hooks,
 * which defaults to the C library calls with a logged error and stack dump on failure. os_malloc
 * and os_realloc refuse sizes of 2^32 or more, setting errno through VERR_NO_MEMORY. Aligned
 * blocks are over-allocated, with the raw pointer stored just below the returned address, so they
 * must go back through os_free_align. The string, printf and safe_ helpers all build on os_malloc.
 * The safe_ ones log at critical level but still return null.
 */
#include "libpal/env/malloc.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/os/os_assert.h"

namespace {

// Sizes at or above 2^32 bytes are refused.
constexpr size_t kMaxBlock = size_t{1} << 32;

// Refuses sizes the 32-bit allocation contract cannot hold.
bool too_big(size_t size) {
  if (size < kMaxBlock) return false;
  // os_set_verr sets errno from the verrno table, so callers see ENOMEM.
  os_set_verr(VERR_NO_MEMORY);
  return true;
}

void* default_malloc(size_t size) {
  void* p = malloc(size);
  if (!p) {
    LOG_ERR("size=%u malloc failed\n", static_cast<unsigned>(size));
    pl_dump_stack();
  }
  return p;
}

void* default_realloc(void* block, size_t size) {
  void* p = realloc(block, size);
  // A null result for size 0 is not counted as a failure, so it is not logged.
  if (!p && size) {
    LOG_ERR("ptr=%p size=%u realloc failed\n", block, static_cast<unsigned>(size));
    pl_dump_stack();
  }
  return p;
}

void default_free(void* block) { free(block); }

// These hooks serve every os_ call. Replacing them while blocks are live hands those blocks to a
// different free.
pl_malloc_hooks g_hooks = {default_malloc, default_realloc, default_free};

}  // namespace

void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) {
  // clang-format off
  OS_ASSERT(m!=NULL);
  // Each hook must be non-null; the os_ calls invoke them without checking.
  OS_ASSERT(r!=NULL);
  OS_ASSERT(f!=NULL);
  // clang-format on
  g_hooks = {m, r, f};
}

pl_malloc_hooks pl_malloc_get() { return g_hooks; }

void* os_malloc(size_t size) { return too_big(size) ? nullptr : g_hooks.malloc(size); }

void* os_zalloc(size_t size) {
  void* p = os_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}

void* os_calloc(size_t count, size_t size) {
  size_t total;
  // An overflowing count * size fails with VERR_NO_MEMORY instead of allocating a wrapped size.
  if (__builtin_mul_overflow(count, size, &total)) {
    os_set_verr(VERR_NO_MEMORY);
    return nullptr;
  }
  return os_zalloc(total);
}

void* os_realloc(void* block, size_t size) { return too_big(size) ? nullptr : g_hooks.realloc(block, size); }

void* os_realloc0(void* block, size_t size) {
  LOG_ERR("_realloc not support extend mem clear 0");
  return os_realloc(block, size);
}

void* os_realloc_zero(void* block, size_t old_size, size_t new_size) {
  auto* p = static_cast<char*>(os_realloc(block, new_size));
  // Only the grown tail is zeroed, so old_size must be the block's real previous size.
  if (p && old_size < new_size) memset(p + old_size, 0, new_size - old_size);
  return p;
}

void os_free(void* block) {
  // Null is filtered here, so the free hook never receives it.
  if (block) g_hooks.free(block);
}

void* os_malloc_align(size_t size, size_t align) {
  constexpr size_t P = sizeof(void*);
  size_t total;
  // align must be a nonzero power of two. A bad align sets VERR_INVALID_PARAMETER, and an
  // overflowing total sets VERR_NO_MEMORY.
  if (align == 0 || (align & (align - 1)) || __builtin_add_overflow(size, align + P - 1, &total)) {
    os_set_verr(align == 0 || (align & (align - 1)) ? VERR_INVALID_PARAMETER : VERR_NO_MEMORY);
    return nullptr;
  }
  void* raw = os_malloc(total);
  if (!raw) return nullptr;
  // This rounds raw + P up to a multiple of align, which leaves at least P bytes below user for
  // the raw pointer. With P=8 and align=16, raw=1000 gives user=1008, and the pointer is stored at
  // 1000..1007.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + align + P - 1) & ~(uintptr_t{align} - 1);
  void* user = reinterpret_cast<void*>(at);
  memcpy(static_cast<char*>(user) - P, &raw, P);
  return user;
}

void* os_zalloc_align(size_t size, size_t align) {
  void* p = os_malloc_align(size, align);
  if (p) memset(p, 0, size);
  return p;
}

void os_free_align(void* block) {
  if (!block) return;
  void* raw;
  // The pointer stored below the block is read back, so block must have come from os_malloc_align.
  memcpy(&raw, static_cast<char*>(block) - sizeof(void*), sizeof raw);
  os_free(raw);
}

char* os_strdup(const char* text) {
  if (!text) return nullptr;
  const size_t n = strlen(text) + 1;
  // An overlong string is only logged; it is still copied.
  if (n > 0x1FFFFFF) {
    LOG_ERR("len=%d, str is too long, may invalid", static_cast<int>(n));
    pl_dump_stack();
  }
  auto* p = static_cast<char*>(os_malloc(n));
  if (p) memcpy(p, text, n);
  return p;
}

size_t os_strnlen(const char* text, size_t n) { return strnlen(text, n); }

char* os_strndup(const char* text, size_t n) {
  if (!text) return nullptr;
  // At most n bytes are copied, and the copy is always NUL-terminated.
  const size_t len = strnlen(text, n);
  auto* p = static_cast<char*>(os_malloc(len + 1));
  if (!p) return nullptr;
  memcpy(p, text, len);
  p[len] = 0;
  return p;
}

bool os_buf_reserve(uint8_t** buf, size_t* have, size_t want) {
  // The buffer never shrinks. A larger one replaces it without copying the old contents. On
  // failure the old buffer and *have stay as they were.
  if (want <= *have) return true;
  auto* p = static_cast<uint8_t*>(os_malloc(want));
  if (!p) return false;
  os_free(*buf);
  *buf = p;
  *have = want;
  return true;
}

void* os_memdup(const void* data, size_t n) {
  void* p = os_malloc(n);
  // With n == 0 nothing is copied, so data may then be null.
  if (p && n) memcpy(p, data, n);
  return p;
}

int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  return vsnprintf(buf, size, fmt, ap);
}

int os_vasprintf_imp(char** out, const char* fmt, va_list ap, void* alloc, void* user) {
  *out = nullptr;
  va_list ap2;
  // The sizing pass consumes its va_list, so it works on a copy and the original stays fresh for
  // the second pass.
  va_copy(ap2, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n < 0) {
    LOG_ERR("fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    return -1;
  }
  const size_t need = static_cast<size_t>(n) + 1;
  // With user set, alloc is called as alloc(user, size); without it, as alloc(size).
  void* block = user ? reinterpret_cast<void* (*)(void*, size_t)>(alloc)(user, need)
                     : reinterpret_cast<void* (*)(size_t)>(alloc)(need);
  if (!block) return -1;
  if (vsnprintf(static_cast<char*>(block), need, fmt, ap) < 0) {
    LOG_ERR("fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    // Only a block known to come from os_malloc is freed here. Other allocators' blocks are left
    // to their owner.
    if (!user && alloc == reinterpret_cast<void*>(&os_malloc)) os_free(block);
    return -1;
  }
  *out = static_cast<char*>(block);
  // The length excludes the terminating NUL.
  return n;
}

int os_vasprintf(char** out, const char* fmt, va_list ap) {
  return os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void*>(&os_malloc), nullptr);
}

int os_asprintf(char** out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = os_vasprintf(out, fmt, ap);
  va_end(ap);
  return r;
}

void* safe_malloc(size_t size) {
  // Allocates zero-filled memory. On failure it logs at critical level and returns null, so
  // callers still check.
  void* p = os_zalloc(size);
  if (!p)
    LOG_CRIT("Failed to malloc %d bytes of memory: %s. Bailing out", static_cast<int>(size), os_strerror());
  return p;
}

void* safe_calloc(size_t count, size_t size) {
  void* p = os_calloc(count, size);
  if (!p)
    LOG_CRIT("Failed to calloc %d-%d bytes of memory: %s. Bailing out", static_cast<int>(count),
             static_cast<int>(size), os_strerror());
  return p;
}

void* safe_realloc(void* block, size_t size) {
  void* p = os_realloc(block, size);
  if (!p)
    LOG_CRIT("Failed to realloc buffer to %d bytes of memory: %s. Bailing out", static_cast<int>(size),
             os_strerror());
  return p;
}

char* safe_strdup(const char* text) {
  if (!text) {
    LOG_CRIT("safe_strdup called with NULL which would have crashed strdup. Bailing out");
    return nullptr;
  }
  char* p = os_strdup(text);
  if (!p) LOG_CRIT("Failed to duplicate a string: %s. Bailing out", os_strerror());
  return p;
}

int safe_vasprintf(char** out, const char* fmt, va_list ap) {
  const int r = os_vasprintf(out, fmt, ap);
  if (r == -1) LOG_CRIT("Failed to vasprintf: %s. Bailing out", os_strerror());
  return r;
}

int safe_asprintf(char** out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = safe_vasprintf(out, fmt, ap);
  va_end(ap);
  return r;
}
