// Shared inside the rule-set module.
#pragma once

#include <cstdint>

#include "libpal/memory/mem_vector.h"

// A null vector counts as empty, so absent lists can be walked.
inline uint32_t qexpr_list_count(const mem_vector* v) { return v ? static_cast<uint32_t>(v->arr.count) : 0; }
// No bounds check: i must be below the count.
inline qexpr_rule* qexpr_list_at(const mem_vector* v, uint32_t i) { return static_cast<qexpr_rule*>(v->arr.items[i]); }
