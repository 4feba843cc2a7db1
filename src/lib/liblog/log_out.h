// The logger's outputs beyond the console: the log file, the syslog client
// and the record output. Each output lives inside its logger and is called
// under the logger's lock.
#pragma once

#include <cstdint>

struct log2_ctx;
struct zqfile;
struct bsvf_pcap;
struct os_thread;
struct os_mutex;

struct log_file {
  char path[4096];     // the open file's full path; empty: no file
  char pattern[4096];  // the configured name with variables as "?*"
  char dir[4096];
  char key[128];
  char mode[2];  // "w" or "a"
  int32_t max_size;
  int32_t type;  // 2 text, 1 pcap
  bsvf_pcap* pcap;
  zqfile* file;
};

struct log_net {
  char url[8192];
  char host[8192];
  int32_t port;
  int32_t transport;  // 2 UDP, 4 TCP
  int fd;
  int32_t state;  // 0 not configured, 1 configured, 2 connection attempted
  log2_ctx* owner;
};

struct log_bsv_udp {
  char url[8192];
  char host[8192];
  int32_t port;
  int fd;
  uint32_t pending_len;
  uint32_t pending_flags;
  os_thread* thread;
  char pending[8192];
  os_mutex* lock;
};

void log_file_init(log_file* out);
int log_file_open(log_file* out, const char* name);
int log_file_set_dir(log_file* out, const char* dir);
int log_file_set_size(log_file* out, int size);
int log_file_set_max_num(log_file* out, int count);
int log_file_set_key(log_file* out, const char* key);
int log_file_set_mode(log_file* out, const char* mode);
int log_file_write(log_file* out, int level, const char* tag, const char* text, int len);
int log_file_close(log_file* out);
const char* log_file_get_path(const log_file* out);
int log_file_get_size(const log_file* out);
int log_file_get_fd(const log_file* out);

int log_net_open(log_net* net, const char* url);
int log_net_write(log_net* net, uint32_t flags, const char* tag, const char* line, int len);
int log_net_close(log_net* net);
const char* log_net_get_url(const log_net* net);

void log_bsv_udp_init(log_bsv_udp* out);
int log_bsv_udp_open(log_bsv_udp* out, const char* url);
int log_bsv_udp_close(log_bsv_udp* out);
const char* log_bsv_udp_get_url(const log_bsv_udp* out);
