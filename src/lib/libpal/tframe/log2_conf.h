// The logger's settings from the configuration: part of the application
// frame, which stands above both the logger and the configuration library.
#pragma once

struct log2_ctx;

// Configures a logger from the "log" (or "log_<name>") section of an ini
// file or text. Returns the logger it configured. The secrets "key" (the
// log file's; one that cannot be honoured turns the file off with an error
// on standard error) and "bsvlog_key" (the records' obfuscation key) are
// never echoed.
log2_ctx* log2_init_imp(const char* type, const char* conf, const char* name);
log2_ctx* log2_init_file(const char* path, const char* name);
log2_ctx* log2_init_str(const char* text, const char* name);
// The same from a configuration loaded already (null: the logger as it is).
struct conf_handle;
log2_ctx* log2_init_conf(conf_handle* conf, const char* name);
// A program's start-up settings of the global logger, set here only: the
// level by name, the line layout "time|tid|func" (log2_set_default_flags)
// and, when settings is not null, the log section of that ini text (the
// program's settings file as app_conf_read gave it). Returns the global
// logger, or the one log2_init_str configured.
log2_ctx* log2_init_defaults(const char* level, const char* settings);
