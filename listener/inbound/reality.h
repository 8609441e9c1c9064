// The `reality-config` block of an inbound entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/structure/decoder.h"
#include "listener/reality/config.h"

namespace listener::inbound {

// Limit settings for one direction; RealityConfig holds one for upload and one for download, so
// the two can differ. An omitted key leaves its number at 0.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;        // after-bytes
  uint64_t BytesPerSec = 0;       // bytes-per-sec
  uint64_t BurstBytesPerSec = 0;  // burst-bytes-per-sec

  // The tag text after `inbound:` is the key looked up in the entry, and `omitempty` marks a key
  // that may be left out. So `{after-bytes: 1024}` gives AfterBytes 1024 and leaves both rates at
  // 0.
  static void Describe(common::structure::Fields<RealityLimitFallback>& f) {
    f.Field("AfterBytes", &RealityLimitFallback::AfterBytes, R"(inbound:"after-bytes,omitempty")")
        .Field("BytesPerSec", &RealityLimitFallback::BytesPerSec, R"(inbound:"bytes-per-sec,omitempty")")
        .Field("BurstBytesPerSec", &RealityLimitFallback::BurstBytesPerSec,
               R"(inbound:"burst-bytes-per-sec,omitempty")");
  }
};

struct RealityConfig {
  std::string Dest;                            // dest
  std::string PrivateKey;                      // private-key
  std::vector<std::string> ShortID;            // short-id
  std::vector<std::string> ServerNames;        // server-names
  // The entry gives a bare number, so one minute is written as 60000000.
  int64_t MaxTimeDifference = 0;               // max-time-difference, microseconds
  std::string Proxy;                           // proxy
  RealityLimitFallback LimitFallbackUpload;    // limit-fallback-upload
  RealityLimitFallback LimitFallbackDownload;  // limit-fallback-download

  // Field by field into the server settings; nothing is checked here.
  reality::Config Build() const;

  // The first four keys have no `omitempty`, so an entry that lacks dest, private-key, short-id or
  // server-names fails to decode. The rest keep their defaults when absent. A new setting needs a
  // line here to be read from the entry and a copy in Build to reach the server.
  static void Describe(common::structure::Fields<RealityConfig>& f) {
    f.Field("Dest", &RealityConfig::Dest, R"(inbound:"dest")")
        .Field("PrivateKey", &RealityConfig::PrivateKey, R"(inbound:"private-key")")
        .Field("ShortID", &RealityConfig::ShortID, R"(inbound:"short-id")")
        .Field("ServerNames", &RealityConfig::ServerNames, R"(inbound:"server-names")")
        .Field("MaxTimeDifference", &RealityConfig::MaxTimeDifference,
               R"(inbound:"max-time-difference,omitempty")")
        .Field("Proxy", &RealityConfig::Proxy, R"(inbound:"proxy,omitempty")")
        .Field("LimitFallbackUpload", &RealityConfig::LimitFallbackUpload,
               R"(inbound:"limit-fallback-upload,omitempty")")
        .Field("LimitFallbackDownload", &RealityConfig::LimitFallbackDownload,
               R"(inbound:"limit-fallback-download,omitempty")");
  }
};

}  // namespace listener::inbound
