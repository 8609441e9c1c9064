/*
 * Builds a proxy from one configuration entry. ParseProxy reads the keyword, finds its row in a
 * constant table and calls that row's builder, a Make instance that decodes the entry into the
 * kind's option record and passes it to the kind's constructor. An optional smux map then wraps
 * the outbound before the closing and health layers go on. The first failing step ends the parse
 * and its error is handed to the caller.
 */
#include "adapter/parser.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "adapter/adapter.h"
#include "adapter/outbound/anytls.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/mieru.h"
#include "adapter/outbound/mux_wrapper.h"
#include "adapter/outbound/reject.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/snell.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/ssh.h"
#include "adapter/outbound/ssr.h"
#include "adapter/outbound/sudoku.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "adapter/outbound/wireguard.h"
#include "common/structure/decoder.h"

namespace adapter {

namespace ob = adapter::outbound;
using common::structure::Value;

const common::Error ErrMissingType = common::Error::Sentinel("missing type");

namespace {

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

// Tells constructors that return a Result from those that return the pointer directly, so Make can
// serve both.
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<common::Result<T>> : std::true_type {};

// Decodes the entry into the kind's record and builds the outbound; `New` may refuse the settings.
template <typename Option, auto New>
common::Result<ob::ProxyAdapterPtr> Make(const Value& mapping, const proxyOption& po) {
  auto opt = Decode<Option>(mapping, po);
  if (!opt) return common::Fail(opt.error());
  auto p = New(*opt);
  // The branch is chosen at compile time: for a constructor that returns a plain pointer, the
  // error path is not instantiated and need not compile.
  if constexpr (IsResult<decltype(p)>::value) {
    if (!p) return common::Fail(p.error());
    return ob::ProxyAdapterPtr(std::move(*p));
  } else {
    return ob::ProxyAdapterPtr(std::move(p));
  }
}

using Builder = common::Result<ob::ProxyAdapterPtr> (*)(const Value& mapping, const proxyOption& po);

struct Kind {
  std::string_view type;  // the keyword of `type`, matched exactly
  Builder build;          // null: the client is not built yet
};

// The search stops at the first row with a matching keyword, so keywords have to be unique. A null
// builder marks a keyword that is known but refused.
constexpr Kind kKinds[] = {
    {"ss", Make<ob::ShadowSocksOption, ob::NewShadowSocks>},
    {"ssr", Make<ob::ShadowSocksROption, ob::NewShadowSocksR>},
    {"socks5", Make<ob::Socks5Option, ob::NewSocks5>},
    {"http", Make<ob::HttpOption, ob::NewHttp>},
    {"vmess", Make<ob::VmessOption, ob::NewVmess>},
    {"vless", Make<ob::VlessOption, ob::NewVless>},
    {"snell", Make<ob::SnellOption, ob::NewSnell>},
    {"trojan", Make<ob::TrojanOption, ob::NewTrojan>},
    {"hysteria", nullptr},
    {"hysteria2", nullptr},
    {"wireguard", Make<ob::WireGuardOption, ob::NewWireGuard>},
    {"tuic", nullptr},
    {"direct", Make<ob::DirectOption, ob::NewDirectWithOption>},
    {"dns", Make<ob::DnsOption, ob::NewDnsWithOption>},
    {"reject", Make<ob::RejectOption, ob::NewRejectWithOption>},
    {"ssh", Make<ob::SshOption, ob::NewSsh>},
    {"mieru", Make<ob::MieruOption, ob::NewMieru>},
    {"anytls", Make<ob::AnyTLSOption, ob::NewAnyTLS>},
    {"sudoku", Make<ob::SudokuOption, ob::NewSudoku>},
    {"masque", nullptr},
    {"trusttunnel", nullptr},
};

}  // namespace

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

proxyOption applyProxyOptions(const std::vector<ProxyOption>& options) {
  proxyOption o;
  // Options run in list order, so a later one overrides an earlier one that sets the same field.
  for (const auto& f : options) f(o);
  return o;
}

common::Result<constant::ProxyPtr> ParseProxy(const Value& mapping, const std::vector<ProxyOption>& options) {
  const Value* type = mapping.Find("type");
  // A type that is not a string counts as missing: 'type: 5' gives the same error as no type at
  // all.
  if (type == nullptr || type->kind() != Value::Kind::String) return common::Fail(ErrMissingType);
  const std::string& keyword = type->AsString();
  const proxyOption po = applyProxyOptions(options);
  const auto* kind =
      std::find_if(std::begin(kKinds), std::end(kKinds), [&](const Kind& k) { return k.type == keyword; });
  // The end test comes first because the end iterator must not be dereferenced.
  if (kind == std::end(kKinds) || kind->build == nullptr) return common::Fail(Unsupported(keyword));
  auto outbound = kind->build(mapping, po);
  if (!outbound) return common::Fail(outbound.error());
  // Anything but a map is ignored, so 'smux: true' leaves the outbound plain and raises no error.
  if (const Value* smux = mapping.Find("smux"); smux != nullptr && smux->kind() == Value::Kind::Map) {
    ob::MuxWrapperOption mux;
    // Decoded before Enabled is looked at, so a smux map that does not decode fails the entry even
    // when it is disabled.
    if (auto r = common::structure::ProxyDecoder().Decode(*smux, &mux); !r) return common::Fail(r.error());
    if (mux.Enabled) {
      auto wrapped = ob::NewMuxWrapper(*outbound, mux);
      if (!wrapped) return common::Fail(wrapped.error());
      *outbound = std::move(*wrapped);
    }
  }
  // Auto-close goes outside the mux wrapper, so it covers the wrapped outbound and not just the
  // inner one.
  return constant::ProxyPtr(NewProxy(ob::NewAutoCloseProxyAdapter(*outbound)));
}

}  // namespace adapter
