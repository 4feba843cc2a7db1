// What a write cache may stand on: a device whose size is known when it is
// opened.
#define LOG_TAG "zqi"

#include "libblock/bd.h"
#include "libzqi/zqi_inter.h"

int zqi_refuse_sizeless(const bd_dev_info& info, errp_rec* errp) {
  // A stream tells its size only at its end: the cache would be laid out
  // for the 0 bytes it shows at open, and the view would hold nothing of it.
  if (info.size_type != BLOCK_SIZE_UNLIMITED && !(info.cls & BD_CLASS_NO_SEEK)) return 0;
  ERRP_SET(errp, VERR_NOT_SUPPORTED,
           "wcache: the device is a stream (a pipe, a FIFO, a terminal or standard input), whose size is known "
           "only at its end, and a write cache covers a device of known size: copy the stream into a file and "
           "name that file");
  return -1;
}
