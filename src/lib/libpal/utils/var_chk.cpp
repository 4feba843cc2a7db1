/*
 * Replaces an integer setting outside [min, max] with its fallback, logging it when named.
 */
#include "libpal/utils/var_chk.h"

#include "libpal/pal_log.h"

int var_int_check(int value, const char* name, int min, int max, int fallback) {
  if (value < min) {
    if (name) LOG_WARN("[%s]=%d < min=%d fix=%d", name, value, min, fallback);
    return fallback;
  }
  // max 0 means no upper limit.
  if (max != 0 && value > max) {
    if (name) LOG_WARN("[%s]=%d > max=%d fix=%d", name, value, max, fallback);
    return fallback;
  }
  return value;
}
