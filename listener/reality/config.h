// The REALITY server settings of a listener.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace listener::reality {

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  bool operator==(const RealityLimitFallback&) const = default;
};

struct Config {
  std::string Dest;
  std::string PrivateKey;  // non-empty switches REALITY on
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;  // microseconds
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  bool operator==(const Config&) const = default;
};

}  // namespace listener::reality
