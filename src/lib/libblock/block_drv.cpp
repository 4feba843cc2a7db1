// The driver registry: which driver serves a device name.
#define LOG_TAG "block2"


#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_comm.h"
#include "libblock/bd_priv.h"
#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/libpal.h"
#include "libpal/memory/mem_vector.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_trust.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_var.h"
#include "libpal/string/str_vector.h"
#include "libzqcli/client.h"

namespace {

struct bd_registry {
  mem_vector drvs;     // built-in drivers in registration order
  const bd_drv* zqi;   // asked before all others
  mem_vector plugins;  // plug-in drivers in load order
  bool init;
  char prog_dir[4096];  // where plug-ins and settings beside the program live
  const bd_drv* file;
};

bd_registry g_reg;

// The built-in drivers in registration order; the probes ask them from the
// last to the first, so a driver for a narrower kind of name stands after
// the ones it must win against (vmdk2's writing before smif's reading, and
// all of them before the file driver, which serves any plain path).
struct builtin {
  const bd_drv* (*init)();
  void (*exit)();       // may be none
  const bd_drv** keep;  // where the registry keeps this driver apart, or none
};

const builtin kBuiltins[] = {
    {bd_file_init, nullptr, &g_reg.file},
    {bd_mem_init, nullptr, nullptr},
    {bd_kmem_init, nullptr, nullptr},
    {bd_zqsd_init, bd_zqsd_exit, nullptr},
    {bd_zqz_init, bd_zqz_exit, nullptr},
    {bd_zqi_init, bd_zqi_exit, &g_reg.zqi},
    {bdrv_curl_init, bdrv_curl_exit, nullptr},
    {bd_vdi_init, bd_vdi_exit, nullptr},
    {bd_smif_init, bd_smif_exit, nullptr},
    {bd_vmdk2_init, bd_vmdk2_exit, nullptr},
    {bd_aff4_init, bd_aff4_exit, nullptr},
};

}  // namespace

int bd_init() {
  if (g_reg.init) return 0;
  pl_init();
  if (mem_vector_init(&g_reg.drvs) != 0 || mem_vector_init(&g_reg.plugins) != 0) {
    mem_vector_exit(&g_reg.drvs);
    LOG_ERR("bd_init: %s\n", verr2str(VERR_NO_MEMORY));
    return -1;
  }
  g_reg.init = true;
  bd_name_rule_register();
  if (os_exe_get_dir(g_reg.prog_dir, sizeof(g_reg.prog_dir)) != 0) g_reg.prog_dir[0] = 0;
  zq_conf_init();
  for (const builtin& b : kBuiltins) {
    const bd_drv* drv = b.init();
    if (b.keep) *b.keep = drv;
    bd_register_drv(drv);
  }
  return 0;
}

int bd_exit() {
  if (!g_reg.init) return 0;
  for (const builtin& b : kBuiltins)
    if (b.exit) b.exit();
  for (int32_t i = 0; i < g_reg.plugins.arr.count; ++i)
    bd_plugin_free(static_cast<const bd_drv*>(mem_vector_get(&g_reg.plugins, static_cast<uint32_t>(i))));
  mem_vector_exit(&g_reg.plugins);
  mem_vector_exit(&g_reg.drvs);
  g_reg.zqi = nullptr;
  g_reg.file = nullptr;
  // A later bd_init starts afresh.
  g_reg.init = false;
  return 0;
}

int bd_register_drv(const bd_drv* drv) {
  if (!g_reg.init || !drv) return -1;
  return mem_vector_push(&g_reg.drvs, const_cast<bd_drv*>(drv));
}

const bd_drv* bd_find_drv(const char* name, uint32_t flags) {
  if (!g_reg.init || !name) return nullptr;
  // Probed as it will be opened: trimmed and unquoted (bd_open2s). On the
  // heap: the probes run at every level of nested device opens.
  std::unique_ptr<char[]> work_buf(new (std::nothrow) char[URL_BUF_SIZE]);
  char* const work = work_buf.get();
  if (!work || str_safecopy_secret(work, URL_BUF_SIZE, name) != 0) return nullptr;
  url_text_normalize(work);
  auto accepts = [&](const bd_drv* d) {
    return d && d->bdrv_probe && d->bdrv_probe(work, flags, d->priv) == 0;
  };
  if (accepts(g_reg.zqi)) return g_reg.zqi;
  for (int32_t i = 0; i < g_reg.plugins.arr.count; ++i) {
    const auto* d = static_cast<const bd_drv*>(mem_vector_get(&g_reg.plugins, static_cast<uint32_t>(i)));
    if (accepts(d)) return d;
  }
  for (int32_t i = g_reg.drvs.arr.count; i-- > 0;) {
    const auto* d = static_cast<const bd_drv*>(mem_vector_get(&g_reg.drvs, static_cast<uint32_t>(i)));
    if (accepts(d)) return d;
  }
  return nullptr;
}

