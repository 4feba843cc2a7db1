// The text forms of hashing: algorithm word lists, state reports and
// per-block reports.
#include <cstring>
#include <string>

#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/memory/mem_add.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/file_hash_algo.h"

// The table order is the canonical order, streaming forms first. slot picks the streaming context
// (md5 through xxh3) for streaming entries and acc[slot] for per-block ones, so md5 and pmd5 both
// use slot 0, each of its own kind.
const file_hash_algo kFileHashAlgos[12] = {
    {HASH_MD5, "md5", 16, 0, true},          {HASH_SHA1, "sha1", 20, 1, true},
    {HASH_SHA256, "sha256", 32, 2, true},    {HASH_SHA512, "sha512", 64, 3, true},
    {HASH_SM3, "sm3", 32, 4, true},          {HASH_XXH3, "xxh3", 16, 5, true},
    {HASH_PMD5, "pmd5", 16, 0, false},       {HASH_PSHA1, "psha1", 20, 1, false},
    {HASH_PSHA256, "psha256", 32, 2, false}, {HASH_PSHA512, "psha512", 64, 3, false},
    {HASH_PSM3, "psm3", 32, 4, false},       {HASH_PXXH3, "pxxh3", 16, 5, false},
};

namespace {

// Matches whole bits only: a mask with two bits set, such as HASH_MD5|HASH_SHA1, finds nothing and
// gives null.
const file_hash_algo* algo_of(uint32_t bit) {
  for (const auto& a : kFileHashAlgos) {
    if (a.bit == bit) return &a;
  }
  return nullptr;
}

// The saved state of one streaming context; 0 or -1.
int stream_get(file_hash_ctx* ctx, int slot, char* out, size_t size) {
  // Any slot other than 0 to 4 reads the xxh3 state.
  switch (slot) {
    case 0:
      return pl_md5_get_ctx(ctx->md5, out, size);
    case 1:
      return pl_sha1_get_ctx(ctx->sha1, out, size);
    case 2:
      return pl_sha256_get_ctx(ctx->sha256, out, size);
    case 3:
      return pl_sha512_get_ctx(ctx->sha512, out, size);
    case 4:
      return pl_sm3_get_ctx(ctx->sm3, out, size);
    default:
      return pl_xxh3_128_get_ctx(ctx->xxh3, out, size);
  }
}

// Copies a finished report out (bounded) with its last newline removed.
int copy_report(str_buf* b, char* out, size_t size) {
  const char* text = str_buf_get(b);
  if (text == nullptr) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  // Drops the newline that the last printf added, so a report "md5 X\nsha1 Y\n" is copied out as
  // "md5 X\nsha1 Y".
  if (text[strlen(text) - 1] == '\n') str_buf_del_last_chr(b);
  str_safecopy(out, size, str_buf_get(b) != nullptr ? str_buf_get(b) : "");
  return 0;
}

}  // namespace

// For example, HASH_SHA512 gives 64, and a mask of two bits gives 0.
int file_hash_digest_size(uint32_t bit) {
  const file_hash_algo* a = algo_of(bit);
  return a != nullptr ? a->size : 0;
}

// Restores one streaming context from its saved text, with the same slot mapping as stream_get.
int file_hash_stream_set(file_hash_ctx* ctx, int slot, const char* text) {
  switch (slot) {
    case 0:
      return pl_md5_set_ctx(ctx->md5, text);
    case 1:
      return pl_sha1_set_ctx(ctx->sha1, text);
    case 2:
      return pl_sha256_set_ctx(ctx->sha256, text);
    case 3:
      return pl_sha512_set_ctx(ctx->sha512, text);
    case 4:
      return pl_sm3_set_ctx(ctx->sm3, text);
    default:
      return pl_xxh3_128_set_ctx(ctx->xxh3, text);
  }
}

int file_hash_get_ctx(file_hash_ctx* ctx, char* out, size_t size) {
  str_buf_clear(ctx->report);
  // One buffer is reused for every enabled algorithm's line.
  std::string value(PL_XXH3_CTX_TEXT_SIZE + 16 * 64, '\0');
  for (const auto& a : kFileHashAlgos) {
    if ((ctx->flags & a.bit) == 0) continue;
    if (a.streaming) {
      stream_get(ctx, a.slot, value.data(), value.size());
    } else if (ctx->acc[a.slot] != nullptr) {
      mem_add_get_sum(ctx->acc[a.slot], value.data(), value.size());
    } else {
      // An enabled per-block form without an accumulator still gets a line: its word, a blank and
      // no value.
      value[0] = '\0';
    }
    str_buf_printf(ctx->report, "%s %s\n", a.word, value.c_str());
  }
  return copy_report(ctx->report, out, size);
}

