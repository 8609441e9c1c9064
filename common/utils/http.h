// Making outgoing HTTP requests look ordinary: a random content-delivery host name and a common browser
// user agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common::utils {

// "abc---de-fghijklm" from a fresh random UUID, followed by a public CDN domain suffix.
std::string RandHost();

// The built-in desktop browser user agents (250).
const std::vector<std::string>& UserAgents();
// One of UserAgents(), picked uniformly at random.
const std::string& RandUserAgent();

// Sets "User-Agent" to RandUserAgent() unless the headers already carry a non-empty one. Works with
// any header map offering find(name)/end() and either set(name, value) or insert_or_assign.
template <typename Headers>
void SetUserAgent(Headers& headers) {
  constexpr std::string_view kName = "User-Agent";
  auto it = headers.find(kName);
  if (it != headers.end()) {
    if constexpr (requires { it->value(); }) {
      if (!it->value().empty()) return;
    } else {
      if (!it->second.empty()) return;
    }
  }
  if constexpr (requires { headers.set(kName, RandUserAgent()); }) {
    headers.set(kName, RandUserAgent());
  } else {
    headers.insert_or_assign(std::string(kName), RandUserAgent());
  }
}

}  // namespace common::utils
