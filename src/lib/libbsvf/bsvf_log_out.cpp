// pcap log files as a kind of the logger's outputs.
#include "libbsv/bsv_log.h"
#include "libbsvf/bsvf_pcap.h"
#include "liblog/log_out.h"

namespace {

// Opens a pcap file for the registered log type's id; a negative id gives null.
void* pcap_open(const char* path, int append) {
  const int type = bsv_reg_log_id();
  if (type < 0) return nullptr;
  return append ? bsvf_pcap_append(path, type) : bsvf_pcap_create(path, type);
}

int pcap_write(uint32_t, const void* rec, size_t len, void* state) {
  return bsvf_pcap_write(static_cast<bsvf_pcap*>(state), rec, len);
}

// Sets the file's size cap, then flushes the file.
void pcap_cap(void* state, uint64_t max_size) {
  auto* h = static_cast<bsvf_pcap*>(state);
  bsvf_pcap_set_fsize(h, max_size);
  bsvf_pcap_flush(h);
}

void pcap_close(void* state) { bsvf_pcap_free(static_cast<bsvf_pcap*>(state)); }

constexpr log_out_kind kKind{pcap_open, pcap_write, pcap_cap, pcap_close, nullptr, nullptr, nullptr};

}  // namespace

// Installs these functions as the logger's handler for LOG_OUT_PCAP outputs and returns the result
// of log_out_register.
int bsvf_log_register() { return log_out_register(LOG_OUT_PCAP, &kKind); }
