// streamOptimized VMDK files opened for writing (name ending in ".vmdk")
// through the table-driven slots; VMDK files opened for reading go to the
// image driver. The back end is the VMDK writer.
#define LOG_TAG "block2"

#include "libblock/bd_comm.h"
#include "libblock/bd_priv.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libvmdk/libvmdk.h"

namespace {

int bdrv_vmdk2_probe(const char* name, uint32_t flags, void*) {
  if (flags & OS_FILE_RDONLY) return -1;
  std::string path;
  return bd_local_path(name, &path) && str_iends_with(path.c_str(), ".vmdk") ? 0 : -1;
}

}  // namespace

extern const bd_drv bd_drv_vmdk2;

const bd_comm_ops bd_vmdk2_ops = {
    .kind = BD_COMM_OPS,
    .drv = &bd_drv_vmdk2,
    .open = vmdk_comm_open,
    .close = vmdk_comm_close,
    .size = vmdk_comm_size,
    .sector_size = vmdk_comm_sector_size,
    .cls = vmdk_comm_class,
    .pread = vmdk_comm_pread,
    .pwrite = vmdk_comm_pwrite,
    .sync = vmdk_comm_sync,
    .finish = vmdk_comm_finish,
    .abandon = nullptr,
};

const bd_drv bd_drv_vmdk2 = bd_comm_drv(BD_DRV_VMDK2, "vmdk2", &bd_vmdk2_ops, bdrv_vmdk2_probe);

const bd_drv* bd_vmdk2_init() { return &bd_drv_vmdk2; }

void bd_vmdk2_exit() {}
