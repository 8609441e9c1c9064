/*
 * Turns host and port text into address values and back, telling an IP address from a domain by
 * whether it parses as one.
 */
#include "common/net/addr.h"

#include "common/quote.h"

namespace common::net {

Socksaddr Socksaddr::Parse(std::string_view host, uint16_t port) {
  std::string_view h = host;
  // Brackets come off only for the address attempt; text that fails it is kept as a domain exactly
  // as given.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto ip = IP::Parse(h)) return {std::move(*ip), {}, port};
  return FromFqdn(std::string(host), port);
}

Result<Socksaddr> Socksaddr::ParseHostPort(std::string_view hostport) {
  auto split = SplitHostPort(hostport);
  if (!split) return Fail(split.error());
  // The 16-bit limit makes the cast below lossless.
  auto port = ParseUint(split->second, 16);
  if (!port) return Fail(port.error());
  return Parse(split->first, static_cast<uint16_t>(*port));
}

std::string Socksaddr::Host() const { return IsIP() ? addr.String() : fqdn; }

std::string Socksaddr::String() const { return JoinHostPort(Host(), std::to_string(port)); }

Addr Addr::Unix(std::string path) { return Custom("unix", std::move(path)); }

Addr Addr::Custom(std::string network, std::string text, std::shared_ptr<const Addr> raw) {
  Addr a;
  a.network_ = std::move(network);
  a.text_ = std::move(text);
  a.raw_ = std::move(raw);
  return a;
}

std::optional<AddrPort> Addr::ToAddrPort() const {
  if (!text_.empty() || !endpoint_.IsIP()) return std::nullopt;
  return endpoint_.ToAddrPort();
}

std::string Addr::String() const {
  if (!text_.empty()) return text_;
  // A network name alone is enough to print the endpoint, so an unset UDP address gives ":0".
  if (endpoint_.IsValid() || !network_.empty()) return endpoint_.String();
  return {};
}

}  // namespace common::net
