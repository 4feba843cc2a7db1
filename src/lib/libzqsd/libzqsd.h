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
// status 1 until the session reconnects. With resynchronisation on, the
// session reconnects, logs in again and takes the lost reply from the
// server's context (or sends the lost request again) instead.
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

// A read's data value received straight into the caller's buffer, for the
// one exchange of command cmd (set and cleared by the read): a reply whose
// last entry is a binary "data" value of at most cap bytes puts the value
// at buf. value: where that value would lie in cli->reply (the bytes there
// are not filled) once delivered; null otherwise.
struct zqsd_rx_target {
  void* buf;
  uint32_t cap;
  int32_t cmd;
  const unsigned char* value;
};

// A write's block sent from where the caller keeps it, for the frames of
// command cmd (set and cleared by the write): the built request ends with
// the head of a binary entry whose value, len bytes and their padding, is
// block; msg_len counts the built bytes, the heads count the block too.
struct zqsd_tx_block {
  const void* block;
  uint32_t len;
  int32_t cmd;
  uint32_t msg_len;
};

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
  int32_t wire_cmd;          // command of the frame last sent, which its reply must carry
  mem_vector files;          // file handles, in opening order
  mem_vector dirs;           // directory handles
  uint8_t allow_plain;       // the URL allows the plain login without TLS
  zqsd_rx_target rx;
  zqsd_tx_block tx;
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
// Resynchronisation on (the server keeps the session's context across
// connections from now on) and off. 0 or -1.
int zqsd_cli_fix_enable(zqsd_cli* cli);
int zqsd_cli_fix_disable(zqsd_cli* cli);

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

// ---- Records of replies ----

// Status of a file (commands 6, 7, 21, 26, 28): servers below 1.5.3 send
// the first eight fields only; the rest then read as 0.
struct zqsd_stat {
  int32_t type;
  int32_t attrib_mode;
  uint32_t uid;
  uint32_t gid;
  int64_t len;
  int64_t time_access;
  int64_t time_write;
  int64_t time_create;
  uint32_t time_access_ns;
  uint32_t time_write_ns;
  uint32_t time_create_ns;
  uint64_t st_nlink;
  uint64_t st_dev;
  uint64_t st_rdev;
  uint64_t st_ino;
  uint64_t st_blksize;
  uint64_t st_blocks;
};

// One entry of a directory listing; the two texts are the server's.
struct zqsd_dirent {
  zqsd_stat st;
  char text1[512];
  char text2[4096];
};

// File-system status (command 5).
struct zqsd_statfs {
  int32_t flags;
  int32_t name_len;
  int64_t avail_bytes;
  int64_t free_bytes;
  int64_t total_bytes;
  char fs_name[16];
  char vol_name[256];
};

// Device information (command 19).
struct zqsd_dev_info {
  int32_t type;
  int64_t len;
  int64_t offset;
  int32_t sector_bytes;
  char info[128];
};

// A file handle of a session.
struct zqsd_cli_file {
  int32_t kind;  // ZQSD_KIND_FILE
  zqsd_cli* cli;
  char* path;  // own copy
  int64_t flags;
  uint64_t fd;        // the server's id
  int64_t pos;        // last known server position
  uint8_t rto_pending;  // the server-side read time-out is still to be set (windows servers)
  uint8_t wto_pending;
};

// A directory handle of a session.
struct zqsd_cli_dir {
  int32_t kind;  // ZQSD_KIND_DIR
  zqsd_cli* cli;
  uint64_t fd;
  char* buf;        // the listing chunk, transfer block size
  int32_t buf_len;  // bytes of the chunk in buf
  int32_t pos;      // -1: fetch the next chunk
  zqsd_dirent ent;
  uint64_t count;  // entries returned
};

// The text of every version gate's refusal.
#define ZQSD_UPGRADE_MSG "not supported, please upgrade zqsd to the latest version"

// ---- Sessions (sd_client.cpp) ----

// Once per process: reply policies, the packer registry and TLS for zqps
// (ssl_net_register). 0.
int zqsd_cli_init();
// Clears the init flag and ends the network layer when it was set.
void zqsd_cli_lib_exit();

