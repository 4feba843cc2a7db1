// Replies' mandatory fields, the client statuses and their error records.
#define LOG_TAG "sdcli"
#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

const char* const kStatusNames[] = {"ok",           "net error",   "net data error",
                                    "timeout error", "zqsd srv error", "memory error",
                                    "user stop error", "unpack data error", "data len error"};

// The mandatory fields of a parsed reply: errno and errno_str always, the
// result slots when errno is 0. 0 or -1.
int check_slots(int count, blob_attr** tb) {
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

}  // namespace

const char* zqsd_status_name(int status) {
  if (status < 0 || status > ZQSD_DATA_LEN_ERROR) return "unkown error";
  return kStatusNames[status];
}

int cli_blobmsg_parse(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data, int64_t len) {
  if (count < 2) return -1;
  // A malformed entry stops the parse: the slots after it stay empty, and
  // a duplicate slot may be filled by a valid entry before it. Neither
  // makes a reply to rely on.
  if (blobmsg_parse(policy, count, tb, data, len) != 0) {
    LOG_VERB("malformed reply entry\n");
    return -1;
  }
  return check_slots(count, tb);
}

int zqsd_reply_parse(zqsd_cli* cli, uint32_t len, const blobmsg_policy* policy, int count, blob_attr** tb) {
  if (!cli->reply || len < 4) return ZQSD_DATA_ERROR;
  // The head's raw length, not the padded one: padding is not an entry.
  const uint32_t raw = blob_get_be32(cli->reply) & BLOB_ATTR_LEN_MASK;
  if (raw < 4 || raw > len || count < 2) return ZQSD_DATA_ERROR;
  // Entries that break the codec's rules are a malformed reply (status 8);
  // a well-formed reply without a field it must carry is status 2.
  if (blobmsg_parse(policy, count, tb, cli->reply + 4, raw - 4) != 0) {
    LOG_VERB("malformed reply entry\n");
    return ZQSD_DATA_LEN_ERROR;
  }
  if (check_slots(count, tb) < 0) return ZQSD_DATA_ERROR;
  const auto eno = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
  if (eno != 0) {
    cli->last_errno = eno;
    sd_srv_text(cli->last_error, sizeof cli->last_error, blobmsg_get_string(tb[1]), blobmsg_data_len(tb[1]), false);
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
        ERRP_SET(errp, VERR_NET_IO_ERROR, "read data net error");
      else
        ERRP_SET(errp, os_verr_get(eno), "%s", os_strerror_of(eno));
      break;
    }
    case ZQSD_DATA_ERROR:
    case ZQSD_DATA_LEN_ERROR:
      ERRP_SET(errp, VERR_NET_PROTOCOL_ERROR, "read data content error");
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
