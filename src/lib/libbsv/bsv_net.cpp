// Builds and checks structured-record packets for a UDP collector. bsv_net_pack fills the header
// from the process-wide app info, appends the host name and the record, then the CRC, and
// scrambles the result when the scramble switch is on. A receiver calls bsv_parse_net_type first,
// which unscrambles the buffer in place and checks the CRC and the length, and only then
// bsv_net_decode_head to locate the fields. The key is shared under a mutex and the switch is an
// atomic, so either may change while other threads pack.
#define LOG_TAG "bsv"
#include "libbsv/bsv_net.h"

#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"
#include "libpal/app_info.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/hash/rc4.h"
#include "libpal/libpal.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"

namespace {

// Default obfuscation key; sender and collector must agree on it.
const uint8_t kDefaultKey[16] = {0x7a, 0x71, 0x64, 0x64, 0x2d, 0x62, 0x73, 0x76,
                                 0x2d, 0x6c, 0x6f, 0x67, 0x2d, 0x6b, 0x65, 0x79};

std::atomic<int> g_scramble{0};
std::mutex g_key_lock;
uint8_t g_key[256];
size_t g_key_len = 0;

// Each call starts a fresh RC4 state from a key read under the lock. The same call therefore both
// scrambles and unscrambles, and a concurrent bsv_net_set_key cannot tear the key mid-read.
void crypt(uint8_t* p, size_t n) {
  rc4_state st;
  {
    std::lock_guard<std::mutex> g(g_key_lock);
    if (g_key_len) rc4_init(&st, g_key, g_key_len);
    else rc4_init(&st, kDefaultKey, sizeof kDefaultKey);
  }
  rc4_crypt(&st, p, p, n);
}

// mem_set_* write big-endian for a nonzero flag, mem_get_* read it for 0.
void put16(uint8_t* p, size_t off, uint16_t v) { mem_set_u16(1, p, off, v); }
void put32(uint8_t* p, size_t off, uint32_t v) { mem_set_u32(1, p, off, v); }
void put64(uint8_t* p, size_t off, uint64_t v) { mem_set_u64(1, p, off, v); }

}  // namespace

void bsv_net_set_scramble(int on) { g_scramble.store(on ? 1 : 0); }

int bsv_net_set_key(const void* key, size_t len) {
  std::lock_guard<std::mutex> g(g_key_lock);
  if (!key) {
    g_key_len = 0;
    return 0;
  }
  if (len == 0 || len > sizeof g_key) return -1;
  memcpy(g_key, key, len);
  g_key_len = len;
  return 0;
}

void bsv_net_scramble(uint8_t* pkt, size_t len) {
  // The magic and flags bytes stay plain so a receiver can read bit 2 before unscrambling; packets
  // of 4 bytes or fewer are left unchanged.
  if (pkt && len > 4) crypt(pkt + 4, len - 4);
}

int bsv_net_pack(uint8_t* pkt, int type_id, const void* rec, size_t len) {
  CHK_ASSERT(pkt != NULL, -1);
  const bool scramble = g_scramble.load() != 0;
  memcpy(pkt, "bsv", 3);
  // Big-endian and CRC are always set, giving 7 with scrambling and 3 without.
  pkt[3] = static_cast<uint8_t>((scramble ? 6 : 2) | 1);
  put16(pkt, 6, 6);
  // The app id is looked up from the app name on the first pack and cached in g_app.
  if (g_app.app_id == 0) g_app.app_id = static_cast<uint16_t>(bsv_app_name_2_id(g_app.app_name));
  put64(pkt, 8, pl_host_id());
  put64(pkt, 16, g_app.bid);
  put64(pkt, 24, static_cast<uint64_t>(g_app.stime));
  put32(pkt, 32, g_app.ver_id);
  put16(pkt, 36, g_app.app_id);
  pkt[38] = g_app.os_id;
  pkt[39] = g_app.arch_id;
  put16(pkt, 40, static_cast<uint16_t>(type_id ? type_id : bsv_reg_log_id()));
  // The host name is sent with its terminating byte; decode_head finds where the record starts
  // from the first zero after the header.
  const size_t hlen = strnlen(g_app.hostname, sizeof g_app.hostname - 1) + 1;
  const iovec pieces[] = {{const_cast<char*>(g_app.hostname), hlen}, {const_cast<void*>(rec), rec ? len : 0}};
  // One byte is kept for the CRC. Total length is 42 plus the packed bytes plus 1, so a packet
  // never exceeds BSV_NET_MAX and a long record is truncated.
  const size_t room = BSV_NET_MAX - BSV_NET_HEAD - 1;
  const int n = mem_pack_iov_trunc(pkt + BSV_NET_HEAD, room, pieces, 2);
  if (n < 0) return -1;
  const size_t total = BSV_NET_HEAD + static_cast<size_t>(n) + 1;
  put16(pkt, 4, static_cast<uint16_t>(total));
  // The CRC covers bytes 3 to total-2 and is computed before scrambling, so a receiver checks it
  // after unscrambling.
  pkt[total - 1] = hash_crc8(pkt + 3, total - 4, 0);
  if (scramble) bsv_net_scramble(pkt, total);
  return static_cast<int>(total);
}

