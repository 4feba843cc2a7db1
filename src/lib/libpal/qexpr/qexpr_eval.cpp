// Evaluating a rule set against one record.
#include <strings.h>

#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "libpal/env/os_mutex.h"
#include "libpal/memory/mem_find.h"
#include "libpal/os/os_assert.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qexpr_priv.h"
#include "libpal/qexpr/qparser.h"
#include "libpal/regex/regex.h"
#include "libpal/regex/regex_prog.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_var.h"

namespace {

// Bits of a numeric field's type; 0 for a text.
int num_width(int32_t type) {
  // Nonzero makes a field compare as a number. The width also sets how many big-endian bytes the
  // findhex operators search: 16 bits gives 2 bytes.
  switch (type) {
    case VAL2_U8: return 8;
    case VAL2_U16: return 16;
    case VAL2_I32:
    case VAL2_U32:
    case VAL2_INT: return 32;
    case VAL2_I64:
    case VAL2_U64:
    case VAL2_DOUBLE: return 64;
    default: return 0;
  }
}

// VAL2_INT is sign-extended to 64 bits, so -1 becomes 0xFFFFFFFFFFFFFFFF; types not listed go
// through value2_get_u64.
uint64_t num_of(const value2& v) {
  switch (v.type) {
    case VAL2_U8:
    case VAL2_U16: return v.v.u32;
    case VAL2_INT: return static_cast<uint64_t>(static_cast<int64_t>(v.v.i32));
    default: return value2_get_u64(&v);
  }
}

// Only chooses how get_field prints a number: signed types as int64, so a VAL2_INT of -1 prints as
// -1.
bool is_signed(int32_t type) { return type == VAL2_I32 || type == VAL2_I64 || type == VAL2_INT; }

// rule: the rule whose value r is, with its compiled pattern (null: a
// pattern compiled for this one call).
bool text_op(const char* f, const char* r, int id, const qexpr_rule* rule = nullptr) {
  // A rule's precompiled patterns serve ids 34 to 37, with 36 and 37 taking the case-free one. An
  // even id wants a match and an odd id wants none, so id 35 with a match gives false.
  if (rule && id >= 34 && id <= 37) {
    const regex_prog* re = id >= 36 ? rule->re_icase : rule->re;
    const bool m = regex_prog_match(re, f) != 0;
    return (id % 2 == 0) == m;
  }
  // Ids come in pairs, the odd one negating the even one below it.
  switch (id) {
    case 0: return mem_find_hex(f, strlen(f), r) != nullptr;
    case 1: return mem_find_hex(f, strlen(f), r) == nullptr;
    case 2: return strcmp(f, r) == 0;
    case 3: return strcmp(f, r) != 0;
    case 4: return strcasecmp(f, r) == 0;
    case 5: return strcasecmp(f, r) != 0;
    case 6: return strcmp(f, r) < 0;
    case 7: return strcmp(f, r) > 0;
    case 8: return strcasecmp(f, r) < 0;
    case 9: return strcasecmp(f, r) > 0;
    case 10: return strcmp(f, r) <= 0;
    case 11: return strcmp(f, r) >= 0;
    case 12: return strcasecmp(f, r) <= 0;
    case 13: return strcasecmp(f, r) >= 0;
    case 14: return strstr(f, r) != nullptr;
    case 15: return strstr(f, r) == nullptr;
    case 16: return str_istr(f, r) != nullptr;
    case 17: return str_istr(f, r) == nullptr;
    case 18: return str_find_word(f, r) != nullptr;
    case 19: return str_find_word(f, r) == nullptr;
    case 20: return str_ifind_word(f, r) != nullptr;
    case 21: return str_ifind_word(f, r) == nullptr;
    case 22: return str_begins_with(f, r) != 0;
    case 23: return str_begins_with(f, r) == 0;
    case 24: return str_ibegins_with(f, r) != 0;
    case 25: return str_ibegins_with(f, r) == 0;
    case 26: return str_ends_with(f, r) != 0;
    case 27: return str_ends_with(f, r) == 0;
    case 28: return str_iends_with(f, r) != 0;
    case 29: return str_iends_with(f, r) == 0;
    case 30: return pl_glob_match_any(f, r) != 0;
    case 31: return pl_glob_match_any(f, r) == 0;
    case 32: return pl_glob_imatch_any(f, r) != 0;
    case 33: return pl_glob_imatch_any(f, r) == 0;
    // Without a rule the match ids fall here, compiling the pattern on every call.
    case 34: return regmatch_imp(r, f, 0) != 0;
    case 35: return regmatch_imp(r, f, 0) == 0;
    case 36: return regmatch_imp(r, f, 1) != 0;
    case 37: return regmatch_imp(r, f, 1) == 0;
    default: return false;
  }
}

// A field's value with its text form.
struct field {
  value2 v{};
  char num_text[32] = "";
  const char* text = "";
};

bool qexpr_op_eval(const field& f, const qexpr_rule* r, int id) {
  const char* rule = r->value;
  const int width = num_width(f.v.type);
  // Text fields run every operator as text, the ordering ones included.
  if (width == 0) return text_op(f.text, rule, id, r);
  // Numbers compare in full 64 bits: a rule number wider than the field
  // never equals it.
  const uint64_t a = num_of(f.v), b = str_num_get_u64(rule);
  switch (id) {
    case 2: return a == b;
    case 3: return a != b;
    case 6: return a < b;
    case 7: return a > b;
    case 10: return a <= b;
    case 11: return a >= b;
    // findhex searches the number written big-endian in width/8 bytes: a U16 of 0x1234 becomes the
    // bytes 0x12 0x34.
    case 0:
    case 1: {
      uint8_t be[8];
      const int n = width / 8;
      for (int i = 0; i < n; ++i) be[i] = static_cast<uint8_t>(a >> (8 * (n - 1 - i)));
      const bool found = mem_find_hex(be, static_cast<size_t>(n), rule) != nullptr;
      return id == 0 ? found : !found;
    }
    // Every other id, such as find, glob or match, works on the decimal text from get_field.
    default: return text_op(f.num_text, rule, id, r);
  }
}

// The field of a rule; false when the rule is to be skipped.
bool get_field(qexpr* set, const char* name, qexpr_lookup_fn lookup, void* user, field* f) {
  if (lookup) {
    // A failing lookup only skips this rule, and evaluation goes on with the next.
    if (lookup(name, &f->v, user) < 0) {
      LOG_ERR("var_proc get_arg1 [%s] failed\n", name);
      return false;
    }
  } else {
    const qexpr_ctx* c = set->ctx;
    // Without a callback, the typed map wins over the text map for the same name; a name in
    // neither skips the rule.
    const value2* tv = c && c->typed ? static_cast<const value2*>(str_map_get(c->typed, name)) : nullptr;
    const char* tx = c && c->texts ? static_cast<const char*>(str_map_get(c->texts, name)) : nullptr;
    if (tv) f->v = *tv;
    else if (tx) f->v.type = VAL2_STR, f->v.v.str = tx;
    else return false;
  }
  // Numbers get a decimal form so that the text operators can run on them.
  if (num_width(f->v.type)) {
    if (is_signed(f->v.type))
      str_sprintf_s(f->num_text, sizeof f->num_text, "%" PRId64, static_cast<int64_t>(num_of(f->v)));
    else
      str_sprintf_s(f->num_text, sizeof f->num_text, "%" PRIu64, num_of(f->v));
    f->text = f->num_text;
  } else {
    f->text = f->v.type == VAL2_STR && f->v.v.str ? f->v.v.str : "";
  }
  return true;
}

}  // namespace

