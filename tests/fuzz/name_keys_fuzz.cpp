// The query of a device name as the block layer checks it before an open,
// and the name as typed (before its trimming) for the case values at its
// end. Properties: each check ends (accepting or refusing) without a fault; a
// refusal's message never holds a byte of any value of the query (a
// mistyped key may be a secret), nor of an item without '='; the rendering
// for messages stays within its buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_marker.h"
#include "fuzz/fuzz_url_password.h"
#include "fuzz/fuzz_util.h"
#include "libblock/bd.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_url.h"

namespace {

// Every value of the query (the text after an item's first '='), and every
// item without '=', as they stand; the cipher name is left out, since its
// refusal names it ("Unsupported encryption algorithm: %s").
std::string values_of(const std::string& raw) {
  std::string all;
  const size_t mark = raw.find('?');
  if (mark == std::string::npos) return all;
  for (size_t start = mark + 1; start <= raw.size();) {
    size_t end = raw.find('&', start);
    if (end == std::string::npos) end = raw.size();
    const std::string item = raw.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq == std::string::npos)
      all += item;
    else if (item.substr(0, eq).find("alg") == std::string::npos)
      all += item.substr(eq + 1);
    all += '\n';
    start = end + 1;
  }
  return all;
}

std::string message_of(const std::string& raw) {
  errp_rec err{};
  if (bd_name_check(raw.c_str(), OS_FILE_RDONLY | BD_OPEN_PROBE, &err) == 0 &&
      bd_name_check_typed(raw.c_str(), &err) == 0)
    return "";
  return errp_str(&err);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  if (raw.size() >= URL_BUF_SIZE) return 0;
  const std::string planted = fuzz_plant_marker(raw, values_of);
  const size_t shown = fuzz_marker_excess(planted, message_of);
  FUZZ_CHECK(shown == 0, "%zu value bytes in the refusal [%s] of [%s]", shown, message_of(planted).c_str(),
             planted.c_str());
  static std::vector<char> out(URL_BUF_SIZE);
  bd_name_hide(raw.c_str(), out.data());
  FUZZ_CHECK(strlen(out.data()) < URL_BUF_SIZE, "rendering too long");
  // Nor does the name's line show a byte of a password of a URL that the
  // name, or a value in it, holds as typed or decoded.
  const std::string judged = fuzz_plant_marker(raw, fuzz_url_passwords);
  auto hidden = [](const std::string& name) {
    static std::vector<char> shown(URL_BUF_SIZE);
    return std::string(bd_name_hide(name.c_str(), shown.data()));
  };
  const size_t left = fuzz_marker_excess(judged, hidden);
  FUZZ_CHECK(left == 0, "[%s] is shown as [%s]: %zu bytes of its password", judged.c_str(), hidden(judged).c_str(),
             left);
  bool found = false;
  const std::string pw = fuzz_url_password_left(out.data(), fuzz_url_form::split, false, &found);
  FUZZ_CHECK(!found, "[%s] is shown as [%s], which holds the password [%s]", raw.c_str(), out.data(), pw.c_str());
  return 0;
}
