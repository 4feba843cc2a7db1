// The option words of the command line, one word per input line, applied in
// order to one options record as the command applies its arguments.
// Properties: a word is accepted or refused without harm, the comma lists
// give exactly the bits of their known words and leave the text as given,
// and the record keeps the ranges the copy engine relies on.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libdd/dd_opt.h"

namespace {

const char* const kConv[] = {"notrunc", "sync",       "noerror",      "fsync",          "swab",
                             "resume",  "bad_read",   "off_blocks",   "cal_one_task", "cal_force_local",
                             nullptr};

// The bits of a list of known words; -1 when a word is unknown.
int64_t model_flags(std::string_view text, const char* const* words) {
  int64_t bits = 0;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    if (!word.empty()) {
      int i = 0;
      while (words[i] && word != words[i]) i++;
      if (!words[i]) return -1;
      bits |= int64_t{1} << i;
    }
    if (comma == std::string_view::npos) return bits;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  dd_opt opt{};
  dd_opt_init(&opt);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.find('\0') != std::string::npos || word == "--") continue;
    const int rc = dd_opt_set_arg(&opt, word.c_str());
    if (word.find('=') == std::string::npos) FUZZ_CHECK(rc == -1, "[%s] without '=' accepted", word.c_str());

    if (word.rfind("conv=", 0) == 0) {
      std::string value = word.substr(5);
      const int64_t want = model_flags(value, kConv);
      const uint32_t got = parse_comma_flags(value.data(), kConv, "conv");
      FUZZ_CHECK(value == word.substr(5), "conv list [%s] changed to [%s]", word.c_str() + 5, value.c_str());
      FUZZ_CHECK(want < 0 || got == want, "conv list [%s] gave 0x%x, want 0x%llx", value.c_str(), got,
                 static_cast<long long>(want));
    }
  }
  FUZZ_CHECK(opt.mode >= DD_MODE_COPY && opt.mode <= DD_MODE_BCOUNT, "mode %d", opt.mode);
  // 0 is the default ("not given"); a given count is at least 1.
  FUZZ_CHECK(opt.bs_count >= 0, "bs_count %d", opt.bs_count);
  FUZZ_CHECK(opt.diff_max_count >= 0, "diff_max_count %d", opt.diff_max_count);
  FUZZ_CHECK(memchr(opt.bad_fill_str, 0, sizeof opt.bad_fill_str) != nullptr, "bad_fill_str unterminated");
  dd_opt_free(&opt);
  return 0;
}
