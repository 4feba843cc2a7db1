// Libraries mapped on their first use. A generated shim (scripts/gen_dlshim.py)
// stands in for every function of one library; the first call through any of
// them loads the library and binds them all. Callers that can report an error
// load ahead with os_dl_lazy_load; a first call that cannot load the library
// ends the process with a message naming the missing package.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
struct errp_rec;
extern "C" {
#endif

typedef struct os_dl_lazy {
  const char* soname;  // the file dlopen looks for
  const char* package;  // the Debian package that holds it, or ""
  const char* const* names;
  void** table;  // one jump slot per name
  uint32_t count;
  int loaded;  // 1 once the table points into the library
  void* handle;
} os_dl_lazy;

// Loads the library and binds the table. 0, or -1 with errp filled (a text
// naming the package to install).
#ifdef __cplusplus
int os_dl_lazy_load(os_dl_lazy* lib, errp_rec* errp);
#endif
// The shims' resolver: the address of function `idx`.
void* os_dl_lazy_bind(os_dl_lazy* lib, uint64_t idx);

#ifdef __cplusplus
}
#endif
