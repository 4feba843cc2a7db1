#define LOG_TAG "dd_a"
#include "libdd/dd_opt.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_hash.h"

namespace {

const char* const kConvWords[] = {"notrunc", "sync",     "noerror",    "fsync",        "swab",
                                  "resume",  "bad_read", "off_blocks", "cal_one_task", "cal_force_local",
                                  nullptr};
const char* const kIflagWords[] = {"skip_bytes", "direct", "file", "vss", nullptr};
const char* const kOflagWords[] = {"seek_bytes", "direct", "file", nullptr};
const char* const kStatusWords[] = {"none", "noxfer", "md5", "sha1", nullptr};
constexpr uint32_t kFileWordBit = 1u << 2;  // "file" in both iflag and oflag

// The first word of a comma-separated list that `known` does not take
// (empty words are skipped); empty when it takes them all.
template <typename Known>
std::string first_unknown(std::string_view list, Known known) {
  while (true) {
    const size_t comma = list.find(',');
    const std::string word(list.substr(0, comma));
    if (!word.empty() && !known(word)) return word;
    if (comma == std::string_view::npos) return {};
    list.remove_prefix(comma + 1);
  }
}

char* dup_text(char* old, const char* value) {
  os_free(old);
  return os_strdup(value);
}

// A refused value, named with its word; the command shows the usage text
// after it. Words are shown up to 256 characters, which keeps the line whole
// within the console's line buffer.
int refuse(const char* key, const char* v, int why, const std::string& range) {
  const std::string shown = dd_opt_text_shown(v);
  if (why == DD_NUM_RANGE)
    DD_ERR_LINE("error: invalid number [%.256s] for [%.256s]: out of range [%.256s]\n", shown.c_str(), key,
                range.c_str());
  else
    DD_ERR_LINE("error: invalid number [%.256s] for [%.256s]\n", shown.c_str(), key);
  return -1;
}

std::string range_text(int64_t min, int64_t max) { return std::to_string(min) + ", " + std::to_string(max); }

bool size_value(const char* key, const char* v, int64_t max, int64_t* out) {
  const int r = dd_opt_parse_size(v, max, out);
  if (r != 0) refuse(key, v, r, range_text(0, max));
  return r == 0;
}

bool int_value(const char* key, const char* v, int64_t min, int64_t max, int64_t* out) {
  const int r = dd_opt_parse_int(v, min, max, out);
  if (r != 0) refuse(key, v, r, range_text(min, max));
  return r == 0;
}

// Block sizes are 32-bit fields: a size they cannot hold is refused, never
// cut to its low bits.
template <int32_t dd_opt::*F>
int size32_key(dd_opt* o, const char* k, const char* v) {
  int64_t n = 0;
  if (!size_value(k, v, INT32_MAX, &n)) return -1;
  o->*F = static_cast<int32_t>(n);
  return 0;
}

template <int64_t dd_opt::*F>
int size64_key(dd_opt* o, const char* k, const char* v) {
  int64_t n = 0;
  if (!size_value(k, v, INT64_MAX, &n)) return -1;
  o->*F = n;
  return 0;
}

// Counts, seconds and minutes: none of them is negative.
template <int32_t dd_opt::*F>
int count_key(dd_opt* o, const char* k, const char* v) {
  int64_t n = 0;
  if (!int_value(k, v, 0, INT32_MAX, &n)) return -1;
  o->*F = static_cast<int32_t>(n);
  return 0;
}

// The switches keep one byte: a value it cannot hold is refused.
template <uint8_t dd_opt::*F>
int byte_key(dd_opt* o, const char* k, const char* v) {
  int64_t n = 0;
  if (!int_value(k, v, 0, 255, &n)) return -1;
  o->*F = static_cast<uint8_t>(n);
  return 0;
}

// A value too long for its word: said on its one line, as every refused
// value is, with what in it the user typed at such length.
int refuse_long(const char* key, size_t most, const std::string& note) {
  DD_ERR_LINE("error: the value for [%s] is longer than %zu characters%s\n", key, most, note.c_str());
  return DD_OPT_TOLD;
}

// The query key (of an item key=value) whose value takes most of a name,
// as the refusal of a name too long names it; empty when it has none. The
// value itself is never shown: it may be a password.
std::string longest_query_key(std::string_view name) {
  const size_t mark = name.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = name.substr(mark + 1), best_key;
  size_t best = 0;
  while (!query.empty()) {
    const std::string_view item = query.substr(0, query.find('&'));
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && eq > 0 && item.size() - eq - 1 > best) {
      best_key = item.substr(0, eq);
      best = item.size() - eq - 1;
    }
    query.remove_prefix(std::min(query.size(), item.size() + 1));
  }
  if (best_key.empty()) return {};
  return ": its query key [" + dd_opt_text_shown(std::string(best_key.substr(0, 256)).c_str()) + "] holds " +
         std::to_string(best) + " of them";
}

