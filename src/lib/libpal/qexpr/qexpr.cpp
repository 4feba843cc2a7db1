// Loading, copying and writing back rule sets.
#include "libpal/qexpr/qexpr.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/basic/pl_map.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/memory/mem_vector.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_timefmt.h"
#include "libpal/qexpr/qexpr_priv.h"
#include "libpal/qexpr/qparser.h"
#include "libpal/regex/regex_prog.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_var.h"

namespace {

void rule_free(qexpr_rule* r) {
  if (!r) return;
  os_free(r->name);
  os_free(r->value);
  regex_prog_free(r->re);
  regex_prog_free(r->re_icase);
  os_free(r);
}

// rule_new compiles the value of ops 34 to 37 as regexes, and range-checks the value of ops 2 to
// 13.
bool is_match_op(int op) { return op >= 34 && op <= 37; }
bool is_compare_op(int op) { return op >= 2 && op <= 13; }

// A comparison value that reads as a number no 64-bit field can hold
// (1e30, -inf, nan) would compare arbitrarily: refused.
bool number_out_of_range(const char* value) {
  char* end = nullptr;
  errno = 0;
  const double d = strtod(value, &end);
  // Only a whole number, optionally followed by spaces or tabs, is judged; any other text returns
  // false and is not refused here.
  if (end == value) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  constexpr double kTwo63 = 9223372036854775808.0;
  // The accepted range runs from -2^63 up to but not including 2^64, so -9223372036854775808
  // passes and 1e30 is refused.
  return !std::isfinite(d) || d >= 2 * kTwo63 || d < -kTwo63;
}

// reason (when given, 128 bytes) gets why a rule cannot be made.
qexpr_rule* rule_new(int enabled, const char* name, int op, const char* value, int mode, char* reason = nullptr) {
  // why starts as "out of memory", so an allocation failure reports that text. qexpr_rule_add
  // compares against it to tell a failure from a refusal.
  char why[128] = "out of memory";
  auto* r = static_cast<qexpr_rule*>(os_zalloc(sizeof(qexpr_rule)));
  if (r) {
    r->enabled = enabled ? 1 : 0;
    r->name = os_strdup(name ? name : "");
    r->value = os_strdup(value ? value : "");
    r->op = op;
    r->mode = mode;
  }
  bool ok = r && r->name && r->value;
  // Mode 2 entries are commands (rule_mode, include), whose values are neither range-checked nor
  // compiled.
  if (ok && mode != 2 && is_compare_op(op) && number_out_of_range(r->value)) {
    str_safecopy(why, sizeof why, "number out of range");
    ok = false;
  }
  if (ok && mode != 2 && is_match_op(op)) {
    // The value is compiled twice, with flag 0 into re and flag 1 into re_icase. A compile error's
    // text is left in why.
    ok = (r->re = regex_prog_new(r->value, 0, why, sizeof why)) &&
         (r->re_icase = regex_prog_new(r->value, 1, why, sizeof why));
  }
  if (ok) return r;
  if (reason) str_safecopy(reason, 128, why);
  rule_free(r);
  return nullptr;
}

void list_free(mem_vector* v) {
  if (!v) return;
  for (uint32_t i = 0; i < qexpr_list_count(v); ++i) rule_free(qexpr_list_at(v, i));
  mem_vector_exit(v);
  os_free(v);
}

mem_vector* list_new() {
  auto* v = static_cast<mem_vector*>(os_zalloc(sizeof(mem_vector)));
  if (v && mem_vector_init(v) != 0) {
    os_free(v);
    return nullptr;
  }
  return v;
}

int list_push(mem_vector** v, qexpr_rule* r) {
  // The list is created on the first push. If the push fails, the caller still owns r.
  if (!*v && !(*v = list_new())) return -1;
  return mem_vector_push(*v, r);
}

mem_vector* list_copy(const mem_vector* src) {
  if (!src) return nullptr;
  mem_vector* v = list_new();
  if (!v) return nullptr;
  for (uint32_t i = 0; i < qexpr_list_count(src); ++i) {
    auto* r = qexpr_list_at(src, i);
    // Copying through rule_new gives each copy its own strings and compiled programs. Any failure
    // frees the partial copy and returns null.
    qexpr_rule* c = rule_new(r->enabled, r->name, r->op, r->value, r->mode);
    if (!c || mem_vector_push(v, c) != 0) {
      rule_free(c);
      list_free(v);
      return nullptr;
    }
  }
  return v;
}

char* var_lookup(const char* name, void* user) {
  const qexpr* set = static_cast<const qexpr*>(user);
  if (set->ctx && set->ctx->vars) {
    // Lookup order: the context's variable map, then a date name known to os_get_date_by_name,
    // then the environment. The result is a new string or null.
    if (const char* v = static_cast<const char*>(pl_map_get(set->ctx->vars, name))) return os_strdup(v);
  }
  char date[32] = "";
  os_get_date_by_name(name, date, sizeof date);
  if (date[0]) return os_strdup(date);
  return str_var_dup_env(name, nullptr);
}

void drop_pending(qexpr* set) {
  list_free(set->pend_main);
  list_free(set->pend_include);
  set->pend_main = set->pend_include = nullptr;
}

// The commands of one level, from rule `from` of its pending list on.
int run_commands(qexpr* set, uint32_t from, char* err);

int load_level(qexpr* set, const char* text, int level, char* err) {
  set->load_level = level;
  mem_vector* list = level ? set->pend_include : set->pend_main;
  // from marks where this text's entries start, so only the commands this text adds are run.
  const uint32_t from = qexpr_list_count(list);
  // load_level stays set while parsing, so qexpr_rule_add puts an included file's rules into
  // pend_include.
  const int rc = qparser_parse(text, qexpr_rule_add, set, err);
  set->load_level = 0;
  if (rc == QPARSER_SINK_REFUSED) {
    // err is copied first because it is both the format's argument and the destination.
    const std::string where = err;
    str_sprintf_s(err, QPARSER_ERR_SIZE, "%s: %s", where.c_str(), set->refusal);
  }
  if (rc != 0) return -1;
  set->load_level = level;
  const int r = run_commands(set, from, err);
  set->load_level = 0;
  return r;
}

int run_commands(qexpr* set, uint32_t from, char* err) {
  // The level is read once on entry. The reset to 0 after a nested include therefore leaves this
  // loop on its own list.
  const int level = set->load_level;
  mem_vector* list = level ? set->pend_include : set->pend_main;
  if (!list) return 0;
  for (uint32_t i = from; i < qexpr_list_count(list); ++i) {
    auto* r = qexpr_list_at(list, i);
    // Only enabled commands run; rules and disabled commands stay stored and are skipped here.
    if (!r->enabled || r->mode != 2) continue;
    if (strcmp(r->name, "rule_mode") == 0) {
      // "or" sets pending mode 0 and "and" sets 1; the mode is committed together with the lists.
      if (strcmp(r->value, "or") == 0) set->pend_mode = 0;
      else if (strcmp(r->value, "and") == 0) set->pend_mode = 1;
      else {
        str_sprintf_s(err, QPARSER_ERR_SIZE, "rule_mode = %s error, [or and]", r->value);
        return -1;
      }
    } else if (strcmp(r->name, "include") == 0) {
      // An include inside an included file is refused, so includes nest one level deep.
      if (level != 0) {
        str_safecopy(err, QPARSER_ERR_SIZE, "Only one level of include is supported");
        return -1;
      }
      char* path = str_expand_env(r->value);
      // errno is cleared so that a read failure which sets no errno is reported as ENOENT.
      errno = 0;
      char* text = path ? os_cat(path) : nullptr;
      if (!text) {
        str_sprintf_s(err, QPARSER_ERR_SIZE, "include [%s][%s] error: %s", r->value, path ? path : "",
                      strerror(errno ? errno : ENOENT));
        os_free(path);
        return -1;
      }
      os_free(path);
      const int rc = load_level(set, text, 1, err);
      os_free(text);
      if (rc != 0) return -1;
    } else {
      str_sprintf_s(err, QPARSER_ERR_SIZE, "unsupprot cmd [%s] error", r->name);
      return -1;
    }
  }
  return 0;
}

void commit(qexpr* set) {
  // The pending lists replace the live ones whole under the mutex, so readers see either the old
  // set or the new one.
  os_mutex_guard g(set->mutex);
  list_free(set->main);
  list_free(set->include);
  set->main = set->pend_main;
  set->include = set->pend_include;
  set->pend_main = set->pend_include = nullptr;
  set->rule_mode = set->pend_mode;
}

void dump_list(str_buf* b, const mem_vector* v) {
  if (!v) return;
  for (uint32_t i = 0; i < qexpr_list_count(v); ++i) {
    auto* r = qexpr_list_at(v, i);
    // A value that cannot be quoted leaves its rule out of the dump.
    char* val = qparser_quote_value(r->value, r->mode == 2, '\'');
    if (!val) continue;
    const char* pre = r->enabled ? "" : "~ ";
    // A line starts with "~ " for a disabled entry. Then comes "@", name and value for a command,
    // or an optional "!" for mode 1 followed by the name, the op name and the quoted value.
    if (r->mode == 2) str_buf_printf(b, "%s@ %s %s\n", pre, r->name, val);
    else str_buf_printf(b, "%s%s %s %s %s\n", pre, r->mode == 1 ? "!" : "", r->name, qparser_op_name(r->op), val);
    os_free(val);
  }
}

bool has_rule(const mem_vector* v) {
  if (!v) return false;
  for (uint32_t i = 0; i < qexpr_list_count(v); ++i) {
    auto* r = qexpr_list_at(v, i);
    if (r->enabled && r->mode != 2) return true;
  }
  return false;
}

}  // namespace

