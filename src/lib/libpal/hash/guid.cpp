/*
 * Produces random 16-byte identifiers and their braced text form: guid_new_str draws the bytes
 * through guid_get_buf and formats them with guid_fmt_str.
 */
#include "libpal/hash/guid.h"

#include <sys/random.h>

#include <cerrno>

#include "libpal/os/os_assert.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_safe.h"

uint8_t* guid_get_buf(uint8_t* out, size_t len) {
  OS_ASSERT(len == 16);
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop asks again for the rest. A signal
  // interruption retries, and any other zero or negative result gives up.
  while (got < len) {
    const ssize_t n = getrandom(out + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG_ERRNO("getrandom failed: ");
      return nullptr;
    }
    got += static_cast<size_t>(n);
  }
  return out;
}

char* guid_fmt_str(const uint8_t* g, char* out, size_t len) {
  OS_ASSERT(len >= PL_GUID_MAX_STR);
  // Bytes 4..15 are printed as big-endian pairs, so the text keeps byte order: byte 4 gives the
  // first two hex digits of the second group.
  const auto be16 = [g](int at) { return static_cast<unsigned>(g[at] << 8 | g[at + 1]); };
  const unsigned head = static_cast<unsigned>(g[0]) << 24 | static_cast<unsigned>(g[1]) << 16 |
                        static_cast<unsigned>(g[2]) << 8 | g[3];
  str_sprintf_s(out, len, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", head, be16(4), be16(6), be16(8), be16(10),
                be16(12), be16(14));
  return out;
}

char* guid_new_str(char* out, size_t len) {
  OS_ASSERT(len >= PL_GUID_MAX_STR);
  uint8_t g[16];
  if (!guid_get_buf(g, sizeof(g))) {
    out[0] = '\0';
    return nullptr;
  }
  return guid_fmt_str(g, out, len);
}
