// Interim outputs: the log file, syslog and record outputs keep their
// settings but do not open anything yet; opening reports "Not supported."
// so that a configured output is never mistaken for a working one.
#include "liblog/log_out.h"

#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/string/str_safe.h"

namespace {
int unsupported() {
  os_set_verr(VERR_NOT_SUPPORTED);
  return -1;
}
}  // namespace

void log_file_init(log_file* out) {
  memset(out, 0, sizeof *out);
  out->mode[0] = 'w';
  out->max_size = 0x200000;
  out->type = 2;
}

int log_file_open(log_file* out, const char*) {
  out->path[0] = 0;
  return unsupported();
}

int log_file_set_dir(log_file* out, const char* dir) {
  str_safecopy_trunc(out->dir, sizeof out->dir, dir ? dir : "");
  return 0;
}

int log_file_set_size(log_file* out, int size) {
  out->max_size = size < 1024 ? 1024 : size;
  return 0;
}

int log_file_set_max_num(log_file*, int) { return 0; }

int log_file_set_key(log_file* out, const char* key) {
  str_safecopy_trunc(out->key, sizeof out->key, key ? key : "");
  return -1;  // no file is ever open yet
}

int log_file_set_mode(log_file* out, const char* mode) {
  if (!mode || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) return -1;
  out->mode[0] = mode[0];
  return 0;
}

int log_file_write(log_file* out, int, const char*, const char*, int) { return out->path[0] ? -1 : 0; }
int log_file_close(log_file* out) {
  out->path[0] = 0;
  return 0;
}
const char* log_file_get_path(const log_file* out) { return out->path; }
int log_file_get_size(const log_file* out) { return out->max_size; }
int log_file_get_fd(const log_file*) { return -1; }

int log_net_open(log_net* net, const char* url) {
  net->state = 0;
  str_safecopy_secret(net->url, sizeof net->url, url ? url : "");
  return unsupported();
}
int log_net_write(log_net*, uint32_t, const char*, const char*, int) { return 0; }
int log_net_close(log_net* net) {
  net->state = 0;
  return 0;
}
const char* log_net_get_url(const log_net* net) { return net->url; }

void log_bsv_udp_init(log_bsv_udp* out) {
  memset(out, 0, sizeof *out);
  out->port = 514;
}
int log_bsv_udp_open(log_bsv_udp* out, const char* url) {
  str_safecopy_secret(out->url, sizeof out->url, url ? url : "");
  return unsupported();
}
int log_bsv_udp_close(log_bsv_udp* out) {
  out->url[0] = 0;
  return 0;
}
const char* log_bsv_udp_get_url(const log_bsv_udp* out) { return out->url; }
