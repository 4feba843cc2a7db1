// The zqsd client's reply checks over hostile server bytes: the frame head,
// the body read and the mandatory fields. Input: one byte for the request's
// command, then what the server sends.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "libpal/env/malloc.h"
#include "libzqsd/libzqsd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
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

  uint32_t len = 0;
  const int st = client_recv_response(&cli, &len);
  FUZZ_CHECK(st >= 0 && st <= ZQSD_DATA_LEN_ERROR, "status %d", st);
  if (st == ZQSD_OK) {
    FUZZ_CHECK(len >= 4 && len % 4 == 0 && len + 4 <= size && len < cli.reply_cap, "reply of %u bytes from %zu",
               len, size);
    const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING},
                                  {"len", BLOBMSG_TYPE_INT32},   {"data", BLOBMSG_TYPE_BINARY}};
    blob_attr* tb[4];
    const int ps = zqsd_reply_parse(&cli, len, pol, 4, tb);
    FUZZ_CHECK(ps == ZQSD_OK || ps == ZQSD_DATA_ERROR || ps == ZQSD_DATA_LEN_ERROR || ps == ZQSD_SRV_ERROR,
               "parse status %d", ps);
    if (ps == ZQSD_OK) FUZZ_CHECK(tb[2] && tb[3], "result slots missing on success");
    if (ps == ZQSD_SRV_ERROR) {
      for (const char* p = cli.last_error; *p; ++p)
        FUZZ_CHECK(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f, "control character in server text");
      zqsd_cli_set_last_error(&cli, ps);
    }
  } else {
    FUZZ_CHECK(!zqsd_cli_connected(&cli), "connection kept after a failed exchange");
  }
  zqsd_cli_set_last_error(&cli, st);
  if (zqsd_cli_connected(&cli)) net_close(&cli.nc);
  blob_buf_free(&cli.req);
  os_free(cli.reply);
  return 0;
}
