/*
 * Shared conversions for outbounds, none of which keeps state between calls. Destinations become
 * SOCKS5 address bytes, server addresses are resolved by family preference, and bandwidth texts
 * become bytes per second. TLS options are gathered into one client configuration. Unusable input
 * gives an error, except for bandwidth texts, which give 0.
 */
#include "adapter/outbound/util.h"

#include <charconv>
#include <regex>

#include "component/ca/config.h"
#include "component/resolver/relay.h"
#include "component/resolver/resolver.h"

namespace adapter::outbound {

namespace resolver = component::resolver;

const common::Error ErrHostTooLong = common::Error::Sentinel("destination host longer than 255 bytes");

common::Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& m) {
  std::vector<uint8_t> out;
  if (!m.Host.empty()) {
    // The length travels in one byte, so 255 is the longest name that fits. The error quotes only
    // the first 64 bytes of the host.
    if (m.Host.size() > 255) {
      return common::Fail(
          common::Wrapf(ErrHostTooLong, "{}: {}", ErrHostTooLong, m.Host.substr(0, 64) + "..."));
    }
    out.push_back(constant::AtypDomainName);
    out.push_back(static_cast<uint8_t>(m.Host.size()));
    out.insert(out.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    out.push_back(constant::AtypIPv4);
    const std::string_view b = m.DstIP.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (m.DstIP.Is6()) {
    out.push_back(constant::AtypIPv6);
    const auto& b = m.DstIP.Raw16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // With neither host nor address, a zero-length name keeps the layout valid: type, length 0,
    // port.
    out.push_back(constant::AtypDomainName);
    out.push_back(0);
  }
  // The port goes out in network byte order: 443 becomes 1, 187.
  out.push_back(static_cast<uint8_t>(m.DstPort >> 8));
  out.push_back(static_cast<uint8_t>(m.DstPort & 0xff));
  return out;
}

common::net::Task<common::Result<common::AddrPort>> resolveUDPAddr(common::Context ctx, std::string,
                                                                   std::string address,
                                                                   constant::DNSPrefer prefer) {
  auto hp = common::SplitHostPort(address);
  if (!hp) co_return common::Fail(hp.error());
  auto r = resolver::ProxyServerHostResolver.load();
  // A placeholder only: each branch of the switch overwrites it.
  common::Result<common::IP> ip = common::Fail("no address");
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only:
      ip = co_await resolver::ResolveIPv4WithResolver(ctx, hp->first, r);
      break;
    case constant::DNSPrefer::IPv6Only:
      ip = co_await resolver::ResolveIPv6WithResolver(ctx, hp->first, r);
      break;
    case constant::DNSPrefer::IPv6Prefer:
      ip = co_await resolver::ResolveIPPrefer6WithResolver(ctx, hp->first, r);
      break;
    default:
      ip = co_await resolver::ResolveIPWithResolver(ctx, hp->first, r);
      break;
  }
  if (!ip) co_return common::Fail(ip.error());
  // This lookup can change the port as well as the address, so the port is parsed from its result
  // and not from the input.
  auto [addr, port] = resolver::LookupIP4P(*ip, hp->second);
  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text must be a number that fits 16 bits: "", "443x" and "65536" all fail with this
  // same message.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) {
    co_return common::Fail(common::Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", port));
  }
  co_return common::AddrPort(addr, p);
}

namespace {

// v * factor, saturating; divided by 8 for bits.
uint64_t Scale(uint64_t v, uint64_t factor, bool bits) {
  // Dividing first detects overflow without causing it; factor must not be 0. Bits are divided
  // after scaling and round down, so 7 bps gives 0.
  const uint64_t bytes = v > UINT64_MAX / factor ? UINT64_MAX : v * factor;
  return bits ? bytes / 8 : bytes;
}

}  // namespace

// The result is in bytes per second. A bare number counts as megabits: "100" gives 100 * 1,000,000
// / 8 = 12,500,000.
uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  if (auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      ec == std::errc() && end == s.data() + s.size()) {
    return n <= 0 ? 0 : Scale(static_cast<uint64_t>(n), 1000ULL * 1000, true);
  }
  static const std::regex kPattern(R"(^(\d+)\s*([KMGT]?)([Bb])ps$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(s.begin(), s.end(), m, kPattern)) return 0;
  uint64_t v = 0;
  const std::string digits = m[1].str();
  // The pattern admits digits only, so what can fail here is the range: a count beyond 64 bits
  // gives 0, whereas a product that overflows saturates in Scale.
  if (auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v); ec != std::errc()) {
    return 0;
  }
  uint64_t factor = 1;
  // Without a prefix the space matches no case, and factor stays 1.
  switch (m[2].length() ? m[2].str()[0] : ' ') {
    case 'K':
      factor = 1000ULL;
      break;
    case 'M':
      factor = 1000ULL * 1000;
      break;
    case 'G':
      factor = 1000ULL * 1000 * 1000;
      break;
    case 'T':
      factor = 1000ULL * 1000 * 1000 * 1000;
      break;
  }
  return Scale(v, factor, m[3].str() == "b");
}

// The server name and the verification switch are set directly on the configuration; GetTLSConfig
// works the pin and the client certificate in, and its error is returned unchanged.
common::Result<component::tls::ConfigPtr> NewClientTLSConfig(std::string server_name, bool skip_cert_verify,
                                                             const std::string& fingerprint,
                                                             const std::string& certificate,
                                                             const std::string& private_key) {
  auto cfg = std::make_shared<component::tls::Config>();
  cfg->server_name = std::move(server_name);
  cfg->insecure_skip_verify = skip_cert_verify;
  component::ca::Option o;
  o.TLSConfig = cfg;
  o.Fingerprint = fingerprint;
  o.Certificate = certificate;
  o.PrivateKey = private_key;
  return component::ca::GetTLSConfig(o);
}

}  // namespace adapter::outbound
