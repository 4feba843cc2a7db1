// Parses a schema text into a table of fields and reads those fields out of raw records.
// bsv_value_init runs value_get_info twice: first with no decoder to count the fields, then to
// fill a table of that size, and it maps each name to its index plus one. bsv_value_get reads a
// fixed field straight from its offset in the decoder's byte order. It finds a string field by
// walking the NUL-terminated texts from the first string, storing each offset it finds back into
// the table. The typed getters and the by-name lookup all go through bsv_value_get.
#define LOG_TAG "bsv"
#include "libbsv/bsv_value.h"

#include <cstring>
#include <string>

#include "libpal/basic/cmp.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"

namespace {

// Items this long or longer end the parse in value_get_info.
constexpr size_t kItemMax = 256;

struct type_row {
  const char* name;
  int32_t type;
  int32_t width;
};
const type_row kTypes[] = {{"u8", VAL2_U8, 1}, {"u16", VAL2_U16, 2}, {"u32", VAL2_U32, 4}, {"u64", VAL2_U64, 8}};

// Does nothing in the counting pass, when dec is null. A name too long for the 32-byte field is
// left empty, so it cannot be found by name.
void add_field(bsv_value* dec, int n, const std::string& name, int32_t type, int32_t width, int32_t offset) {
  if (!dec) return;
  bsv_field& f = dec->val[n];
  if (str_safecopy(f.name, sizeof f.name, name.c_str()) != 0) f.name[0] = '\0';
  f.type = type;
  f.width = width;
  f.offset = offset;
}

}  // namespace

// Example: "sec-u64,usec-u32,level-u8,tag|msg-str" gives sec at offset 0 with width 8, usec at 8,
// level at 12, tag at 13 and msg at -1, with str_idx 3 and a count of 5. Empty items (",,") are
// skipped. An item without '-', an unknown type, or a fixed field after strings gives -1, and an
// over-long item ends the parse, keeping the fields before it.
int value_get_info(bsv_value* dec, const char* schema) {
  if (!schema) return -1;
  int n = 0, off = 0;
  bool in_strings = false;
  const char* p = schema;
  while (*p) {
    const char* end = strchr(p, ',');
    const size_t ilen = end ? static_cast<size_t>(end - p) : strlen(p);
    if (ilen >= kItemMax) {
      LOG_ERR("item too long [%.32s...]\n", p);
      break;
    }
    const std::string item(p, ilen);
    p = end ? end + 1 : p + ilen;
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      LOG_ERR("buf=[%s] info=[%s] error\n", item.c_str(), schema);
      return -1;
    }
    const std::string names = item.substr(0, dash), type = item.substr(dash + 1);
    if (type == "str") {
      size_t s = 0;
      for (;;) {
        const size_t bar = names.find('|', s);
        // Only the first string field gets a fixed offset. Every later one follows a text of
        // unknown length, so it gets -1 and is found at read time.
        add_field(dec, n, names.substr(s, bar == std::string::npos ? std::string::npos : bar - s), VAL2_STR, -1,
                  in_strings ? -1 : off);
        if (dec && !in_strings) dec->str_idx = n;
        in_strings = true;
        ++n;
        if (bar == std::string::npos) break;
        s = bar + 1;
      }
      continue;
    }
    const type_row* row = nullptr;
    for (const auto& t : kTypes)
      if (type == t.name) row = &t;
    if (!row) {
      LOG_ERR("type=[%s] error\n", type.c_str());
      return -1;
    }
    if (in_strings) {
      // A fixed field behind the strings has no fixed offset.
      LOG_ERR("buf=[%s] info=[%s] error\n", item.c_str(), schema);
      return -1;
    }
    add_field(dec, n, names, row->type, row->width, off);
    off += row->width;
    ++n;
  }
  return n;
}

