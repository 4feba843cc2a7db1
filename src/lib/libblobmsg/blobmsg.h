// The message codec of the zqsd protocol: every request and reply body is
// one attribute whose payload is a sequence of named, typed entries.
//
// An attribute is a 4-byte big-endian head word (bit 31: named entry; bits
// 30-24: id; bits 23-0: raw length counting the head word) followed by its
// payload and zero padding up to a multiple of 4. A named entry's payload
// starts with a 16-bit name length, the name and its NUL, padded to 4 bytes;
// its value follows. Integers are big-endian.
//
// Requests are built in a blob_buf; replies are read with the policy
// parsers, which refuse malformed entries without reading outside the
// region they are given. Attributes are byte arrays here: they may sit at
// any address, and every multi-byte field is read and written byte by byte.
#pragma once

#include <cstdarg>
#include <cstdint>

// Entry types (the id of a named entry).
enum {
  BLOBMSG_TYPE_UNSPEC = 0,
  BLOBMSG_TYPE_ARRAY = 1,
  BLOBMSG_TYPE_TABLE = 2,
  BLOBMSG_TYPE_BINARY = 3,
  BLOBMSG_TYPE_STRING = 4,
  BLOBMSG_TYPE_INT64 = 5,
  BLOBMSG_TYPE_INT32 = 6,
  BLOBMSG_TYPE_INT16 = 7,
  BLOBMSG_TYPE_INT8 = 8,
  BLOBMSG_TYPE_LAST = 8,
};

// Plain attribute types (the value checks of blob_check_type).
enum {
  BLOB_ATTR_UNSPEC = 0,
  BLOB_ATTR_NESTED = 1,
  BLOB_ATTR_BINARY = 2,
  BLOB_ATTR_STRING = 3,
  BLOB_ATTR_INT8 = 4,
  BLOB_ATTR_INT16 = 5,
  BLOB_ATTR_INT32 = 6,
  BLOB_ATTR_INT64 = 7,
  BLOB_ATTR_LAST = 8,
};

constexpr uint32_t BLOB_ATTR_EXTENDED = 0x80000000u;
constexpr uint32_t BLOB_ATTR_ID_MASK = 0x7F000000u;
constexpr uint32_t BLOB_ATTR_ID_SHIFT = 24;
constexpr uint32_t BLOB_ATTR_LEN_MASK = 0x00FFFFFFu;
// The id of a protocol message's head attribute.
constexpr int BLOB_MSG_ID = 2;

// One attribute; its bytes follow the head word.
struct blob_attr {
  unsigned char id_len[4];
};

// The builder. grow(buf, minimum) returns non-zero when it added at least
// minimum bytes; blob_buf_init installs the default when none is set.
struct blob_buf {
  blob_attr* head;
  int (*grow)(blob_buf* buf, int minimum);
  int32_t buflen;
  void* buf;
};

// The attribute's bytes (head word first); all access goes through them.
inline unsigned char* blob_bytes(const blob_attr* a) {
  return reinterpret_cast<unsigned char*>(const_cast<blob_attr*>(a));
}

// Big-endian fields at any address.
uint16_t blob_get_be16(const void* p);
uint32_t blob_get_be32(const void* p);
uint64_t blob_get_be64(const void* p);
void blob_put_be16(void* p, uint16_t v);
void blob_put_be32(void* p, uint32_t v);
void blob_put_be64(void* p, uint64_t v);

// Attribute accessors.
inline uint32_t blob_id_len(const blob_attr* a) { return blob_get_be32(blob_bytes(a)); }
inline int blob_id(const blob_attr* a) { return static_cast<int>((blob_id_len(a) & BLOB_ATTR_ID_MASK) >> 24); }
inline bool blob_is_extended(const blob_attr* a) { return (blob_id_len(a) & BLOB_ATTR_EXTENDED) != 0; }
inline uint32_t blob_raw_len(const blob_attr* a) { return blob_id_len(a) & BLOB_ATTR_LEN_MASK; }
inline uint32_t blob_pad_len(const blob_attr* a) { return (blob_raw_len(a) + 3) & ~3u; }
// Payload length; 0 for a (malformed) raw length below 4.
inline uint32_t blob_len(const blob_attr* a) { return blob_raw_len(a) >= 4 ? blob_raw_len(a) - 4 : 0; }
inline unsigned char* blob_data(const blob_attr* a) {
  return blob_bytes(a) + 4;
}
inline blob_attr* blob_next(const blob_attr* a) {
  return reinterpret_cast<blob_attr*>(blob_bytes(a) + blob_pad_len(a));
}

// The attribute at data when a walk with rem bytes left may take it: at
// least 4 bytes left, a raw length of at least 4, and a padded length that
// fits. Null ends the walk.
blob_attr* blob_walk_at(const void* data, int64_t rem);

// Walks the attributes of a region (pos: blob_attr*, rem: int64_t).
#define blob_for_each_attr(pos, data, len, rem)                         \
  for ((rem) = (len), (pos) = blob_walk_at((data), (rem)); (pos);       \
       (rem) -= blob_pad_len(pos), (pos) = blob_walk_at(blob_next(pos), (rem)))

