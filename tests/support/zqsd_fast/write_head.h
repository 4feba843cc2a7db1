// The request entries the stand-in looks at, and the split of a write
// request whose block may be received and written piece by piece: its
// entries up to the data entry are in the first part of the frame, and the
// data entry is the message's last and runs to the frame's end.
#pragma once

#include <cstdint>
#include <cstring>

#include "libblobmsg/blobmsg.h"

enum { F_FD, F_LEN, F_OFFSET, F_MODE, F_PATH, F_DATA, F_CMD, F_USER, F_LKEY, F_COUNT };
inline constexpr blobmsg_policy kRequestPolicy[F_COUNT] = {
    {"fd", BLOBMSG_TYPE_UNSPEC},   {"len", BLOBMSG_TYPE_UNSPEC},  {"offset", BLOBMSG_TYPE_UNSPEC},
    {"mode", BLOBMSG_TYPE_UNSPEC}, {"path", BLOBMSG_TYPE_STRING}, {"data", BLOBMSG_TYPE_BINARY},
    {"cmd", BLOBMSG_TYPE_UNSPEC},  {"user", BLOBMSG_TYPE_STRING}, {"lkey", BLOBMSG_TYPE_STRING}};

// Where the parts of a streamable write lie, as offsets into the message
// (its head word at 0).
struct WriteHead {
  uint32_t data_at;    // the data entry; the entries before it span [4, data_at)
  uint32_t value_at;   // its value
  uint32_t value_len;  // which ends at the message's end
};

// msg holds the first `have` bytes of a message of `total` bytes (the
// frame's length). True when the entries before the data entry lie wholly
// within those bytes, and the data entry is a well-formed binary "data"
// that ends exactly where the message ends. Parsing the entries before it
// then yields what parsing the whole message would, the data entry aside:
// anything else (an entry that runs past the end, bytes after the data,
// an odd name) is left to the whole-message parse.
inline bool split_write_head(const unsigned char* msg, uint32_t have, uint32_t total, WriteHead* h) {
  if (have < 4 || have > total) return false;
  const uint32_t raw_msg = blob_get_be32(msg) & BLOB_ATTR_LEN_MASK;
  if (raw_msg != total || total % 4 != 0) return false;
  uint32_t at = 4;
  for (;;) {
    if (have - at < 4) return false;  // the data entry's head is not in the part
    const auto* e = reinterpret_cast<const blob_attr*>(msg + at);
    const uint32_t raw = blob_raw_len(e);
    if (raw < 4) return false;
    const uint32_t pad = blob_pad_len(e);
    if (pad <= have - at) {
      at += pad;
      continue;
    }
    // The first entry that does not fit the part: the data entry, or no
    // streamable write. Its name must be in the part for the check.
    constexpr uint32_t kNameArea = 8;  // name length, "data", NUL, padding
    if (pad != total - at || raw < 4 + kNameArea || have - at < 4 + kNameArea) return false;
    if (blobmsg_type(e) != BLOBMSG_TYPE_BINARY || blobmsg_namelen(e) != 4 || !blobmsg_check_attr(e, true) ||
        std::strcmp(blobmsg_name(e), "data") != 0)
      return false;
    h->data_at = at;
    h->value_at = at + 4 + kNameArea;
    h->value_len = blobmsg_data_len(e);
    return true;
  }
}
