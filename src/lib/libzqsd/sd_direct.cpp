// Data values that skip the session's buffers: a read's reply value found
// among the first bytes of the reply, and a write's block added to the
// request by its entry head alone.
#include <cstring>

#include "libzqsd/sd_priv.h"

namespace {

// The value offset of a binary "data" entry at off that holds at most cap
// bytes and whose name area lies within the got bytes read; 0 for any
// other entry.
uint32_t data_entry(const unsigned char* reply, uint32_t off, uint32_t got, uint32_t cap, uint32_t* vlen) {
  const auto* a = reinterpret_cast<const blob_attr*>(reply + off);
  if (blobmsg_type(a) != BLOBMSG_TYPE_BINARY || off + 6 > got) return 0;
  const uint32_t area = blobmsg_name_area(blobmsg_namelen(a));
  if (off + 4 + area > got || !blobmsg_check_attr(a, true)) return 0;
  if (blobmsg_namelen(a) != 4 || std::memcmp(blobmsg_name(a), "data", 5) != 0) return 0;
  if (blobmsg_data_len(a) > cap) return 0;
  *vlen = blobmsg_data_len(a);
  return off + 4 + area;
}

}  // namespace

uint32_t sd_direct_value(const unsigned char* reply, uint32_t got, uint32_t raw, uint32_t cap, uint32_t* vlen) {
  // Every entry before the last lies within the bytes read and is well
  // formed; the last ends where the message does, so nothing of the
  // message follows its value.
  uint32_t off = 4;
  while (off + 4 <= got) {
    const blob_attr* a = blob_walk_at(reply + off, static_cast<int64_t>(raw) - off);
    if (!a) return 0;
    const uint32_t end = off + blob_pad_len(a);
    if (end == raw) return data_entry(reply, off, got, cap, vlen);
    // A malformed entry fails the reply: its data is not the reader's.
    if (end > got || !blobmsg_check_attr(a, false)) return 0;
    off = end;
  }
  return 0;
}

bool sd_add_block(zqsd_cli* cli, int cmd, const char* name, const void* block, int len) {
  if (len < 0 || blobmsg_add_field(&cli->req, BLOBMSG_TYPE_BINARY, name, nullptr, 0) != 0) return false;
  auto* msg = static_cast<unsigned char*>(const_cast<void*>(blob_buf_msg(&cli->req)));
  const uint32_t msg_len = blob_buf_msg_len(&cli->req);
  const auto n = static_cast<uint32_t>(len);
  const uint32_t grown = msg_len + ((n + 3) & ~3u);
  // Both heads count the block; their 24-bit lengths must still hold it.
  if (grown > BLOB_ATTR_LEN_MASK || grown < msg_len) return false;
  const uint32_t area = blobmsg_name_area(static_cast<uint32_t>(strlen(name)));
  unsigned char* entry = msg + msg_len - (4 + area);
  blob_put_be32(entry, blob_get_be32(entry) + n);
  blob_put_be32(msg, blob_get_be32(msg) + (grown - msg_len));
  cli->tx = {block, n, cmd, msg_len};
  return true;
}

uint32_t sd_req_len(const zqsd_cli* cli, int cmd) {
  if (cli->tx.block && cmd == cli->tx.cmd) return cli->tx.msg_len;
  return blob_buf_msg_len(&cli->req);
}
