// Replies' mandatory fields, the client statuses and their error records.
#define LOG_TAG "sdcli"
#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libzqsd/libzqsd.h"

namespace {

const char* const kStatusNames[] = {"ok",           "net error",   "net data error",
                                    "timeout error", "zqsd srv error", "memory error",
                                    "user stop error", "unpack data error", "data len error"};

// The server's text as it may be shown: control characters (terminal
// escapes, line breaks that would forge log lines) are left out.
void copy_srv_text(char* out, size_t size, const char* text, size_t len) {
  size_t o = 0;
  for (size_t i = 0; i < len && text[i] && o + 1 < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    out[o++] = static_cast<char>(c);
  }
  out[o] = '\0';
}

}  // namespace

const char* zqsd_status_name(int status) {
  if (status < 0 || status > ZQSD_DATA_LEN_ERROR) return "unkown error";
  return kStatusNames[status];
}

int cli_blobmsg_parse(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data, int64_t len) {
  if (count < 2) return -1;
  blobmsg_parse(policy, count, tb, data, len);
  for (int i = 0; i < 2; ++i) {
    if (!tb[i]) {
      LOG_VERB("ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  if (static_cast<int32_t>(blobmsg_get_u32(tb[0])) != 0) return 0;
  for (int i = 2; i < count; ++i) {
    if (!tb[i]) {
      LOG_ERR("ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  return 0;
}

int zqsd_reply_parse(zqsd_cli* cli, uint32_t len, const blobmsg_policy* policy, int count, blob_attr** tb) {
  if (!cli->reply || len < 4) return ZQSD_DATA_ERROR;
  // The head's raw length, not the padded one: padding is not an entry.
  const uint32_t raw = blob_get_be32(cli->reply) & BLOB_ATTR_LEN_MASK;
  if (raw < 4 || raw > len) return ZQSD_DATA_ERROR;
  if (cli_blobmsg_parse(policy, count, tb, cli->reply + 4, raw - 4) < 0) return ZQSD_DATA_ERROR;
  const auto eno = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
  if (eno != 0) {
    cli->last_errno = eno;
    copy_srv_text(cli->last_error, sizeof cli->last_error, blobmsg_get_string(tb[1]), blobmsg_data_len(tb[1]));
    return ZQSD_SRV_ERROR;
  }
  cli->last_errno = 0;
  return ZQSD_OK;
}

void zqsd_cli_set_last_error(zqsd_cli* cli, int status) {
  errp_rec* errp = cli ? cli->errp : nullptr;
  if (!errp) return;
  switch (status) {
    case ZQSD_OK:
      ERRP_SET(errp, 0, nullptr);
      break;
    case ZQSD_NET_ERROR: {
      const int eno = errno;
      if (eno == 0)
        ERRP_SET(errp, -400, "read data net error");
      else
        ERRP_SET(errp, os_verr_get(eno), "%s", os_strerror_of(eno));
      break;
    }
    case ZQSD_DATA_ERROR:
    case ZQSD_DATA_LEN_ERROR:
      ERRP_SET(errp, -466, "read data content error");
      break;
    case ZQSD_TIMEOUT:
      ERRP_SET(errp, VERR_TIMEOUT, "read data timeout");
      break;
    case ZQSD_SRV_ERROR:
      ERRP_SET(errp, cli->last_errno, "%s", cli->last_error);
      break;
    case ZQSD_MEM_ERROR:
      ERRP_SET(errp, VERR_NO_MEMORY, "memory allocation failed");
      break;
    case ZQSD_VERSION_ERROR:
      ERRP_SET(errp, VERR_NOT_SUPPORTED, nullptr);
      break;
    default:
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "unkown error=%d", status);
      break;
  }
}