// count_idx and str_idx are set to n before filling, so str_idx stays n when the schema has no
// string field. A schema with no fields still gets a one-entry table, so the allocation check does
// not fail on a zero-size request.
bsv_value* bsv_value_init(const char* schema, int endian) {
  LOG_VERB("==>\n");
  const int n = value_get_info(nullptr, schema);
  if (n < 0) {
    LOG_DBG("value_get_info failed\n");
    return nullptr;
  }
  auto* dec = static_cast<bsv_value*>(os_zalloc(sizeof(bsv_value)));
  if (!dec) return nullptr;
  dec->schema = schema;
  dec->endian = endian;
  dec->count_idx = n;
  dec->str_idx = n;
  dec->val = static_cast<bsv_field*>(os_calloc(n ? static_cast<size_t>(n) : 1, sizeof(bsv_field)));
  dec->names = str_map_new(STR_MAP_COPY_KEY | STR_MAP_SORTED);
  // The second pass must give the same count as the first; otherwise the decoder is discarded.
  if (!dec->val || !dec->names || value_get_info(dec, schema) != n) {
    bsv_value_exit(dec);
    return nullptr;
  }
  // Empty names are not mapped, and a repeated name keeps its first index. Indexes are stored plus
  // one so that index 0 is not stored as a null pointer; bsv_value_get_by_name treats 0 or less as
  // not found.
  for (int i = 0; i < n; ++i)
    if (dec->val[i].name[0] && str_map_find(dec->names, dec->val[i].name) < 0)
      str_map_set(dec->names, dec->val[i].name, reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
  return dec;
}

void bsv_value_exit(bsv_value* dec) {
  OS_ASSERT(dec != NULL);
  if (dec->names) str_map_delete(dec->names);
  os_free(dec->val);
  os_free(dec);
}

int bsv_value_get_count(const bsv_value* dec) { return dec ? dec->count_idx : 0; }

const bsv_field* bsv_value_get_name(const bsv_value* dec, int idx) {
  if (!dec || idx < 0 || idx >= dec->count_idx) return nullptr;
  return &dec->val[idx];
}

// Returns 0 once the assertions pass. out->type is always the field's type, even when the value
// reads as 0 or as an empty text.
int bsv_value_get(value2* out, bsv_value* dec, const void* rec, size_t len, int idx) {
  CHK_ASSERT(dec != NULL && out != NULL, -1);
  CHK_ASSERT(idx >= 0 && idx < dec->count_idx, -1);
  const uint8_t* r = static_cast<const uint8_t*>(rec);
  bsv_field& f = dec->val[idx];
  out->type = f.type;
  out->v.u64 = 0;
  if (f.type != VAL2_STR) {
    if (!r || f.offset < 0 || static_cast<size_t>(f.offset) + static_cast<size_t>(f.width) > len) return 0;
    // mem_get_* read big-endian for flag 0.
    const int flag = dec->endian ? 0 : 1;
    // Widths 1, 2 and 4 land in u32 with the upper half still zero from the clear above; width 8
    // fills all of u64.
    switch (f.width) {
      case 1: out->v.u32 = r[f.offset]; break;
      case 2: out->v.u32 = mem_get_u16(flag, r, static_cast<size_t>(f.offset)); break;
      case 4: out->v.u32 = mem_get_u32(flag, r, static_cast<size_t>(f.offset)); break;
      default: out->v.u64 = mem_get_u64(flag, r, static_cast<size_t>(f.offset)); break;
    }
    return 0;
  }
  // Strings are found anew in every record: step over the texts before it.
  out->v.str = "";
  const int first = dec->str_idx;
  if (!r || first >= dec->count_idx) return 0;
  // Example: with texts "ab\0cd\0" starting at offset 21, the first string is at 21 and the next
  // starts after the NUL, at 24. Each offset found is written back into the table, which is why a
  // decoder serves one thread at a time.
  size_t off = static_cast<size_t>(dec->val[first].offset);
  for (int i = first; i <= idx; ++i) {
    // A text starting at or past len, or with no NUL before len, leaves the result empty.
    if (off >= len) return 0;
    const void* nul = memchr(r + off, 0, len - off);
    if (!nul) return 0;
    dec->val[i].offset = static_cast<int32_t>(off);
    if (i == idx) {
      out->v.str = reinterpret_cast<const char*>(r + off);
      return 0;
    }
    off = static_cast<size_t>(static_cast<const uint8_t*>(nul) - r) + 1;
  }
  return 0;
}

uint8_t bsv_value_get_u8(bsv_value* dec, const void* rec, size_t len, int idx) {
  return static_cast<uint8_t>(bsv_value_get_u64(dec, rec, len, idx));
}
uint16_t bsv_value_get_u16(bsv_value* dec, const void* rec, size_t len, int idx) {
  return static_cast<uint16_t>(bsv_value_get_u64(dec, rec, len, idx));
}
uint32_t bsv_value_get_u32(bsv_value* dec, const void* rec, size_t len, int idx) {
  return static_cast<uint32_t>(bsv_value_get_u64(dec, rec, len, idx));
}

// Widens every fixed field to 64 bits. The u8, u16 and u32 getters cut this result down, so a
// narrow getter on a wider field keeps only the low bits.
uint64_t bsv_value_get_u64(bsv_value* dec, const void* rec, size_t len, int idx) {
  CHK_ASSERT(dec != NULL, 0);
  CHK_ASSERT(idx < dec->count_idx, 0);
  CHK_ASSERT(dec->val[idx].type!=VALUE_TYPE_STRING, 0);
  value2 v;
  if (bsv_value_get(&v, dec, rec, len, idx) != 0) return 0;
  return v.type == VAL2_U64 ? v.v.u64 : v.v.u32;
}

const char* bsv_value_get_str(bsv_value* dec, const void* rec, size_t len, int idx) {
  CHK_ASSERT(dec != NULL, "");
  CHK_ASSERT(idx < dec->count_idx, "");
  CHK_ASSERT(dec->val[idx].type==VALUE_TYPE_STRING, "");
  value2 v;
  if (bsv_value_get(&v, dec, rec, len, idx) != 0) return "";
  return v.v.str;
}

// Returns -1 for a null argument or an unknown name, and otherwise the result of bsv_value_get.
int bsv_value_get_by_name(bsv_value* dec, const void* rec, size_t len, const char* name, value2* out) {
  if (!dec || !name || !out) return -1;
  const intptr_t i = reinterpret_cast<intptr_t>(str_map_get(dec->names, name));
  if (i <= 0) return -1;
  return bsv_value_get(out, dec, rec, len, static_cast<int>(i - 1));
}

int bsv_value_clear_word(uint32_t* out) {
  if (out) *out = 0;
  return 0;
}
