// The process-wide default test URL: groups without a `url` test their members against it. The control
// program's set-up action replaces it before a configuration is parsed; groups copy it when they are
// parsed.
#pragma once

#include <string>
#include <string_view>

namespace constant {

// An HTTP endpoint that answers every request with 204 No Content.
inline constexpr std::string_view kInitialProbeURL = "http://connectivitycheck.gstatic.com/generate_204";

// Both may be called from any thread.
std::string DefaultProbeURL();
void SetDefaultProbeURL(std::string url);

}  // namespace constant
