// The record sink: every message that passes the logger's level filter
// becomes a structured record (type "log", big-endian) handed to the
// configured consumers: a UDP collector (as a packet), a pcap log file and
// the in-process readers of the type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "liblog/log_out.h"

struct bsv_value;

// Bytes of a log record: 21 fixed (24 in the type 3 form), then at most
// this many bytes of texts.
constexpr size_t BSV_LOG_TEXTS = 1449;
constexpr size_t BSV_LOG_REC_MAX = 24 + BSV_LOG_TEXTS;

struct bsv_log_info {
  uint64_t sec;
  uint32_t usec, pid, tid;
  uint16_t cpu_num;
  uint8_t irql;
  uint8_t level;
  const char *tag, *tid_name, *file, *line, *func, *msg;
};

// A record consumer, and one logger's own consumers (liblog/log_out.h); an
// empty slot falls back to the one installed process-wide with
// bsv_log_set_*_out.
using bsv_out_fn = log_rec_fn;
using bsv_log_outs = log_rec_outs;

// Registers with the logger the record of each message (bsv_log_write_outs,
// torn down by bsv_exit at the global logger's exit) and the record output
// to a UDP collector. A program calls it at its start. Returns 0.
int bsv_log_register();

int bsv_log_write(uint32_t flags, const char* tag, const char* file, int line, const char* func,
                  const char* msg);
int bsv_log_write_outs(const bsv_log_outs* outs, uint32_t flags, const char* tag, const char* file, int line,
                       const char* func, const char* msg);
int bsv_reg_log();
int bsv_reg_log_id();
// Process-wide consumers (null clears), for records whose logger has none
// of its own; a logger's outputs go in bsv_log_outs.
void bsv_log_set_udp_out(bsv_out_fn fn, void* user);
void bsv_log_set_file_out(bsv_out_fn fn, void* user);
// Record into rec (BSV_LOG_REC_MAX bytes); its length or -1.
int bsv_log_pack_rec(uint8_t* rec, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                     const char* msg);
int bsv_log_pack_rec3(uint8_t* rec, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                      const char* msg);
int bsv_log_unpack_rec(const void* rec, size_t len, bsv_value* dec, bsv_log_info* out);
int bsv_log_unpack_rec3(const void* rec, size_t len, bsv_value* dec, bsv_log_info* out);

// Tears down the structured-record type registry and every reader attachment.
void bsv_exit();
int bsv_noop();
