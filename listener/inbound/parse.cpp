/*
 * Looks up the `type` of a listener entry in a static table and decodes or builds the entry
 * through the row found. DecodeListenerOption yields a comparable record, with the common keys in
 * Base and the others merged over the row's defaults in Rest. ParseListener runs that decoding
 * first for its checks, then has the row's build function decode the raw entry again into the
 * kind's own record.
 */
#include "listener/inbound/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/json_dump.h"
#include "listener/inbound/anytls.h"
#include "listener/inbound/mieru.h"
#include "listener/inbound/protocol_servers.h"
#include "listener/inbound/proxy_ports.h"
#include "listener/inbound/redir.h"
#include "listener/inbound/shadowsocks.h"
#include "listener/inbound/sudoku.h"
#include "listener/inbound/tun.h"
#include "listener/inbound/tunnel.h"

namespace listener::inbound {

namespace {

using common::structure::Map;
using common::structure::Value;

using Builder = common::Result<std::shared_ptr<constant::InboundListener>> (*)(const Value& mapping);

// Decodes the entry into the kind's own record (its defaults set by the record) and builds it.
template <typename Option, auto New>
common::Result<std::shared_ptr<constant::InboundListener>> Make(const Value& mapping) {
  Option option;
  if (auto r = common::structure::InboundDecoder().Decode(mapping, &option); !r) {
    return common::Unexpected(r.error());
  }
  auto listener = New(std::move(option));
  if (!listener) return common::Unexpected(listener.error());
  return std::shared_ptr<constant::InboundListener>(std::move(*listener));
}

// The defaults here reach only KindOption::Rest. Make does not see them, so they have to agree
// with those of the kind's own record, or Rest would describe other values than the listener runs
// with.
struct Kind {
  std::string_view type;
  // Keys set before decoding, as (key, value).
  std::vector<std::pair<std::string_view, Value>> defaults;
  Builder build;  // null: the server is not built yet
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"http", {}, Make<HTTPOption, NewHTTP>},
      {"socks", {{"udp", Value(true)}}, Make<SocksOption, NewSocks>},
      {"mixed", {{"udp", Value(true)}}, Make<MixedOption, NewMixed>},
      {"redir", {}, Make<RedirOption, NewRedir>},
      {"tproxy", {{"udp", Value(true)}}, Make<TProxyOption, NewTProxy>},
      {"tun", {{"dns-hijack", Value(common::structure::List{Value("0.0.0.0:53")})}}, Make<TunOption, NewTun>},
      {"shadowsocks", {{"udp", Value(true)}}, Make<ShadowSocksOption, NewShadowSocks>},
      {"vmess", {}, Make<VmessOption, NewVmess>},
      {"vless", {}, Make<VlessOption, NewVless>},
      {"trojan", {}, Make<TrojanOption, NewTrojan>},
      {"tuic",
       {{"max-idle-time", Value(15000)},
        {"authentication-timeout", Value(1000)},
        {"alpn", Value(common::structure::List{Value("h3")})},
        {"max-udp-relay-packet-size", Value(1500)},
        {"congestion-controller", Value("bbr")}},
       nullptr},
      {"hysteria2", {}, nullptr},
      {"anytls", {}, Make<AnyTLSOption, NewAnyTLS>},
      {"mieru", {}, Make<MieruOption, NewMieru>},
      {"sudoku", {}, Make<SudokuOption, NewSudoku>},
      {"trusttunnel", {}, nullptr},
      {"tunnel", {}, Make<TunnelOption, NewTunnel>},
  };
  return kinds;
}

// The match is exact, so "HTTP" is not found. The pointer stays valid because the table is static
// and never modified.
const Kind* FindKind(std::string_view type) {
  auto it = std::find_if(Kinds().begin(), Kinds().end(), [&](const Kind& k) { return k.type == type; });
  return it == Kinds().end() ? nullptr : &*it;
}