qexpr* qexpr_new(qexpr_ctx* ctx) {
  auto* set = static_cast<qexpr*>(os_zalloc(sizeof(qexpr)));
  if (!set) return nullptr;
  set->ctx = ctx;
  set->mutex = os_mutex_new();
  if (!set->mutex) {
    os_free(set);
    return nullptr;
  }
  return set;
}

void qexpr_free(qexpr* set) {
  if (!set) return;
  drop_pending(set);
  list_free(set->main);
  list_free(set->include);
  os_mutex_free(set->mutex);
  os_free(set);
}

// Parser sink and the path for added rules. It returns 0 when the rule is stored and -1 on
// allocation failure. It returns -2 for a name found in neither the typed map nor the text map of
// the context. It returns QEXPR_REFUSED when the rule is refused, with the reason in refusal.
int qexpr_rule_add(void* user, int enabled, const char* name, int op, const char* value, int expand, int mode) {
  qexpr* set = static_cast<qexpr*>(user);
  char* v = nullptr;
  if (expand) {
    v = str_expand_vars_imp(value, var_lookup, set);
    if (!v) return -1;
  } else {
    v = os_strdup(value);
    if (!v) return -1;
  }
  // refusal is cleared on each call, so a reason left by an earlier rule is never reported for
  // this one.
  set->refusal[0] = 0;
  // A value only the expansion made longer than a statement holds could not
  // be written back as a rule that reads the same.
  if (strlen(v) > QPARSER_VALUE_MAX) {
    os_free(v);
    str_sprintf_s(set->refusal, sizeof set->refusal, "value longer than %d bytes once its variables are expanded",
                  static_cast<int>(QPARSER_VALUE_MAX));
    return QEXPR_REFUSED;
  }
  if (mode != 2 && set->ctx) {
    const bool known = (set->ctx->typed && str_map_find(set->ctx->typed, name) >= 0) ||
                       (set->ctx->texts && str_map_find(set->ctx->texts, name) >= 0);
    if (!known) {
      os_free(v);
      return -2;
    }
  }
  qexpr_rule* r = rule_new(enabled, name, op, v, mode, set->refusal);
  os_free(v);
  if (!r) return strcmp(set->refusal, "out of memory") == 0 ? -1 : QEXPR_REFUSED;
  // Rules go to the pending list of the level being loaded; nothing reaches the live lists before
  // commit.
  if (list_push(set->load_level ? &set->pend_include : &set->pend_main, r) != 0) {
    rule_free(r);
    return -1;
  }
  return 0;
}

