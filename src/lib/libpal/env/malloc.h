// Allocation through replaceable hooks, aligned blocks, string duplication,
// formatted allocation and the "safe" allocators.
//
// Every block returned here belongs to the caller and goes back with os_free
// (os_free_align for the aligned ones). Sizes are size_t, but a block of 2^32
// bytes or more, or a count * size or size + align that overflows, is refused:
// the call returns null with errno ENOMEM.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

using pl_malloc_fn = void* (*)(size_t size);
using pl_realloc_fn = void* (*)(void* block, size_t size);
using pl_free_fn = void (*)(void* block);

struct pl_malloc_hooks {
  pl_malloc_fn malloc;
  pl_realloc_fn realloc;
  pl_free_fn free;
};

// Replaces the three hooks (each non-null). Call before other threads start.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f);
// The hooks in place now.
pl_malloc_hooks pl_malloc_get();

void* os_malloc(size_t size);
void* os_zalloc(size_t size);
void* os_calloc(size_t count, size_t size);
void* os_realloc(void* block, size_t size);
// os_realloc that logs that the grown part is not cleared (its callers clear).
void* os_realloc0(void* block, size_t size);
// os_realloc, then the bytes from old_size to new_size are cleared.
void* os_realloc_zero(void* block, size_t old_size, size_t new_size);
void os_free(void* block);
// A work buffer of at least want bytes: *buf is replaced (its bytes not
// kept) when *have, its size, is smaller. False when memory could not be
// had; the old buffer then stays.
bool os_buf_reserve(uint8_t** buf, size_t* have, size_t want);

// align is a power of two; the raw block's address sits in the word before
// the returned one.
void* os_malloc_align(size_t size, size_t align);
void* os_zalloc_align(size_t size, size_t align);
void os_free_align(void* block);

char* os_strdup(const char* text);
size_t os_strnlen(const char* text, size_t n);
char* os_strndup(const char* text, size_t n);
void* os_memdup(const void* data, size_t n);

int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
// Formats into a block from `alloc` (called as alloc(user, n) when user is
// non-null, else as alloc(n)). Returns the length or -1; *out is null on -1.
int os_vasprintf_imp(char** out, const char* fmt, va_list ap, void* alloc, void* user)
    __attribute__((format(printf, 2, 0)));
int os_vasprintf(char** out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int os_asprintf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// These never fail: when memory runs out they log a crit message, which ends
// the process.
void* safe_malloc(size_t size);
void* safe_calloc(size_t count, size_t size);
void* safe_realloc(void* block, size_t size);
char* safe_strdup(const char* text);
int safe_vasprintf(char** out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int safe_asprintf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
