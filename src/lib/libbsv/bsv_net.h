// Structured-record packets for a UDP collector.
//
// A packet is "bsv", a flags byte (bit 0 big-endian, bit 1 CRC-8 present,
// bit 2 scrambled, bits 4-7 version 0), the total length, the header type
// 6, the sender's header record (ids, host name) and the carried record,
// then a CRC-8 over bytes 3 to the one before it. All fields big-endian.
//
// Scrambling is RC4 obfuscation of bytes 4 to the end under a shared key
// (a setting with a built-in default): it hides nothing from anyone who has
// the program. Neither it nor the CRC authenticates a packet; a receiver
// checks every length itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct bsv_value;

constexpr size_t BSV_NET_MAX = 1472;
constexpr size_t BSV_NET_HEAD = 42;  // up to the host name
constexpr size_t BSV_NET_MIN = BSV_NET_HEAD + 1;

struct bsv_net_info {
  uint64_t sid, bid, stime;
  uint32_t ver_id;
  uint16_t app_id;
  uint8_t os_id, arch_id;
  uint16_t type_id;
  const char* hostname;  // inside the packet
  const uint8_t* data;   // the carried record, inside the packet
  size_t data_len;
};

// Builds a packet into pkt (BSV_NET_MAX bytes); its length or -1.
int bsv_net_pack(uint8_t* pkt, int type_id, const void* rec, size_t len);
// Checks a received packet (unscrambling it in place); the header type or -1.
int bsv_net_parse_type(uint8_t* pkt, size_t len);
int bsv_parse_net_type(uint8_t* pkt, size_t len);
void bsv_net_scramble(uint8_t* pkt, size_t len);
void bsv_net_set_scramble(int on);
// The obfuscation key (1 to 256 bytes); null restores the default.
int bsv_net_set_key(const void* key, size_t len);
// The header fields of a checked packet; 0 or -1.
int bsv_net_decode_head(const uint8_t* pkt, size_t len, bsv_value* head_dec, bsv_net_info* out);
