// The partition reader's entry from device names: the table is read through
// the block layer, so this entry belongs to it; the reader itself only knows
// part_source.
#pragma once

#include <cstdint>

#include "libpart/libpart.h"

// Opens the device `path` read-only through the block layer and lists its
// volumes. open_flags are the caller's: its image-probing bit (0x8000) is
// kept, so that the table is read from the same bytes the caller's own open
// will see. 0, -1 or -2 as libpart_list_src.
int libpart_get(const char* path, uint32_t open_flags, part_list* list, char* errtext);

// The byte window of volume vol_idx (1-based) of `path`.
int libpart_get_vol(const char* path, uint32_t open_flags, int vol_idx, int64_t* start, int64_t* size,
                    char* errtext);
