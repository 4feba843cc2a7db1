#define LOG_TAG "dd_a"
#include "libdd/dd_opt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/tframe/file_hash.h"

namespace {

const char* const kConvWords[] = {"notrunc", "sync",     "noerror",    "fsync",        "swab",
                                  "resume",  "bad_read", "off_blocks", "cal_one_task", "cal_force_local",
                                  nullptr};
const char* const kIflagWords[] = {"skip_bytes", "direct", "file", "vss", nullptr};
const char* const kOflagWords[] = {"seek_bytes", "direct", "file", nullptr};
const char* const kStatusWords[] = {"none", "noxfer", "md5", "sha1", nullptr};
constexpr uint32_t kFileWordBit = 1u << 2;  // "file" in both iflag and oflag

char* dup_text(char* old, const char* value) {
  os_free(old);
  return os_strdup(value);
}

int32_t size32(const char* v) { return static_cast<int32_t>(static_cast<uint32_t>(str_parse_size(v))); }
int64_t size64(const char* v) { return static_cast<int64_t>(str_parse_size(v)); }

// Minutes to milliseconds. A number too large for 64 bits, or whose product
// would be, is refused rather than wrapped into a nonsense period.
int minutes_to_ms(const std::string& text, int64_t* ms) {
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return -1;
  if (end == text.c_str() || *end != '\0') n = str_atoll(text.c_str());  // warns, gives 0
  return __builtin_mul_overflow(static_cast<int64_t>(n), int64_t{60000}, ms) ? -1 : 0;
}

int set_cool_down(dd_opt* opt, const char* v) {
  std::string_view s(v);
  size_t at = s.find_first_of("-_");
  if (at == std::string_view::npos) return -1;
  int64_t work = 0, rest = 0;
  if (minutes_to_ms(std::string(s.substr(0, at)), &work) != 0) return -1;
  if (minutes_to_ms(std::string(s.substr(at + 1)), &rest) != 0) return -1;
  opt->cool_work_ms = work;
  opt->cool_rest_ms = rest;
  return 0;
}

int set_clear_mode(dd_opt* opt, const char* v) {
  size_t n = strlen(v);
  if (n == 0 || strspn(v, "0123456789abcdefABCDEF") != n) return -1;
  errno = 0;
  unsigned long long c = strtoull(v, nullptr, 16);
  if (errno == ERANGE || c > 0x7fffffffULL) return -1;
  opt->clear_chr = static_cast<int32_t>(c);
  opt->mode = DD_MODE_CLEAR;
  return 0;
}

int set_diff_mode(dd_opt* opt, const char* v) {
  int32_t mode = DD_MODE_DIFF, unit = 0;
  if (strcmp(v, "byte") == 0) {
    unit = MDIFF_BYTE_MODE;
  } else if (strcmp(v, "bs") == 0) {
    unit = MDIFF_BS_MODE;
  } else if (strcmp(v, "bin") == 0) {
    mode = DD_MODE_DIFF_BIN;
    unit = MDIFF_BYTE_MODE;
  } else {
    return -1;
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

void set_level(const char* v) {
  log2_set_level_str(nullptr, v);
  if (strcmp(v, "dbg") == 0 || strcmp(v, "verb") == 0) log2_set_default_flags(nullptr);
}

using key_fn = int (*)(dd_opt* opt, const char* v);

struct dd_keyword {
  const char* key;
  key_fn apply;
};

// The position of a key is its index; keep the order.
const dd_keyword kKeywords[] = {
    {"bs", [](dd_opt* o, const char* v) { return o->ibs = o->obs = size32(v), 0; }},
    {"mbs", [](dd_opt* o, const char* v) { return o->mbs = size32(v), 0; }},
    {"count",
     [](dd_opt* o, const char* v) {
       o->count = size64(v);
       o->flags |= DD_FLAG_COUNT;
       return 0;
     }},
    {"seek", [](dd_opt* o, const char* v) { return o->seek = size64(v), 0; }},
    {"skip", [](dd_opt* o, const char* v) { return o->skip = size64(v), 0; }},
    {"offset",
     [](dd_opt* o, const char* v) {
       o->seek = o->skip = size64(v);
       o->flags |= DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES;
       return 0;
     }},
    {"if", [](dd_opt* o, const char* v) { return o->if_name = dup_text(o->if_name, v), 0; }},
    {"of", [](dd_opt* o, const char* v) { return o->of_name = dup_text(o->of_name, v), 0; }},
    {"status",
     [](dd_opt* o, const char* v) {
       return o->flags |= parse_comma_flags(const_cast<char*>(v), kStatusWords, "status") << 24, 0;
     }},
    {"proxy", [](dd_opt* o, const char* v) { return o->proxy = dup_text(o->proxy, v), 0; }},
    {"proxy_url", [](dd_opt* o, const char* v) { return o->proxy_url = dup_text(o->proxy_url, v), 0; }},
    {"ibs", [](dd_opt* o, const char* v) { return o->ibs = size32(v), 0; }},
    {"obs", [](dd_opt* o, const char* v) { return o->obs = size32(v), 0; }},
    {"conv",
     [](dd_opt* o, const char* v) {
       return o->flags |= parse_comma_flags(const_cast<char*>(v), kConvWords, "conv"), 0;
     }},
    {"iflag",
     [](dd_opt* o, const char* v) {
       uint32_t bits = parse_comma_flags(const_cast<char*>(v), kIflagWords, "iflag");
       o->flags = apply_file_list(o->flags, bits, 16, DD_FLAG_INPUT_IMAGE);
       return 0;
     }},
    {"oflag",
     [](dd_opt* o, const char* v) {
       uint32_t bits = parse_comma_flags(const_cast<char*>(v), kOflagWords, "oflag");
       o->flags = apply_file_list(o->flags, bits, 20, DD_FLAG_OUTPUT_IMAGE);
       return 0;
     }},
    {"level", [](dd_opt*, const char* v) { return set_level(v), 0; }},
    {"retry_open",
     [](dd_opt* o, const char* v) {
       o->retry_open = str_atoi(v);
       o->retry_mode = 2;
       return 0;
     }},
    {"bad_fill_str",
     [](dd_opt* o, const char* v) { return str_safecopy(o->bad_fill_str, sizeof(o->bad_fill_str), v), 0; }},
    {"bad_skip_sectors", [](dd_opt* o, const char* v) { return o->bad_skip_sectors = str_atoi(v), 0; }},
    {"bad_retry_count", [](dd_opt* o, const char* v) { return o->bad_retry_count = str_atoi(v), 0; }},
    {"retry_timeout_minutes",
     [](dd_opt* o, const char* v) {
       o->retry_timeout_minutes = str_atoi(v);
       o->retry_mode = 1;
       return 0;
     }},
    {"retry_delay_seconds", [](dd_opt* o, const char* v) { return o->retry_delay_seconds = str_atoi(v), 0; }},
    {"disable_os_hibernate",
     [](dd_opt* o, const char* v) { return o->disable_os_hibernate = static_cast<uint8_t>(str_atoi(v)), 0; }},
    {"disable_pack_transport",
     [](dd_opt* o, const char* v) {
       return o->disable_pack_transport = static_cast<uint8_t>(str_atoi(v)), 0;
     }},
    {"cool_down", set_cool_down},
    {"bs_count",
     [](dd_opt* o, const char* v) {
       int n = str_atoi(v);
       o->bs_count = n > 0 ? n : 1;
       return 0;
     }},
    {"clear_mode", set_clear_mode},
    {"hash_mode",
     [](dd_opt* o, const char* v) {
       int f = file_hash_str_2_flag(v);
       if (f <= 0) return -1;
       o->mode = DD_MODE_HASH;
       o->hash_flags = f;
       o->bs_count = 32;
       return 0;
     }},
    {"bcount_mode",
     [](dd_opt* o, const char*) {
       o->mode = DD_MODE_BCOUNT;
       o->bs_count = 32;
       return 0;
     }},
    {"diff_mode", set_diff_mode},
    {"diff_max_count",
     [](dd_opt* o, const char* v) {
       int n = str_atoi(v);
       o->diff_max_count = n < 0 ? 0 : n;
       return 0;
     }},
    {"sync_mode",
     [](dd_opt* o, const char*) {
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
  std::string_view rest(text);
  while (true) {
    size_t comma = rest.find(',');
    std::string word(rest.substr(0, comma));
    if (!word.empty()) {
      int i = 0;
      while (words[i] != nullptr && word != words[i]) i++;
      if (words[i] == nullptr) {
        LOG_CRIT("error: invalid arg [%s] in [%s]\n", word.c_str(), list_name);
        return 0;  // reached only when the logger is gone
      }
      bits |= 1u << i;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return bits;
}

int dd_opt_set_arg(dd_opt* opt, const char* arg) {
  const char* eq = strchr(arg, '=');
  if (eq == nullptr) return -1;
  std::string_view key(arg, static_cast<size_t>(eq - arg));
  for (const dd_keyword& k : kKeywords) {
    if (key == k.key) return k.apply(opt, eq + 1);
  }
  return -1;
}
