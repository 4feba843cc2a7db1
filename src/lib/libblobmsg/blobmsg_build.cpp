// The named-entry builder: fields, nested arrays and tables, reserved binary
// values that a packer fills in place, and pending strings.
#define LOG_TAG "blob"
#include <cstdio>
#include <cstring>

#include "libblobmsg/blob_priv.h"
#include "libblobmsg/blobmsg.h"

using namespace blob_internal;

namespace {

// Appends a named entry with room for len value bytes; *value points there.
blob_attr* blobmsg_new(blob_buf* buf, int type, const char* name, int len, void** value, bool count_in_head) {
  if (!name) name = "";
  const size_t n = strlen(name);
  if (n > 0xFFFF || len < 0 || type < 0 || type > BLOBMSG_TYPE_LAST) return nullptr;
  const uint32_t area = blobmsg_name_area(static_cast<uint32_t>(n));
  if (int64_t{len} + area > BLOB_ATTR_LEN_MASK) return nullptr;
  blob_attr* a = add_at_end_of_head(buf, type, static_cast<int>(area) + len, count_in_head);
  if (!a) return nullptr;
  blob_put_be32(blob_bytes(a), blob_id_len(a) | BLOB_ATTR_EXTENDED);
  unsigned char* d = blob_data(a);
  blob_put_be16(d, static_cast<uint16_t>(n));
  std::memcpy(d + 2, name, n);
  std::memset(d + 2 + n, 0, area - 2 - n);
  *value = d + area;
  return a;
}

// The string entry that alloc_string_buffer left pending behind the head.
blob_attr* pending_string(const blob_buf* buf) { return buf->head ? blob_next(buf->head) : nullptr; }

}  // namespace

int blobmsg_add_field(blob_buf* buf, int type, const char* name, const void* data, int len) {
  void* value = nullptr;
  if (!blobmsg_new(buf, type, name, len, &value, true)) return -1;
  if (len > 0 && data) std::memcpy(value, data, static_cast<size_t>(len));
  return 0;
}

int blobmsg_add_string(blob_buf* buf, const char* name, const char* s) {
  if (!s) return -1;
  const size_t n = strlen(s);
  if (n >= BLOB_ATTR_LEN_MASK) return -1;
  return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, s, static_cast<int>(n + 1));
}

int blobmsg_add_u8(blob_buf* buf, const char* name, uint8_t v) {
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &v, 1);
}
int blobmsg_add_u16(blob_buf* buf, const char* name, uint16_t v) {
  unsigned char b[2];
  blob_put_be16(b, v);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, b, 2);
}
int blobmsg_add_u32(blob_buf* buf, const char* name, uint32_t v) {
  unsigned char b[4];
  blob_put_be32(b, v);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, b, 4);
}
int blobmsg_add_u64(blob_buf* buf, const char* name, uint64_t v) {
  unsigned char b[8];
  blob_put_be64(b, v);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, b, 8);
}

void* blobmsg_open_nested(blob_buf* buf, const char* name, bool is_array) {
  if (!buf->head) return nullptr;
  const uintptr_t cookie = cookie_of(buf, buf->head);
  void* value = nullptr;
  blob_attr* a = blobmsg_new(buf, is_array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &value, true);
  if (!a) return nullptr;
  // blob_nest_end adds the whole payload of the entry (name area and
  // members) back; here only its head word stays counted.
  raw_len(buf->head, blob_pad_len(buf->head) - blobmsg_name_area(blobmsg_namelen(a)));
  buf->head = a;
  return reinterpret_cast<void*>(cookie);
}

blob_attr* blobmsg_reserve_binary(blob_buf* buf, const char* name, int len, void** value) {
  void* v = nullptr;
  blob_attr* a = blobmsg_new(buf, BLOBMSG_TYPE_BINARY, name, len, &v, true);
  if (a && value) *value = v;
  return a;
}

int blobmsg_set_binary_len(blob_buf* buf, blob_attr* entry, int new_len) {
  if (!buf->head || !entry) return -1;
  // Only the last entry of the head may shrink: a later one would be left
  // behind the new end of the message.
  const size_t head_end = offset(buf, buf->head) + blob_pad_len(buf->head);
  const size_t entry_off = offset(buf, entry);
  if (entry_off <= offset(buf, buf->head) || entry_off + blob_pad_len(entry) != head_end) return -1;
  const uint32_t area = blobmsg_name_area(blobmsg_namelen(entry));
  if (blob_len(entry) < area || new_len < 0 || static_cast<uint32_t>(new_len) > blob_len(entry) - area) return -1;
  const uint32_t old_pad = blob_pad_len(entry);
  raw_len(entry, 4 + area + static_cast<uint32_t>(new_len));
  const uint32_t new_pad = blob_pad_len(entry);
  std::memset(blob_bytes(entry) + blob_raw_len(entry), 0, old_pad - blob_raw_len(entry));
  raw_len(buf->head, blob_pad_len(buf->head) - (old_pad - new_pad));
  return 0;
}

// A pending string is built behind the head without being counted in it:
// the entry's raw length covers its name area only, until
// blobmsg_add_string_buffer closes it at its NUL.
void* blobmsg_alloc_string_buffer(blob_buf* buf, const char* name, int maxlen) {
  void* value = nullptr;
  blob_attr* a = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, maxlen, &value, false);
  if (!a) return nullptr;
  raw_len(a, 4 + blobmsg_name_area(blobmsg_namelen(a)));
  return value;
}

void* blobmsg_realloc_string_buffer(blob_buf* buf, int maxlen) {
  blob_attr* a = pending_string(buf);
  if (!a || maxlen < 0) return nullptr;
  const uint64_t value_off = offset(buf, a) + 4 + blobmsg_name_area(blobmsg_namelen(a));
  if (!reserve(buf, (value_off + static_cast<uint64_t>(maxlen) + 3) & ~uint64_t{3})) return nullptr;
  return static_cast<unsigned char*>(buf->buf) + value_off;
}

int blobmsg_add_string_buffer(blob_buf* buf) {
  blob_attr* a = pending_string(buf);
  if (!a) return -1;
  const size_t value_off = offset(buf, a) + 4 + blobmsg_name_area(blobmsg_namelen(a));
  if (value_off >= static_cast<size_t>(buf->buflen)) return -1;
  const size_t room = static_cast<size_t>(buf->buflen) - value_off;
  const auto* value = static_cast<const char*>(buf->buf) + value_off;
  const size_t n = strnlen(value, room);
  if (n == room) return -1;  // no NUL within the buffer
  const uint64_t raw = value_off - offset(buf, a) + n + 1;
  if (!reserve(buf, offset(buf, a) + ((raw + 3) & ~uint64_t{3}))) return -1;
  a = pending_string(buf);
  raw_len(a, static_cast<uint32_t>(raw));
  std::memset(blob_bytes(a) + raw, 0, blob_pad_len(a) - raw);
  raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(a));
  return 0;
}

int blobmsg_vprintf(blob_buf* buf, const char* name, const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n < 0) return -1;
  auto* s = static_cast<char*>(blobmsg_alloc_string_buffer(buf, name, n + 1));
  if (!s) return -1;
  va_copy(ap2, ap);
  vsnprintf(s, static_cast<size_t>(n) + 1, fmt, ap2);
  va_end(ap2);
  return blobmsg_add_string_buffer(buf) < 0 ? -1 : n;
}

int blobmsg_printf(blob_buf* buf, const char* name, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = blobmsg_vprintf(buf, name, fmt, ap);
  va_end(ap);
  return n;
}
