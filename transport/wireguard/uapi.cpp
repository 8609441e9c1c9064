/*
 * Turns the configuration text into a SetRequest in one pass over its lines. The peer pointer in
 * ParseSet is the parser's mode: while it is null, lines set device fields, and from the first
 * public_key on they set fields of the latest PeerSet. The first bad line ends the parse with an
 * error, so the caller gets a whole request or none.
 */
#include "transport/wireguard/uapi.h"

#include <fmt/format.h>

#include <charconv>

#include "transport/wireguard/amnezia.h"

namespace transport::wireguard {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// from_chars takes no leading space or plus sign, and the test on p refuses trailing text: for
// uint16_t, 65535 passes while 65536, 12x and an empty value fail.
template <typename T>
common::Result<T> Number(std::string_view key, std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return common::Fail(common::Errorf("invalid {} value {:?}", key, s));
  return v;
}

// These keys are switches that can only be turned on. The word false is an error, not a way to
// clear the flag, so callers look only at success.
common::Result<bool> True(std::string_view key, std::string_view v) {
  if (v == "true") return true;
  return common::Fail(common::Errorf("invalid {} value {:?}: only true is accepted", key, v));
}

constexpr std::string_view kAmneziaKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3",   "s4",
                                             "h1", "h2",   "h3",   "h4", "i1", "i2",   "i3",
                                             "i4", "i5",   "j1",   "j2", "j3", "itime"};

}  // namespace

// The errors give the name and the length but not the digits, since the value may be a private or
// preshared key.
common::Result<Key> ParseHexKey(std::string_view name, std::string_view hex) {
  if (hex.size() != 2 * kKeySize)
    return common::Fail(
        common::Errorf("invalid {}: key must be {} hex digits, got {}", name, 2 * kKeySize, hex.size()));
  Key k;
  for (size_t i = 0; i < kKeySize; ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return common::Fail(common::Errorf("invalid {}: not hexadecimal", name));
    // Two digits make one byte, high half first: a5 becomes 10 << 4 | 5 = 165.
    k[i] = uint8_t(hi << 4 | lo);
  }
  return k;
}

// A repeated single-valued key overwrites the earlier value, while allowed_ip lines and amnezia
// pairs add up.
common::Result<SetRequest> ParseSet(std::string_view text, bool amnezia) {
  SetRequest req;
  PeerSet* peer = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Without a final newline end equals text.size(), so start lands one past it and the loop
    // stops.
    start = end + 1;
    if (line.empty()) continue;
    // Splits at the first equals sign, so a value may be empty or contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return common::Fail(common::Errorf("invalid configuration line {:?}: expected key=value", line));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = ParseHexKey(key, value);
      if (!k) return common::Fail(k.error());
      // Each public_key line opens a new entry, even for a key seen before. The pointer is taken
      // again because growth may move the vector's elements.
      req.peers.emplace_back();
      peer = &req.peers.back();
      peer->public_key = *k;
      continue;
    }
    // Device keys are accepted only before the first public_key; after it they reach the peer
    // branch and fail as invalid peer keys.
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = ParseHexKey(key, value);
        if (!k) return common::Fail(k.error());
        req.private_key = SecretKey(std::span<const uint8_t, kKeySize>(*k));
      } else if (key == "listen_port") {
        auto n = Number<uint16_t>(key, value);
        if (!n) return common::Fail(n.error());
        req.listen_port = *n;
      } else if (key == "fwmark") {
        auto n = Number<uint32_t>(key, value);
        if (!n) return common::Fail(n.error());
        req.fwmark = *n;
      } else if (key == "replace_peers") {
        auto t = True(key, value);
        if (!t) return common::Fail(t.error());
        req.replace_peers = true;
      } else if (amnezia &&
                 std::find(std::begin(kAmneziaKeys), std::end(kAmneziaKeys), key) != std::end(kAmneziaKeys)) {
        // A listed key that is not supported gets its own error instead of the unknown-key one.
        if (IsUnsupportedAmneziaKey(key)) return common::Fail(AmneziaUnsupported(key));
        req.amnezia.emplace_back(std::string(key), std::string(value));
      } else {
        return common::Fail(common::Errorf("invalid device key {:?}", key));
      }
      continue;
    }
    if (key == "remove") {
      auto t = True(key, value);
      if (!t) return common::Fail(t.error());
      peer->remove = true;
    } else if (key == "update_only") {
      auto t = True(key, value);
      if (!t) return common::Fail(t.error());
      peer->update_only = true;
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(key, value);
      if (!k) return common::Fail(k.error());
      peer->preshared = SecretKey(std::span<const uint8_t, kKeySize>(*k));
    } else if (key == "endpoint") {
      auto ep = common::AddrPort::Parse(value);
      if (!ep) return common::Fail(common::Errorf("invalid endpoint {:?}", value));
      peer->endpoint = common::AddrPort(ep->Addr().Unmap(), ep->Port());
    } else if (key == "persistent_keepalive_interval") {
      auto n = Number<uint16_t>(key, value);
      if (!n) return common::Fail(n.error());
      peer->persistent_keepalive = *n;
    } else if (key == "replace_allowed_ips") {
      auto t = True(key, value);
      if (!t) return common::Fail(t.error());
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      auto p = common::Prefix::Parse(value);
      if (!p || !p->IsValid()) return common::Fail(common::Errorf("invalid allowed_ip {:?}", value));
      peer->allowed_ips.push_back(p->Masked());
    } else if (key == "protocol_version") {
      // Checked but not stored in the request.
      if (value != "1") return common::Fail(common::Errorf("invalid protocol_version {:?}", value));
    } else {
      return common::Fail(common::Errorf("invalid peer key {:?}", key));
    }
  }
  return req;
}

}  // namespace transport::wireguard
