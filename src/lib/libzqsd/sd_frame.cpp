// Frames on a session's connection: the frame head and the blob message,
// one request and one reply per command.
#define LOG_TAG "sdcli"
#include <cerrno>
#include <cstring>

#include "libpal/env/malloc.h"
#include "liblog/log2.h"
#include "libzqsd/libzqsd.h"
#include "libzqsd/sd_priv.h"

namespace {

constexpr unsigned char kMagic0 = 'Z';
constexpr unsigned char kMagic1 = 'Q';
constexpr unsigned char kRequestProto = 1;

// A read that came short because the peer closed the connection is a
// network error, not a time-out: errno then tells the error record so.
int short_read(zqsd_cli* cli, int status) {
  if (!cli->nc.closed) return status;
  errno = ECONNRESET;
  return ZQSD_NET_ERROR;
}

// Drops a connection whose stream is out of step; errno is kept for the
// error record.
void close_out_of_step(zqsd_cli* cli) {
  const int saved = errno;
  if (zqsd_cli_connected(cli)) net_close(&cli->nc);
  errno = saved;
}

// The value of the request's last entry, kept where the caller has it,
// and its padding.
int send_block(zqsd_cli* cli) {
  static const unsigned char kZeros[4] = {};
  const uint32_t n = cli->tx.len;
  if (net_write(&cli->nc, cli->tx.block, n) != static_cast<long>(n)) {
    LOG_VERB("net_write data len=%d error\n", static_cast<int>(n));
    return ZQSD_NET_ERROR;
  }
  const uint32_t pad = ((n + 3) & ~3u) - n;
  if (pad && net_write(&cli->nc, kZeros, pad) != static_cast<long>(pad)) {
    LOG_VERB("net_write data len=%d error\n", static_cast<int>(pad));
    return ZQSD_NET_ERROR;
  }
  return ZQSD_OK;
}

// Reads n bytes of a reply's message to dst; before: the message bytes
// read ahead of them and p the padded message length, for the log.
int read_part(zqsd_cli* cli, void* dst, uint32_t n, uint32_t before, uint32_t p) {
  if (!n) return ZQSD_OK;
  const long got = net_read(&cli->nc, dst, n);
  if (got < 0) return ZQSD_NET_ERROR;
  if (got != static_cast<long>(n)) {
    LOG_DBG("net_read len=%d need=%d\n", static_cast<int>(before - 4 + got), static_cast<int>(p - 4));
    return short_read(cli, ZQSD_DATA_LEN_ERROR);
  }
  return ZQSD_OK;
}

// The reply buffer's bytes from..p of the message.
int read_into_reply(zqsd_cli* cli, uint32_t from, uint32_t p) {
  return from < p ? read_part(cli, cli->reply + from, p - from, from, p) : ZQSD_OK;
}

// The bytes of a read's reply with the reader's target set: the entries in
// front of the value go to the reply buffer, the value straight to the
// target. The entries are looked at in a first part of the message; any
// reply they do not show to be of that shape is read whole as usual.
int read_to_target(zqsd_cli* cli, uint32_t raw, uint32_t p) {
  const uint32_t first = 4 + SD_DIRECT_LEAD;
  if (p <= first) return read_into_reply(cli, 4, p);
  int st = read_part(cli, cli->reply + 4, first - 4, 4, p);
  if (st != ZQSD_OK) return st;
  uint32_t vlen = 0;
  const uint32_t at = sd_direct_value(cli->reply, first, raw, cli->rx.cap, &vlen);
  if (!at) return read_into_reply(cli, first, p);
  auto* out = static_cast<unsigned char*>(cli->rx.buf);
  const uint32_t have = first - at < vlen ? first - at : vlen;
  if (have) std::memcpy(out, cli->reply + at, have);
  st = read_part(cli, out + have, vlen - have, first, p);
  if (st != ZQSD_OK) return st;
  const uint32_t done = at + vlen > first ? at + vlen : first;
  unsigned char pad[4];
  st = read_part(cli, pad, p - done, done, p);
  if (st != ZQSD_OK) return st;
  cli->rx.value = cli->reply + at;
  return ZQSD_OK;
}

}  // namespace

bool zqsd_cli_connected(const zqsd_cli* cli) { return cli && cli->nc.object != nullptr; }

int zqsd_cli_set_test_state(zqsd_cli* cli, int value) {
  cli->test_state = value;
  return 0;
}