int expr_operate_str(const char* field_text, const char* rule, int op, int icase, int trace) {
  if (!field_text || !rule) return 0;
  // With icase, the plain form of each text operator pair moves to its case-free id: op 14 (find)
  // becomes 16, while op 16 stays. findhex (0, 1) is never changed.
  if (icase && op > 1 && op <= 37 && ((op - 2) % 4) < 2) op += 2;
  if (trace) LOG_DBG("%s [%s] [%s]\n", qparser_op_name(op), field_text, rule);
  return text_op(field_text, rule, op) ? 1 : 0;
}

int qexpr_filter_drop(qexpr* set, qexpr_lookup_fn lookup, void* user) {
  if (!set) return 0;
  const int trace = set->ctx ? set->ctx->trace : 0;
  const int icase = set->ctx ? set->ctx->icase : 1;
  // Declared before the loop, so it spans every rule read and every return below.
  os_mutex_guard g(set->mutex);
  int counted = 0, verdict = -1;
  const bool and_mode = set->rule_mode == 1;
  // Main rules are walked before the include file's rules; a null list counts as empty.
  for (const mem_vector* list : {set->main, set->include}) {
    for (uint32_t i = 0; i < qexpr_list_count(list); ++i) {
      const qexpr_rule* r = qexpr_list_at(list, i);
      if (!r->enabled || r->mode == 2) continue;
      counted++;
      // Checked only once an evaluable rule is reached, so a set holding only disabled rules or
      // commands still reaches the default below.
      if (!lookup && !set->ctx) return 0;
      field f;
      if (!get_field(set, r->name, lookup, user, &f)) continue;
      int id = r->op;
      // Case-free forms sit two ids above the plain ones of each text
      // operator pair.
      const bool numeric = num_width(f.v.type) != 0;
      // Numeric fields remap only ids above 13, so ==, the ordering ids and findhex stay numeric.
      // A numeric find (14) becomes 16 on the decimal text, and a text == (2) becomes 4.
      if (icase && ((!numeric && id > 1) || (numeric && id > 13)) && ((id - 2) % 4) < 2) id += 2;
      const bool match = qexpr_op_eval(f, r, id);
      if (trace)
        LOG_DBG("%s%s %s[%s] [%s] = %d\n", r->mode == 1 ? "!" : "", qparser_op_name(r->op), r->name, f.text, r->value,
                match ? 1 : 0);
      // A '!' rule drops on a match; a plain rule drops on a miss.
      const int drop = r->mode == 1 ? (match ? 1 : 0) : (match ? 0 : 1);
      // In or mode only a match ends the walk. Reaching the end means no rule matched, so the last
      // evaluated rule's miss verdict stands.
      if (!and_mode && match) return drop;
      if (and_mode && !match) return drop;
      verdict = drop;
    }
  }
  // When no rule was evaluated, and mode keeps the record and or mode drops it.
  if (verdict < 0) return and_mode ? 0 : 1;
  return verdict;
}
