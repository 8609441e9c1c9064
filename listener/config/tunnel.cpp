/*
 * Turns one port-forward entry, written as compact text or as a mapping, into a Tunnel.
 * ParseTunnel picks the path by the node's kind: a string goes to Parse, which splits, trims and
 * checks each part, while a mapping goes to a decoder. Only the text path checks the networks and
 * the host:port pairs here. On failure the caller gets an error and the half-filled record is
 * dropped.
 */
#include "listener/config/tunnel.h"

#include <fmt/format.h>

#include "common/netip.h"
#include "common/structure/decoder.h"

namespace listener::config {

namespace {

// Keeps empty pieces: "a,,b" gives three and an empty text gives one, so Parse always sees one
// part more than there are commas.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

common::Result<Tunnel> Tunnel::Parse(std::string_view text) {
  std::vector<std::string> parts = Split(text, ',');
  if (parts.size() < 3 || parts.size() > 4)
    return common::Fail(fmt::format("invalid tunnel config {}", text));
  for (auto& p : parts) p = Trim(p);
  Tunnel t;
  // The part was trimmed as a whole but its pieces are not, so "tcp / udp" is refused at "tcp ". A
  // repeated network is kept twice.
  for (auto& piece : Split(parts[0], '/')) {
    if (piece != "tcp" && piece != "udp")
      return common::Fail(fmt::format("invalid tunnel network {}", piece));
    t.Network.push_back(std::move(piece));
  }
  for (int i : {1, 2}) {
    if (!common::SplitHostPort(parts[i]))
      return common::Fail(fmt::format("invalid tunnel target or address {}", parts[i]));
  }
  t.Address = parts[1];
  t.Target = parts[2];
  // A blank fourth part, as in "tcp,a:1,b:2,", leaves Proxy empty, just as three parts do.
  if (parts.size() == 4) t.Proxy = parts[3];
  return t;
}

void Tunnel::Describe(common::structure::Fields<Tunnel>& f) {
  f.Field("Network", &Tunnel::Network, R"(yaml:"network,omitempty")")
      .Field("Address", &Tunnel::Address, R"(yaml:"address,omitempty")")
      .Field("Target", &Tunnel::Target, R"(yaml:"target,omitempty")")
      .Field("Proxy", &Tunnel::Proxy, R"(yaml:"proxy,omitempty")");
}

common::Result<Tunnel> ParseTunnel(const common::structure::Value& node) {
  using Kind = common::structure::Value::Kind;
  if (node.kind() == Kind::String) return Tunnel::Parse(node.AsString());
  if (node.kind() != Kind::Map) return common::Fail("invalid tunnel config: expected a text or a mapping");
  static const common::structure::Decoder decoder(common::structure::Option{"yaml", true, {}});
  Tunnel t;
  if (auto r = decoder.Decode(node, &t); !r) return common::Unexpected(r.error());
  return t;
}

}  // namespace listener::config
