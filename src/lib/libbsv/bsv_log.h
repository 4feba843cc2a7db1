// The record sink: every message that passes the logger's level filter
// becomes a structured record handed to the configured consumers.
#pragma once

#include <cstdint>

int bsv_log_write(uint32_t flags, const char* tag, const char* file, int line, const char* func,
                  const char* msg);
// Tears down the structured-record type registry.
void bsv_exit();
