// The `reality-config` block of an inbound entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "listener/reality/config.h"

namespace listener::inbound {

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;        // after-bytes
  uint64_t BytesPerSec = 0;       // bytes-per-sec
  uint64_t BurstBytesPerSec = 0;  // burst-bytes-per-sec
};

struct RealityConfig {
  std::string Dest;                            // dest
  std::string PrivateKey;                      // private-key
  std::vector<std::string> ShortID;            // short-id
  std::vector<std::string> ServerNames;        // server-names
  int64_t MaxTimeDifference = 0;               // max-time-difference, microseconds
  std::string Proxy;                           // proxy
  RealityLimitFallback LimitFallbackUpload;    // limit-fallback-upload
  RealityLimitFallback LimitFallbackDownload;  // limit-fallback-download

  // Field by field into the server settings; nothing is checked here.
  reality::Config Build() const;
};

}  // namespace listener::inbound
