// The mutex handle every locked object carries.
//
// A null handle is valid everywhere and stands for no lock: lock and unlock
// do nothing and return 0. Mutexes are never taken recursively.
#pragma once

#include <pthread.h>

struct os_mutex;

os_mutex* os_mutex_new();
void os_mutex_free(os_mutex* m);
// 1 on success, 0 for a null handle or a refusal.
int os_mutex_lock(os_mutex* m);
int os_mutex_unlock(os_mutex* m);
// 1 when the mutex was free and is now held.
int os_mutex_trylock(os_mutex* m);

// For a mutex in the caller's own memory.
int os_mutex_init(pthread_mutex_t* m);
int os_mutex_destroy(pthread_mutex_t* m);

// Holds a mutex for a scope.
class os_mutex_guard {
 public:
  explicit os_mutex_guard(os_mutex* m) : m_(m) { os_mutex_lock(m_); }
  ~os_mutex_guard() { os_mutex_unlock(m_); }
  os_mutex_guard(const os_mutex_guard&) = delete;
  os_mutex_guard& operator=(const os_mutex_guard&) = delete;

 private:
  os_mutex* m_;
};
