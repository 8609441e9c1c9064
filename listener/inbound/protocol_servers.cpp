/*
 * Turns the parsed options of a VMess, VLESS or Trojan inbound entry into a running server, and
 * writes the same options out as JSON. On Listen the entry's raw addresses are joined into one
 * string, the NewServer overload for the option type has the option build its server config, and
 * the protocol's New starts a listener from it. The inbound owns that listener until Close or
 * destruction, and Address reads from it. TLS, REALITY and multiplexing settings are handled in
 * shared code, so a kind adds just its users and its own blocks.
 */
#include "listener/inbound/protocol_servers.h"

#include <nlohmann/json.hpp>

#include "listener/inbound/kind_util.h"
#include "listener/trojan/server.h"
#include "listener/vless/server.h"
#include "listener/vmess/server.h"
#include "log/log.h"

namespace listener::inbound {

using common::net::Task;

namespace {

// Serves the upload and the download limit alike, so both blocks carry the same keys in the same
// order; ordered_json keeps insertion order.
nlohmann::ordered_json LimitJson(const RealityLimitFallback& l) {
  nlohmann::ordered_json j;
  j["after-bytes"] = l.AfterBytes;
  j["bytes-per-sec"] = l.BytesPerSec;
  j["burst-bytes-per-sec"] = l.BurstBytesPerSec;
  return j;
}

// A template because it relies on nothing but equal member names in the config types. It runs
// first in each Server(), which then adds the users and whatever the protocol has of its own.
template <typename S>
void FillTLS(S& s, const ProtocolTLSOption& o, std::string listen) {
  s.Enable = true;
  s.Listen = std::move(listen);
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  // Without a REALITY or mux block the config keeps the value it was constructed with; Build runs
  // just for a block that is present.
  if (o.RealityConfig) s.RealityConfig = o.RealityConfig->Build();
  if (o.MuxOption) s.MuxOption = o.MuxOption->Build();
}

// {"a", "b"} gives "a,b", a single address comes back unchanged, and an empty list gives an empty
// string.
std::string JoinRaw(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

}  // namespace

// A setting passes through three places: Describe reads it, Serialize writes it, and FillTLS or
// Server hands it to the config. A new field has to be added to all three.
void ProtocolTLSOption::Serialize(nlohmann::ordered_json& out) const {
  BaseOption::Serialize(out);
  out["ws-path"] = WsPath;
  out["grpc-service-name"] = GrpcServiceName;
  out["certificate"] = Certificate;
  out["private-key"] = PrivateKey;
  out["client-auth-type"] = ClientAuthType;
  out["client-auth-cert"] = ClientAuthCert;
  out["ech-key"] = EchKey;
  if (RealityConfig) {
    const auto& r = *RealityConfig;
    nlohmann::ordered_json j;
    j["dest"] = r.Dest;
    j["private-key"] = r.PrivateKey;
    j["short-id"] = r.ShortID;
    j["server-names"] = r.ServerNames;
    j["max-time-difference"] = r.MaxTimeDifference;
    j["proxy"] = r.Proxy;
    j["limit-fallback-upload"] = LimitJson(r.LimitFallbackUpload);
    j["limit-fallback-download"] = LimitJson(r.LimitFallbackDownload);
    out["reality-config"] = std::move(j);
  } else {
    // An absent block is written as null rather than left out, so the record keeps the same
    // top-level keys and an absent block differs from one filled with defaults.
    out["reality-config"] = nullptr;
  }
  if (MuxOption) {
    // Braced pairs that start with a string make nlohmann build objects, so this yields nested
    // objects and not arrays.
    out["mux-option"] = {{"padding", MuxOption->Padding},
                         {"brutal",
                          {{"enabled", MuxOption->Brutal.Enabled},
                           {"up", MuxOption->Brutal.Up},
                           {"down", MuxOption->Brutal.Down}}}};
  } else {
    out["mux-option"] = nullptr;
  }
}

void VmessOption::Serialize(nlohmann::ordered_json& out) const {
  ProtocolTLSOption::Serialize(out);
  // Made an array explicitly: a default-constructed value would stay null instead of [] when the
  // entry has no users.
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : Users)
    users.push_back({{"username", u.Username}, {"uuid", u.UUID}, {"alterId", u.AlterID}});
  out["users"] = std::move(users);
}

config::VmessServer VmessOption::Server(std::string listen) const {
  config::VmessServer s;
  FillTLS(s, *this, std::move(listen));
  // Filled by position, so the order must match the config's user struct; swapping the two strings
  // would still compile.
  for (const auto& u : Users) s.Users.push_back({u.Username, u.UUID, u.AlterID});
  return s;
}

void VlessOption::Serialize(nlohmann::ordered_json& out) const {
  ProtocolTLSOption::Serialize(out);
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : Users) users.push_back({{"username", u.Username}, {"uuid", u.UUID}, {"flow", u.Flow}});
  out["users"] = std::move(users);
  out["decryption"] = Decryption;
  const auto& x = XHTTPConfig;
  out["xhttp-config"] = {{"path", x.Path},
                         {"host", x.Host},
                         {"mode", x.Mode},
                         {"no-sse-header", x.NoSSEHeader},
                         {"sc-stream-up-server-secs", x.ScStreamUpServerSecs},
                         {"sc-max-each-post-bytes", x.ScMaxEachPostBytes}};
}

