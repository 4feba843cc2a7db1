// Builder internals shared by the plain and the named-entry builders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblobmsg/blobmsg.h"

namespace blob_internal {

uintptr_t cookie_of(const blob_buf* buf, const blob_attr* a);
// Appends an attribute behind the head's content; the head counts it only
// when count_in_head is set.
blob_attr* add_at_end_of_head(blob_buf* buf, int id, int payload_len, bool count_in_head);
// Room for bytes up to the offset end of the message (at most the 24-bit
// length of its head); the head is kept across a move.
bool reserve(blob_buf* buf, uint64_t end);
size_t offset(const blob_buf* buf, const blob_attr* a);
void raw_len(blob_attr* a, uint32_t raw);

}  // namespace blob_internal
