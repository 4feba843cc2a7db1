/*
 * Keeps a pthread mutex in a block from os_malloc_align, which os_mutex_free returns with
 * os_free_align; os_mutex_init and os_mutex_destroy serve mutexes in the caller's memory.
 */
#include "libpal/env/os_mutex.h"

#include "libpal/env/malloc.h"

struct os_mutex {
  pthread_mutex_t m;
};

os_mutex* os_mutex_new() {
  auto* m = static_cast<os_mutex*>(os_malloc_align(sizeof(os_mutex), alignof(os_mutex)));
  if (!m) return nullptr;
  if (pthread_mutex_init(&m->m, nullptr) != 0) {
    os_free_align(m);
    return nullptr;
  }
  return m;
}

void os_mutex_free(os_mutex* m) {
  if (!m) return;
  pthread_mutex_destroy(&m->m);
  os_free_align(m);
}

// The && gives 1 only when the handle is non-null and pthread returned 0.
int os_mutex_lock(os_mutex* m) { return m && pthread_mutex_lock(&m->m) == 0; }
int os_mutex_unlock(os_mutex* m) { return m && pthread_mutex_unlock(&m->m) == 0; }
int os_mutex_trylock(os_mutex* m) { return m && pthread_mutex_trylock(&m->m) == 0; }

int os_mutex_init(pthread_mutex_t* m) { return pthread_mutex_init(m, nullptr); }
int os_mutex_destroy(pthread_mutex_t* m) { return pthread_mutex_destroy(m); }
