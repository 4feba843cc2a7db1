// The builder: plain attributes appended behind the current head, nesting,
// and the byte-order helpers.
#define LOG_TAG "blob"
#include <cstring>

#include "libblobmsg/blob_priv.h"
#include "libblobmsg/blobmsg.h"
#include "libpal/env/malloc.h"

namespace {

// Positions kept across a reallocation are offsets with this added, so that
// a cookie is never a null pointer.
constexpr uintptr_t kCookie = 0x01234567;

// Positions are kept as offsets into buf because grow may move the whole buffer.
unsigned char* base(const blob_buf* buf) { return static_cast<unsigned char*>(buf->buf); }
size_t offset_of(const blob_buf* buf, const blob_attr* a) {
  return static_cast<size_t>(blob_bytes(a) - base(buf));
}
blob_attr* attr_at(const blob_buf* buf, size_t off) { return reinterpret_cast<blob_attr*>(base(buf) + off); }

void set_raw_len(blob_attr* a, uint32_t raw) {
  // Keeps the id bits of the header word and replaces only the length bits.
  blob_put_be32(blob_bytes(a), (blob_id_len(a) & ~BLOB_ATTR_LEN_MASK) | (raw & BLOB_ATTR_LEN_MASK));
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
uint32_t pad4(uint64_t n) { return static_cast<uint32_t>((n + 3) & ~uint64_t{3}); }

// Makes room for bytes up to end (an offset) and keeps the head where it
// was. The whole message must stay within the 24-bit length of its head, so
// no attribute of it can wrap its own length field.
bool reserve_to(blob_buf* buf, uint64_t end) {
  if (end > BLOB_ATTR_LEN_MASK) return false;
  // The bytes still missing past the current buffer length; zero or less means it already fits.
  const int64_t required = static_cast<int64_t>(end) - buf->buflen;
  if (required <= 0) return true;
  // The head is saved as an offset before growing, since a reallocation can move it.
  const size_t head_off = buf->head ? offset_of(buf, buf->head) : 0;
  if (!buf->grow || !buf->grow(buf, static_cast<int>(required))) return false;
  // The grow callback may return success and still have added too little, so the size is checked
  // again.
  if (static_cast<int64_t>(end) > buf->buflen) return false;
  buf->head = attr_at(buf, head_off);
  return true;
}

// Writes an attribute of id and payload length at off, padding zeroed.
blob_attr* blob_add(blob_buf* buf, size_t off, int id, int payload) {
  if (payload < 0 || id < 0 || id > 127) return nullptr;
  // The raw length counts the 4-byte header: a 5-byte payload gives raw 9, which pads to 12 and
  // leaves 3 zeroed bytes.
  const uint64_t raw = 4 + static_cast<uint64_t>(payload);
  if (!reserve_to(buf, off + pad4(raw))) return nullptr;
  blob_attr* a = attr_at(buf, off);
  blob_put_be32(blob_bytes(a), ((static_cast<uint32_t>(id) << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
                               static_cast<uint32_t>(raw & BLOB_ATTR_LEN_MASK));
  std::memset(blob_bytes(a) + raw, 0, pad4(raw) - raw);
  return a;
}

}  // namespace

uint16_t blob_get_be16(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
uint32_t blob_get_be32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  // Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more does not shift
  // into the sign of an int.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
uint64_t blob_get_be64(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (uint64_t{blob_get_be32(b)} << 32) | blob_get_be32(b + 4);
}
void blob_put_be16(void* p, uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v);
}
void blob_put_be32(void* p, uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void blob_put_be64(void* p, uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  blob_put_be32(b, static_cast<uint32_t>(v >> 32));
  blob_put_be32(b + 4, static_cast<uint32_t>(v));
}

blob_attr* blob_walk_at(const void* data, int64_t rem) {
  // Fewer than 4 bytes cannot hold even the header.
  if (!data || rem < 4) return nullptr;
  auto* a = reinterpret_cast<blob_attr*>(const_cast<void*>(data));
  // A raw length below 4 would make the payload length negative.
  if (blob_raw_len(a) < 4 || blob_pad_len(a) > rem) return nullptr;
  return a;
}

int blob_buffer_grow(blob_buf* buf, int minimum) {
  if (minimum < 0) return 0;
  // Rounds minimum up past the next multiple of 256, always adding at least 256: minimum 0 or 10
  // gives 256, and 256 gives 512.
  const int64_t delta = (int64_t{minimum} / 256 + 1) * 256;
  const int64_t len = int64_t{buf->buflen} + delta;
  // buflen is an int32_t, so the new length must fit in one.
  if (len > INT32_MAX) return 0;
  auto* p = static_cast<unsigned char*>(os_realloc(buf->buf, static_cast<size_t>(len)));
  if (!p) return 0;
  // The new tail is zeroed.
  std::memset(p + buf->buflen, 0, static_cast<size_t>(delta));
  buf->buf = p;
  buf->buflen = static_cast<int32_t>(len);
  return 1;
}

int blob_buf_init(blob_buf* buf, int id) {
  if (!buf->grow) buf->grow = blob_buffer_grow;
  buf->head = nullptr;
  // The head is null while this runs, so reserve_to takes offset 0; the head starts with an empty
  // payload (raw 4).
  blob_attr* a = blob_add(buf, 0, id, 0);
  if (!a) return -1;
  buf->head = a;
  return 0;
}

void blob_buf_free(blob_buf* buf) {
  os_free(buf->buf);
  buf->buf = nullptr;
  buf->buflen = 0;
  buf->head = nullptr;
}

blob_attr* blob_new(blob_buf* buf, int id, int payload_len) {
  if (!buf->head) return nullptr;
  // The head's raw length covers everything added after it, so its padded end is where the next
  // attribute goes.
  const size_t off = offset_of(buf, buf->head) + blob_pad_len(buf->head);
  blob_attr* a = blob_add(buf, off, id, payload_len);
  if (!a) return nullptr;
  // The head grows by the new attribute's padded size: head raw 4, then a 5-byte put (padded 12)
  // makes it 16.
  set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(a));
  return a;
}

blob_attr* blob_put(blob_buf* buf, int id, const void* data, int len) {
  blob_attr* a = blob_new(buf, id, len);
  if (a && data && len > 0) std::memcpy(blob_data(a), data, static_cast<size_t>(len));
  return a;
}

blob_attr* blob_put_raw(blob_buf* buf, const void* attr, int len) {
  if (!attr || len < 4) return nullptr;
  // Reserves a slot of the same size and then overwrites it whole, header included, so the id and
  // length come from attr.
  blob_attr* a = blob_new(buf, 0, len - 4);
  if (a) std::memcpy(blob_bytes(a), attr, static_cast<size_t>(len));
  return a;
}

void* blob_nest_start(blob_buf* buf, int id) {
  if (!buf->head) return nullptr;
  // The outer head is remembered as an offset, because later puts may reallocate the buffer.
  const size_t outer = offset_of(buf, buf->head);
  blob_attr* a = blob_new(buf, id, 0);
  if (!a) return nullptr;
  // Later puts land in the nested attribute; its 4-byte header was already counted in the outer
  // one by blob_new.
  buf->head = a;
  return reinterpret_cast<void*>(outer + kCookie);
}

int blob_nest_end(blob_buf* buf, void* cookie) {
  const uintptr_t c = reinterpret_cast<uintptr_t>(cookie);
  // Values below kCookie cannot have come from blob_nest_start or cookie_of.
  if (c < kCookie || !buf->head) return -1;
  blob_attr* inner = buf->head;
  blob_attr* outer = attr_at(buf, c - kCookie);
  // Only the inner payload length is added, because its header is already counted: outer 8 after
  // nest_start, and an inner of raw 16 gives 8 + 12 = 20.
  set_raw_len(outer, blob_pad_len(outer) + blob_len(inner));
  buf->head = outer;
  return 0;
}

// The named-entry builder shares these with this file.
namespace blob_internal {

uintptr_t cookie_of(const blob_buf* buf, const blob_attr* a) { return offset_of(buf, a) + kCookie; }

// With count_in_head false, the head's raw length is left unchanged and the new bytes are not
// counted in it.
blob_attr* add_at_end_of_head(blob_buf* buf, int id, int payload_len, bool count_in_head) {
  if (!buf->head) return nullptr;
  const size_t off = offset_of(buf, buf->head) + blob_pad_len(buf->head);
  blob_attr* a = blob_add(buf, off, id, payload_len);
  if (a && count_in_head) set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(a));
  return a;
}

bool reserve(blob_buf* buf, uint64_t end) { return reserve_to(buf, end); }
size_t offset(const blob_buf* buf, const blob_attr* a) { return offset_of(buf, a); }
void raw_len(blob_attr* a, uint32_t raw) { set_raw_len(a, raw); }

}  // namespace blob_internal