// A device name is held in buffers of URL_BUF_SIZE bytes from here on: a
// longer one is refused here, with the limit, rather than cut or dropped
// on the way. Measured as it is used, without the blanks and quotes
// around it.
int name_key(char** slot, const char* k, const char* v) {
  std::string name = v;
  url_text_normalize(name.data());
  const size_t n = strlen(name.c_str());
  const std::string note = n >= URL_BUF_SIZE ? longest_query_key(name.c_str()) : std::string();
  explicit_bzero(name.data(), name.size());  // it may hold a password
  if (n >= URL_BUF_SIZE) return refuse_long(k, URL_BUF_SIZE - 1, note);
  *slot = dup_text(*slot, v);
  return 0;
}

// A word's value that is none of those the word takes.
int refuse_arg(const char* key, const char* v, const char* why) {
  DD_ERR_LINE("error: invalid arg [%.256s] in [%.256s]%s\n", dd_opt_text_shown(v).c_str(), key, why);
  return -1;
}

// Minutes to milliseconds; each number of the pair within 0..2^31-1.
int set_cool_down(dd_opt* opt, const char* k, const char* v) {
  std::string_view s(v);
  size_t at = s.find_first_of("-_");
  if (at == std::string_view::npos)
    return refuse_arg(k, v, ": minutes of work and minutes of rest joined by - or _, as 5-1");
  int64_t work = 0, rest = 0;
  for (auto [text, minutes] :
       {std::pair{std::string(s.substr(0, at)), &work}, std::pair{std::string(s.substr(at + 1)), &rest}}) {
    const int r = dd_opt_parse_int(text.c_str(), 0, INT32_MAX, minutes);
    if (r != 0) return refuse(k, v, r, range_text(0, INT32_MAX) + " minutes each");
  }
  opt->cool_work_ms = work * 60000;
  opt->cool_rest_ms = rest * 60000;
  return 0;
}

// 00 to FF a byte value, 100 random bytes; the fill writer has no other.
int set_clear_mode(dd_opt* opt, const char* k, const char* v) {
  size_t n = strlen(v);
  if (n == 0 || strspn(v, "0123456789abcdefABCDEF") != n) return refuse(k, v, DD_NUM_INVALID, "");
  errno = 0;
  unsigned long long c = strtoull(v, nullptr, 16);
  if (errno == ERANGE || c > 0x100) return refuse(k, v, DD_NUM_RANGE, "00, 100 (hexadecimal)");
  opt->clear_chr = static_cast<int32_t>(c);
  opt->mode = DD_MODE_CLEAR;
  return 0;
}

// Every word of the list must be an algorithm: a mistyped one would leave
// its digest out of the run without a word.
int set_hash_mode(dd_opt* o, const char* k, const char* v) {
  const std::string unknown =
      first_unknown(v, [](const std::string& word) { return file_hash_str_2_flag(word.c_str()) > 0; });
  if (!unknown.empty()) return refuse_arg(k, unknown.c_str(), "");
  int f = file_hash_str_2_flag(v);
  if (f <= 0) return refuse_arg(k, v, ": no algorithm named");
  o->mode = DD_MODE_HASH;
  o->hash_flags = f;
  o->bs_count = 32;
  return 0;
}

int set_diff_mode(dd_opt* opt, const char* k, const char* v) {
  int32_t mode = DD_MODE_DIFF, unit = 0;
  if (strcmp(v, "byte") == 0) {
    unit = MDIFF_BYTE_MODE;
  } else if (strcmp(v, "bs") == 0) {
    unit = MDIFF_BS_MODE;
  } else if (strcmp(v, "bin") == 0) {
    mode = DD_MODE_DIFF_BIN;
    unit = MDIFF_BYTE_MODE;
  } else {
    return refuse_arg(k, v, ": one of byte, bs, bin");
  }
  opt->mode = mode;
  opt->hash_flags = 0;
  opt->diff_unit = unit;
  opt->diff_max_count = 8;
  opt->bs_count = 1024;
  opt->mbs = 65536;
  return 0;
}

