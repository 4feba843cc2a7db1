// The one log call of the whole system.
//
// Every module reports through log2_printf with a flags word, a short module
// tag, its source position and a printf format. The low byte of the flags is
// the level (smaller is more severe); the bits above it switch extras.
#pragma once

#include <cstdarg>
#include <cstdint>

struct log2_ctx;

enum : uint32_t {
  LOG2_CRIT = 2,
  LOG2_ERR = 3,
  LOG2_WARN = 4,
  LOG2_NOTI = 5,
  LOG2_INFO = 6,
  LOG2_DBG = 7,
  LOG2_VERB = 8,
  LOG2_F_ERRNO = 0x100,     // append the text of the caller's errno
  LOG2_F_NOEXIT = 0x200,    // a crit message does not end the process
  LOG2_F_BSV = 0x400,       // also send as a structured record
  LOG2_F_BSV_ONLY = 0x800,  // structured record only
};

// Logs one message through `lg` (null: the global logger). Returns the length
// of the formatted message, 0 when it was filtered or dropped as nested, -1
// when formatting failed. errno is the same after the call as before it.
int log2_printf(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                const char* fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx* lg, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                 const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));

// The tag a source file logs under; a file defines LOG_TAG before its
// includes to log under its own module's tag.
#ifndef LOG_TAG
#define LOG_TAG "pal"
#endif

#define PL_LOG(flags, ...) log2_printf(nullptr, (flags), LOG_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_VERB(...) PL_LOG(LOG2_VERB, __VA_ARGS__)
#define LOG_DBG(...) PL_LOG(LOG2_DBG, __VA_ARGS__)
#define LOG_INFO(...) PL_LOG(LOG2_INFO, __VA_ARGS__)
#define LOG_NOTI(...) PL_LOG(LOG2_NOTI, __VA_ARGS__)
#define LOG_WARN(...) PL_LOG(LOG2_WARN, __VA_ARGS__)
#define LOG_ERR(...) PL_LOG(LOG2_ERR, __VA_ARGS__)
#define LOG_CRIT(...) PL_LOG(LOG2_CRIT, __VA_ARGS__)
// Error level with the text of errno appended; formats end in ": ".
#define LOG_ERRNO(...) PL_LOG(LOG2_ERR | LOG2_F_ERRNO, __VA_ARGS__)
