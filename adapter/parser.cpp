#include "adapter/parser.h"

#include <optional>
#include <string_view>

#include "adapter/adapter.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/reject.h"
#include "adapter/outbound/socks5.h"
#include "common/structure/decoder.h"

namespace adapter {

namespace ob = adapter::outbound;
using common::structure::Value;

const common::Error ErrMissingType = common::Error::Sentinel("missing type");

namespace {

// The keywords of `type`, matched exactly.
enum class ProxyKind {
  Shadowsocks,
  ShadowsocksR,
  Socks5,
  Http,
  Vmess,
  Vless,
  Snell,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Direct,
  Dns,
  Reject,
  Ssh,
  Mieru,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
};

std::optional<ProxyKind> KindOf(std::string_view keyword) {
  static constexpr std::pair<std::string_view, ProxyKind> kTable[] = {
      {"ss", ProxyKind::Shadowsocks},
      {"ssr", ProxyKind::ShadowsocksR},
      {"socks5", ProxyKind::Socks5},
      {"http", ProxyKind::Http},
      {"vmess", ProxyKind::Vmess},
      {"vless", ProxyKind::Vless},
      {"snell", ProxyKind::Snell},
      {"trojan", ProxyKind::Trojan},
      {"hysteria", ProxyKind::Hysteria},
      {"hysteria2", ProxyKind::Hysteria2},
      {"wireguard", ProxyKind::WireGuard},
      {"tuic", ProxyKind::Tuic},
      {"direct", ProxyKind::Direct},
      {"dns", ProxyKind::Dns},
      {"reject", ProxyKind::Reject},
      {"ssh", ProxyKind::Ssh},
      {"mieru", ProxyKind::Mieru},
      {"anytls", ProxyKind::AnyTLS},
      {"sudoku", ProxyKind::Sudoku},
      {"masque", ProxyKind::Masque},
      {"trusttunnel", ProxyKind::TrustTunnel},
  };
  for (const auto& [k, v] : kTable) {
    if (k == keyword) return v;
  }
  return std::nullopt;
}

constexpr std::string_view kErrSmuxUnsupported = "smux is not supported yet";

// The one key of an `smux` map read until the multiplexer lands.
struct SmuxSwitch {
  bool Enabled = false;
  static void Describe(common::structure::Fields<SmuxSwitch>& f) {
    f.Field("Enabled", &SmuxSwitch::Enabled, R"(proxy:"enabled,omitempty")");
  }
};

common::Error Unsupported(std::string_view keyword) {
  return common::Errorf("unsupport proxy type: {}", keyword);
}

// Decodes the entry into a record whose BasicOption carries the parse options.
template <typename Option>
common::Result<Option> Decode(const Value& mapping, const proxyOption& po) {
  Option opt;
  opt.ProviderName = po.ProviderName;
  if (auto r = common::structure::ProxyDecoder().Decode(mapping, &opt); !r) return common::Fail(r.error());
  return opt;
}

common::Result<ob::ProxyAdapterPtr> Build(ProxyKind kind, std::string_view keyword, const Value& mapping,
                                          const proxyOption& po) {
  switch (kind) {
    case ProxyKind::Socks5: {
      auto opt = Decode<ob::Socks5Option>(mapping, po);
      if (!opt) return common::Fail(opt.error());
      auto p = ob::NewSocks5(*opt);
      if (!p) return common::Fail(p.error());
      return ob::ProxyAdapterPtr(*p);
    }
    case ProxyKind::Http: {
      auto opt = Decode<ob::HttpOption>(mapping, po);
      if (!opt) return common::Fail(opt.error());
      auto p = ob::NewHttp(*opt);
      if (!p) return common::Fail(p.error());
      return ob::ProxyAdapterPtr(*p);
    }
    case ProxyKind::Direct: {
      auto opt = Decode<ob::DirectOption>(mapping, po);
      if (!opt) return common::Fail(opt.error());
      return ob::ProxyAdapterPtr(ob::NewDirectWithOption(*opt));
    }
    case ProxyKind::Dns: {
      auto opt = Decode<ob::DnsOption>(mapping, po);
      if (!opt) return common::Fail(opt.error());
      return ob::ProxyAdapterPtr(ob::NewDnsWithOption(*opt));
    }
    case ProxyKind::Reject: {
      auto opt = Decode<ob::RejectOption>(mapping, po);
      if (!opt) return common::Fail(opt.error());
      return ob::ProxyAdapterPtr(ob::NewRejectWithOption(*opt));
    }
    // Clients not built yet.
    case ProxyKind::Shadowsocks:
    case ProxyKind::ShadowsocksR:
    case ProxyKind::Vmess:
    case ProxyKind::Vless:
    case ProxyKind::Snell:
    case ProxyKind::Trojan:
    case ProxyKind::Hysteria:
    case ProxyKind::Hysteria2:
    case ProxyKind::WireGuard:
    case ProxyKind::Tuic:
    case ProxyKind::Ssh:
    case ProxyKind::Mieru:
    case ProxyKind::AnyTLS:
    case ProxyKind::Sudoku:
    case ProxyKind::Masque:
    case ProxyKind::TrustTunnel:
      return common::Fail(Unsupported(keyword));
  }
  return common::Fail(Unsupported(keyword));
}

}  // namespace

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

proxyOption applyProxyOptions(const std::vector<ProxyOption>& options) {
  proxyOption o;
  for (const auto& f : options) f(o);
  return o;
}

common::Result<constant::ProxyPtr> ParseProxy(const Value& mapping, const std::vector<ProxyOption>& options) {
  const Value* type = mapping.Find("type");
  if (type == nullptr || type->kind() != Value::Kind::String) return common::Fail(ErrMissingType);
  const std::string& keyword = type->AsString();
  const proxyOption po = applyProxyOptions(options);
  auto kind = KindOf(keyword);
  if (!kind) return common::Fail(Unsupported(keyword));
  auto outbound = Build(*kind, keyword, mapping, po);
  if (!outbound) return common::Fail(outbound.error());
  // The multiplex wrapper comes with the protocol servers; an enabled `smux` map is refused until then
  // rather than silently dialled without it.
  if (const Value* smux = mapping.Find("smux"); smux != nullptr && smux->kind() == Value::Kind::Map) {
    SmuxSwitch mux;
    if (auto r = common::structure::ProxyDecoder().Decode(*smux, &mux); !r) return common::Fail(r.error());
    if (mux.Enabled) return common::Fail(std::string(kErrSmuxUnsupported));
  }
  return constant::ProxyPtr(NewProxy(ob::NewAutoCloseProxyAdapter(*outbound)));
}

}  // namespace adapter
