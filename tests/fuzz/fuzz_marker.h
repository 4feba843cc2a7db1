// Secret checks by a planted marker. A check that looks for a secret's
// bytes in a rendering raises false alarms when the same bytes stand
// elsewhere in the input (a user name that decodes to the password). Here
// the secret is a marker byte instead: every marker of the input that no
// secret reads is made neutral first, so a marker that shows in a
// rendering can only have come from a secret.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Stands for the bytes of a secret; its neutral twin is of the same class
// for every parser here (printable, no letter or digit, no separator), so
// swapping one for the other never changes how a text splits.
constexpr char kFuzzMarker = '`';
constexpr char kFuzzNeutral = '^';

// Query keys whose values are secrets where the system reads them.
inline constexpr const char* kFuzzSecretKeys[] = {"key",   "alg",   "password", "passwd",    "username",
                                                  "pwd",   "token", "secret",   "proxy_url", "cookie"};

// All secrets a reader takes from a text, joined.
using fuzz_secrets_fn = std::function<std::string(const std::string&)>;
// What a text is shown as.
using fuzz_render_fn = std::function<std::string(const std::string&)>;

// The text with every marker that no secret reads made neutral; the
// markers left are secret bytes. At most max_markers are sorted out (each
// costs a look at the secrets); beyond that every marker is made neutral.
std::string fuzz_plant_marker(const std::string& text, const fuzz_secrets_fn& secrets_of,
                              size_t max_markers = 64);

// How many more markers the rendering shows of the text than of the same
// text with all markers neutral: the secret bytes it shows (markers made
// by decoding an escape show in both and cancel out).
size_t fuzz_marker_excess(const std::string& text, const fuzz_render_fn& render);
