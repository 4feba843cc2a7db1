// zqi devices (a name with the query key "wcache", or a ".zqi" project
// file) through the table-driven slots.
#define LOG_TAG "block2"

#include "libblock/bd_comm.h"
#include "libblock/bd_priv.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libzqi/libzqi.h"

namespace {

// Adapts zqi_open to the open slot of bd_comm_ops, passing every argument through unchanged.
void* zqi_open_slot(const char* path, uint32_t oflags, volatile int32_t* abort, errp_rec* errp, const char* given,
                    bd_open_args* args) {
  return zqi_open(path, oflags, abort, errp, given, args);
}

// The slot reports 0 whatever zqi_close does.
int zqi_close_slot(void* h) {
  zqi_close(h);
  return 0;
}

int bdrv_zqi_probe(const char* name, uint32_t, void*) {
  // The "wcache" query key claims a name before its path is looked at; otherwise only a local path
  // ending in ".zqi" is claimed.
  if (url_query_exist(name, "wcache")) return 0;
  std::string path;
  return bd_local_path(name, &path) && str_iends_with(path.c_str(), ".zqi") ? 0 : -1;
}

}  // namespace

// Declared first because bd_zqi_ops points at this driver, which is itself built from bd_zqi_ops.
extern const bd_drv bd_drv_zqi;

// The class and finish slots are left empty.
const bd_comm_ops bd_zqi_ops = {
    .kind = BD_COMM_OPS,
    .drv = &bd_drv_zqi,
    .open = zqi_open_slot,
    .close = zqi_close_slot,
    .size = zqi_size,
    .sector_size = zqi_sector_size,
    .cls = nullptr,
    .pread = zqi_pread,
    .pwrite = zqi_pwrite,
    .sync = zqi_sync,
    .finish = nullptr,
    .abandon = zqi_abandon,
};

const bd_drv bd_drv_zqi = bd_comm_drv(BD_DRV_ZQI, "zqi", &bd_zqi_ops, bdrv_zqi_probe);

const bd_drv* bd_zqi_init() { return &bd_drv_zqi; }

void bd_zqi_exit() {}
