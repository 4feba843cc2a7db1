// Hashing, counting, fill and chained I/O on a device.
#define LOG_TAG "block2"

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

void bd_jobs_close(bd_dev* dev) {
  if (dev->hash) file_hash_close(dev->hash);
  if (dev->bcount) file_bcount_close(dev->bcount);
  dev->hash = nullptr;
  dev->bcount = nullptr;
}
