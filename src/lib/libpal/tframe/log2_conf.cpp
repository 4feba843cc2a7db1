// Configuring a logger from the log section of an ini file or text.
#include "libpal/tframe/log2_conf.h"

#include <cstdio>
#include <cstring>

#include "libbsv/bsv_net.h"
#include "libconf/conf.h"
#include "liblog/log2.h"
#include "liblog/log_out.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

namespace {

// Passes an integer through the void* argument that log2_ioctl takes.
void* num_arg(int64_t v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

// Reads the section's keys in the order that makes them apply correctly:
// the directory and mode before the file is opened, the count and the key
// after it.
void apply_section(log2_ctx* lg, conf_handle* h, const char* name) {
  // The section is "log", or "log_net" when name is "net"; a null or empty name keeps "log".
  char sec[256] = "log";
  if (name && *name) str_sprintf_s(sec, sizeof sec, "log_%s", name);
  // An empty value counts as missing, so a key with an empty value changes nothing.
  auto value = [&](const char* key) -> const char* {
    const char* v = conf_get_str(h, sec, key, nullptr);
    return v && *v ? v : nullptr;
  };
  if (const char* v = value("debug")) {
    log2_echo("log.debug=%s\n", v);
    // Only "1" turns echoing on; any other value is echoed but does not turn it off.
    if (strcmp(v, "1") == 0) log2_echo_set(true);
  }
  if (const char* v = value("level")) {
    log2_echo("log.level=%s\n", v);
    log2_ioctl(lg, LOG2_CTL_LEVEL_NAME, v, 0);
  }
  if (const char* v = value("flags")) {
    log2_echo("log.flags=%s\n", v);
    log2_ioctl(lg, LOG2_CTL_PREFIX_TEXT, v, 0);
  }
  if (const char* v = value("syslog")) {
    log2_echo("log.syslog=%s\n", "(set)");
    log2_ioctl(lg, LOG2_CTL_SYSLOG_URL, v, 0);
    // Syslog output is switched on only after its URL has been set.
    log2_ioctl(lg, LOG2_CTL_SYSLOG_ON, num_arg(1), 0);
  }
  if (const char* v = value("bsvlog_key")) {
    // The records' obfuscation key, shared with the collector: never echoed.
    log2_echo("log.bsvlog_key=%s\n", "******");
    // A nonzero result from bsv_net_set_key is reported on standard error and the key is not used.
    if (bsv_net_set_key(v, strlen(v)) != 0)
      fprintf(stderr, "log.bsvlog_key: longer than 256 bytes, not used\n");
  }
  if (const char* v = value("bsvlog")) {
    log2_echo("log.bsvlog=%s\n", "(set)");
    log2_ioctl(lg, LOG2_CTL_BSV_URL, v, 0);
  }
  if (const char* v = value("file_dir")) {
    log2_echo("log.file_dir=%s\n", v);
    log2_ioctl(lg, LOG2_CTL_FILE_DIR, v, 0);
  }
  if (const char* v = value("file_mode")) {
    // A mode that is refused is only echoed; file setup goes on with the logger's current mode.
    if (log_file_set_mode(log2_get_file_out(lg), v) < 0) log2_echo("mode %s err\n", v);
  }
  if (const char* v = value("file")) {
    log2_echo("log.file=%s\n", v);
    // The file is opened with the directory and mode set above, then switched on.
    log2_ioctl(lg, LOG2_CTL_FILE_OPEN, v, 0);
    log2_ioctl(lg, LOG2_CTL_FILE_ON, num_arg(1), 0);
  }
  if (const char* v = value("max_num_file")) {
    log2_echo("log.max_num_file=%s\n", v);
    log2_ioctl(lg, LOG2_CTL_FILE_NUM, num_arg(str_atoi(v)), 0);
  }
  if (const char* v = value("key")) {
    // The file's key is a secret: never echoed.
    log2_echo("log.key=%s\n", "******");
    log2_info info{};
    // File logging is switched off only when the key is refused and the file is currently on; the
    // file is then also closed.
    if (log2_ioctl(lg, LOG2_CTL_FILE_KEY, v, 0) != 0 && log2_get_info(lg, &info) == 0 && info.file_on) {
      fprintf(stderr,
              "warning: log.key: the log file cannot be encrypted with this key; file logging is off\n");
      log2_ioctl(lg, LOG2_CTL_FILE_ON, num_arg(0), 0);
      log_file_close(log2_get_file_out(lg));
    }
  }
  if (const char* v = value("file_size")) {
    log2_echo("log.file_size=%s\n", v);
    const uint64_t size = str_parse_size(v);
    // Sizes below 2048 bytes are warned about and not applied.
    if (static_cast<uint32_t>(size) < 2048) {
      log2_printf(lg, LOG2_WARN, "tag", __FILE__, __LINE__, "log2_init_imp",
                  "log2_ioctl log.file_size=%d (must>=%d error)\n", static_cast<int>(size), 2048);
    } else {
      log2_echo("log2_ioctl log.file_size=%d\n", static_cast<int>(size));
      log2_ioctl(lg, LOG2_CTL_FILE_SIZE, num_arg(static_cast<int64_t>(size)), 0);
    }
  }
}

}  // namespace

log2_ctx* log2_init_imp(const char* type, const char* conf, const char* name) {
  // The echo setting is taken from the environment first, so the echoes below follow it.
  log2_echo_from_env();
  log2_ctx* lg = log2_conf_target();
  if (!lg) return nullptr;
  // Ini text may hold the file's key: only a path is echoed in full.
  if (conf && type && strcmp(type, "ini_str") == 0)
    log2_echo("conf=[ini text of %zu bytes]\n", strlen(conf));
  else
    log2_echo("conf=[%s]\n", conf ? conf : "(null)");
  // A null conf returns the logger unchanged.
  if (!conf) return lg;
  conf_handle* h = nullptr;
  // type selects how conf is loaded. A failed load or an unknown type is echoed and returns the
  // logger unconfigured.
  if (type && strcmp(type, "ini_file") == 0) {
    if (!(h = conf_load(conf))) {
      log2_echo("conf_load [%s] failed\n", conf);
      return lg;
    }
  } else if (type && strcmp(type, "ini_str") == 0) {
    if (!(h = conf_load_str(conf, 0))) {
      log2_echo("conf_load_str [%s] failed\n", conf);
      return lg;
    }
  } else {
    log2_echo("type [%s] error\n", type ? type : "(null)");
    return lg;
  }
  apply_section(lg, h, name);
  // The handle loaded here is freed after use, unlike in log2_init_conf, where the caller keeps
  // it.
  conf_free(h);
  return lg;
}

log2_ctx* log2_init_conf(conf_handle* conf, const char* name) {
  log2_echo_from_env();
  log2_ctx* lg = log2_conf_target();
  if (lg && conf) apply_section(lg, conf, name);
  return lg;
}

log2_ctx* log2_init_file(const char* path, const char* name) { return log2_init_imp("ini_file", path, name); }
log2_ctx* log2_init_str(const char* text, const char* name) { return log2_init_imp("ini_str", text, name); }

log2_ctx* log2_init_defaults(const char* level, const char* settings) {
  // The level and line flags are set first, so a log section in settings is applied after them.
  log2_set_level_str(nullptr, level);
  log2_set_default_flags(nullptr);
  return settings != nullptr ? log2_init_str(settings, nullptr) : log2_get(nullptr);
}
