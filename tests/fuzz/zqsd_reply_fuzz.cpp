// The zqsd client's reply checks over hostile server bytes: the frame head,
// the body read and the mandatory fields, and the same with a read target
// registered for the data value. Input: one byte for the request's command,
// then what the server sends.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_utf.h"
#include "libzqsd/libzqsd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

namespace {

// What one receive made of the input: statuses, the reply's length, the
// data slot's value and the error record's text.
struct outcome {
  int st = -1;
  uint32_t len = 0;
  int ps = -1;
  std::string value;
  std::string msg;
};

// The exchange; cap >= 0 registers a read target of cap bytes (its own
// allocation, so that a write behind it is caught).
outcome run(const uint8_t* data, size_t size, int cap) {
  outcome out;
  zqsd_cli cli{};
  errp_rec err{};
  cli.errp = &err;
  errp_rec e{};
  FUZZ_CHECK(net_open3(&cli.nc, "net://mem", nullptr, &e) == 0, "memory loopback");
  FUZZ_CHECK(blob_buf_init(&cli.req, BLOB_MSG_ID) == 0, "init");
  const int cmd = data[0];
  FUZZ_CHECK(zqsd_send_request(&cli, cmd, blob_buf_msg(&cli.req), static_cast<int>(blob_buf_msg_len(&cli.req))) == 0,
             "send");
  char drain[64];
  net_read(&cli.nc, drain, sizeof drain);
  if (size > 1) net_write(&cli.nc, data + 1, size - 1);
  auto* target = static_cast<unsigned char*>(os_malloc(cap > 0 ? static_cast<size_t>(cap) : 1));
  FUZZ_CHECK(target, "target");
  if (cap >= 0) cli.rx = {target, static_cast<uint32_t>(cap), cmd, nullptr};

  uint32_t len = 0;
  const int st = client_recv_response(&cli, &len);
  out.st = st;
  FUZZ_CHECK(st >= 0 && st <= ZQSD_DATA_LEN_ERROR, "status %d", st);
  FUZZ_CHECK(st == ZQSD_OK || !cli.rx.value, "value delivered by a failed receive");
  if (st == ZQSD_OK) {
    out.len = len;
    FUZZ_CHECK(len >= 4 && len % 4 == 0 && len + 4 <= size && len < cli.reply_cap, "reply of %u bytes from %zu",
               len, size);
    FUZZ_CHECK(!cli.rx.value || (cli.rx.value > cli.reply + 4 && cli.rx.value <= cli.reply + len),
               "value outside the reply");
    const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING},
                                  {"len", BLOBMSG_TYPE_INT32},   {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr* tb[4];
    const int ps = zqsd_reply_parse(&cli, len, pol, 4, tb);
    out.ps = ps;
    FUZZ_CHECK(ps == ZQSD_OK || ps == ZQSD_DATA_ERROR || ps == ZQSD_DATA_LEN_ERROR || ps == ZQSD_SRV_ERROR,
               "parse status %d", ps);
    if (ps == ZQSD_OK) FUZZ_CHECK(tb[2] && tb[3], "result slots missing on success");
    if (ps == ZQSD_OK) {
      // A value delivered to the target is the data slot's only when the
      // parse picked that very entry; else the reply buffer holds it.
      const bool direct = cli.rx.value && blobmsg_data(tb[3]) == cli.rx.value;
      const auto* v = direct ? target : blobmsg_data(tb[3]);
      FUZZ_CHECK(!direct || blobmsg_data_len(tb[3]) <= static_cast<uint32_t>(cap), "value beyond the target");
      out.value.assign(reinterpret_cast<const char*>(v), blobmsg_data_len(tb[3]));
    }
    if (ps == ZQSD_SRV_ERROR) {
      for (const char* p = cli.last_error; *p; ++p) {
        uint32_t cp = 0;
        FUZZ_CHECK(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f, "control character in server text");
        FUZZ_CHECK(utf8_get_char(p, strlen(p), &cp) != 2 || cp > 0x9f, "C1 control in server text");
      }
      zqsd_cli_set_last_error(&cli, ps);
    }
  } else {
    FUZZ_CHECK(!zqsd_cli_connected(&cli), "connection kept after a failed exchange");
  }
  zqsd_cli_set_last_error(&cli, st);
  out.msg = err.msg;
  if (zqsd_cli_connected(&cli)) net_close(&cli.nc);
  blob_buf_free(&cli.req);
  os_free(cli.reply);
  os_free(target);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const outcome plain = run(data, size, -1);
  // A read target changes where the data goes, never what the exchange
  // makes of the reply: one that takes any value, one that takes few.
  for (const int cap : {static_cast<int>(size), static_cast<int>(data[0])}) {
    const outcome t = run(data, size, cap);
    FUZZ_CHECK(t.st == plain.st && t.len == plain.len && t.ps == plain.ps, "target changed status %d/%d", t.st,
               t.ps);
    FUZZ_CHECK(t.value == plain.value, "target changed the data");
    FUZZ_CHECK(t.msg == plain.msg, "target changed the error record");
  }
  return 0;
}
