// Directory listings: chunks of lines (commands 42 and 44), one entry per
// line of tab-separated values, an empty line at the end.
#define LOG_TAG "sdcli"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libpal/env/malloc.h"
#include "liblog/log2.h"
#include "libzqsd/sd_priv.h"

namespace {

// Reads a directory listing one entry per call. zqsd_cli_readdir fetches a chunk of up to bs bytes
// into the handle's buffer through fetch_chunk whenever pos is negative. It then cuts the next
// newline-ended line from that buffer and decodes it with sd_dirent_decode into the handle's
// single entry. buf, buf_len, pos and count carry the state between calls. The policy head takes
// two slots, so len lands in tb[2] and data in tb[3].
const blobmsg_policy kChunkPolicy[] = {SD_POLICY_HEAD, {"len", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};

// A decimal number of the field [p, end) up to max; false for anything else.
bool field_u64(const char* p, const char* end, uint64_t max, uint64_t* out) {
  // An empty field fails, and more than 20 digits cannot fit in 64 bits.
  if (p == end || end - p > 20) return false;
  uint64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    // Overflow is checked before multiplying: with max UINT32_MAX and v at 429496729, a digit 5
    // passes because (max-5)/10 is 429496729, but 6 fails because (max-6)/10 is 429496728.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// A listing line that cannot be read, logged without its control
// characters (at most 256 bytes of it).
void log_bad_line(const char* start, size_t len) {
  char shown[257];
  sd_srv_text(shown, sizeof shown, start, len, false);
  LOG_ERR("error: info=[%s]\n", shown);
}

int fetch_chunk(zqsd_cli_dir* d) {
  zqsd_cli* cli = d->cli;
  // Asks for at most bs bytes of this fd's listing; any failure while building the request is
  // reported as a memory error.
  if (sd_req_start(cli) != ZQSD_OK || !sd_add_i64(cli, "fd", static_cast<int64_t>(d->fd)) ||
      !sd_add_i32(cli, "len", cli->bs))
    return ZQSD_MEM_ERROR;
  blob_attr* tb[std::size(kChunkPolicy)];
  const int st = sd_call(cli, cli->ge_1_5_3 ? ZQSD_CMD_READDIR : ZQSD_CMD_READDIR_SHORT, kChunkPolicy,
                         std::size(kChunkPolicy), tb);
  if (st != ZQSD_OK) return st;
  const auto rlen = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  // The announced length must fit the bs-byte buffer before anything is unpacked into it.
  if (rlen < 0 || rlen > cli->bs) return ZQSD_DATA_LEN_ERROR;
  const int got = rlen ? sd_unpack(cli, blobmsg_data(tb[3]), static_cast<int>(blobmsg_data_len(tb[3])), d->buf,
                                   cli->bs)
                       : 0;
  // A negative result of sd_unpack is returned negated as the status.
  if (got < 0) return -got;
  if (got != rlen) return ZQSD_DATA_LEN_ERROR;
  d->buf_len = got;
  // A zero-length chunk leaves buf_len 0, so the next line search finds no newline and the listing
  // ends in ZQSD_DATA_ERROR.
  d->pos = 0;
  return ZQSD_OK;
}

}  // namespace

int sd_dirent_decode(const char* line, size_t len, bool long_form, zqsd_dirent* ent) {
  // There are 8 numeric fields in the short form and 17 in the long. Two texts follow: the first
  // ends at a tab and the second runs to the line end, so a line needs at least nums + 1 tabs.
  const int nums = long_form ? 17 : 8;
  const char* p = line;
  const char* end = line + len;
  uint64_t v[17] = {};
  for (int i = 0; i < nums; ++i) {
    const char* tab = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
    if (!tab) return -1;
    // Fields 0-3 and the nanoseconds are 32-bit, the rest 64-bit.
    const bool narrow = i < 4 || (i >= 8 && i < 11);
    if (!field_u64(p, tab, narrow ? UINT32_MAX : UINT64_MAX, &v[i])) return -1;
    p = tab + 1;
  }
  const char* tab = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
  if (!tab) return -1;
  zqsd_stat& st = ent->st;
  // Cleared first so the short form leaves the nanosecond and st_ fields zero.
  st = zqsd_stat{};
  st.type = static_cast<int32_t>(v[0]);
  st.attrib_mode = static_cast<int32_t>(v[1]);
  st.uid = static_cast<uint32_t>(v[2]);
  st.gid = static_cast<uint32_t>(v[3]);
  st.len = static_cast<int64_t>(v[4]);
  st.time_access = static_cast<int64_t>(v[5]);
  st.time_write = static_cast<int64_t>(v[6]);
  st.time_create = static_cast<int64_t>(v[7]);
  if (long_form) {
    st.time_access_ns = static_cast<uint32_t>(v[8]);
    st.time_write_ns = static_cast<uint32_t>(v[9]);
    st.time_create_ns = static_cast<uint32_t>(v[10]);
    st.st_nlink = v[11];
    st.st_dev = v[12];
    st.st_rdev = v[13];
    st.st_ino = v[14];
    st.st_blksize = v[15];
    st.st_blocks = v[16];
  }
  sd_srv_text(ent->text1, sizeof ent->text1, p, static_cast<size_t>(tab - p), false);
  sd_srv_text(ent->text2, sizeof ent->text2, tab + 1, static_cast<size_t>(end - tab - 1), false);
  return 0;
}

const zqsd_dirent* zqsd_cli_readdir(zqsd_cli_dir* d) {
  if (!d || d->kind != ZQSD_KIND_DIR) {
    LOG_ERR("invalid handle\n");
    return nullptr;
  }
  zqsd_cli* cli = d->cli;
  if (!d->buf) {
    // Allocated once at first use and reused for every chunk; a bs of zero or less still gets one
    // byte.
    d->buf = static_cast<char*>(os_malloc(static_cast<size_t>(cli->bs > 0 ? cli->bs : 1)));
    if (!d->buf) return sd_done(cli, ZQSD_MEM_ERROR), nullptr;
  }
  if (d->pos < 0) {
    const int st = fetch_chunk(d);
    if (st != ZQSD_OK) {
      // The listing is out of step with the server: only local calls are
      // left to this session.
      if (zqsd_cli_connected(cli)) net_close(&cli->nc);
      sd_done(cli, st);
      return nullptr;
    }
  }
  const char* start = d->buf + d->pos;
  const auto left = static_cast<size_t>(d->buf_len - d->pos);
  const char* nl = static_cast<const char*>(memchr(start, '\n', left));
  if (!nl) {
    log_bad_line(start, left);
    sd_done(cli, ZQSD_DATA_ERROR);
    return nullptr;
  }
  // An empty line ends the listing with a null return and ZQSD_OK, which tells the end apart from
  // the error returns.
  if (nl == start) {
    sd_done(cli, ZQSD_OK);
    return nullptr;
  }
  if (sd_dirent_decode(start, static_cast<size_t>(nl - start), cli->ge_1_5_3, &d->ent) != 0) {
    log_bad_line(start, static_cast<size_t>(nl - start));
    sd_done(cli, ZQSD_DATA_ERROR);
    return nullptr;
  }
  // When the line just taken was the buffer's last, pos -1 makes the next call fetch a new chunk.
  d->pos = static_cast<int32_t>(nl + 1 - d->buf);
  if (d->pos >= d->buf_len) d->pos = -1;
  d->count++;
  sd_done(cli, ZQSD_OK);
  // The entry lives in the handle and is overwritten by the next call.
  return &d->ent;
}