config::VlessServer VlessOption::Server(std::string listen) const {
  config::VlessServer s;
  FillTLS(s, *this, std::move(listen));
  for (const auto& u : Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
  s.Decryption = Decryption;
  // Also by position: the values have to stay in the order in which the config struct declares
  // them.
  s.XHTTPConfig = {XHTTPConfig.Path,
                   XHTTPConfig.Host,
                   XHTTPConfig.Mode,
                   XHTTPConfig.NoSSEHeader,
                   XHTTPConfig.ScStreamUpServerSecs,
                   XHTTPConfig.ScMaxEachPostBytes};
  return s;
}

void TrojanOption::Serialize(nlohmann::ordered_json& out) const {
  ProtocolTLSOption::Serialize(out);
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : Users) users.push_back({{"username", u.Username}, {"password", u.Password}});
  out["users"] = std::move(users);
  out["ss-option"] = {
      {"enabled", SSOption.Enabled}, {"method", SSOption.Method}, {"password", SSOption.Password}};
}

config::TrojanServer TrojanOption::Server(std::string listen) const {
  config::TrojanServer s;
  FillTLS(s, *this, std::move(listen));
  for (const auto& u : Users) s.Users.push_back({u.Username, u.Password});
  // The block is handed on even when Enabled is false; the flag travels with it.
  s.TrojanSSOption = {SSOption.Enabled, SSOption.Method, SSOption.Password};
  return s;
}

namespace {

// These overloads let the one Listen template pick the protocol by option type. They are plain
// functions, not coroutines, so the config is built during the call, before the returned task is
// awaited.
Task<common::Result<std::unique_ptr<vmess::Listener>>> NewServer(const VmessOption& o, std::string listen,
                                                                 constant::Tunnel& t, metadata::Additions a) {
  return vmess::New(o.Server(std::move(listen)), t, std::move(a));
}
Task<common::Result<std::unique_ptr<vless::Listener>>> NewServer(const VlessOption& o, std::string listen,
                                                                 constant::Tunnel& t, metadata::Additions a) {
  return vless::New(o.Server(std::move(listen)), t, std::move(a));
}
Task<common::Result<std::unique_ptr<trojan::Listener>>> NewServer(const TrojanOption& o, std::string listen,
                                                                  constant::Tunnel& t,
                                                                  metadata::Additions a) {
  return trojan::New(o.Server(std::move(listen)), t, std::move(a));
}

// The pointer just selects the overload and is not dereferenced.
constexpr std::string_view KindName(const VmessOption*) { return "Vmess"; }
constexpr std::string_view KindName(const VlessOption*) { return "Vless"; }
constexpr std::string_view KindName(const TrojanOption*) { return "Trojan"; }

}  // namespace

template <typename O, typename L>
ProtocolInbound<O, L>::ProtocolInbound(Base base, std::shared_ptr<O> option)
    : Base(std::move(base)), option_(std::move(option)) {}

// A destructor cannot report a failure, so the result is dropped. After an explicit Close this
// call finds no listener and does nothing.
template <typename O, typename L>
ProtocolInbound<O, L>::~ProtocolInbound() {
  (void)Close();
}

template <typename O, typename L>
Task<common::Result<void>> ProtocolInbound<O, L>::Listen(constant::Tunnel& tunnel) {
  const std::string listen = JoinRaw(RawAddresses());
  auto additions = Additions();
  auto l = co_await NewServer(*option_, listen, tunnel, std::move(additions));
  if (!l) co_return common::Fail(l.error());
  // Stored before the log line, because Address reads l_. When NewServer fails, the return above
  // leaves l_ as it was.
  l_ = std::move(*l);
  logging::Infoln("{}[{}] proxy listening at: {}", KindName(option_.get()), Name(), Address());
  co_return common::Result<void>{};
}

template <typename O, typename L>
std::string ProtocolInbound<O, L>::Address() const {
  if (!l_) return {};
  std::string out;
  for (const auto& a : l_->AddrList()) {
    if (!out.empty()) out += ',';
    out += a.String();
  }
  return out;
}

template <typename O, typename L>
common::Result<void> ProtocolInbound<O, L>::Close() {
  if (!l_) return {};
  // The result is taken before the listener is destroyed, and the listener goes even if closing
  // failed, so a second Close returns success.
  auto r = l_->Close();
  l_.reset();
  return r;
}

// The member definitions live in this .cpp, so other translation units can link just these
// instantiations; a further kind needs its own line here. The server headers included above also
// give unique_ptr the complete types it needs for deletion.
template class ProtocolInbound<VmessOption, vmess::Listener>;
template class ProtocolInbound<VlessOption, vless::Listener>;
template class ProtocolInbound<TrojanOption, trojan::Listener>;

common::Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) {
  return detail::Make<Vmess>(std::move(option));
}
common::Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
  return detail::Make<Vless>(std::move(option));
}
common::Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
  return detail::Make<Trojan>(std::move(option));
}

}  // namespace listener::inbound
