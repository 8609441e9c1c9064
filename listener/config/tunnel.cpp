#include "listener/config/tunnel.h"

#include <fmt/format.h>

#include "common/netip.h"

namespace listener::config {

namespace {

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

common::Result<std::string> TextField(const common::structure::Value& v, std::string_view key) {
  if (v.IsNull()) return std::string();
  if (v.kind() != common::structure::Value::Kind::String)
    return common::Fail(fmt::format("tunnel field {}: expected a text", key));
  return v.AsString();
}

common::Result<Tunnel> FromMap(const common::structure::Value& node) {
  using Kind = common::structure::Value::Kind;
  Tunnel t;
  for (const auto& entry : node.AsMap()) {
    if (entry.key.kind() != Kind::String) continue;
    const std::string& key = entry.key.AsString();
    if (key == "network") {
      if (entry.value.kind() != Kind::List) return common::Fail("tunnel field network: expected a list");
      for (const auto& item : entry.value.AsList()) {
        auto s = TextField(item, key);
        if (!s) return common::Fail(s.error());
        t.Network.push_back(*s);
      }
      continue;
    }
    std::string* field = key == "address"  ? &t.Address
                         : key == "target" ? &t.Target
                         : key == "proxy"  ? &t.Proxy
                                           : nullptr;
    if (!field) continue;
    auto s = TextField(entry.value, key);
    if (!s) return common::Fail(s.error());
    *field = *s;
  }
  return t;
}

}  // namespace

common::Result<Tunnel> ParseTunnel(const common::structure::Value& node) {
  using Kind = common::structure::Value::Kind;
  if (node.kind() == Kind::Map) return FromMap(node);
  if (node.kind() != Kind::String) return common::Fail("invalid tunnel config: expected a text or a mapping");
  const std::string& text = node.AsString();
  std::vector<std::string> parts = Split(text, ',');
  if (parts.size() < 3 || parts.size() > 4)
    return common::Fail(fmt::format("invalid tunnel config {}", text));
  for (auto& p : parts) p = Trim(p);
  Tunnel t;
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
  if (parts.size() == 4) t.Proxy = parts[3];
  return t;
}

}  // namespace listener::config