// Named entries. The name area is (n + 6) & ~3 bytes for a name of n.
inline uint32_t blobmsg_name_area(uint32_t n) { return (n + 6) & ~3u; }
inline int blobmsg_type(const blob_attr* a) { return blob_id(a); }
inline uint16_t blobmsg_namelen(const blob_attr* a) { return blob_get_be16(blob_data(a)); }
inline const char* blobmsg_name(const blob_attr* a) { return reinterpret_cast<const char*>(blob_data(a) + 2); }
// Value and its length; valid for an entry that passed blobmsg_check_attr.
inline unsigned char* blobmsg_data(const blob_attr* a) {
  return blob_data(a) + blobmsg_name_area(blobmsg_namelen(a));
}
inline uint32_t blobmsg_data_len(const blob_attr* a) {
  const uint32_t area = blobmsg_name_area(blobmsg_namelen(a));
  return blob_len(a) >= area ? blob_len(a) - area : 0;
}
inline uint8_t blobmsg_get_u8(const blob_attr* a) { return *blobmsg_data(a); }
inline uint16_t blobmsg_get_u16(const blob_attr* a) { return blob_get_be16(blobmsg_data(a)); }
inline uint32_t blobmsg_get_u32(const blob_attr* a) { return blob_get_be32(blobmsg_data(a)); }
inline uint64_t blobmsg_get_u64(const blob_attr* a) { return blob_get_be64(blobmsg_data(a)); }
inline const char* blobmsg_get_string(const blob_attr* a) {
  return a ? reinterpret_cast<const char*>(blobmsg_data(a)) : nullptr;
}

// Builder. 0 or a pointer on success, -1 or null on failure; a failure
// leaves the message valid up to its last complete entry.
int blob_buf_init(blob_buf* buf, int id);
void blob_buf_free(blob_buf* buf);
// The default growth: ((minimum / 256) + 1) * 256 more bytes, zeroed.
int blob_buffer_grow(blob_buf* buf, int minimum);
blob_attr* blob_new(blob_buf* buf, int id, int payload_len);
blob_attr* blob_put(blob_buf* buf, int id, const void* data, int len);
blob_attr* blob_put_raw(blob_buf* buf, const void* attr, int len);
void* blob_nest_start(blob_buf* buf, int id);
int blob_nest_end(blob_buf* buf, void* cookie);

int blobmsg_add_field(blob_buf* buf, int type, const char* name, const void* data, int len);
int blobmsg_add_string(blob_buf* buf, const char* name, const char* s);
int blobmsg_add_u8(blob_buf* buf, const char* name, uint8_t v);
int blobmsg_add_u16(blob_buf* buf, const char* name, uint16_t v);
int blobmsg_add_u32(blob_buf* buf, const char* name, uint32_t v);
int blobmsg_add_u64(blob_buf* buf, const char* name, uint64_t v);
void* blobmsg_open_nested(blob_buf* buf, const char* name, bool is_array);
// A binary entry of len value bytes for the caller to fill at *value.
blob_attr* blobmsg_reserve_binary(blob_buf* buf, const char* name, int len, void** value);
// Shrinks the last entry of the head (a reserved binary) to new_len value
// bytes. -1 when the entry is not the head's last or new_len does not shrink.
int blobmsg_set_binary_len(blob_buf* buf, blob_attr* entry, int new_len);
void* blobmsg_alloc_string_buffer(blob_buf* buf, const char* name, int maxlen);
void* blobmsg_realloc_string_buffer(blob_buf* buf, int maxlen);
int blobmsg_add_string_buffer(blob_buf* buf);
int blobmsg_vprintf(blob_buf* buf, const char* name, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int blobmsg_printf(blob_buf* buf, const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The bytes of the built message: the head and its entries.
inline const void* blob_buf_msg(const blob_buf* buf) { return buf->head; }
inline uint32_t blob_buf_msg_len(const blob_buf* buf) { return blob_pad_len(buf->head); }

// Parser.
struct blobmsg_policy {
  const char* name;
  int type;
};
struct blob_attr_info {
  unsigned type;
  unsigned minlen;
  unsigned maxlen;
  bool (*validate)(const blob_attr_info* info, const blob_attr* attr);
};

bool blob_check_type(const void* value, uint32_t len, int type);
// An entry of raw length that lies wholly in readable memory.
bool blobmsg_check_attr(const blob_attr* entry, bool name_required);
bool blobmsg_check_attr_list(const blob_attr* container, int type);
int blobmsg_parse(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data, int64_t len);
int blobmsg_parse_all(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data, int64_t len);
int blobmsg_parse_array(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data, int64_t len);
int blob_parse(const blob_attr* container, blob_attr** slots, const blob_attr_info* info, int max);
bool blob_attr_equal(const blob_attr* a, const blob_attr* b);
// A new copy (padded length bytes) for os_free, or null.
blob_attr* blob_memdup(const blob_attr* attr);