// The key as the decoder compares it: "_" read as "-", without regard to case.
std::string NormalKey(std::string_view key) {
  std::string out(key);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  // "Max_Idle_Time" becomes "max-idle-time".
  for (char& c : out) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Held in Base or Type, hence left out of Rest. They are compared after NormalKey, so they must be
// written in lower case with "-".
constexpr std::array<std::string_view, 6> kCommonKeys = {"name", "listen", "port", "rule", "proxy", "type"};

}  // namespace

const common::Error ErrMissingType = common::Error::Sentinel("missing type");

// The base fields are listed by hand; one that is missing here would make Equal overlook a change
// in it.
std::string KindOption::Canonical() const {
  nlohmann::json j;
  j["name"] = Base.NameStr;
  j["listen"] = Base.Listen;
  j["port"] = Base.Port;
  j["rule"] = Base.SpecialRules;
  j["proxy"] = Base.SpecialProxy;
  j["rest"] = common::structure::ToJson(Rest);  // nlohmann::json keeps object keys sorted
  return common::DumpJSON(j);
}

bool KindOption::Equal(const constant::InboundConfig& other) const {
  // A config of another class gives null and so counts as different.
  const auto* o = dynamic_cast<const KindOption*>(&other);
  return o != nullptr && Canonical() == o->Canonical();
}

common::Result<std::shared_ptr<KindOption>> DecodeListenerOption(const Value& mapping) {
  const Value* type = mapping.Find("type");
  // A type that is not a string, such as 5, gets the same error as an absent one.
  if (type == nullptr || type->kind() != Value::Kind::String) return common::Fail(ErrMissingType);
  const std::string& name = type->AsString();
  const Kind* kind = FindKind(name);
  if (kind == nullptr) return common::Fail(fmt::format("unsupport proxy type: {}", name));

  auto option = std::make_shared<KindOption>();
  option->Type = name;
  if (auto r = common::structure::InboundDecoder().Decode(mapping, &option->Base); !r) {
    return common::Unexpected(r.error());
  }
  // The kind's own keys, by their "-" form; the entry's values replace the defaults.
  Map rest;
  std::unordered_map<std::string, std::size_t> index;
  // Replaces a known key in place and appends a new one, so the last value wins, also between two
  // spellings of one key. For tuic, max-idle-time sits at index 0 with 15000; an entry's
  // max_idle_time: 5 normalises to the same key and overwrites that slot with 5.
  auto put = [&](std::string key, const Value& v) {
    if (auto it = index.find(key); it != index.end()) {
      rest[it->second].value = v;
      return;
    }
    // The key must be copied into the index before the next line moves it away, and the size
    // before the push is the new element's position.
    index.emplace(key, rest.size());
    rest.push_back({Value(std::move(key)), v});
  };
  for (const auto& [key, value] : kind->defaults) put(std::string(key), value);
  if (mapping.kind() == Value::Kind::Map) {
    for (const auto& e : mapping.AsMap()) {
      std::string key = NormalKey(common::structure::KeyString(e.key));
      if (std::find(kCommonKeys.begin(), kCommonKeys.end(), key) != kCommonKeys.end()) continue;
      put(std::move(key), e.value);
    }
  }
  option->Rest = Value(std::move(rest));
  return option;
}

common::Result<std::shared_ptr<constant::InboundListener>> ParseListener(const Value& mapping) {
  auto option = DecodeListenerOption(mapping);
  if (!option) return common::Unexpected(option.error());
  // Built only for its checks and then dropped. A bad address is thus reported before any error of
  // the kind's own keys, even for a kind without a builder.
  auto base = NewBase(std::make_shared<BaseOption>((*option)->Base));
  if (!base) return common::Unexpected(base.error());
  const std::string& type = (*option)->Type;
  // Cannot be null, since DecodeListenerOption has already found this type.
  const Kind* kind = FindKind(type);
  if (kind->build == nullptr) return common::Fail(fmt::format("inbound type {} is not supported yet", type));
  return kind->build(mapping);
}

}  // namespace listener::inbound
