// 16-byte random identifiers and their text form
// "{00112233-4455-6677-8899-AABBCCDDEEFF}".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PL_GUID_MAX_STR = 40;

// Fills out[16] from getrandom(2); len must be 16. Returns out, or null when
// the system cannot supply random bytes.
uint8_t* guid_get_buf(uint8_t* out, size_t len);
// Text form of guid[16] into out[len] (len >= PL_GUID_MAX_STR); returns out.
char* guid_fmt_str(const uint8_t* guid, char* out, size_t len);
// A new GUID in text form; returns out, or null (out emptied) on failure.
char* guid_new_str(char* out, size_t len);
