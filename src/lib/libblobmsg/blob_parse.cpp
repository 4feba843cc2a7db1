// Parsers of received messages. A region is walked by padded lengths and
// the walk ends at the first attribute that does not fit; an entry is only
// read after its name and value are known to lie within its raw length.
#define LOG_TAG "blob"
#include <cstring>

#include "libblobmsg/blobmsg.h"
#include "libpal/env/malloc.h"

namespace {

// The plain value check of each named-entry type.
int value_check_of(int type) {
  switch (type) {
    case BLOBMSG_TYPE_UNSPEC:
    case BLOBMSG_TYPE_BINARY:
      return BLOB_ATTR_BINARY;
    case BLOBMSG_TYPE_STRING:
      return BLOB_ATTR_STRING;
    case BLOBMSG_TYPE_INT64:
      return BLOB_ATTR_INT64;
    case BLOBMSG_TYPE_INT32:
      return BLOB_ATTR_INT32;
    case BLOBMSG_TYPE_INT16:
      return BLOB_ATTR_INT16;
    case BLOBMSG_TYPE_INT8:
      return BLOB_ATTR_INT8;
    default:
      return -1;  // arrays and tables: no check
  }
}

// The name length of a named entry, or -1 when its raw length cannot hold
// the length field.
int name_len_of(const blob_attr* a) { return blob_raw_len(a) >= 6 ? blobmsg_namelen(a) : -1; }

}  // namespace

bool blob_check_type(const void* value, uint32_t len, int type) {
  static const uint32_t exact[] = {0, 0, 0, 0, 1, 2, 4, 8};
  if (type < 0 || type >= BLOB_ATTR_LAST) return false;
  if (type == BLOB_ATTR_STRING) return len >= 1 && static_cast<const char*>(value)[len - 1] == '\0';
  if (type >= BLOB_ATTR_INT8) return len == exact[type];
  return true;
}

bool blobmsg_check_attr(const blob_attr* entry, bool name_required) {
  if (!entry) return false;
  const uint32_t raw = blob_raw_len(entry);
  if (raw < 4 + 2) return false;
  const uint32_t n = blobmsg_namelen(entry);
  if (name_required && n == 0) return false;
  // The name area and the name with its NUL both lie within the entry, so
  // that neither the NUL test nor the value length can go past it.
  if (4 + blobmsg_name_area(n) > raw || 2 + n + 1 > raw - 4) return false;
  if (blob_data(entry)[2 + n] != '\0') return false;
  const int type = blobmsg_type(entry);
  if (type > BLOBMSG_TYPE_LAST) return false;
  const int check = value_check_of(type);
  return check < 0 || blob_check_type(blobmsg_data(entry), blobmsg_data_len(entry), check);
}

bool blobmsg_check_attr_list(const blob_attr* container, int type) {
  if (!container || !blobmsg_check_attr(container, false)) return false;
  const int kind = blobmsg_type(container);
  if (kind != BLOBMSG_TYPE_ARRAY && kind != BLOBMSG_TYPE_TABLE) return false;
  blob_attr* pos;
  int64_t rem;
  blob_for_each_attr(pos, blobmsg_data(container), blobmsg_data_len(container), rem) {
    if (blobmsg_type(pos) != type || !blobmsg_check_attr(pos, kind == BLOBMSG_TYPE_TABLE)) return false;
  }
  return true;
}

int blobmsg_parse(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data, int64_t len) {
  if (count <= 0) return 0;
  std::memset(tb, 0, sizeof(*tb) * static_cast<size_t>(count));
  blob_attr* pos;
  int64_t rem;
  blob_for_each_attr(pos, data, len, rem) {
    const int type = blobmsg_type(pos);
    const int n = name_len_of(pos);
    for (int i = 0; i < count; ++i) {
      if (!policy[i].name) continue;
      if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != type) continue;
      // Too short to carry a name length: malformed whatever it claims.
      if (n < 0) return -1;
      if ((n & 0xFF) != static_cast<int>(strlen(policy[i].name) & 0xFF)) continue;
      if (!blobmsg_check_attr(pos, true)) return -1;
      if (tb[i]) continue;
      if (strcmp(blobmsg_name(pos), policy[i].name) == 0) tb[i] = pos;
    }
  }
  return 0;
}

int blobmsg_parse_all(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data, int64_t len) {
  if (blobmsg_parse(policy, count, tb, data, len) < 0) return -1;
  for (int i = 0; i < count; ++i)
    if (!tb[i]) return -1;
  return 0;
}

int blobmsg_parse_array(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data, int64_t len) {
  if (count <= 0) return 0;
  std::memset(tb, 0, sizeof(*tb) * static_cast<size_t>(count));
  int i = 0;
  blob_attr* pos;
  int64_t rem;
  blob_for_each_attr(pos, data, len, rem) {
    if (i >= count) break;
    if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != blobmsg_type(pos)) continue;
    if (!blobmsg_check_attr(pos, false)) return -1;
    tb[i++] = pos;
  }
  return 0;
}

int blob_parse(const blob_attr* container, blob_attr** slots, const blob_attr_info* info, int max) {
  if (max <= 0) return 0;
  std::memset(slots, 0, sizeof(*slots) * static_cast<size_t>(max));
  if (!container) return 0;
  int found = 0;
  blob_attr* pos;
  int64_t rem;
  blob_for_each_attr(pos, blob_data(container), blob_len(container), rem) {
    const int id = blob_id(pos);
    if (id >= max) continue;
    if (info) {
      const blob_attr_info& in = info[id];
      const uint32_t len = blob_len(pos);
      if (in.type != 0 && !blob_check_type(blob_data(pos), len, static_cast<int>(in.type))) continue;
      if (in.minlen != 0 && len < in.minlen) continue;
      if (in.maxlen != 0 && len > in.maxlen) continue;
      if (in.validate && !in.validate(&in, pos)) continue;
    }
    if (!slots[id]) ++found;
    slots[id] = pos;
  }
  return found;
}

bool blob_attr_equal(const blob_attr* a, const blob_attr* b) {
  if (!a && !b) return true;
  if (!a || !b || blob_pad_len(a) != blob_pad_len(b)) return false;
  return std::memcmp(blob_bytes(a), blob_bytes(b), blob_pad_len(a)) == 0;
}

blob_attr* blob_memdup(const blob_attr* attr) {
  if (!attr) return nullptr;
  return static_cast<blob_attr*>(os_memdup(blob_bytes(attr), blob_pad_len(attr)));
}
