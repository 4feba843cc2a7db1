// Name lookups against an /etc/hosts of the test's own, without touching the
// machine's: the code runs in a child process with a private mount
// namespace in which a temporary file is bound over /etc/hosts.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Runs fn in such a child and gives the text it returned; nullopt when the
// system grants no mount namespace (not root, no user namespaces), so that
// the caller can skip. A child that fails or hangs gives "child failed".
std::optional<std::string> with_hosts(const std::string& hosts, const std::function<std::string()>& fn);
