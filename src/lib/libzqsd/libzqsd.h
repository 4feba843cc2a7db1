// zqsd client: the session record and the framing of its requests and
// replies. One request and one reply travel per command, strictly in turn:
// a frame is the 4-byte frame head ('Z', 'Q', protocol byte, command) and
// one blob message (libblobmsg). Every reply begins with the entries
// `errno` and `errno_str`.
//
// Client statuses (the results of the framing and of every command writer):
// 0 ok, 1 net error, 2 net data error, 3 timeout error, 4 zqsd srv error,
// 5 memory error, 6 user stop error, 7 unpack data error, 8 data len error,
// 9 a path that cannot be sent, 10 not supported by the server's version.
//
// A failed exchange leaves the stream out of step (a late reply would be
// taken for the next command's), so the framing closes the connection then,
// unless resynchronisation is on; later sends and receives fail with
// status 1 until the session reconnects.
#pragma once

#include <cstdint>

#include "libblobmsg/blobmsg.h"
#include "libnet/libnet.h"
#include "libpack/pack_ex.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem_vector.h"

enum : int {
  ZQSD_OK = 0,
  ZQSD_NET_ERROR = 1,
  ZQSD_DATA_ERROR = 2,
  ZQSD_TIMEOUT = 3,
  ZQSD_SRV_ERROR = 4,
  ZQSD_MEM_ERROR = 5,
  ZQSD_USER_STOP = 6,
  ZQSD_UNPACK_ERROR = 7,
  ZQSD_DATA_LEN_ERROR = 8,
  ZQSD_PATH_ERROR = 9,
  ZQSD_VERSION_ERROR = 10,
};

// Handle kinds: every handle of the client begins with its kind word.
enum : int32_t { ZQSD_KIND_SESSION = 0, ZQSD_KIND_FILE = 1, ZQSD_KIND_DIR = 2 };

constexpr int ZQSD_ERRTEXT_SIZE = 4096;
constexpr int ZQSD_URL_SIZE = 8192;

// A session with a zqsd server.
struct zqsd_cli {
  int32_t kind;              // ZQSD_KIND_SESSION
  net_conn nc;               // its time-out is the read time-out (ms); abort: the caller's record or null
  char lkey[41];             // login key of the challenge login
  char conn_url[ZQSD_URL_SIZE];  // reopened when resynchronising
  uint8_t srv_proto;         // from the first reply head; 0 before
  char log_path[4096];
  char* host;                // own copy
  uint16_t port;
  int32_t read_timeout;      // ms
  int32_t write_timeout;     // ms
  errp_rec* errp;            // the caller's record, filled by every public call
  char* user;                // own copies, kept for a re-login
  char* passwd;
  int32_t os_type;           // from the plain login reply
  int32_t last_errno;        // the server's, from the last reply
  char last_error[ZQSD_ERRTEXT_SIZE];
  blob_buf req;              // the request builder, reused by every command
  unsigned char* reply;      // the last reply (head word first), valid until the next receive
  uint32_t reply_cap;
  int32_t bs;                // transfer block size
  zcomp pack;                // the session's packer (name and id)
  char ver[32];              // server version text
  uint8_t ge_1_8_2;
  uint8_t ge_1_5_3;
  uint8_t ge_1_6_4;
  uint8_t ge_1_8_5;
  uint8_t windows;
  // Resynchronisation and the send counter.
  uint8_t fix_enable;
  uint8_t fixing;
  uint8_t fix_failed;
  uint64_t ctx_id;
  int32_t test_state;        // 2: sends pretend success; non-zero: receives fail with status 1
  uint64_t send_count;
  int32_t last_cmd;
  mem_vector files;          // file handles, in opening order
  mem_vector dirs;           // directory handles
};

// ---- Framing (sd_frame.cpp) ----

// Sends one frame: the frame head and the message of len bytes (its padded
// length). A failed or short write is status 1 and closes the connection.
int zqsd_send_request(zqsd_cli* cli, int cmd, const void* msg, int len);
// Reads one reply frame into cli->reply; *len gets its padded length.
int zqsd_recv_request_len(zqsd_cli* cli, uint32_t* len);
// zqsd_recv_request_len with logging, the close of a failed exchange and,
// when enabled, resynchronisation.
int client_recv_response(zqsd_cli* cli, uint32_t* len);
// Non-zero while the session holds an open connection.
bool zqsd_cli_connected(const zqsd_cli* cli);
// See the test state word above.
int zqsd_cli_set_test_state(zqsd_cli* cli, int value);
// Brings a session whose exchange failed back in step; 0 and the reply in
// cli->reply (*len its padded length), or -1.
int client_fix_last_error(zqsd_cli* cli, uint32_t* len);

// ---- Replies and statuses (sd_status.cpp) ----

// Parses a reply's entries into slots (policy begins with errno and
// errno_str): -1 when errno or errno_str is missing, or, with errno 0, any
// other slot; else 0.
int cli_blobmsg_parse(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data, int64_t len);
// Parses cli->reply of len bytes: status 0, 2 (malformed or a missing slot)
// or 4 (the server's errno and text kept in the session).
int zqsd_reply_parse(zqsd_cli* cli, uint32_t len, const blobmsg_policy* policy, int count, blob_attr** tb);
// Writes the session's error record from a status.
void zqsd_cli_set_last_error(zqsd_cli* cli, int status);
// "ok", "net error", ... for statuses 0 to 8; "unkown error" otherwise.
const char* zqsd_status_name(int status);
