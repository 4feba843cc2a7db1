// The capabilities of the built-in driver types.
#include "libblock/bd_caps.h"

#include "libblock/bd.h"
#include "libzqz/libzqz.h"

namespace {

// One row per built-in driver type: its type and its capability bits.
struct drv_caps {
  int32_t type;
  uint32_t caps;
};

constexpr drv_caps kCaps[] = {
    {BD_DRV_FILE, BD_CAP_CHAIN | BD_CAP_GROWS | BD_CAP_PURE_READ | BD_CAP_SHARED_READ},
    {BD_DRV_KMEM, BD_CAP_SIZE_ONLY},
    {BD_DRV_ZQSD, BD_CAP_SERVER_JOBS | BD_CAP_GROWS},
    {BD_DRV_CURL, BD_CAP_LIB_CURL | BD_CAP_READ_ONLY},
    {BD_DRV_VDI, BD_CAP_READ_ONLY},
    {BD_DRV_AFF4, BD_CAP_READ_ONLY},
    {BD_DRV_ZQZ, BD_CAP_PACKED_IMAGE | BD_CAP_PURE_READ | BD_CAP_WRITES_BEHIND | BD_CAP_APPENDS |
                     BD_CAP_UNALIGNED_WRITES | BD_CAP_GROWS_KEPT},
    {BD_DRV_SMIF, BD_CAP_LIB_BY_FORMAT | BD_CAP_WHOLE_SECTORS | BD_CAP_STORES_DIGESTS | BD_CAP_SOURCE_KEYS |
                      BD_CAP_DROPS_UNFINISHED | BD_CAP_PACK_LEVEL | BD_CAP_APPENDS},
    {BD_DRV_VMDK2, BD_CAP_WHOLE_SECTORS | BD_CAP_SOURCE_KEYS | BD_CAP_PACK_LEVEL | BD_CAP_APPENDS |
                       BD_CAP_SIZED_LAYOUT},
    {BD_DRV_ZQI, BD_CAP_SECTOR_WRITES | BD_CAP_DROPS_UNFINISHED},
};

// Returns the bits of the first row whose type matches; a null driver or a type without a row
// gives 0.
uint32_t caps_of(const bd_drv* drv) {
  if (!drv) return 0;
  for (const drv_caps& row : kCaps)
    if (row.type == drv->type) return row.caps;
  return 0;
}

}  // namespace

// Every requested bit must be present; with caps 0 the answer is true for any driver, a null one
// included.
bool bd_drv_can(const bd_drv* drv, uint32_t caps) { return (caps_of(drv) & caps) == caps; }

// Only ZQZ images have a block length bound.
uint32_t bd_drv_block_len_max(const bd_drv* drv) { return drv && drv->type == BD_DRV_ZQZ ? ZQZ_BLOCK_LEN_MAX : 0; }

bool bd_dev_can(const bd_dev* dev, uint32_t caps) { return dev && bd_drv_can(dev->drv, caps); }

// All four must hold: driver capability, the open's reads_shared mark, no cipher, and a shared
// read slot.
bool bd_dev_reads_shared(const bd_dev* dev) {
  return bd_dev_can(dev, BD_CAP_SHARED_READ) && dev->reads_shared && !dev->cipher && dev->drv->bdrv_read_shared;
}

bool bd_jobs_on_server(const bd_dev* dev) { return bd_dev_can(dev, BD_CAP_SERVER_JOBS) && !dev->cipher; }

// 1 or 0 rather than bool.
int bd_is_packed_image(bd_dev* dev) { return bd_dev_can(dev, BD_CAP_PACKED_IMAGE) ? 1 : 0; }
