/*
 * Starts the logger, then registers the structured-record and pcap outputs.
 */
#include "libpal/tframe/app_log.h"

#include "libbsv/bsv_log.h"
#include "libbsvf/bsvf_pcap.h"
#include "liblog/log2.h"

int app_log_start() {
  log2_start();
  bsv_log_register();
  bsvf_log_register();
  return 0;
}