int zqsd_send_request(zqsd_cli* cli, int cmd, const void* msg, int len) {
  if (cli->fix_failed) return ZQSD_TIMEOUT;
  cli->wire_cmd = cmd;
  if (!cli->fixing) {
    cli->last_cmd = cmd;
    cli->send_count++;
    if (cli->test_state == 2) return ZQSD_OK;
  }
  if (len < 4) {
    LOG_DBG("reqest need len >= 4 [len=%d]\n", len);
    return ZQSD_OK;
  }
  if (!zqsd_cli_connected(cli)) {
    errno = ENOTCONN;
    return ZQSD_NET_ERROR;
  }
  const auto* m = static_cast<const unsigned char*>(msg);
  const unsigned char head[8] = {kMagic0, kMagic1, kRequestProto, static_cast<unsigned char>(cmd),
                                 m[0],    m[1],    m[2],          m[3]};
  // A short write leaves part of a frame on the wire: the next frame would
  // be read from the middle of this one.
  // A small request goes out in one write: with Nagle off, every write is
  // a segment the server wakes up for.
  unsigned char small[512];
  const auto rest = static_cast<size_t>(len - 4);
  if (sizeof head + rest <= sizeof small) {
    std::memcpy(small, head, sizeof head);
    std::memcpy(small + sizeof head, m + 4, rest);
    if (net_write(&cli->nc, small, sizeof head + rest) != static_cast<long>(sizeof head + rest)) {
      LOG_VERB("net_write head len=%d error\n", static_cast<int>(sizeof head + rest));
      close_out_of_step(cli);
      return ZQSD_NET_ERROR;
    }
  } else {
    long n = net_write(&cli->nc, head, sizeof head);
    if (n != static_cast<long>(sizeof head)) {
      LOG_VERB("net_write head len=%d error\n", static_cast<int>(sizeof head));
      close_out_of_step(cli);
      return ZQSD_NET_ERROR;
    }
    n = net_write(&cli->nc, m + 4, rest);
    if (n != len - 4) {
      LOG_VERB("net_write data len=%d error\n", len - 4);
      close_out_of_step(cli);
      return ZQSD_NET_ERROR;
    }
  }
  if (cli->tx.block && cmd == cli->tx.cmd && send_block(cli) != ZQSD_OK) {
    close_out_of_step(cli);
    return ZQSD_NET_ERROR;
  }
  return ZQSD_OK;
}

int zqsd_recv_request_len(zqsd_cli* cli, uint32_t* len) {
  if (cli->wire_cmd == cli->rx.cmd) cli->rx.value = nullptr;
  if (!cli->fixing && cli->test_state != 0) return ZQSD_NET_ERROR;
  if (!zqsd_cli_connected(cli)) {
    errno = ENOTCONN;
    return ZQSD_NET_ERROR;
  }
  unsigned char head[8];
  long n = net_read(&cli->nc, head, sizeof head);
  if (n < 0) return ZQSD_NET_ERROR;
  if (n == 0) return short_read(cli, ZQSD_TIMEOUT);
  if (n != static_cast<long>(sizeof head)) {
    LOG_VERB("net_read head len=%d need=%d\n", static_cast<int>(n), 8);
    return short_read(cli, ZQSD_DATA_LEN_ERROR);
  }
  if (head[0] != kMagic0 || head[1] != kMagic1) {
    LOG_VERB("magic error %02x %02x\n", head[0], head[1]);
    return ZQSD_DATA_ERROR;
  }
  if (cli->srv_proto == 0) cli->srv_proto = head[2];
  // A reply to another command is a reply that belongs to an earlier
  // exchange (one that timed out): taking it would hand the caller the
  // wrong data.
  if (head[3] != static_cast<unsigned char>(cli->wire_cmd)) {
    LOG_VERB("reply cmd=%d for request cmd=%d\n", head[3], cli->wire_cmd);
    return ZQSD_DATA_ERROR;
  }
  const uint32_t raw = blob_get_be32(head + 4) & BLOB_ATTR_LEN_MASK;
  if (raw < 4) {
    LOG_VERB("reply head len=%u < 4\n", raw);
    return ZQSD_DATA_LEN_ERROR;
  }
  const uint32_t p = (raw + 3) & ~3u;
  if (p + 3 >= cli->reply_cap) {
    auto* buf = static_cast<unsigned char*>(os_malloc(p + 4));
    if (!buf) {
      LOG_ERR("malloc [%d] erorr\n", static_cast<int>(p));
      cli->reply_cap = 0;
      return ZQSD_MEM_ERROR;
    }
    os_free(cli->reply);
    cli->reply = buf;
    cli->reply_cap = p + 4;
  }
  std::memcpy(cli->reply, head + 4, 4);
  const bool direct = cli->rx.buf && cli->wire_cmd == cli->rx.cmd;
  const int st = direct ? read_to_target(cli, raw, p) : read_into_reply(cli, 4, p);
  if (st != ZQSD_OK) return st;
  *len = p;
  return ZQSD_OK;
}

int client_recv_response(zqsd_cli* cli, uint32_t* len) {
  if (cli->fix_failed) {
    LOG_VERB("have_fix_error_fail return\n");
    return ZQSD_TIMEOUT;
  }
  const int st = zqsd_recv_request_len(cli, len);
  if (st == ZQSD_OK) return ZQSD_OK;
  // No reply buffer: another connection would not make one. The unread
  // body leaves the stream out of step all the same.
  if (st == ZQSD_MEM_ERROR) {
    if (!cli->fixing) close_out_of_step(cli);
    return st;
  }
  LOG_VERB("ret=%d error:[%s]\n", st, zqsd_status_name(st));
  if (cli->fix_enable && !cli->fixing) {
    LOG_VERB("start fix..\n");
    if (client_fix_last_error(cli, len) == 0) return ZQSD_OK;
    LOG_VERB("ret=%d fix failed need reopen...\n", st);
    cli->fix_failed = 1;
    return ZQSD_TIMEOUT;
  }
  if (cli->fixing)
    LOG_VERB("now_fix_last_error return\n");
  else
    LOG_VERB("!net_error_reconnect return\n");
  if (!cli->fixing) close_out_of_step(cli);
  return st;
}
