// The outbound kinds and the small records that describe an outbound: its delay-test history, its
// static facts and the chain of names a connection passed through.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "constant/text_enum.h"

namespace constant {

enum class AdapterType : int {
  Direct,
  Reject,
  RejectDrop,
  Compatible,
  Pass,
  Dns,
  Relay,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  Shadowsocks,
  ShadowsocksR,
  Snell,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Ssh,
  Mieru,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
};

// "Direct" ... "TrustTunnel" exactly as the enumerators are spelled; "Unknown" for other values.
std::string_view String(AdapterType v);

// One delay test; Delay 0 means the test failed.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;
  bool operator==(const DelayHistory&) const = default;
};

// The health of a proxy for one test URL; History is oldest first.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
  bool operator==(const ProxyState&) const = default;
};

struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
  bool operator==(const ProxyInfo&) const = default;
};

// Outbound names in the order they were appended: the proxy that carried the traffic first, the
// outermost group last.
struct Chain : std::vector<std::string> {
  using std::vector<std::string>::vector;
  // The proxy actually used; empty for an empty chain.
  std::string Last() const;
  // "" when empty, the one name for one, else "outermost[used]".
  std::string String() const;
};

// A point in time as RFC 3339 local time with as many fractional digits as needed
// ("2026-01-02T03:04:05.5+01:00", "Z" for UTC).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// The same at a fixed offset east of UTC, in seconds.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, long utc_offset);

// {"time": RFC 3339 text, "delay": number}
template <typename BasicJsonType>
void to_json(BasicJsonType& j, const DelayHistory& h) {
  j = BasicJsonType::object();
  j["time"] = FormatRFC3339Nano(h.Time);
  j["delay"] = h.Delay;
}

// {"alive": bool, "history": [...]}; an empty history is written as [].
template <typename BasicJsonType>
void to_json(BasicJsonType& j, const ProxyState& s) {
  j = BasicJsonType::object();
  j["alive"] = s.Alive;
  j["history"] = BasicJsonType::array();
  for (const DelayHistory& h : s.History) j["history"].push_back(h);
}

}  // namespace constant
