// qexpr: a rule set of the rule-filter language, deciding whether a record
// is dropped.
//
// A set holds main rules and the rules of one included file. Each rule is a
// field name, an operator and a value; a '!' rule drops what it matches, a
// plain rule keeps what it matches, a '~' rule is kept but never evaluated,
// an '@' command sets "@rule_mode or|and" or "@include file". In "or" mode the
// first matching rule decides and otherwise the last rule's verdict stands;
// in "and" mode the first failing rule decides.
#pragma once

#include <cstdint>

#include "libpal/value/value2.h"

struct os_mutex;
struct mem_vector;
struct str_map;
struct pl_map;

struct regex_prog;

struct qexpr_rule {
  uint8_t enabled;
  char* name;
  int32_t op;
  char* value;
  int32_t mode;  // 0 keep if match, 1 drop if match, 2 command
  // The "match" operators' pattern, compiled once at load: as written, and
  // ignoring case.
  regex_prog* re;
  regex_prog* re_icase;
};

// What a set may be given to evaluate records without a lookup callback.
struct qexpr_ctx {
  str_map* typed;  // field name -> value2*
  str_map* texts;  // field name -> text
  pl_map* vars;    // ${NAME} -> text
  int trace;
  int icase;
};

struct qexpr {
  qexpr_ctx* ctx;
  int32_t rule_mode;  // 0 or, 1 and
  os_mutex* mutex;
  mem_vector* main;
  mem_vector* include;
  mem_vector* pend_main;
  mem_vector* pend_include;
  int32_t pend_mode;
  int32_t load_level;
  char refusal[128];  // why the last rule was refused
};

// The value of a field by name; negative when there is none. A text field
// sets type VAL2_STR and v.str.
using qexpr_lookup_fn = int (*)(const char* name, value2* out, void* user);
using qexpr_walk_fn = int (*)(int enabled, int is_cmd, const char* name, int op, const char* value, int mode,
                              void* user, qexpr_rule* rule);

qexpr* qexpr_new(qexpr_ctx* ctx);
void qexpr_free(qexpr* set);
// err: QPARSER_ERR_SIZE bytes. 0, or -1 with the reason (the set unchanged).
int qexpr_load_str(qexpr* set, const char* text, char* err);
int qexpr_load_file(qexpr* set, const char* path, char* err);
int qexpr_add_rules(qexpr* set, int enabled, const char* name, const char* op, const char* value, int mode);
int qexpr_commit(qexpr* set, char* err);
void qexpr_reset(qexpr* set);
int qexpr_copy(qexpr* dst, const qexpr* src);
int qexpr_walk(qexpr* set, qexpr_walk_fn fn, void* user);
// Dumps are new texts (os_free); null for a null set.
char* qexpr_dump(qexpr* set, int with_include);
char* qexpr_dump_main_rules(qexpr* set);
char* qexpr_dump_rules_str(qexpr* set);
uint64_t qexpr_crc64(qexpr* set);
int qexpr_has_rules(qexpr* set);
int32_t qexpr_main_count(qexpr* set);
int qexpr_filter_drop(qexpr* set, qexpr_lookup_fn lookup, void* user);
int expr_operate_str(const char* field, const char* rule, int op, int icase, int trace);
// The parser's sink of a set (user is the set). A rule whose value cannot
// work is refused with -3; qexpr_refusal tells why.
constexpr int QEXPR_REFUSED = -3;  // QPARSER_SINK_REFUSED
const char* qexpr_refusal(const qexpr* set);
int qexpr_rule_add(void* set, int enabled, const char* name, int op, const char* value, int expand, int mode);
