/*
 * Front end of the poller: each call checks its pointers, then dispatches through the operation
 * table that the back-end filled in. Insert, remove and modify refuse process objects with 0
 * before reaching the back-end. Exit sends a kill, when the table has one, before the back-end
 * frees the poller.
 */
#include "libpal/os/os_poller.h"

#include "libpal/os/os_assert.h"

// The select back-end is the only one created.
os_poller* os_poller_init(uintptr_t priv) { return os_poller_select_init(priv); }

uintptr_t os_poller_priv(const os_poller* poller) {
  CHK_ASSERT(poller, 0);
  return poller->priv;
}

int os_poller_type(const os_poller* poller) {
  CHK_ASSERT(poller, 0);
  return poller->type;
}

int os_poller_support(const os_poller* poller, uint32_t events) {
  CHK_ASSERT(poller, 0);
  // Every requested bit must be in poller->events. With the select back-end's READ|WRITE|ONESHOT,
  // READ|ONESHOT gives 1 and READ|ERROR gives 0.
  return (events & ~static_cast<uint32_t>(poller->events)) == 0 ? 1 : 0;
}

int os_poller_insert(os_poller* poller, const os_poller_object* object, uint32_t events, void* user) {
  CHK_ASSERT(poller && poller->insert && object, 0);
  CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
  return poller->insert(poller, object, events, user);
}

int os_poller_remove(os_poller* poller, const os_poller_object* object) {
  CHK_ASSERT(poller && poller->remove && object, 0);
  CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
  return poller->remove(poller, object);
}

int os_poller_modify(os_poller* poller, const os_poller_object* object, uint32_t events, void* user) {
  CHK_ASSERT(poller && poller->modify && object, 0);
  CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
  return poller->modify(poller, object, events, user);
}

int os_poller_wait(os_poller* poller, os_poller_event_fn fn, int ms) {
  CHK_ASSERT(poller && poller->wait && fn, -1);
  return poller->wait(poller, fn, ms);
}

int os_poller_spak(os_poller* poller) {
  CHK_ASSERT(poller && poller->spak, -1);
  return poller->spak(poller);
}

int os_poller_kill(os_poller* poller) {
  CHK_ASSERT(poller && poller->kill, -1);
  return poller->kill(poller);
}

// The kill goes out before exit frees the poller and its wake pair.
void os_poller_exit(os_poller* poller) {
  CHK_ASSERT(poller && poller->exit);
  if (poller->kill) poller->kill(poller);
  poller->exit(poller);
}

void os_poller_attach(os_poller* poller) {
  CHK_ASSERT(poller);
  // attach is optional; the select back-end leaves it null.
  if (poller->attach) poller->attach(poller);
}
