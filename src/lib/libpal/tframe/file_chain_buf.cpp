// The serving side of chained requests. Every length comes from a peer:
// each bound is checked in 64-bit arithmetic so that no 32-bit length can
// wrap it.
#include <cstdint>
#include <cstring>

#include "libpal/memory/memory.h"
#include "libpal/pal_log.h"
#include "libpal/tframe/file_chain.h"

namespace {

constexpr int kLe = 1;     // mem_get_*: little-endian
constexpr int kSetLe = 0;  // mem_set_*: little-endian

// The request must be the 8-byte base plus whole entries.
bool check_head(uint32_t req_len, errp_rec* errp) {
  // For a read request under 8 bytes, lbs is req_len itself; otherwise it is the remainder, modulo
  // 8, of the bytes after the base. A req_len of 24 passes with two entries, while 20 fails with
  // lbs 4.
  const uint32_t lbs = req_len < 8 ? req_len : (req_len - 8) % 8;
  if (req_len >= 8 && lbs == 0) return true;
  LOG_ERR("lbs=%d <8\n", (int)lbs);
  if (errp != nullptr) ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", (int)lbs);
  return false;
}

void report_io(void* file, const file_chain_io* io, errp_rec* errp) {
  if (io->error != nullptr && errp != nullptr) io->error(file, errp);
}

}  // namespace

// Each entry reserves its 4-byte length and its full len in reply before being read. With capacity
// 64 and lengths 20, 20, 20, the third needs 72 bytes, so the whole request fails rather than
// returning part. Without io or its pread, each length is written as asked and the data bytes of
// reply are left untouched.
int file_chain_cpread_buf(void* file, const file_chain_io* io, const uint8_t* req, uint32_t req_len,
                          uint8_t* reply, uint32_t capacity, errp_rec* errp) {
  if (req == nullptr || !check_head(req_len, errp)) return -1;
  if (capacity > INT32_MAX) capacity = INT32_MAX;  // the result is an int
  const int64_t base = static_cast<int64_t>(mem_get_u64(kLe, req, 0));
  uint64_t olen = 0;
  for (uint32_t pos = 8; pos < req_len; pos += 8) {
    const uint32_t off = mem_get_u32(kLe, req, pos);
    const uint32_t len = mem_get_u32(kLe, req, pos + 4);
    if (olen + len + 4 > capacity) {
      LOG_ERR("len=%d error: Data may be incorrect\n", (int)len);
      if (errp != nullptr) ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
      return -1;
    }
    ssize_t n = len;
    if (io != nullptr && io->pread != nullptr) {
      n = io->pread(file, reply + olen + 4, len, base + off);
      if (n < 0) {
        report_io(file, io, errp);
        return -1;
      }
    }
    mem_set_u32(kSetLe, reply, olen, static_cast<uint32_t>(n));
    olen += 4 + static_cast<uint64_t>(n);
    // A short read is the last entry of the reply; later entries are neither read nor reported.
    if (static_cast<uint64_t>(n) < len) break;
  }
  return static_cast<int>(olen);
}

int file_chain_cpwrite_buf(void* file, const file_chain_io* io, const uint8_t* req, uint32_t req_len,
                           uint8_t* reply, uint32_t capacity, errp_rec* errp) {
  if (req == nullptr || req_len < 8) {
    // This only reports the short head; with a null req and 8 or more bytes it logs lbs 0.
    check_head(req_len < 8 ? req_len : 0, errp);
    return -1;
  }
  const int64_t base = static_cast<int64_t>(mem_get_u64(kLe, req, 0));
  if (capacity > INT32_MAX) capacity = INT32_MAX;
  uint64_t olen = 0;
  uint64_t pos = 8;
  while (pos < req_len) {
    const uint64_t left = req_len - pos;
    const uint32_t len = left >= 8 ? mem_get_u32(kLe, req, pos + 4) : 0;
    // Entries here carry their data, so each needs its 8-byte header and len bytes within what is
    // left. A req_len of 26 holds one 10-byte entry, but a length field of 12 fails.
    if (left < 8 || 8 + static_cast<uint64_t>(len) > left) {
      const auto lbs = static_cast<int>(left < 8 ? left : left - 8);
      LOG_ERR("lbs=%d <8\n", lbs);
      if (errp != nullptr) ERRP_SET(errp, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", lbs);
      return -1;
    }
    // Only 4 bytes per entry go into reply.
    if (olen + 4 > capacity) {
      LOG_ERR("olen=%d error: Data may be incorrect\n", (int)olen);
      if (errp != nullptr) ERRP_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
      return -1;
    }
    const uint32_t off = mem_get_u32(kLe, req, pos);
    ssize_t n = len;
    if (io != nullptr && io->pwrite != nullptr) {
      n = io->pwrite(file, req + pos + 8, len, base + off);
      if (n < 0) {
        report_io(file, io, errp);
        return -1;
      }
    }
    mem_set_u32(kSetLe, reply, olen, static_cast<uint32_t>(n));
    olen += 4;
    pos += 8 + static_cast<uint64_t>(len);
    // A short write is the last entry reported; the rest of the request is not written.
    if (static_cast<uint64_t>(n) < len) break;
  }
  return static_cast<int>(olen);
}
