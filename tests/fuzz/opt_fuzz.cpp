// The option words of the command line, one word per input line, applied in
// order to one options record as the command applies its arguments.
// Properties: a word is accepted or refused without harm, the comma lists
// give exactly the bits of their known words and leave the text as given,
// a refused number leaves the record unchanged, an accepted size is what the
// size parser reads, the record keeps the ranges the copy engine relies
// on, and a word overwritten once read (its secrets) keeps its length and
// leaves the record as it was.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_marker.h"
#include "fuzz/fuzz_url_password.h"
#include "fuzz/fuzz_util.h"
#include "libdd/dd_opt.h"
#include "libpal/string/str_num.h"

namespace {

const char* const kConv[] = {"notrunc", "sync",       "noerror",      "fsync",          "swab",
                             "resume",  "bad_read",   "off_blocks",   "cal_one_task", "cal_force_local",
                             nullptr};
const char* const kIflag[] = {"skip_bytes", "direct", "file", "vss", nullptr};
const char* const kOflag[] = {"seek_bytes", "direct", "file", nullptr};
const char* const kStatus[] = {"none", "noxfer", "md5", "sha1", nullptr};

// The bits of a list of known words; -1 when a word is unknown.
int64_t model_flags(std::string_view text, const char* const* words);

// A list word with a word the list does not know ends the process (as it
// must on the command line), which no input here may do.
bool ends_process(const std::string& key, const std::string& value) {
  const char* const* words = key == "conv"    ? kConv
                             : key == "iflag" ? kIflag
                             : key == "oflag" ? kOflag
                             : key == "status" ? kStatus
                                               : nullptr;
  return words != nullptr && model_flags(value, words) < 0;
}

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
  fuzz_init();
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
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (eq != std::string::npos && ends_process(key, value)) continue;
    dd_opt before;
    memcpy(&before, &opt, sizeof before);
    const int rc = dd_opt_set_arg(&opt, word.c_str());
    FUZZ_CHECK(rc == 0 || rc == -1 || rc == DD_OPT_TOLD, "[%s] gave %d", word.c_str(), rc);
    if (eq == std::string::npos) FUZZ_CHECK(rc == -1, "[%s] without '=' accepted", word.c_str());
    if (rc == 0 && (key == "count" || key == "seek" || key == "skip")) {
      // An accepted size is what the platform's size parser reads in it
      // (which holds 53 bits exactly).
      const int64_t got = key == "count" ? opt.count : key == "seek" ? opt.seek : opt.skip;
      const uint64_t want = str_parse_size(value.c_str());
      FUZZ_CHECK(got >= 0 && (static_cast<uint64_t>(got) == want || got > (int64_t{1} << 53)),
                 "[%s] gave %lld, the size parser %llu", word.c_str(), static_cast<long long>(got),
                 static_cast<unsigned long long>(want));
    }
    // A refused number leaves the record as it was (names and lists aside,
    // which are never refused here or end the process).
    if (rc != 0 && key != "conv" && key != "iflag" && key != "oflag" && key != "status")
      FUZZ_CHECK(memcmp(&before, &opt, sizeof before) == 0, "refused [%s] changed the record", word.c_str());

