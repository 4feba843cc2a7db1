/*
 * Derives a host identity from the adapter addresses listed under /sys/class/net. Each address
 * text is parsed into six bytes and packed into a 64-bit number, which is kept when its first
 * three bytes are not all zero. The list may be sorted, and its first entry becomes the host id.
 * That id is shown as hex text and mixed with caller text into an MD5 digest. The text results
 * live in static buffers that the next call overwrites.
 */
#include "libpal/os/os_host.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "libpal/hash/md5.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

// Packs the first six bytes, most significant first, and ignores any extra bytes; a length outside
// 6..8 gives 0. Example: 00:1a:2b:3c:4d:5e gives 0x001a2b3c4d5e.
uint64_t os_mac_to_u64(const uint8_t* bytes, size_t len) {
  if (!bytes || len < 6 || len > 8) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < 6; i++) v = (v << 8) | bytes[i];
  return v;
}

int os_mac_parse(const char* text, uint8_t out[6]) {
  unsigned b[6];
  // Each field takes at most two hex digits; with fewer than six fields matched, out is left
  // untouched and -1 is returned.
  if (!text || sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
    return -1;
  for (int i = 0; i < 6; i++) out[i] = static_cast<uint8_t>(b[i]);
  return 0;
}

// The vendor part of a real adapter's address is never all zero.
static bool mac_usable(uint64_t mac) { return (mac >> 24) != 0; }

// Entries come in readdir order; names starting with '.' and paths that would not fit are skipped,
// and a failed push_back ends the scan with the list built so far.
pl_u64_array* os_mac_list() {
  DIR* dir = opendir("/sys/class/net");
  if (!dir) return nullptr;
  pl_u64_array* list = pl_u64_array_new(0);
  while (list) {
    const dirent* de = readdir(dir);
    if (!de) break;
    if (de->d_name[0] == '.') continue;
    char path[512];
    if (str_sprintf_s(path, sizeof path, "/sys/class/net/%s/address", de->d_name) >=
        static_cast<int>(sizeof path))
      continue;
    FILE* f = fopen(path, "re");
    if (!f) continue;
    char line[128] = "";
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    uint8_t mac[6];
    if (!got || os_mac_parse(line, mac) != 0) continue;
    const uint64_t v = os_mac_to_u64(mac, sizeof mac);
    if (mac_usable(v) && pl_u64_array_push_back(list, v) != 0) break;
  }
  closedir(dir);
  return list;
}

pl_u64_array* os_mac_get(int order) {
  pl_u64_array* list = os_mac_list();
  // Order 1 passes 0 and order 2 passes 1 to pl_u64_array_sort; any other order keeps the
  // directory order.
  if (list && (order == 1 || order == 2)) pl_u64_array_sort(list, order == 2 ? 1 : 0);
  return list;
}

// 0 when there is no list or it is empty; the list is freed either way.
static uint64_t hostid_of(int order) {
  pl_u64_array* list = os_mac_get(order);
  uint64_t v = 0;
  if (list && list->count > 0) v = list->items[0];
  pl_u64_array_free(list);
  return v;
}

uint64_t os_get_hostid() { return hostid_of(0); }
uint64_t os_get_hostid_min() { return hostid_of(1); }
uint64_t os_get_hostid_max() { return hostid_of(2); }

const char* os_get_hostid_text() {
  static char text[256];
  // Hex without leading zeros, so 0x001a2b3c4d5e prints as "1a2b3c4d5e".
  str_sprintf_s(text, sizeof text, "%llx", static_cast<unsigned long long>(os_get_hostid()));
  return text;
}

void os_get_hostname(char* out, size_t size) {
  if (!out || !size) return;
  char name[256] = "";
  // The buffer starts all zero and gethostname gets one byte less, so a truncated name still ends
  // in NUL.
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  if (name[0] == '\0' || strcmp(name, "(none)") == 0) str_safecopy(name, sizeof name, "none");
  str_safecopy_trunc(out, size, name);
}

// Two MD5 passes: the host id text becomes 32 hex digits, then "text<TAB>digits" is hashed into
// the static result; a null text counts as empty.
const char* os_host_digest(const char* text) {
  static char digest[256];
  char host[33], mixed[512];
  pl_md5_str_hex(os_get_hostid_text(), host);
  str_sprintf_s2(mixed, sizeof mixed, "%s\t%s", text ? text : "", host);
  pl_md5_str_hex(mixed, digest);
  return digest;
}