// iflag and oflag: "file" clears the list's image-probing bit instead of
// setting a bit of its own.
uint32_t apply_file_list(uint32_t flags, uint32_t bits, int shift, uint32_t image_bit) {
  if (bits & kFileWordBit) {
    flags &= ~image_bit;
    bits &= ~kFileWordBit;
  }
  return flags | (bits << shift);
}

// An unknown level name is refused here, shown as every value is.
int set_level(const char* v) {
  if (str_sep_list_find(v, log2_level_names_text(), '|') != 0) {
    DD_ERR_LINE("error: invalid level [%.256s]\n", dd_opt_text_shown(v).c_str());
    return -1;
  }
  if (log2_set_level_str(nullptr, v) != 0) return -1;
  if (strcmp(v, "dbg") == 0 || strcmp(v, "verb") == 0) log2_set_default_flags(nullptr);
  return 0;
}

using key_fn = int (*)(dd_opt* opt, const char* key, const char* v);

struct dd_keyword {
  const char* key;
  key_fn apply;
};

// The position of a key is its index; keep the order.
const dd_keyword kKeywords[] = {
    {"bs",
     [](dd_opt* o, const char* k, const char* v) {
       int64_t n = 0;
       if (!size_value(k, v, INT32_MAX, &n)) return -1;
       // Refused here, in the word typed: the set-up would name ibs.
       if (dd_check_bs(k, n) != 0) return static_cast<int>(DD_OPT_TOLD);
       o->ibs = o->obs = static_cast<int32_t>(n);
       return 0;
     }},
    {"mbs", size32_key<&dd_opt::mbs>},
    {"count",
     [](dd_opt* o, const char* k, const char* v) {
       if (size64_key<&dd_opt::count>(o, k, v) != 0) return -1;
       o->flags |= DD_FLAG_COUNT;
       return 0;
     }},
    {"seek", size64_key<&dd_opt::seek>},
    {"skip", size64_key<&dd_opt::skip>},
    {"offset",
     [](dd_opt* o, const char* k, const char* v) {
       if (size64_key<&dd_opt::seek>(o, k, v) != 0) return -1;
       o->skip = o->seek;
       o->flags |= DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES;
       return 0;
     }},
    {"if", [](dd_opt* o, const char* k, const char* v) { return name_key(&o->if_name, k, v); }},
    {"of", [](dd_opt* o, const char* k, const char* v) { return name_key(&o->of_name, k, v); }},
    {"status",
     [](dd_opt* o, const char*, const char* v) {
       return o->flags |= parse_comma_flags(const_cast<char*>(v), kStatusWords, "status") << 24, 0;
     }},
    {"proxy", [](dd_opt* o, const char*, const char* v) { return o->proxy = dup_text(o->proxy, v), 0; }},
    {"proxy_url",
     [](dd_opt* o, const char*, const char* v) { return o->proxy_url = dup_text(o->proxy_url, v), 0; }},
    {"ibs", size32_key<&dd_opt::ibs>},
    {"obs", size32_key<&dd_opt::obs>},
    {"conv",
     [](dd_opt* o, const char*, const char* v) {
       return o->flags |= parse_comma_flags(const_cast<char*>(v), kConvWords, "conv"), 0;
     }},
    {"iflag",
     [](dd_opt* o, const char*, const char* v) {
       uint32_t bits = parse_comma_flags(const_cast<char*>(v), kIflagWords, "iflag");
       o->flags = apply_file_list(o->flags, bits, 16, DD_FLAG_INPUT_IMAGE);
       return 0;
     }},
    {"oflag",
     [](dd_opt* o, const char*, const char* v) {
       uint32_t bits = parse_comma_flags(const_cast<char*>(v), kOflagWords, "oflag");
       o->flags = apply_file_list(o->flags, bits, 20, DD_FLAG_OUTPUT_IMAGE);
       return 0;
     }},
    {"level", [](dd_opt*, const char*, const char* v) { return set_level(v); }},
    {"retry_open",
     [](dd_opt* o, const char* k, const char* v) {
       if (count_key<&dd_opt::retry_open>(o, k, v) != 0) return -1;
       o->retry_mode = 2;
       return 0;
     }},
    {"bad_fill_str",
     [](dd_opt* o, const char* k, const char* v) {
       // A pattern cut short would fill bad sectors with what was not asked.
       if (strlen(v) >= sizeof(o->bad_fill_str)) return refuse_long(k, sizeof(o->bad_fill_str) - 1, "");
       return str_safecopy(o->bad_fill_str, sizeof(o->bad_fill_str), v), 0;
     }},
    {"bad_skip_sectors", count_key<&dd_opt::bad_skip_sectors>},
    {"bad_retry_count", count_key<&dd_opt::bad_retry_count>},
    {"retry_timeout_minutes",
     [](dd_opt* o, const char* k, const char* v) {
       if (count_key<&dd_opt::retry_timeout_minutes>(o, k, v) != 0) return -1;
       o->retry_mode = 1;
       return 0;
     }},
    {"retry_delay_seconds", count_key<&dd_opt::retry_delay_seconds>},
    {"disable_os_hibernate", byte_key<&dd_opt::disable_os_hibernate>},
    {"disable_pack_transport", byte_key<&dd_opt::disable_pack_transport>},
    {"cool_down", set_cool_down},
    // 0 stands for one block a step; a negative count or one past what the
    // usage text states means nothing and is refused.
    {"bs_count",
     [](dd_opt* o, const char* k, const char* v) {
       int64_t n = 0;
       if (!int_value(k, v, 0, DD_BS_COUNT_MAX, &n)) return -1;
       o->bs_count = n > 0 ? static_cast<int32_t>(n) : 1;
       return 0;
     }},
    {"clear_mode", set_clear_mode},
    {"hash_mode", set_hash_mode},
    {"bcount_mode",
     [](dd_opt* o, const char*, const char*) {
       o->mode = DD_MODE_BCOUNT;
       o->bs_count = 32;
       return 0;
     }},
    {"diff_mode", set_diff_mode},
    // The range the usage text states: the report keeps at least one
    // position whatever the count, so 0 would be shown and mean 1.
    {"diff_max_count",
     [](dd_opt* o, const char* k, const char* v) {
       int64_t n = 0;
       if (!int_value(k, v, 1, DD_DIFF_MAX_COUNT_MAX, &n)) return -1;
       o->diff_max_count = static_cast<int32_t>(n);
       return 0;
     }},
    {"sync_mode",
     [](dd_opt* o, const char*, const char*) {
       o->mode = DD_MODE_SYNC;
       o->hash_flags = 0;
       o->bs_count = 1024;
       o->mbs = 65536;
       return 0;
     }},
};

}  // namespace

