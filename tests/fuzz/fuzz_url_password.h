// URL passwords as Python's urllib.parse.urlsplit reads them in the text
// after each position, as typed and after each percent-decoding: a scheme
// of letters first up to the first ':', then slashes, an authority up to
// '/', '?' or '#', and a password between the first ':' and the last '@' of
// it.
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

// The judge of what a text shows: every password that urlsplit finds in the
// text as it was typed, after any position, and in each of its
// percent-decodings, joined by '\n' (a fuzz_secrets_fn). Planted with
// fuzz_plant_marker, a rendering of the text may show none of their bytes
// (fuzz_marker_excess): whatever the rendering made of the text, the
// password is judged as the input holds it.
std::string fuzz_url_passwords(const std::string& text);