namespace {

const bd_drv* find_by_path(const char* name, uint32_t flags) {
  if (!name) return nullptr;
  if (strncmp(name, "///", 3) != 0) return bd_find_drv(name, flags);
  std::unique_ptr<char[]> url(new (std::nothrow) char[URL_BUF_SIZE]);
  if (!url || conf_client_path_2_url(name, url.get(), nullptr) != 0) return nullptr;
  return bd_find_drv(url.get(), flags);
}

}  // namespace

const bd_drv* bd_find_drv_by_path(const char* name) { return find_by_path(name, OS_FILE_RDONLY); }

int bd_get_drv_type(const char* name) {
  const bd_drv* d = bd_find_drv_by_path(name);
  return d ? d->type : 0;
}

const char* bd_get_drv_name(const char* name) {
  const bd_drv* d = bd_find_drv_by_path(name);
  return d ? d->name : "unkown";
}

const bd_drv* bd_get_open_drv(const char* name, uint32_t flags) {
  // A plain path opened without probing is always a file (bd_open2s).
  if (name && url_is_plain_path(name) && !(flags & BD_OPEN_PROBE) && g_reg.file) return g_reg.file;
  return find_by_path(name, flags);
}

const char* bd_get_open_drv_name(const char* name, uint32_t flags) {
  const bd_drv* d = bd_get_open_drv(name, flags);
  return d ? d->name : "unkown";
}

int bd_get_type(bd_dev* dev) { return dev && dev->drv ? dev->drv->type : 0; }

const char* bd_get_type_name(bd_dev* dev) { return dev && dev->drv ? dev->drv->name : "unkown"; }

int bd_load_conf_plugins(const char* ini_path) {
  if (!ini_path) return -1;
  // The list names libraries this process will load and run: it must come
  // from a file nobody else can change, and what is read is what was checked.
  char why[512];
  char* settings = os_cat_trusted(ini_path, why, sizeof why);
  if (!settings) {
    LOG_ERR("plug-in list [%s] refused: %s\n", ini_path, why);
    return -1;
  }
  conf_handle* h = conf_load_str(settings, 0);
  os_free(settings);
  if (!h) {
    LOG_VERB("load [%s] failed\n", ini_path);
    return -1;
  }
  const int rc = bd_load_plugins_conf(h);
  conf_free(h);
  return rc;
}

int bd_load_plugins_conf(conf_handle* h) {
  if (!h) return -1;
  str_vector* list = conf_get_list(h, "bd_plugins_load");
  std::string joined;
  for (uint32_t i = 0; list && i < list->len; ++i) (joined += list->items[i]) += '|';
  if (!joined.empty()) joined.pop_back();
  char text[4096];
  str_safecopy(text, sizeof(text), joined.c_str());
  LOG_VERB("bd_plug_list=[%s]\n", text);
  for (uint32_t i = 0; list && i < list->len; ++i) {
    if (const bd_drv* drv = libplugin_init(list->items[i])) {
      if (mem_vector_push(&g_reg.plugins, const_cast<bd_drv*>(drv)) != 0) bd_plugin_free(drv);
    }
  }
  str_vector_free(list);
  return 0;
}

int bd_is_iso_udf(const char* name) {
  bd_dev* dev = bd_open2s(name, OS_FILE_RDONLY | BD_OPEN_MARK, nullptr, nullptr);
  if (!dev) return 0;
  uint8_t sector[2048];
  const ssize_t n = bd_pread(dev, sector, sizeof(sector), 32768);
  bd_close(dev);
  if (n != static_cast<ssize_t>(sizeof(sector))) return 0;
  return memcmp(sector,
                "\x01"
                "CD001\x01",
                7) == 0 ||
         memcmp(sector,
                "\x00"
                "BEA01\x01",
                7) == 0;
}
