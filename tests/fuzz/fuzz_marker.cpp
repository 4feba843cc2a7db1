/*
 * fuzz_plant_marker turns markers neutral one at a time, left to right. Any marker whose change
 * lowers the marker count in the secrets is put back. fuzz_marker_excess renders the text twice,
 * as given and with every marker neutral, and returns only the surplus.
 */
#include "fuzz/fuzz_marker.h"

#include <algorithm>

namespace {

size_t markers(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), kFuzzMarker)); }

}  // namespace

std::string fuzz_plant_marker(const std::string& text, const fuzz_secrets_fn& secrets_of, size_t max_markers) {
  std::string out = text;
  // Past max_markers no secrets are read, so read stays 0 and every marker turns neutral.
  const bool sort_out = markers(text) <= max_markers;
  size_t read = sort_out ? markers(secrets_of(out)) : 0;
  for (char& c : out) {
    if (c != kFuzzMarker) continue;
    c = kFuzzNeutral;
    if (!sort_out) continue;
    const size_t now = markers(secrets_of(out));
    // A secret lost bytes: this one is read as a secret and stays.
    if (now < read)
      c = kFuzzMarker;
    else
      read = now;
  }
  return out;
}

size_t fuzz_marker_excess(const std::string& text, const fuzz_render_fn& render) {
  std::string neutral = text;
  std::replace(neutral.begin(), neutral.end(), kFuzzMarker, kFuzzNeutral);
  const size_t shown = markers(render(text)), base = markers(render(neutral));
  return shown > base ? shown - base : 0;
}
