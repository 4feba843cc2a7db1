#define LOG_TAG "block2"

#include "libblock/bd_mem_common.h"

#include <cstring>

#include "libblock/bd.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_url.h"

bool bd_mem_name_is(const char* name, const char* host) {
  if (url_get_type(name) != URL_TYPE_DEV) return false;
  char h[URL_PART_SIZE];
  return url_get_host(name, h) >= 0 && strcmp(h, host) == 0;
}

int64_t bd_mem_percent(int64_t percent) {
  const unsigned __int128 avail = os_mem_get_avail();
  // The product is taken in 128 bits, so it cannot overflow before the division: 16 GiB at 50
  // gives 8 GiB.
  return static_cast<int64_t>(avail * static_cast<uint64_t>(percent) / 100);
}