int dd_opt_init(dd_opt* opt) {
  memset(opt, 0, sizeof(*opt));
  opt->flags = DD_FLAG_INPUT_IMAGE | DD_FLAG_OUTPUT_IMAGE;
  opt->ibs = opt->obs = 0x200000;
  opt->retry_mode = 1;
  opt->retry_delay_seconds = 5;
  opt->retry_timeout_minutes = 1;
  opt->disable_os_hibernate = 1;
  return 0;
}

int dd_opt_free(dd_opt* opt) {
  for (char** p : {&opt->if_name, &opt->of_name, &opt->proxy, &opt->proxy_url}) {
    os_free(*p);
    *p = nullptr;
  }
  return 0;
}

uint32_t parse_comma_flags(char* text, const char* const* words, const char* list_name) {
  uint32_t bits = 0;
  const std::string unknown = first_unknown(text, [&](const std::string& word) {
    int i = 0;
    while (words[i] != nullptr && word != words[i]) i++;
    if (words[i] != nullptr) bits |= 1u << i;
    return words[i] != nullptr;
  });
  if (unknown.empty()) return bits;
  // Shown as every other refused word is, and the run ends here as well.
  DD_ERR_LINE("error: invalid arg [%.256s] in [%s]\n", dd_opt_text_shown(unknown.c_str()).c_str(), list_name);
  fflush(stderr);
  exit(1);
}

namespace {

const dd_keyword* find_keyword(std::string_view key) {
  for (const dd_keyword& k : kKeywords)
    if (key == k.key) return &k;
  return nullptr;
}

}  // namespace

int dd_opt_is_key(const char* key, size_t len) { return find_keyword(std::string_view(key, len)) ? 1 : 0; }

int dd_opt_set_arg(dd_opt* opt, const char* arg) {
  if (const char* eq = strchr(arg, '=')) {
    if (const dd_keyword* k = find_keyword(std::string_view(arg, static_cast<size_t>(eq - arg))))
      return k->apply(opt, k->key, eq + 1);
  }
  // The key only: the value of a mistyped word may be a password or a key.
  DD_ERR_LINE("error: unrecognized operand [%.256s]\n", dd_opt_word_shown(arg).c_str());
  return -1;
}
