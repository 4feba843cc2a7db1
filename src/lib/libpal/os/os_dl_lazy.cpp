/*
 * Loads a lazily bound library once and fills its jump table. os_dl_lazy_load checks the loaded
 * flag, then checks it again under the mutex. os_dl_lazy_bind, the shims' resolver, loads on
 * demand and returns one slot of the table.
 */
#include "libpal/os/os_dl_lazy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "libpal/comm/verr.h"
#include "libpal/pal_log.h"

namespace {

std::mutex g_lazy_lock;

[[noreturn]] void missing_function() {
  static const char msg[] = "zqdd: a function of a shared library is missing from the installed version\n";
  (void)!write(2, msg, sizeof(msg) - 1);
  _exit(127);
}

void describe(const os_dl_lazy* lib, const char* why, char* text, size_t size) {
  if (lib->package[0])
    snprintf(text, size, "cannot load %s (install the Debian package %s): %s", lib->soname, lib->package, why);
  else
    snprintf(text, size, "cannot load %s: %s", lib->soname, why);
}

}  // namespace

int os_dl_lazy_load(os_dl_lazy* lib, errp_rec* errp) {
  // This acquire load pairs with the release store of loaded, so a caller that sees 1 also sees
  // every table slot filled.
  if (__atomic_load_n(&lib->loaded, __ATOMIC_ACQUIRE)) return 0;
  const std::lock_guard<std::mutex> hold(g_lazy_lock);
  if (lib->loaded) return 0;
  void* h = dlopen(lib->soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    char text[1024];
    describe(lib, why ? why : "not found", text, sizeof(text));
    LOG_ERR("%s\n", text);
    ERRP_SET(errp, VERR_FILE_NOT_FOUND, "%s", text);
    return -1;
  }
  LOG_VERB("loaded %s\n", lib->soname);
  for (uint32_t i = 0; i < lib->count; ++i) {
    void* f = dlsym(h, lib->names[i]);
    // A symbol the library lacks is bound to missing_function, which ends the process with status
    // 127 only if that function is ever called.
    __atomic_store_n(&lib->table[i], f ? f : reinterpret_cast<void*>(&missing_function), __ATOMIC_RELEASE);
  }
  lib->handle = h;
  __atomic_store_n(&lib->loaded, 1, __ATOMIC_RELEASE);
  return 0;
}

void* os_dl_lazy_bind(os_dl_lazy* lib, uint64_t idx) {
  errp_rec err{};
  if (os_dl_lazy_load(lib, &err) != 0) {
    // Nothing above this call can take an error: say what to install.
    fprintf(stderr, "zqdd: %s\n", errp_str(&err));
    // A failed load also ends the process with status 127, after the error text is printed.
    _exit(127);
  }
  return __atomic_load_n(&lib->table[idx], __ATOMIC_ACQUIRE);
}
