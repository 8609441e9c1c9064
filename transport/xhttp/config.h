// XHTTP settings shared by client and server: range-valued options with their defaults, reuse limits,
// session identifiers, and the exact form of the three kinds of request a client sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "component/http/message.h"

namespace transport::xhttp {

struct Range {
  int Min = 0;
  int Max = 0;
  // Min when Min == Max, else uniform in [Min, Max].
  int Rand() const;
};

// A decimal integer or "a-b" (blanks around either allowed); `def` stands in for an empty text.
common::Result<Range> ParseRange(std::string_view text, std::string_view def);

// The packet-upload chunk size drawn from `r`: a draw of 0 means the range's maximum, so splitting
// always moves forward.
size_t DrawChunkSize(const Range& r);

struct ReuseConfig {
  std::string MaxConcurrency = {};    // open requests per transport; 0: no limit
  std::string MaxConnections = {};    // pooled transports; 0: no limit
  std::string CMaxReuseTimes = {};    // hand-outs after the first; 0: no limit
  std::string HMaxRequestTimes = {};  // requests per transport; 0: no limit
  std::string HMaxReusableSecs = {};  // seconds a transport may be handed out; 0: no limit

  struct Manager {
    Range max_concurrency, max_connections;
  };
  struct Entry {
    Range c_max_reuse_times, h_max_request_times, h_max_reusable_secs;
  };
  // A null config gives all-zero ranges.
  static common::Result<Manager> ResolveManagerConfig(const ReuseConfig* c);
  static common::Result<Entry> ResolveEntryConfig(const ReuseConfig* c);
};

struct Config {
  std::string Host;  // server: the required Host, empty = any
  std::string Path;  // "/" when empty
  std::string Mode;  // "auto" when empty
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;  // "100-1000"
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;  // "20-80"
  std::string ScMaxEachPostBytes;    // "1000000"
  std::shared_ptr<ReuseConfig> Reuse;
  std::shared_ptr<Config> DownloadConfig;

  common::Result<std::string> RandomPadding() const;
  common::Result<Range> GetNormalizedScStreamUpServerSecs() const;
  common::Result<Range> GetNormalizedScMaxEachPostBytes() const;
  // Path with a "/" in front and at the end.
  std::string NormalizedPath() const;
  std::string BaseURL() const;
  component::http::Header RequestHeader() const;

  // Complete `req` (its url the base URL); each appends the session and sequence parts last.
  common::Result<void> FillStreamRequest(component::http::Request& req, std::string_view session,
                                         bool has_body) const;
  common::Result<void> FillPacketRequest(component::http::Request& req, std::string_view session,
                                         uint64_t seq, std::string body) const;
  common::Result<void> FillDownloadRequest(component::http::Request& req, std::string_view session) const;
};

// 32 lower-case hexadecimal digits from 16 random bytes.
std::string newSessionID();

}  // namespace transport::xhttp