// Opens a session from a zqp:// or zqps:// URL (query keys connect_timeout,
// read_timeout, write_timeout in seconds, pack, allow_plain_login). login 0
// only connects. abort may be null; errp is required and is kept as the
// session's error record. strbuf (URL_PARTS_SIZE bytes) holds the parsed URL.
//
// The plain login sends the password form, which is what the server
// stores: it goes out only on a zqps connection (the server's certificate
// is always verified there), or when the URL says allow_plain_login=1 for
// an old server on a trusted network.
zqsd_cli* zqsd_cli_connect3_imp(const char* url, net_abort* abort, int login, char* strbuf, errp_rec* errp);
zqsd_cli* zqsd_cli_connect3(const char* url, net_abort* abort, int login, errp_rec* errp);
zqsd_cli* zqsd_cli_connect2(const char* url, errp_rec* errp);
zqsd_cli* zqsd_cli_connect(const char* url, net_abort* abort, errp_rec* errp);
zqsd_cli* zqsd_cli_connect_nologin(const char* url, errp_rec* errp);
// Closes every handle with notice to the server, sends the exit command and
// frees the session: the exit's send status (0 when nothing was sent).
int zqsd_cli_exit(zqsd_cli* cli);
// Frees the session and its handles without traffic. 0.
int zqsd_cli_free(zqsd_cli* cli);
// Reopens the connection and logs in again. 0 or -1.
int zqsd_cli_reconnect(zqsd_cli* cli);

// Errors; each takes any handle (session, file or directory).
const char* zqsd_cli_errstr(void* handle);
int zqsd_cli_errno(void* handle);
int zqsd_cli_set_last_errno(void* handle, int verrno);
int zqsd_cli_get_errp(void* handle, errp_rec* errp);
// The session and the server id of a handle: 0, or -1 ("invalid handle").
int cli_get_ctx(void* handle, zqsd_cli** cli, uint64_t* id);

// Session queries. 0 or -1 unless said otherwise.
int zqsd_cli_info(zqsd_cli* cli, char* buf, int size);
int zqsd_cli_lsblk(zqsd_cli* cli, char* buf, int size);
int zqsd_cli_statfs(zqsd_cli* cli, const char* path, zqsd_statfs* rec);
int zqsd_cli_os_type(zqsd_cli* cli, int32_t* out);
const char* zqsd_cli_log_path(zqsd_cli* cli);  // null below 1.8.2
int zqsd_cli_srv_is_windows(zqsd_cli* cli);
int zqsd_cli_clear_abort(zqsd_cli* cli);
int zqsd_cli_stop(zqsd_cli* cli);
int zqsd_cli_ping(zqsd_cli* cli);
int zqsd_cli_stat(zqsd_cli* cli, const char* path, zqsd_stat* rec);
int zqsd_cli_stat2(zqsd_cli* cli, const char* path, zqsd_stat* rec);
int zqsd_cli_put(void* handle, const char* path, const char* name, const void* data, int len, int flags);

// ---- Files (sd_open.cpp, sd_read.cpp, sd_seek.cpp, sd_ioctl.cpp) ----

// Open flags with version gates: 0x10000 needs 1.6.7, 0x100000 needs 1.8.2;
// with 0x80000 the path is a double-NUL-terminated list of names.
zqsd_cli_file* zqsd_cli_open(zqsd_cli* cli, const char* path, int64_t flags);
zqsd_cli_file* zqsd_cli_open2(zqsd_cli* cli, const char* path, int flag, int mode);
zqsd_cli_file* zqsd_cli_wopen(zqsd_cli* cli, const char* path, uint32_t desired_access, uint32_t share_mode,
                              uint32_t creation_disposition, uint32_t flags_attrs, uint64_t template_handle);
int zqsd_cli_close(zqsd_cli_file* f);
// Attribute record told to the server at close (file control 10043).
struct zqsd_attrib {
  int32_t type;
  uint32_t attrib;
  uint32_t mode;
  uint64_t time_access;
  uint64_t time_write;
  uint64_t time_create;
  uint32_t uid;
  uint32_t gid;
};
int zqsd_cli_close2(zqsd_cli_file* f, const zqsd_attrib* attrib);

