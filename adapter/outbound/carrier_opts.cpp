/*
 * Ties the members of the carrier option records to their configuration keys and normalises
 * WebSocket header names. Each Describe lists member, name and tag for the structure decoder, so a
 * new option needs an entry there as well as a member. CopyWSHeaders relies on CanonicalHeaderKey
 * to merge spellings, and the WebSocket carrier looks headers up by the resulting names.
 */
#include "adapter/outbound/carrier_opts.h"

#include <cctype>

namespace adapter::outbound {

void WSOptions::Describe(common::structure::Fields<WSOptions>& f) {
  f.Field("Path", &WSOptions::Path, R"(proxy:"path,omitempty")")
      .Field("Headers", &WSOptions::Headers, R"(proxy:"headers,omitempty")")
      .Field("MaxEarlyData", &WSOptions::MaxEarlyData, R"(proxy:"max-early-data,omitempty")")
      .Field("EarlyDataHeaderName", &WSOptions::EarlyDataHeaderName,
             R"(proxy:"early-data-header-name,omitempty")")
      .Field("V2rayHttpUpgrade", &WSOptions::V2rayHttpUpgrade, R"(proxy:"v2ray-http-upgrade,omitempty")")
      .Field("V2rayHttpUpgradeFastOpen", &WSOptions::V2rayHttpUpgradeFastOpen,
             R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")");
}

// Path is a list here and each header may have several values, unlike the WebSocket record, where
// both are single strings.
void HTTPOptions::Describe(common::structure::Fields<HTTPOptions>& f) {
  f.Field("Method", &HTTPOptions::Method, R"(proxy:"method,omitempty")")
      .Field("Path", &HTTPOptions::Path, R"(proxy:"path,omitempty")")
      .Field("Headers", &HTTPOptions::Headers, R"(proxy:"headers,omitempty")");
}

void HTTP2Options::Describe(common::structure::Fields<HTTP2Options>& f) {
  f.Field("Host", &HTTP2Options::Host, R"(proxy:"host,omitempty")")
      .Field("Path", &HTTP2Options::Path, R"(proxy:"path,omitempty")");
}

// MakeGunClient passes these numbers on unchanged, including the zero that a member holds by
// default.
void GrpcOptions::Describe(common::structure::Fields<GrpcOptions>& f) {
  f.Field("GrpcServiceName", &GrpcOptions::GrpcServiceName, R"(proxy:"grpc-service-name,omitempty")")
      .Field("GrpcUserAgent", &GrpcOptions::GrpcUserAgent, R"(proxy:"grpc-user-agent,omitempty")")
      .Field("PingInterval", &GrpcOptions::PingInterval, R"(proxy:"ping-interval,omitempty")")
      .Field("MaxConnections", &GrpcOptions::MaxConnections, R"(proxy:"max-connections,omitempty")")
      .Field("MinStreams", &GrpcOptions::MinStreams, R"(proxy:"min-streams,omitempty")")
      .Field("MaxStreams", &GrpcOptions::MaxStreams, R"(proxy:"max-streams,omitempty")");
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // std::toupper and std::tolower are undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Only a hyphen starts a new word, so "x-1a" becomes "X-1a": the digit uses up the upper-case
    // position.
    upper = c == '-';
  }
  return out;
}

std::map<std::string, std::vector<std::string>> CopyWSHeaders(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::vector<std::string>> out;
  // The source map iterates in byte order, so upper-case spellings come first: {"host": "b",
  // "HOST": "a"} gives "Host" the values a, b, and code that takes the first value sees a.
  for (const auto& [k, v] : headers) out[CanonicalHeaderKey(k)].push_back(v);
  return out;
}

}  // namespace adapter::outbound
