#include "libpal/qexpr/qparser.h"

#include <cctype>
#include <cstring>
#include <string>

#include "libpal/basic/val_name.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/pal_log.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

namespace {

const pl_val_name kOps[] = {
    {0, "findhex"}, {1, "!findhex"},      {2, "=="},        {3, "!="},     {6, "<"},       {7, ">"},
    {10, "<="},     {11, ">="},           {14, "find"},     {15, "!find"}, {18, "gfind"},  {19, "!gfind"},
    {22, "startswith"}, {23, "!startswith"}, {26, "endswith"}, {27, "!endswith"}, {30, "glob"}, {31, "!glob"},
    {34, "match"},  {35, "!match"},
};
constexpr int kOpCount = sizeof kOps / sizeof kOps[0];

constexpr size_t kNameMax = QPARSER_VALUE_MAX + 1;
constexpr size_t kOpMax = 64;
// The written text of a value: each byte of it may take a 4-byte escape.
constexpr size_t kValueTextMax = 4 * kNameMax;

enum state {
  S_BETWEEN,
  S_MARK,  // after '~', '!' or '@'
  S_NAME,
  S_BEFORE_OP,
  S_OP,
  S_BEFORE_VALUE,
  S_VALUE,
  S_AFTER_VALUE,
  S_COMMENT,
  S_SKIP_QUOTE,
};

bool is_op_chr(char c) { return c && strchr("=!<>", c) != nullptr; }
bool is_alpha(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

struct parser {
  parser(qparser_sink s, void* u, char* e) : sink(s), user(u), err(e) {}
  qparser_sink sink;
  void* user;
  char* err;
  int line = 1;
  int col = 0;
  int enabled = 1;
  int mode = 0;
  int quote = 0;
  bool tilde = false;
  std::string name, op, value;

  void reset() {
    enabled = 1;
    mode = 0;
    quote = 0;
    tilde = false;
    name.clear();
    op.clear();
    value.clear();
  }

  int fail_chr(char c, const char* what) {
    str_sprintf_s(err, QPARSER_ERR_SIZE, "%d:%d [%c-0x%2x] %s", line, col, c, static_cast<unsigned char>(c), what);
    return -1;
  }

  int finish() {
    int id = 0;
    if (mode != 2) {
      id = qparser_op_id(op.c_str());
      if (id < 0) {
        str_sprintf_s(err, QPARSER_ERR_SIZE, "%d:0 opcode=[%s] Unsupported", line, op.c_str());
        return -1;
      }
    }
    std::string v = value;
    if (v.find('\\') != std::string::npos) {
      std::string out(v.size() + 1, '\0');
      int n = 0;
      // A failed decoding leaves the value as it was written.
      if (str_unescape_cstr_buf(v.c_str(), out.data(), out.size(), &n) && n >= 1 && (n > 1 || v.empty()))
        v = out.c_str();
      else
        LOG_DBG("avg2=%s escape fail\n", v.c_str());
    }
    // The limit holds for the value itself: the writer's escapes ("\042"
    // for a quote) may make its text up to four times longer.
    if (v.size() >= kNameMax) return too_long("value");
    int rc = 0;
    if (sink) rc = sink(user, enabled, name.c_str(), id, v.c_str(), quote != 2, mode);
    if (rc < 0) {
      if (rc == -2) str_sprintf_s(err, QPARSER_ERR_SIZE, "var [%s] does not exist", name.c_str());
      else if (rc == QPARSER_SINK_REFUSED) str_sprintf_s(err, QPARSER_ERR_SIZE, "%d:0 [%s] value refused", line, name.c_str());
      else str_sprintf_s(err, QPARSER_ERR_SIZE, "expr malloc failed");
      return rc;
    }
    reset();
    return 0;
  }

  int too_long(const char* what) {
    str_sprintf_s(err, QPARSER_ERR_SIZE, "%d:%d error: %s longer than %d bytes", line, col, what,
                  static_cast<int>(what[0] == 'o' ? kOpMax - 1 : kNameMax - 1));
    return -1;
  }
};

}  // namespace

int qparser_op_id(const char* name) { return name ? pl_name2val(name, kOps, kOpCount) : -1; }

const char* qparser_op_name(int id) { return pl_val2name(id, kOps, kOpCount); }

namespace {

// One handler per state: each takes the next character, may move to another
// state, and returns a negative result (with the message set) on an error.

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int on_between(parser& ps, state& st, char c) {
  if (is_blank(c) || c == '\r' || c == ';' || c == '\n') return 0;
  if (c == '#') { st = S_COMMENT; return 0; }
  if (c == '\'') { st = S_SKIP_QUOTE; return 0; }
  ps.reset();
  if (c == '~') { ps.enabled = 0; ps.tilde = true; st = S_MARK; return 0; }
  if (c == '!') { ps.mode = 1; st = S_MARK; return 0; }
  if (c == '@') { ps.mode = 2; st = S_MARK; return 0; }
  if (!is_alpha(c) && c != '_') return ps.fail_chr(c, "error: Var must start with letter or underscore");
  ps.name += c;
  st = S_NAME;
  return 0;
}

// After '~' a '!' or '@' may still follow; anything else must start a name.
int on_mark(parser& ps, state& st, char c) {
  if (is_blank(c)) return 0;
  if (ps.tilde && ps.mode == 0 && (c == '!' || c == '@')) { ps.mode = c == '!' ? 1 : 2; return 0; }
  if (!is_alpha(c) && c != '_')
    return ps.fail_chr(c, ps.tilde && ps.mode == 0 ? "error:  ban_cmd character cannot appear"
                                                   : "error: Var must start with letter or underscore");
  ps.name += c;
  st = S_NAME;
  return 0;
}

// A command ('@') has no operator: its value follows the name directly.
int on_name(parser& ps, state& st, char c) {
  if (c == '\r') return 0;
  if (is_alnum(c) || strchr(".@_-", c)) {
    if (ps.name.size() + 1 >= kNameMax) return ps.too_long("name");
    ps.name += c;
  } else if (c == ' ') {
    st = ps.mode == 2 ? S_BEFORE_VALUE : S_BEFORE_OP;
  } else if (is_op_chr(c) && ps.mode != 2) {
    ps.op += c;
    st = S_OP;
  } else {
    return ps.fail_chr(c, "syntax error=2");
  }
  return 0;
}

int on_before_op(parser& ps, state& st, char c) {
  if (is_blank(c)) return 0;
  if (!is_op_chr(c) && !is_alpha(c)) return ps.fail_chr(c, "syntax error=3");
  ps.op += c;
  st = S_OP;
  return 0;
}

// A symbolic operator may be followed by its value without a blank
// ("size>=10"); a word operator ("find") runs on until a blank.
int on_op(parser& ps, state& st, char c) {
  if (is_blank(c)) { st = S_BEFORE_VALUE; return 0; }
  if (is_op_chr(c) || is_alnum(c)) {
    if (is_alnum(c) && (ps.op[0] == '=' || ps.op[0] == '<' || ps.op[0] == '>')) {
      ps.value += c;
      st = S_VALUE;
      return 0;
    }
    if (ps.op.size() + 1 >= kOpMax) return ps.too_long("operator");
    ps.op += c;
    return 0;
  }
  return ps.fail_chr(c, "syntax error=4");
}

int on_before_value(parser& ps, state& st, char c) {
  if (c == '"') { ps.quote = 1; st = S_VALUE; return 0; }
  if (c == '\'') { ps.quote = 2; st = S_VALUE; return 0; }
  if (is_blank(c)) return 0;
  if (c == '\n' || c == '\r') return ps.fail_chr(c, "syntax error=5");
  ps.value += c;
  st = S_VALUE;
  return 0;
}

// A quoted value ends only at its closing quote; a bare one also at a
// blank, a rule separator or a comment.
int on_value(parser& ps, state& st, char c) {
  if ((ps.quote == 1 && c == '"') || (ps.quote == 2 && c == '\'')) {
    if (int rc = ps.finish(); rc < 0) return rc;
    st = S_AFTER_VALUE;
    return 0;
  }
  if (ps.quote == 0) {
    const bool nl = c == '\n';
    if (is_blank(c) || c == '\r' || c == ';' || nl || c == '#') {
      if (int rc = ps.finish(); rc < 0) return rc;
      st = c == '#' ? S_COMMENT : (c == ';' || nl) ? S_BETWEEN : S_AFTER_VALUE;
      return 0;
    }
  }
  if (ps.value.size() + 1 >= kValueTextMax) return ps.too_long("value");
  ps.value += c;
  return 0;
}

int on_after_value(parser& ps, state& st, char c) {
  if (is_blank(c) || c == '\r') return 0;
  if (c == ';' || c == '\n') { st = S_BETWEEN; return 0; }
  if (c == '#') { st = S_COMMENT; return 0; }
  return ps.fail_chr(c, "syntax error=6");
}

int step(parser& ps, state& st, char c) {
  switch (st) {
    case S_BETWEEN: return on_between(ps, st, c);
    case S_MARK: return on_mark(ps, st, c);
    case S_NAME: return on_name(ps, st, c);
    case S_BEFORE_OP: return on_before_op(ps, st, c);
    case S_OP: return on_op(ps, st, c);
    case S_BEFORE_VALUE: return on_before_value(ps, st, c);
    case S_VALUE: return on_value(ps, st, c);
    case S_AFTER_VALUE: return on_after_value(ps, st, c);
    case S_COMMENT:
      if (c == ';' || c == '\n') st = S_BETWEEN;
      return 0;
    case S_SKIP_QUOTE:
      if (c == '\'') st = S_BETWEEN;
      return 0;
  }
  return 0;
}

// The text may end inside a bare value, which then counts as complete; a
// rule cut off anywhere else is an error.
int at_end(parser& ps, state st, char* err) {
  switch (st) {
    case S_VALUE:
      return ps.finish();
    case S_MARK:
    case S_NAME:
    case S_BEFORE_OP:
    case S_OP:
    case S_BEFORE_VALUE:
    case S_SKIP_QUOTE:
      str_sprintf_s(err, QPARSER_ERR_SIZE, "%d:0 mode=%d Incomplete expression error", ps.line, static_cast<int>(st));
      return -1;
    default:
      return 0;
  }
}

}  // namespace

int qparser_parse(const char* text, qparser_sink sink, void* user, char* err) {
  char dummy[QPARSER_ERR_SIZE];
  if (!err) err = dummy;
  err[0] = '\0';
  if (!text) return 0;
  parser ps(sink, user, err);
  state st = S_BETWEEN;
  for (const char* p = text; *p; ++p) {
    ps.col++;
    if (int rc = step(ps, st, *p); rc < 0) return rc;
    if (*p == '\n') {
      ps.line++;
      ps.col = 0;
    }
  }
  return at_end(ps, st, err);
}

int qparser_check(const char* text, char* err) { return qparser_parse(text, nullptr, nullptr, err); }

char* qparser_quote_value(const char* value, int is_cmd, char cmd_quote) {
  char* esc = str_escape_tab_dup(value ? value : "");
  if (!esc) return nullptr;
  std::string v;
  // Quote characters inside are written as escapes so that they cannot end
  // the quoted value early; three octal digits, as a hexadecimal escape
  // would take the characters after it too.
  for (const char* p = esc; *p; ++p) {
    if (*p == '"') v += "\\042";
    else if (*p == '\'') v += "\\047";
    else v += *p;
  }
  os_free(esc);
  std::string out;
  if (v.find('$') != std::string::npos) {
    // Single quotes keep a literal ${NAME} from being expanded on reload.
    out = "'" + v + "'";
  } else if (v.empty() || v.find_first_of(" ;#") != std::string::npos) {
    const char q = is_cmd ? cmd_quote : '"';
    out = std::string(1, q) + v + q;
  } else {
    out = v;
  }
  return os_strdup(out.c_str());
}

int qparser_format_rule(void* user, int enabled, const char* name, int op, const char* value, int, int mode) {
  str_buf* b = static_cast<str_buf*>(user);
  char* v = qparser_quote_value(value, mode == 2, '"');
  if (!v) return -1;
  int rc;
  if (mode == 2) rc = str_buf_printf(b, "%s@ %s %s\n", enabled ? "" : "~ ", name, v);
  else rc = str_buf_printf(b, "%s%s %s %s %s\n", enabled ? "" : "~ ", mode == 1 ? "!" : "", name, qparser_op_name(op), v);
  os_free(v);
  return rc < 0 ? -1 : 0;
}

char* qparser_format(const char* text, char* err) {
  str_buf* b = str_buf_new();
  if (!b) return nullptr;
  if (qparser_parse(text, qparser_format_rule, b, err) != 0) {
    str_buf_free(b);
    return nullptr;
  }
  return str_buf_detach_dup(b);
}

int qparser_check_file(const char* path, char* err) {
  char* text = os_cat(path);
  if (!text) {
    if (err) str_safecopy(err, QPARSER_ERR_SIZE, "file open failed");
    return -1;
  }
  const int rc = qparser_check(text, err);
  os_free(text);
  return rc;
}

char* qparser_format_file(const char* path, char* err) {
  char* text = os_cat(path);
  if (!text) {
    if (err) str_safecopy(err, QPARSER_ERR_SIZE, "file open failed");
    return nullptr;
  }
  char* out = qparser_format(text, err);
  os_free(text);
  return out;
}
