// The difference recorder (only the call the chained comparison needs so
// far; the recorder itself is not built yet).
#pragma once

#include <cstdint>

struct mem_diff;

// Records where two buffers of the same range differ. Not supported yet:
// -37 with errno set.
int mem_diff_add_diff(mem_diff* diff, int64_t offset, const void* first, uint32_t len, const void* second,
                      uint32_t len2);