const char* qexpr_refusal(const qexpr* set) { return set ? set->refusal : ""; }
static_assert(QEXPR_REFUSED == QPARSER_SINK_REFUSED, "the parser passes a refusal on");

// The pending lists and mode are reset first. The live set is replaced only if the whole text and
// its includes load; on failure the live rules stay as they were.
int qexpr_load_str(qexpr* set, const char* text, char* err) {
  char dummy[QPARSER_ERR_SIZE];
  if (!err) err = dummy;
  err[0] = '\0';
  CHK_ASSERT(set != NULL, -1);
  drop_pending(set);
  set->pend_mode = 0;
  if (load_level(set, text, 0, err) != 0) {
    drop_pending(set);
    return -1;
  }
  commit(set);
  return 0;
}

int qexpr_load_file(qexpr* set, const char* path, char* err) {
  char* text = os_cat(path);
  // An unreadable file returns 0 and leaves the rules unchanged. The text passes qparser_check
  // before anything is loaded.
  if (!text) return 0;
  int rc = qparser_check(text, err);
  if (rc == 0) rc = qexpr_load_str(set, text, err);
  os_free(text);
  return rc;
}

int qexpr_add_rules(qexpr* set, int enabled, const char* name, const char* op, const char* value, int mode) {
  CHK_ASSERT(set != NULL, -1);
  int id = 0;
  if (mode != 2) {
    id = qparser_op_id(op);
    if (id < 0) {
      LOG_ERR("opcode=[%s] Unsupported\n", op ? op : "");
      return -1;
    }
  }
  // The values of rules are expanded and the values of commands are not. The rule stays pending
  // until qexpr_commit.
  const int rc = qexpr_rule_add(set, enabled, name, id, value, mode != 2, mode);
  if (rc == QEXPR_REFUSED) LOG_ERR("rule [%s] refused: %s\n", name ? name : "", set->refusal);
  return rc;
}

