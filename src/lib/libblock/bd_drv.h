// Block driver descriptor: the slots through which the block layer
// reaches one kind of storage, and the record a driver's open slot receives.
//
// Descriptors are static tables, one per driver, each at the end of its
// driver's source file. An empty slot means "not supported". Offsets that
// reach a driver are absolute (the volume start already added); -1 means the
// current position.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct bd_dev;
struct errp_rec;

// Driver type numbers.
enum : int32_t {
  BD_DRV_FILE = 1,
  BD_DRV_KMEM = 2,
  BD_DRV_MEM = 3,
  BD_DRV_ZQSD = 4,
  BD_DRV_CURL = 5,
  BD_DRV_ZQZ = 6,
  BD_DRV_ZQI = 7,
  BD_DRV_VDI = 8,
  BD_DRV_VMDK2 = 9,
  BD_DRV_SMIF = 10,
  BD_DRV_AFF4 = 11,
  BD_DRV_PLUGIN = 12,
};

// What an open slot receives. The driver writes fsize, keeps_position and,
// where it knows one and the device's is 0, sector_size into `dev`.
struct bd_open_args {
  // Set by the owner, from another thread, to give up long work; may be null.
  volatile int32_t* abort;
  uint32_t flags;  // file-layer open flags plus BD_OPEN_* bits
  int32_t vol_idx;
  bd_dev* dev;
  void* priv;        // the descriptor's private word
  const char* name;  // the name as the caller passed it
};

// Slots a descriptor leaves out are empty.
struct bd_drv {
  int32_t type = 0;
  void* priv = nullptr;
  const char* name = nullptr;
  const char* support_exts = nullptr;                               // informational
  int (*support_open)(const char* name, uint32_t flags) = nullptr;  // informational
  // 0 when the driver serves the name.
  int (*bdrv_probe)(const char* name, uint32_t flags, void* priv) = nullptr;
  // The driver handle, or null with the device's last error filled.
  void* (*bdrv_open)(const char* name, bd_open_args* args) = nullptr;
  int (*bdrv_close)(void* handle) = nullptr;
  // Bytes read (0 at the end), or -1 with the device's last error.
  ssize_t (*bdrv_read)(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len) = nullptr;
  ssize_t (*bdrv_readz)(bd_dev* dev, void* handle, int64_t offset, void* buf, size_t len,
                        uint32_t* zlen) = nullptr;
  ssize_t (*bdrv_write)(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len) = nullptr;
  ssize_t (*bdrv_writez)(bd_dev* dev, void* handle, int64_t offset, const void* buf, size_t len,
                         uint32_t zlen) = nullptr;
  int64_t (*bdrv_size)(bd_dev* dev, void* handle) = nullptr;
  // Control codes that reach the driver; unknown codes answer -37.
  int (*bdrv_ioctl)(bd_dev* dev, void* handle, int code, void* rec, int len) = nullptr;
  // A positioned read that several threads may make at once on one handle
  // whose open set reads_shared: bytes read (0 at the end), or -1 with errp
  // filled. Drivers with BD_CAP_SHARED_READ have it.
  ssize_t (*bdrv_read_shared)(void* handle, int64_t offset, void* buf, size_t len, errp_rec* errp) = nullptr;
};

// The built-in drivers. Their constructors start what the driver stands on
// and give the descriptor the registry registers; the exit hooks run when
// the registry stops (the file and RAM disk drivers have none).
extern const bd_drv bd_drv_file;
extern const bd_drv bd_drv_mem;
extern const bd_drv bd_drv_kmem;
extern const bd_drv bd_drv_zqsd;
extern const bd_drv bd_drv_zqz;
extern const bd_drv bd_drv_vdi;
extern const bd_drv bd_drv_vmdk2;
extern const bd_drv bd_drv_smif;
const bd_drv* bd_file_init();
const bd_drv* bd_mem_init();
const bd_drv* bd_kmem_init();
const bd_drv* bd_zqsd_init();
void bd_zqsd_exit();
const bd_drv* bd_zqz_init();
void bd_zqz_exit();
const bd_drv* bd_zqi_init();
void bd_zqi_exit();
const bd_drv* bdrv_curl_init();
void bdrv_curl_exit();
const bd_drv* bd_vdi_init();
void bd_vdi_exit();
const bd_drv* bd_smif_init();
void bd_smif_exit();
const bd_drv* bd_vmdk2_init();
void bd_vmdk2_exit();
const bd_drv* bd_aff4_init();
void bd_aff4_exit();
