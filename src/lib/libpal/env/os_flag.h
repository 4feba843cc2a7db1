// A stop or abort flag: a plain int32 that its owner sets from another
// thread (a signal callback, the main thread) while a worker polls it. Both
// sides go through these, so that the flag is read and written atomically
// while the interfaces keep the int32 the drivers and callers know.
#pragma once

#include <cstdint>

// The flag's value; 0 for a null flag.
inline int32_t os_flag_get(const volatile int32_t* flag) {
  return flag != nullptr ? __atomic_load_n(flag, __ATOMIC_ACQUIRE) : 0;
}

inline void os_flag_set(volatile int32_t* flag, int32_t value) {
  if (flag != nullptr) __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}
