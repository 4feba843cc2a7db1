// Small byte routines that sit beside the difference recorder.
#pragma once

#include <cstddef>

// 1 when all length bytes (at least 1) equal value, else 0.
int mem_is_all_byte(const void* buffer, int value, size_t length);