// Reads of up to len bytes into buf (which holds len): at the server's
// position (command 12) or at offset (command 29, servers from 1.6.4). The
// bytes read, or -1. More data than asked for is refused.
int zqsd_cli_read(zqsd_cli_file* f, void* buf, int len);
int zqsd_cli_pread(zqsd_cli_file* f, void* buf, int len, int64_t offset);
// The same, handing over the packed bytes unchanged (pack transport): at
// most min(cap, 2 * len) of them into buf, their count into *plen; the
// result is the unpacked length the server reports. offset -1: at the
// server's position.
int zqsd_cli_read_packed(zqsd_cli_file* f, void* buf, int cap, int len, int64_t offset, int* plen);
// Writes of len bytes, packed with the session's packer: the count written
// or -1. offset -1 in the packed form: at the server's position.
int zqsd_cli_write(zqsd_cli_file* f, const void* buf, int len);
int zqsd_cli_pwrite(zqsd_cli_file* f, const void* buf, int len, int64_t offset);
// Writes bytes already packed with the session's packer (plen of them) that
// unpack to len bytes.
int zqsd_cli_write_packed(zqsd_cli_file* f, const void* packed, int plen, int len, int64_t offset);
int64_t zqsd_cli_seek(zqsd_cli_file* f, int64_t offset, int whence);
int zqsd_cli_flush(zqsd_cli_file* f);
int zqsd_cli_truncate(zqsd_cli_file* f, int64_t len);
int zqsd_cli_codec_id(zqsd_cli_file* f);
int zqsd_cli_has_chain(void* handle);
// Codes 0 (device information into a zqsd_dev_info), 1 (the I/O error
// class of the server's last errno, by os_eno_2_err_class for the server's
// system type, into a uint32_t; returns that errno), 2 (status into a
// zqsd_stat), 6 (times from a zqsd_stat), 7 (lock:
// int32 type, int64 offset, int64 length); any other code is a file control
// call that sends the buffer (length -1: a text with its NUL).
int zqsd_cli_ioctl(void* handle, int code, void* buf, int len);
int64_t zqsd_cli_fsize(void* handle);
int64_t zqsd_cli_dev_offset(void* handle);
int zqsd_cli_fstat(zqsd_cli_file* f, zqsd_stat* rec);
int zqsd_cli_set_times(zqsd_cli_file* f, const zqsd_stat* rec);
int zqsd_cli_lock(zqsd_cli_file* f, int type, int64_t offset, int64_t len);

// ---- Directories (sd_opendir.cpp, sd_readdir.cpp) ----

zqsd_cli_dir* zqsd_cli_opendir(zqsd_cli* cli, const char* path);
zqsd_cli_dir* zqsd_cli_opendir2(zqsd_cli* cli, const char* path, const char* pattern, int flag);
// The next entry (valid until the next call), or null at the end (errno 0
// in the error record) or on failure.
const zqsd_dirent* zqsd_cli_readdir(zqsd_cli_dir* d);
int zqsd_cli_closedir(zqsd_cli_dir* d);
uint64_t zqsd_cli_dir_count(zqsd_cli_dir* d);

// ---- Control calls and server-side jobs (sd_srvctl.cpp, sd_jobs.cpp) ----

// Server control call (command 8) on the handle's server id: the output is
// copied into out (up to osize bytes) and its length stored in *olen.
int zqsd_cli_srv_ioctl(void* handle, int code, const void* data, int len, void* out, int osize, int* olen);
// The same, handing a pointer into the reply (valid until the next command).
int zqsd_cli_srv_ioctl_ref(void* handle, int code, const void* data, int len, const void** out, int osize,
                           int* olen);
// Server-side time-outs of a file, in ms.
int zqsd_cli_set_fd_read_timeout(zqsd_cli_file* f, int ms);
int zqsd_cli_set_fd_write_timeout(zqsd_cli_file* f, int ms);
// Fill jobs: value 0-255 a byte, 256 random bytes.
int zqsd_cli_pwritex_init(zqsd_cli_file* f, unsigned value, unsigned bufsize);
int64_t zqsd_cli_pwritex(zqsd_cli_file* f, unsigned value, unsigned len, int64_t offset);
// Hash jobs: the algorithm mask, block size, thread-pool flag and a saved
// state report (empty for a new job). Text outputs end in a NUL within out.
int zqsd_cli_hash_init(zqsd_cli_file* f, uint64_t mask, unsigned bs, unsigned pool, const char* report);
int zqsd_cli_hash_cal(zqsd_cli_file* f, int64_t offset, unsigned len, char* out, int osize);
// The final digest of one algorithm bit (binary) into out: 0, or -1 (also
// for a digest larger than osize). Its length is the algorithm's.
int zqsd_cli_hash_get(zqsd_cli_file* f, unsigned algo, void* out, int osize);
int zqsd_cli_hash_get2(zqsd_cli_file* f, char* out, int osize);
int zqsd_cli_hash_algo(zqsd_cli_file* f, uint64_t* mask);
// Byte-count jobs.
int zqsd_cli_bcount_init(zqsd_cli_file* f, int mode, unsigned bs, int pool, const char* counts);
int zqsd_cli_bcount_cal(zqsd_cli_file* f, int64_t offset, unsigned len, char* out, int osize);
// Chained reads and writes: the request list in, the reply list out; the
// reply's length or -1.
int zqsd_cli_cpread(zqsd_cli_file* f, const void* req, int req_len, void* out, int osize);
int zqsd_cli_cpwrite(zqsd_cli_file* f, const void* req, int req_len, void* out, int osize);
// Servers from 1.6.1 that forbid setting devices read-only: 1; else 0.
int zqsd_cli_get_readonly_flag(zqsd_cli* cli);
// Sets the next entry number of a listing (the next read fetches anew).
int zqsd_cli_seekdir(zqsd_cli_dir* d, uint64_t entry);