int file_hash_get_plist(file_hash_ctx* ctx, char* out, size_t size) {
  // A null out discards the recorded block digests of every accumulator, enabled or not, and
  // builds no report.
  if (out == nullptr) {
    for (mem_add* acc : ctx->acc) {
      if (acc != nullptr) mem_add_clear(acc);
    }
    return 0;
  }
  str_buf_clear(ctx->report);
  for (const auto& a : kFileHashAlgos) {
    mem_add* acc = a.streaming ? nullptr : ctx->acc[a.slot];
    if ((ctx->flags & a.bit) == 0 || acc == nullptr) continue;
    // There is room for r_count digests of 2 * size characters, each with one separator, plus the
    // terminator: 3 pmd5 blocks need 3 * 33 + 1 = 100 bytes.
    std::string list(static_cast<size_t>(acc->r_count) * (2 * a.size + 1) + 1, '\0');
    mem_add_get_record(acc, list.data(), list.size());
    str_buf_printf(ctx->report, "%s %s\n", a.word, list.c_str());
    // Clearing after listing means the next call lists only the blocks hashed since this one.
    mem_add_clear(acc);
  }
  return copy_report(ctx->report, out, size);
}

int file_hash_set_ctx(file_hash_ctx* ctx, const char* text) {
  std::string value(PL_XXH3_CTX_TEXT_SIZE + 16 * 64, '\0');
  int ret = 0;
  for (const auto& a : kFileHashAlgos) {
    if ((ctx->flags & a.bit) == 0) continue;
    // A missing line leaves value empty, because find_ctx clears out first, and the set call below
    // then judges the empty text.
    file_hash_find_ctx(text, a.bit, value.data(), value.size());
    int r = -1;
    if (a.streaming) {
      r = file_hash_stream_set(ctx, a.slot, value.c_str());
    } else if (ctx->acc[a.slot] != nullptr) {
      r = mem_add_set_sum(ctx->acc[a.slot], value.c_str());
    }
    // The first failure code is kept, but every enabled algorithm is still tried.
    if (r != 0 && ret == 0) ret = r;
  }
  return ret;
}

int file_hash_find_ctx(const char* text, uint32_t bit, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  const file_hash_algo* a = algo_of(bit);
  if (text == nullptr || a == nullptr) return -1;
  const size_t wl = strlen(a->word);
  // Lines are matched from their start and need the word followed by a blank. Looking for md5 in
  // "pmd5 a\nmd5 b" skips the first line and copies "b".
  for (const char* line = text; *line != '\0';) {
    const char* nl = strchr(line, '\n');
    const size_t n = nl != nullptr ? static_cast<size_t>(nl - line) : strlen(line);
    if (n > wl && strncmp(line, a->word, wl) == 0 && line[wl] == ' ') {
      str_safencopy(out, size, line + wl + 1, static_cast<long>(n - wl - 1));
      return 0;
    }
    if (nl == nullptr) break;
    line = nl + 1;
  }
  return -1;
}

int file_hash_split_plist(const char* line, str_vector* v) {
  // Takes the text after the first blank up to the newline and splits it on '|': "pmd5 aa|bb\n"
  // gives aa and bb.
  const char* blank = line != nullptr ? strchr(line, ' ') : nullptr;
  if (blank == nullptr) return -1;
  const char* nl = strchr(blank + 1, '\n');
  const std::string rest = nl != nullptr ? std::string(blank + 1, nl) : std::string(blank + 1);
  return str_split(rest.c_str(), "|", v) < 0 ? -1 : 0;
}

int file_hash_str_2_flag(const char* text) {
  if (text == nullptr) return -1;
  str_vector v;
  str_vector_init(&v, 0);
  // Unknown words are ignored, so "md5,foo" gives HASH_MD5, which is 1. Only unknown words give
  // -1.
  str_split(text, ",", &v);
  uint32_t flags = 0;
  for (uint32_t i = 0; i < v.len; i++) {
    for (const auto& a : kFileHashAlgos) {
      if (strcmp(v.items[i], a.word) == 0) flags |= a.bit;
    }
  }
  str_vector_destroy(&v);
  return flags != 0 ? static_cast<int>(flags) : -1;
}

const char* file_hash_flag_2_str(uint32_t flags) {
  // The result lives in one static buffer that the next call overwrites. Words are joined by '|'
  // in canonical order: HASH_SHA1|HASH_MD5 gives "md5|sha1".
  static char buf[512];
  buf[0] = '\0';
  for (const auto& a : kFileHashAlgos) {
    if ((flags & a.bit) == 0) continue;
    if (buf[0] != '\0') str_safecat(buf, sizeof(buf), "|");
    str_safecat(buf, sizeof(buf), a.word);
  }
  return buf;
}
