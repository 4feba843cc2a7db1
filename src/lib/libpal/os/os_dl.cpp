#include "libpal/os/os_dl.h"

#include <dlfcn.h>

#include "libpal/os/os_assert.h"

void* os_dlopen(const char* name) {
  CHK_ASSERT(name, nullptr);
  return dlopen(name, RTLD_LAZY);
}

void* os_dlopen2(const char* name) {
  LOG_VERB("dll=%s\n", name ? name : "");
  void* h = os_dlopen(name);
  if (!h) PL_LOG(LOG2_VERB | LOG2_F_ERRNO, "os_dlopen %s error: ", name ? name : "");
  return h;
}

void* os_dlsym(void* h, const char* name) {
  CHK_ASSERT(h && name, nullptr);
  return dlsym(h, name);
}

const char* os_dlerror() { return dlerror(); }

int os_dlclose(void* h) {
  CHK_ASSERT(h, -1);
  // An earlier failed lookup leaves its text behind: clear it, then judge
  // the close by its own result.
  dlerror();
  if (dlclose(h) != 0) {
    const char* err = dlerror();
    LOG_ERR("dlclose error: %s\n", err ? err : "unknown");
    return -1;
  }
  return 0;
}
