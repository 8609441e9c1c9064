// The carrier records shared by the VMess, VLESS and Trojan outbounds (`ws-opts`, `http-opts`,
// `h2-opts`, `grpc-opts`) and the copying of WebSocket headers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/structure/decoder.h"

namespace adapter::outbound {

struct WSOptions {
  std::string Path = {};
  std::map<std::string, std::string> Headers = {};
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName = {};
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  static void Describe(common::structure::Fields<WSOptions>& f);
};

struct HTTPOptions {
  std::string Method = {};
  std::vector<std::string> Path = {};
  std::map<std::string, std::vector<std::string>> Headers = {};

  static void Describe(common::structure::Fields<HTTPOptions>& f);
};

struct HTTP2Options {
  std::vector<std::string> Host = {};
  std::string Path = {};

  static void Describe(common::structure::Fields<HTTP2Options>& f);
};

struct GrpcOptions {
  std::string GrpcServiceName = {};
  std::string GrpcUserAgent = {};
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;

  static void Describe(common::structure::Fields<GrpcOptions>& f);
};

// The host an "h2" carrier names when `h2-opts` lists none.
inline constexpr std::string_view kDefaultH2Host = "www.example.com";

// The `ws-opts` headers with each name in canonical form; names equal but for case share one entry.
std::map<std::string, std::vector<std::string>> CopyWSHeaders(
    const std::map<std::string, std::string>& headers);

// "a-b" -> "A-B", "HOST" -> "Host".
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace adapter::outbound