int bsv_parse_net_type(uint8_t* pkt, size_t len) {
  if (!pkt || len < BSV_NET_MIN) {
    LOG_DBG("len=%d error: len<%d \n", static_cast<int>(len), static_cast<int>(BSV_NET_MIN));
    return -1;
  }
  if (memcmp(pkt, "bsv", 3) != 0) {
    LOG_DBG("magic 0x%x-0x%x-0x%x error\n", pkt[0], pkt[1], pkt[2]);
    return -1;
  }
  // Any nonzero version nibble is rejected.
  if (pkt[3] >= 16) {
    LOG_DBG("ver=%d not supportd\n", pkt[3] >> 4);
    return -1;
  }
  // Unscrambles the caller's buffer in place; a later decode reads plain bytes.
  if (pkt[3] & 4) bsv_net_scramble(pkt, len);
  if ((pkt[3] & 2) && hash_crc8(pkt + 3, len - 4, 0) != pkt[len - 1]) {
    LOG_DBG("crc check failed\n");
    return -1;
  }
  const int flag = (pkt[3] & 1) ? 0 : 1;
  const uint16_t dlen = mem_get_u16(flag, pkt, 4);
  // The length field must equal the received length exactly; a truncated or padded datagram fails.
  if (dlen != len) {
    LOG_DBG("len=%d dlen=%d endian=%d error: len!=dlen\n", static_cast<int>(len), dlen, pkt[3] & 1);
    return -1;
  }
  return mem_get_u16(flag, pkt, 6);
}

int bsv_net_parse_type(uint8_t* pkt, size_t len) { return bsv_parse_net_type(pkt, len); }

int bsv_net_decode_head(const uint8_t* pkt, size_t len, bsv_value* dec, bsv_net_info* out) {
  CHK_ASSERT(pkt != NULL && dec != NULL && out != NULL, -1);
  if (len < BSV_NET_MIN) return -1;
  // The CRC byte, when present, is not part of the data.
  const size_t end = (pkt[3] & 2) ? len - 1 : len;
  const uint8_t* head = pkt + 8;
  const size_t hlen = end - 8;
  *out = {};
  out->sid = bsv_value_get_u64(dec, head, hlen, 0);
  out->bid = bsv_value_get_u64(dec, head, hlen, 1);
  out->stime = bsv_value_get_u64(dec, head, hlen, 2);
  out->ver_id = bsv_value_get_u32(dec, head, hlen, 3);
  out->app_id = bsv_value_get_u16(dec, head, hlen, 4);
  out->os_id = bsv_value_get_u8(dec, head, hlen, 5);
  out->arch_id = bsv_value_get_u8(dec, head, hlen, 6);
  out->type_id = bsv_value_get_u16(dec, head, hlen, 7);
  // With no zero byte after the header there is no host name end, so the packet is refused.
  const void* nul = memchr(pkt + BSV_NET_HEAD, 0, end - BSV_NET_HEAD);
  if (!nul) return -1;
  out->hostname = reinterpret_cast<const char*>(pkt + BSV_NET_HEAD);
  out->data = static_cast<const uint8_t*>(nul) + 1;
  out->data_len = static_cast<size_t>(pkt + end - out->data);
  return 0;
}
