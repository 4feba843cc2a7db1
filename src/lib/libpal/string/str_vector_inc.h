// Internal to the string vector sources.
#pragma once

#include <cstdint>

struct str_vector;

// Frees owned items from index `start` on, nulls their slots and cuts len.
void str_vec_drop_from(str_vector* v, uint32_t start);
