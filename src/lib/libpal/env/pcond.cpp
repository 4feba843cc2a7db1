/*
 * An auto-reset event built from a flag guarded by a pthread mutex and a condition variable.
 * pcond_signal sets the flag and wakes one waiter under the lock; pcond_wait sleeps until the flag
 * is set and clears it before returning, so each signal releases one wait.
 */
#include "libpal/env/pcond.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_time.h"
#include "libpal/pal_log.h"

struct pcond {
  pthread_cond_t cond;
  pthread_mutex_t lock;
  int signalled;
};

pcond* pcond_new() {
  auto* ev = static_cast<pcond*>(os_zalloc(sizeof(pcond)));
  if (!ev) return nullptr;
  if (os_mutex_init(&ev->lock) != 0) {
    os_free(ev);
    return nullptr;
  }
  // The mutex is already initialised here, so a failed condition variable destroys it before the
  // block is freed.
  if (pthread_cond_init(&ev->cond, nullptr) != 0) {
    os_mutex_destroy(&ev->lock);
    os_free(ev);
    return nullptr;
  }
  return ev;
}

void pcond_free(pcond* ev) {
  if (!ev) return;
  os_mutex_destroy(&ev->lock);
  pthread_cond_destroy(&ev->cond);
  os_free(ev);
}

void pcond_signal(pcond* ev) {
  pthread_mutex_lock(&ev->lock);
  ev->signalled = 1;
  pthread_cond_signal(&ev->cond);
  pthread_mutex_unlock(&ev->lock);
}

int pcond_reset(pcond* ev) {
  pthread_mutex_lock(&ev->lock);
  ev->signalled = 0;
  pthread_mutex_unlock(&ev->lock);
  return 0;
}

int pcond_wait(pcond* ev, int timeout_ms) {
  timespec deadline{};
  if (timeout_ms >= 0) os_deadline_ms(&deadline, timeout_ms);
  pthread_mutex_lock(&ev->lock);
  // Rechecking the flag absorbs spurious wake-ups; with timeout 0 the deadline is already past, so
  // an unset event returns -2 at once.
  while (!ev->signalled) {
    // Without a limit the wait is untimed: no deadline has to stand for
    // "never".
    const int ret = timeout_ms < 0 ? pthread_cond_wait(&ev->cond, &ev->lock)
                                   : pthread_cond_timedwait(&ev->cond, &ev->lock, &deadline);
    if (ret == ETIMEDOUT) {
      pthread_mutex_unlock(&ev->lock);
      return -2;
    }
    if (ret != 0) {
      LOG_ERR("pthread_cond_timedwait error ret=%d\n", ret);
      pthread_mutex_unlock(&ev->lock);
      return -1;
    }
  }
  ev->signalled = 0;
  pthread_mutex_unlock(&ev->lock);
  return 0;
}
