// Network and image drivers stand on libraries that a local copy never
// needs; they are mapped here, before the driver's open, so that a missing
// one fails that open with a message naming its package.
#define LOG_TAG "block2"

#include "libblock/bd_lazy.h"

#include "libblock/bd_caps.h"
#include "libblock/bd_smif.h"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_dl_lazy.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

#ifdef ZQ_LAZY_LIBS
extern "C" {
extern os_dl_lazy zq_dlshim_curl, zq_dlshim_ewf, zq_dlshim_vmdk, zq_dlshim_vhdi, zq_dlshim_qcow,
    zq_dlshim_smraw;
}

namespace {

os_dl_lazy* smif_lib(int32_t kind) {
  switch (kind) {
    case SMIF_VMDK: return &zq_dlshim_vmdk;
    case SMIF_VHDI: return &zq_dlshim_vhdi;
    case SMIF_EWF: return &zq_dlshim_ewf;
    case SMIF_SMRAW: return &zq_dlshim_smraw;
    case SMIF_QCOW: return &zq_dlshim_qcow;
    default: return nullptr;
  }
}

}  // namespace

int bd_drv_load_libs(const bd_drv* drv, const char* name, errp_rec* errp) {
  if (bd_drv_can(drv, BD_CAP_LIB_CURL)) return os_dl_lazy_load(&zq_dlshim_curl, errp);
  if (!bd_drv_can(drv, BD_CAP_LIB_BY_FORMAT)) return 0;
  char path[URL_BUF_SIZE];
  if (url_get_path(name, path, sizeof(path)) != 0) return 0;  // the driver's open reports it
  path_normalize(path);
  const bd_smif_ops* o = smif_ops_find(path);
  os_dl_lazy* lib = o ? smif_lib(o->kind) : nullptr;
  if (!lib) return 0;
  const bool first = !__atomic_load_n(&lib->loaded, __ATOMIC_ACQUIRE);
  if (os_dl_lazy_load(lib, errp) != 0) return -1;
  if (first) LOG_VERB("lib%s ver=%s\n", o->name, o->get_version());
  return 0;
}
#else
int bd_drv_load_libs(const bd_drv*, const char*, errp_rec*) { return 0; }
#endif