// ---- The library's further control calls (sd_srvctl2.cpp, sd_rdir.cpp) ----

// Channels of a control call: the file control call (command 20) and the
// server control call (command 8).
enum : int { ZQSD_CTL_FILE = 20, ZQSD_CTL_SRV = 8 };

// One value of a control call's argument text: numbers in n, texts in s.
struct zqsd_ctl_arg {
  uint64_t n;
  const char* s;
};

// Output kinds of the control calls.
enum : int {
  ZQSD_CTL_OUT_NONE = 0,
  ZQSD_CTL_OUT_TEXT = 1,      // a text into out (char[osize]); the result is 0
  ZQSD_CTL_OUT_TEXT_LEN = 2,  // a text into out; the result is its length
  ZQSD_CTL_OUT_VALUES = 3,    // eleven 64-bit values into out (uint64_t[11])
  ZQSD_CTL_OUT_DIRENT = 4,    // one listing line into out (a zqsd_dirent)
  ZQSD_CTL_OUT_HEX = 5,       // a hexadecimal number into out (a uint32_t)
};

// The output kind of a control call, or -1 for a code this library does not
// send through zqsd_cli_ctl_call.
int zqsd_cli_ctl_out_kind(int chan, int code);

// A control call by channel and code: the values fill the code's argument
// text (texts escaped where the code wants them escaped), each code checking
// the count of values it takes; the output is decoded by the code's output
// kind into out (osize bytes; text outputs must end within it). The result:
// the text length for ZQSD_CTL_OUT_TEXT_LEN, else 0; -1 on failure (status 9
// for values the code does not take or a text that cannot be sent).
int zqsd_cli_ctl_call(void* handle, int chan, int code, const zqsd_ctl_arg* args, int nargs, void* out, int osize);

// Removals with flags (servers from 1.7.8).
int zqsd_cli_rmdir2(zqsd_cli* cli, const char* path, int flags);
int zqsd_cli_remove2(zqsd_cli* cli, const char* path, int flags);
// Shadow-copy mount (servers from 1.6.7): the server's text into out.
int zqsd_cli_vss_mount(zqsd_cli* cli, const char* text, char* out, int osize);
// Remote listing set-up (servers from 1.8.5): a path, flags, a number and
// five texts (null reads as "").
int zqsd_cli_rdir_open(zqsd_cli* cli, const char* path, unsigned flags, int number, const char* const texts[5]);

// ---- Server control calls the server acts on (sd_srvctl_guarded.cpp) ----

// Hands the server a user name and password (server control 11, key=value
// lines "user=" and "passwd="). When both are given and the session has a
// login key (challenge login), each value is RC4-scrambled under that key
// and Base64-encoded. That is NOT encryption: both values share one
// keystream, so together they give each other away. The call is therefore
// made on zqps sessions only (VERR_ACCESS_DENIED otherwise), where TLS is
// the protection; values with control characters are refused. 0 or -1.
int zqsd_cli_srv_set_user(zqsd_cli* cli, const char* user, const char* passwd);

// The server's disk tool (server control 10100), one of four calls: a scan
// of the devices, a device's health report, a self-test of a device (test
// names a test kind), the abort of a device's self-test. The server splices
// the values into the tool's command line, so a device path must be of
// [A-Za-z0-9/_.-] and a test name of [A-Za-z0-9,_-], neither beginning with
// '-' (VERR_INVALID_PARAMETER, nothing sent). The tool's text output goes to
// out (control characters but line ends and tabs left out). 0 or -1.
enum : int { ZQSD_SMART_SCAN = 0, ZQSD_SMART_INFO = 1, ZQSD_SMART_TEST = 2, ZQSD_SMART_ABORT = 3 };
int zqsd_cli_smart(zqsd_cli* cli, int call, const char* test, const char* dev, char* out, int osize);
