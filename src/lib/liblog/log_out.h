// The logger's outputs beyond the console: the log file (text lines with a
// size cap), the syslog client (RFC 3164 lines over UDP or TCP), and the
// table of output kinds that live in the libraries above the logger and
// register at the program's start: the structured records (libbsv: the
// record of each message, sent to a UDP collector) and pcap log files
// (libbsvf). Each output lives inside its logger and is called under the
// logger's lock. flog is a standalone size-capped file with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct log2_ctx;
struct zqfile;

// Consumers of a message's structured record: (flags, bytes, length, user).
using log_rec_fn = int (*)(uint32_t flags, const void* bytes, size_t len, void* user);
// One logger's own record consumers; an empty slot lets the record kind use
// its process-wide one.
struct log_rec_outs {
  log_rec_fn udp;
  void* udp_user;
  log_rec_fn file;
  void* file_user;
};

// The output kinds the logger takes from the libraries above it.
enum log_out_id : int {
  LOG_OUT_RECORD = 0,  // every message that passes the filter, as a record
  LOG_OUT_UDP = 1,     // records to a UDP collector (LOG2_CTL_BSV_URL)
  LOG_OUT_PCAP = 2,    // records into a log file named *.pcap
  LOG_OUT_KINDS = 3,
};

// What a kind does; members that do not apply to it are null.
struct log_out_kind {
  // An output on a target (a URL; a file path, appended to when append is
  // set); its state, or null when it cannot be opened.
  void* (*open)(const char* target, int append);
  log_rec_fn write;                             // one record into an output
  void (*cap)(void* state, uint64_t max_size);  // after a write: size cap, flush
  void (*close)(void* state);                   // waits for its work, frees
  const char* (*target)(const void* state);     // as shown, password hidden
  // LOG_OUT_RECORD: the record of a message for the logger's consumers.
  int (*message)(const log_rec_outs* outs, uint32_t flags, const char* tag, const char* file, int line,
                 const char* func, const char* msg);
  void (*exit)();  // LOG_OUT_RECORD: the global logger's exit
};

// Registers (or, with null, removes) a kind; the kind must outlive the
// program's loggers. A kind nobody registered is absent: its settings fail
// with a line on standard error, and messages make no records. 0, or -1
// for an unknown id.
int log_out_register(log_out_id id, const log_out_kind* kind);
const log_out_kind* log_out_get(log_out_id id);

enum log_file_type : int32_t { LOG_FILE_PCAP = 1, LOG_FILE_TEXT = 2 };
enum log_net_transport : int32_t { LOG_NET_UDP = 2, LOG_NET_TCP = 4 };
enum log_net_state : int32_t {
  LOG_NET_OFF = 0,         // not configured
  LOG_NET_CONFIGURED = 1,  // no connection tried yet
  LOG_NET_ATTEMPTED = 2,   // connected once, or tried to
};

struct log_file {
  char path[4096];     // the open file's full path; empty: no file
  char pattern[4096];  // the configured name with variables as "?*"
  char dir[4096];
  char key[128];
  char mode[2];  // "w" or "a"
  int32_t max_size;
  log_file_type type;
  void* pcap;  // the pcap kind's output, for a file named *.pcap
  zqfile* file;
  char name[4096];  // the configured name as given, variables unexpanded
  bool dir_too_long;  // the directory set does not fit dir: no name is opened in it
};

struct log_net {
  char url[8192];
  char host[8192];
  int32_t port;
  log_net_transport transport;
  int fd;
  log_net_state state;
  log2_ctx* owner;
};

void log_file_init(log_file* out);
int log_file_open(log_file* out, const char* name);
int log_file_set_dir(log_file* out, const char* dir);
int log_file_set_size(log_file* out, int size);
int log_file_set_max_num(log_file* out, int count);
// Hands the key to the cipher hook for the open text file: 0, or -1 (no
// file open, no hook, refused). A refused key closes the file, and every
// reopen under it fails: nothing is written in the clear.
int log_file_set_key(log_file* out, const char* key);
int log_file_set_mode(log_file* out, const char* mode);
int log_file_write(log_file* out, int level, const char* tag, const char* text, int len);
int log_file_close(log_file* out);
const char* log_file_get_path(const log_file* out);
int log_file_get_size(const log_file* out);
int log_file_get_fd(const log_file* out);

// The record consumer of a pcap log file (user: the log_file).
int log_file_pcap_out(uint32_t flags, const void* rec, size_t len, void* user);

// Syslog target "udp://host[:port]" or "tcp://host[:port]"; the URL is kept
// with its password hidden. 0 or -1.
int log_net_open(log_net* net, const char* url);
int log_net_connect(log_net* net);  // the new descriptor or -1
int log_net_write(log_net* net, uint32_t flags, const char* tag, const char* line, int len);
int log_net_close(log_net* net);
const char* log_net_get_url(const log_net* net);
// A connected descriptor (port null: the syslog service), or -1.
int syslog_open(const char* host, const char* port, log_net_transport transport);
// Sends one line under "facility.priority" (or a bare priority: user); an
// unknown name falls back to user.notice. A datagram socket gets the text
// with its NUL, a stream socket an octet-counted frame ("LEN SP MSG", no
// final line break). The send's result (-1 for a frame not sent whole).
long syslog_write(log2_ctx* lg, int fd, const char* name, const char* tag, const char* line);
// 0 facility table, 1 priority table; the value or -1.
enum : int { SYSLOG_FACILITIES = 0, SYSLOG_PRIORITIES = 1 };
int syslog_name_lookup(const char* text, int table);
const char* syslog_prio_name(int level);

// Standalone file: opened with "a+"; flags 1 puts the local time before each
// write; max_size 0 means no cap.
struct flog;
struct flog_param {
  int32_t max_size;
  uint32_t flags;
};
flog* flog_open(const char* path, const flog_param* param);
int flog_write(flog* f, const void* data, size_t len);
int flog_printf(flog* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int flog_close(flog* f);
int flog_get_result(const flog* f);
