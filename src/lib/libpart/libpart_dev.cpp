// The partition reader's entry from device names.
#define LOG_TAG "part"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/string/str_safe.h"
#include "libpart/libpart.h"

int libpart_get(const char* path, uint32_t open_flags, part_list* list, char* errtext) {
  (void)open_flags;
  (void)list;
  // Devices are opened through the block layer, which this build lacks.
  LOG_DBG("open [%s] error: %s\n", path, verr2str(-37));
  str_safecopy(errtext, 4096, verr2str(-37));
  return -37;
}

int libpart_get_vol(const char* path, uint32_t open_flags, int vol_idx, int64_t* start, int64_t* size,
                    char* errtext) {
  part_list list{};
  const int rc = libpart_get(path, open_flags, &list, errtext);
  if (rc != 0) return rc;
  const int vrc = libpart_list_vol(&list, vol_idx, start, size, errtext);
  libpart_free(&list);
  return vrc;
}