    std::string left = word;
    dd_opt_word_scrub(left.data());
    FUZZ_CHECK(left.size() == word.size(), "scrub changed the length of [%s]", word.c_str());
    for (size_t i = 0; i < word.size(); ++i)
      FUZZ_CHECK(left[i] == word[i] || left[i] == '*', "scrub wrote [%c] into [%s]", left[i], word.c_str());
    // Neither the arguments left nor the word as messages show it hold a
    // URL's password, wherever in the word it stands.
    bool found = false;
    std::string pw = fuzz_url_password_left(left, fuzz_url_form::read, true, &found);
    FUZZ_CHECK(!found, "[%s] scrubbed is [%s], which holds the password [%s]", word.c_str(), left.c_str(), pw.c_str());
    const std::string shown = dd_opt_word_shown(word.c_str());
    pw = fuzz_url_password_left(shown, fuzz_url_form::split, false, &found);
    FUZZ_CHECK(!found, "[%s] is shown as [%s], which holds the password [%s]", word.c_str(), shown.c_str(),
               pw.c_str());
    // Judged against the word as typed: no byte of a password that urlsplit
    // finds in it, or in any decoding of it, is shown or left.
    const std::string judged = fuzz_plant_marker(word, fuzz_url_passwords);
    auto shown_of = [](const std::string& w) { return dd_opt_word_shown(w.c_str()); };
    auto scrubbed_of = [](const std::string& w) {
      std::string s = w;
      dd_opt_word_scrub(s.data());
      return s;
    };
    FUZZ_CHECK(fuzz_marker_excess(judged, shown_of) == 0, "[%s] is shown as [%s], with bytes of its password",
               judged.c_str(), shown_of(judged).c_str());
    FUZZ_CHECK(fuzz_marker_excess(judged, scrubbed_of) == 0, "[%s] is scrubbed to [%s], with bytes of its password",
               judged.c_str(), scrubbed_of(judged).c_str());
    if (rc == 0 && key == "if") FUZZ_CHECK(value == opt.if_name, "if=[%s] kept as [%s]", value.c_str(), opt.if_name);
    if (rc == 0 && key == "of") FUZZ_CHECK(value == opt.of_name, "of=[%s] kept as [%s]", value.c_str(), opt.of_name);

    if (word.rfind("conv=", 0) == 0) {
      std::string value = word.substr(5);
      const int64_t want = model_flags(value, kConv);
      const uint32_t got = parse_comma_flags(value.data(), kConv, "conv");
      FUZZ_CHECK(value == word.substr(5), "conv list [%s] changed to [%s]", word.c_str() + 5, value.c_str());
      FUZZ_CHECK(got == want, "conv list [%s] gave 0x%x, want 0x%llx", value.c_str(), got,
                 static_cast<long long>(want));
    }
  }
  FUZZ_CHECK(opt.mode >= DD_MODE_COPY && opt.mode <= DD_MODE_BCOUNT, "mode %d", opt.mode);
  // 0 is the default ("not given"); a given count is at least 1.
  // Given, each stays within what the usage text states.
  FUZZ_CHECK(opt.bs_count >= 0 && opt.bs_count <= DD_BS_COUNT_MAX, "bs_count %d", opt.bs_count);
  FUZZ_CHECK(opt.diff_max_count >= 0 && opt.diff_max_count <= DD_DIFF_MAX_COUNT_MAX, "diff_max_count %d",
             opt.diff_max_count);
  // No size or count of the record is negative, and the fill is one the
  // fill writer has.
  FUZZ_CHECK(opt.ibs >= 0 && opt.obs >= 0 && opt.mbs >= 0, "ibs %d obs %d mbs %d", opt.ibs, opt.obs, opt.mbs);
  FUZZ_CHECK(opt.count >= 0 && opt.seek >= 0 && opt.skip >= 0, "count %lld seek %lld skip %lld",
             static_cast<long long>(opt.count), static_cast<long long>(opt.seek),
             static_cast<long long>(opt.skip));
  FUZZ_CHECK(opt.retry_open >= 0 && opt.retry_delay_seconds >= 0 && opt.retry_timeout_minutes >= 0 &&
                 opt.bad_skip_sectors >= 0 && opt.bad_retry_count >= 0,
             "a negative retry or bad-sector word");
  FUZZ_CHECK(opt.cool_work_ms >= 0 && opt.cool_rest_ms >= 0, "cool_down %lld-%lld",
             static_cast<long long>(opt.cool_work_ms), static_cast<long long>(opt.cool_rest_ms));
  FUZZ_CHECK(opt.clear_chr >= 0 && opt.clear_chr <= 256, "clear_chr %d", opt.clear_chr);
  FUZZ_CHECK(memchr(opt.bad_fill_str, 0, sizeof opt.bad_fill_str) != nullptr, "bad_fill_str unterminated");
  dd_opt_free(&opt);
  return 0;
}