int qexpr_commit(qexpr* set, char* err) {
  char dummy[QPARSER_ERR_SIZE];
  if (!err) err = dummy;
  err[0] = '\0';
  CHK_ASSERT(set != NULL, -1);
  // The pending mode starts from the live one, so a batch with no rule_mode command keeps it.
  // Commit replaces both live lists, so an include list survives only if this batch includes a
  // file again.
  set->pend_mode = set->rule_mode;
  set->load_level = 0;
  // Any failing command drops the whole pending batch.
  if (run_commands(set, 0, err) != 0) {
    drop_pending(set);
    return -1;
  }
  commit(set);
  return 0;
}

void qexpr_reset(qexpr* set) {
  if (set) drop_pending(set);
}

int qexpr_copy(qexpr* dst, const qexpr* src) {
  CHK_ASSERT(dst != NULL && src != NULL, -1);
  mem_vector *m = nullptr, *inc = nullptr;
  int32_t mode;
  {
    // src is copied under its own lock, and the result is swapped in under the lock of dst. The
    // two locks are never held together, and the pending lists of dst are untouched.
    os_mutex_guard g(src->mutex);
    m = list_copy(src->main);
    inc = list_copy(src->include);
    mode = src->rule_mode;
    // A null copy of a non-null list means failure; a null source list copies as null.
    if ((src->main && !m) || (src->include && !inc)) {
      list_free(m);
      list_free(inc);
      return -1;
    }
  }
  os_mutex_guard g(dst->mutex);
  list_free(dst->main);
  list_free(dst->include);
  dst->main = m;
  dst->include = inc;
  dst->rule_mode = mode;
  return 0;
}

int qexpr_walk(qexpr* set, qexpr_walk_fn fn, void* user) {
  CHK_ASSERT(set != NULL && fn != NULL, -1);
  // fn runs with the mutex held, once per entry of the main list only. Commands get 1 as the
  // second argument and 0 as op and mode.
  os_mutex_guard g(set->mutex);
  if (!set->main) return 0;
  for (uint32_t i = 0; i < qexpr_list_count(set->main); ++i) {
    auto* r = qexpr_list_at(set->main, i);
    if (r->mode == 2) fn(r->enabled, 1, r->name, 0, r->value, 0, user, r);
    else fn(r->enabled, 0, r->name, r->op, r->value, r->mode, user, r);
  }
  return 0;
}

char* qexpr_dump(qexpr* set, int with_include) {
  CHK_ASSERT(set != NULL, nullptr);
  str_buf* b = str_buf_new();
  if (!b) return nullptr;
  {
    os_mutex_guard g(set->mutex);
    // The dump gives the mode, then the main section and optionally the include section, in the
    // line form of dump_list. The result is a new string.
    str_buf_printf(b, "# rule_mode=%s\n", set->rule_mode ? "and" : "or");
    str_buf_add_str(b, "#main----------------------\n");
    dump_list(b, set->main);
    if (with_include) {
      str_buf_add_str(b, "#include-------------------\n");
      dump_list(b, set->include);
    }
    str_buf_add_str(b, "#end-----------------------\n");
  }
  return str_buf_detach_dup(b);
}

char* qexpr_dump_main_rules(qexpr* set) { return qexpr_dump(set, 0); }
char* qexpr_dump_rules_str(qexpr* set) { return qexpr_dump(set, 1); }

uint64_t qexpr_crc64(qexpr* set) {
  char* text = qexpr_dump(set, 1);
  if (!text) return 0;
  // The CRC covers the full dump, so order, enabled flags, mode and the include list all change
  // it. A result of 0 also means the dump failed.
  const uint64_t crc = hash_crc64(text, strlen(text), 0);
  os_free(text);
  return crc;
}

int qexpr_has_rules(qexpr* set) {
  if (!set) return 0;
  os_mutex_guard g(set->mutex);
  return has_rule(set->main) || has_rule(set->include) ? 1 : 0;
}

int32_t qexpr_main_count(qexpr* set) {
  if (!set) return 0;
  os_mutex_guard g(set->mutex);
  // Counts every main entry, commands and disabled entries included.
  return set->main ? static_cast<int32_t>(set->main->arr.count) : 0;
}
