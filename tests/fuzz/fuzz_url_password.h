// Whether a text still shows a URL password, judged the way Python's
// urllib.parse.urlsplit reads the text after each position, as typed and
// after each percent-decoding: a scheme of letters first up to the first
// ':', then slashes, an authority up to '/', '?' or '#', and a password
// between the first ':' and the last '@' of it.
#pragma once

#include <string>

enum class fuzz_url_form {
  // urlsplit's own reading: "//" after the scheme.
  split,
  // What this system's reader also takes after the scheme: one slash or
  // more, '\' as '/'.
  read,
};

// The first password found (as the reading holds it), or "" when none is
// left; stars_ok: a password of '*' alone (a scrubbed one) does not count.
// found: whether one was.
std::string fuzz_url_password_left(const std::string& text, fuzz_url_form form, bool stars_ok, bool* found);
