// The table of output kinds registered by the libraries above the logger.
#include "liblog/log_out.h"

#include <atomic>

namespace {
// Constant-initialised: a kind may be registered before any static
// constructor has run.
std::atomic<const log_out_kind*> g_kinds[LOG_OUT_KINDS];
}  // namespace

int log_out_register(log_out_id id, const log_out_kind* kind) {
  if (id < 0 || id >= LOG_OUT_KINDS) return -1;
  g_kinds[id].store(kind);
  return 0;
}

const log_out_kind* log_out_get(log_out_id id) {
  return id >= 0 && id < LOG_OUT_KINDS ? g_kinds[id].load() : nullptr;
}
