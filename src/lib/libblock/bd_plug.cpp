// Block plug-ins: a shared library that serves further device names
// through the zq_disk_plug_ entry points and the table-driven slots.
#define LOG_TAG "block2"

#include <cstring>

#include "libblock/bd_comm.h"
#include "libblock/bd_priv.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dl.h"

namespace {

// Calls the plug-in's own probe, passing the bd_plugin as its private pointer. The plug-in's path
// and name are logged once, on the first name it accepts.
int bdrv_plugin_probe(const char* path, uint32_t oflags, void* priv) {
  auto* p = static_cast<bd_plugin*>(priv);
  const int rc = p->probe(path, oflags, p);
  if (rc == 0 && !p->logged) {
    PL_LOG(LOG2_DBG | LOG2_F_BSV, "use plugin [%s] [%s]\n", p->path, p->name);
    p->logged = 1;
  }
  return rc;
}

// Resolves name into out, cast to F. It returns false, with a debug line, when the symbol is
// absent, so that calls can be chained with &&.
template <typename F>
bool sym(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(os_dlsym(lib, name));
  if (!*out) LOG_DBG("os_dlsym %s failed\n", name);
  return *out != nullptr;
}

}  // namespace

// Builds a driver from the library at path, or returns nullptr. The entry points are resolved in a
// fixed order, and each step runs only when every earlier one succeeded: name, which must be
// non-empty, then version, extensions, open support and init.
const bd_drv* libplugin_init(const char* path) {
  auto* p = static_cast<bd_plugin*>(os_zalloc(sizeof(bd_plugin)));
  if (!p) return nullptr;
  LOG_DBG("[%s] ==>\n", path);
  // The library is opened through the trust check, which refuses it with a warning on stderr.
  void* lib = bd_lib_dlopen_trusted(path, "plug-in");
  if (!lib) {
    LOG_DBG("os_dlopen2 [%s] error: %s\n", path, os_dlerror() ? os_dlerror() : "");
    os_free(p);
    return nullptr;
  }
  // The library stays loaded: its code may still be on a stack somewhere.
  bool ok = true;
  p->name_fn = reinterpret_cast<zq_disk_plug_name_fn>(os_dlsym(lib, "zq_disk_plug_name"));
  if (!p->name_fn) {
    LOG_DBG("os_dlsym [%s] zq_disk_plug_name failed\n", path);
    ok = false;
  }
  if (ok) {
    p->name = p->name_fn();
    LOG_DBG("plugin_name=[%s]\n", p->name ? p->name : "");
    ok = p->name && *p->name && sym(lib, "zq_disk_plug_version", &p->version);
  }
  if (ok) {
    LOG_DBG("plugin_version=[%s]\n", p->version() ? p->version() : "");
    ok = sym(lib, "zq_disk_plug_support_exts", &p->support_exts);
  }
  if (ok) {
    LOG_DBG("exts=[%s]\n", p->support_exts() ? p->support_exts() : "");
    ok = sym(lib, "zq_disk_plug_support_open", &p->support_open);
  }
  if (ok) {
    LOG_DBG("support_open=[%d]\n", p->support_open());
    ok = sym(lib, "zq_disk_plug_init", &p->init);
  }
  if (ok) {
    // The record has static storage, so it outlives this call, and init runs before the remaining
    // entry points are looked up.
    static const zq_disk_plug_init_rec rec = {8, log2_plugin_printf};
    p->init(&rec);
    // Every one of these entry points is required; a single missing one fails the whole load.
    ok = sym(lib, "zq_disk_plug_probe", &p->probe) && sym(lib, "zq_disk_plug_open", &p->open) &&
         sym(lib, "zq_disk_plug_close", &p->close) && sym(lib, "zq_disk_plug_last_errno", &p->last_errno) &&
         sym(lib, "zq_disk_plug_fsize", &p->fsize) && sym(lib, "zq_disk_plug_sector_size", &p->sector_size) &&
         sym(lib, "zq_disk_plug_is_fixed_size", &p->is_fixed_size) && sym(lib, "zq_disk_plug_pread", &p->pread) &&
         sym(lib, "zq_disk_plug_pwrite", &p->pwrite);
  }
  // A missing sync does not fail the load: the zeroed allocation leaves p->sync null.
  if (ok) sym(lib, "zq_disk_plug_sync", &p->sync);  // optional
  // The driver and the copy of path are allocated only after all required entry points are found.
  // On any failure p is freed, but the library stays loaded.
  auto* drv = ok ? static_cast<bd_drv*>(os_zalloc(sizeof(bd_drv))) : nullptr;
  p->path = drv ? os_strdup(path) : nullptr;
  if (!drv || !p->path) {
    os_free(drv);
    os_free(p);
    return nullptr;
  }
  p->kind = BD_COMM_PLUGIN;
  p->logged = 0;
  *drv = bd_comm_drv(BD_DRV_PLUGIN, p->name, p, bdrv_plugin_probe);
  drv->support_exts = p->support_exts();
  return drv;
}

// Frees the path copy, the bd_plugin and the driver, but never unloads the library. A null driver
// is ignored.
void bd_plugin_free(const bd_drv* drv) {
  if (!drv) return;
  auto* p = static_cast<bd_plugin*>(drv->priv);
  if (p) os_free(p->path);
  os_free(p);
  os_free(const_cast<bd_drv*>(drv));
}
