// Small copies: heads for log lines, tokens, bytes to text, joined and
// converted duplicates.
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

// Copies info into buf without its CR and LF bytes, stopping once blen - 1 bytes are written, so
// buf is always terminated. For example, "ab\r\ncd" with blen 4 gives "abc".
char* str_get_head(const char* info, char* buf, size_t blen) {
  // clang-format off
  OS_ASSERT(info!=NULL);
  OS_ASSERT(buf!=NULL);
  OS_ASSERT(blen>0);
  // clang-format on
  size_t j = 0;
  for (size_t i = 0; info[i] && j + 1 < blen; ++i)
    if (info[i] != '\r' && info[i] != '\n') buf[j++] = info[i];
  buf[j] = 0;
  return buf;
}

char* str_ctok(const char* text, const char* delims, char* out, size_t size) {
  if (!text || !out) return nullptr;
  // A null delims stops only at the terminator, so the whole text is taken.
  const size_t n = strcspn(text, delims ? delims : "");
  // The token needs n bytes plus a terminator. When it does not fit, the overflow is logged, out
  // is emptied if it has any room, and null is returned.
  if (n + 1 > size) {
    char head[32];
    LOG_ERR("need_len=%d req_len=%d head=[%s]\n", static_cast<int>(n + 1), static_cast<int>(size),
            str_get_head(text, head, sizeof head));
    pl_dump_stack();
    if (size) out[0] = 0;
    return nullptr;
  }
  memcpy(out, text, n);
  out[n] = 0;
  // Points at the delimiter that ended the token, or at the terminator. It does not step past the
  // delimiter, so a caller loop must skip it.
  return const_cast<char*>(text + n);
}

// The bytes need no terminator. Anything past size - 1 bytes is dropped after a log line, and a
// zero size leaves out untouched.
char* str_copy_from_mem(char* out, size_t size, const void* bytes, size_t n) {
  if (!out || size == 0) return out;
  if (n >= size) {
    LOG_ERR("len >= bsize len=%u bsize=%u\n", static_cast<unsigned>(n), static_cast<unsigned>(size));
    pl_dump_stack();
    n = size - 1;
  }
  if (n) memcpy(out, bytes, n);
  out[n] = 0;
  return out;
}

char* str_concat_dup(const char* a, const char* b) {
  // A null a gives null and a null b counts as empty. The result is a new os_malloc block holding
  // a then b.
  if (!a) return nullptr;
  if (!b) b = "";
  const size_t n = strlen(a), m = strlen(b);
  auto* out = static_cast<char*>(os_malloc(n + m + 1));
  if (!out) return nullptr;
  memcpy(out, a, n);
  memcpy(out + n, b, m + 1);
  return out;
}

char* str_add_chr_dup(const char* text, int c) {
  // A NUL character gives null rather than a plain copy of text.
  if (!text || c == 0) return nullptr;
  const char s[2] = {static_cast<char>(c), 0};
  return str_concat_dup(text, s);
}

char* str_lf_to_crlf_dup(const char* text) {
  if (!text) return nullptr;
  size_t need = 1;
  // First pass: 2 bytes for each LF that has no CR before it, and 1 for every other byte,
  // including both bytes of an existing CRLF. The starting 1 is for the terminator.
  for (const char* p = text; *p; ++p) need += (*p == '\n' && (p == text || p[-1] != '\r')) ? 2 : 1;
  // Second pass: 1 more for each CR not followed by LF. For "a\nb\r", need = 1 + 1 + 2 + 1 + 1 + 1
  // = 7, which holds "a\r\nb\r\n" and its terminator.
  for (const char* p = text; *p; ++p) need += (*p == '\r' && p[1] != '\n');
  auto* out = static_cast<char*>(os_malloc(need));
  if (!out) return nullptr;
  char* w = out;
  for (const char* p = text; *p; ++p) {
    if (*p == '\r' || *p == '\n') {
      // The LF of a CRLF is skipped so the pair is written once.
      if (*p == '\r' && p[1] == '\n') ++p;
      *w++ = '\r';
      *w++ = '\n';
    } else {
      *w++ = *p;
    }
  }
  *w = 0;
  return out;
}

// Rewrites text in place as its tokens joined by the whole seps string. Leading, trailing and
// repeated separator characters go. "  a  b " with seps " " becomes "a b". Output is clipped at
// the old length, so "a,b" with seps ", " gives "a, ". Returns null if the copy cannot be
// allocated, leaving text as it was.
char* str_rejoin(char* text, const char* seps) {
  if (!text || !seps || !*seps) return text;
  const size_t len = strlen(text), slen = strlen(seps);
  // The joined text can be longer than the source while being built, so it
  // is built in a copy and cut at the old length.
  auto* src = static_cast<char*>(os_malloc(len + 1));
  if (!src) return nullptr;
  memcpy(src, text, len + 1);
  size_t w = 0;
  auto put = [&](const char* p, size_t n) {
    // Clips each piece to the room left before the old length.
    n = n < len - w ? n : len - w;
    memcpy(text + w, p, n);
    w += n;
  };
  // Starts after any leading separators. Each pass consumes one token and then the separator run
  // after it.
  for (size_t r = strspn(src, seps); r < len; r += strspn(src + r, seps)) {
    const size_t n = strcspn(src + r, seps);
    // A separator goes only between two tokens, never first or last.
    if (w) put(seps, slen);
    put(src + r, n);
    r += n;
  }
  text[w] = 0;
  os_free(src);
  return text;
}

// Logs every offset within a's length where b differs. It always returns 0.
int str_cmp_show_dbg(const char* a, const char* b) {
  if (!a || !b) return 0;
  const size_t n = strlen(a);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) {
      LOG_ERR("off=%u %c=%c\n", static_cast<unsigned>(i), a[i], b[i]);
      // A NUL in b at this offset means b has ended.
      if (!b[i]) break;  // b is shorter than it must be: read no further
    }
  return 0;
}
