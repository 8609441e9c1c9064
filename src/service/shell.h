// The helper's process shell: service manager hand-shake, stop control, runtime and listening socket.
#pragma once

#include <cstdint>
#include <string_view>

namespace service {

inline constexpr std::string_view kServiceName = "skelvarinHelperService";
inline constexpr std::uint16_t kDefaultPort = 49890;

// The entry point. `expected_digest` is the build's digest setting. Returns the exit status.
int Run(int argc, char** argv, std::string_view expected_digest);

}  // namespace service
