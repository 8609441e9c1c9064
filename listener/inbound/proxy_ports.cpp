/*
 * Turns the options of the HTTP, SOCKS and mixed inbounds into running servers, one per raw
 * address. Listen derives fresh server settings and additions from the options for each address,
 * opens the servers in order and stores them in the inbound, where Address and Close find them.
 * Opening is all or nothing: on an error the servers opened so far are abandoned and the inbound's
 * own lists stay untouched. SOCKS and mixed share one helper that pairs each TCP server with a UDP
 * relay. Serialization goes the other way, from options to ordered JSON, with each level writing
 * its base's keys first.
 */
#include "listener/inbound/proxy_ports.h"

#include <nlohmann/json.hpp>

#include "listener/http/server.h"
#include "listener/inbound/kind_util.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/socks.h"
#include "log/log.h"

namespace listener::inbound {

using common::net::Task;
using detail::CloseAll;
using detail::JoinAddresses;
using detail::Make;

namespace {

// The caller passes a freshly created null entry, which becomes an object at the first key
// assignment.
void WriteLimit(nlohmann::ordered_json& j, const RealityLimitFallback& l) {
  j["after-bytes"] = l.AfterBytes;
  j["bytes-per-sec"] = l.BytesPerSec;
  j["burst-bytes-per-sec"] = l.BurstBytesPerSec;
}

// The values are matched by position, so their order must follow the target type: threshold, rate,
// burst.
reality::RealityLimitFallback BuildLimit(const RealityLimitFallback& l) {
  return {l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec};
}

// Opens `open(address)` for every address; on the first failure closes what was opened and fails.
template <typename L, typename Open>
Task<common::Result<std::vector<std::unique_ptr<L>>>> OpenEach(const std::vector<std::string>& addrs,
                                                               Open open) {
  // Owned locally until every address is open, so the caller receives either the full list or an
  // error.
  std::vector<std::unique_ptr<L>> out;
  for (const auto& a : addrs) {
    // Addresses are opened one after another, which keeps the result in the order of `addrs`.
    auto l = co_await open(a);
    if (!l) {
      detail::Abandon(out);
      co_return common::Fail(l.error());
    }
    out.push_back(std::move(*l));
  }
  co_return out;
}

// The TCP servers and their SOCKS5 UDP relays. The relay binds the address its TCP server got, so a
// configured port 0 gives one port for both.
template <typename L, typename NewTCP>
Task<common::Result<void>> ListenWithUDP(const std::vector<std::string>& addrs, const ProxyPortOption& opt,
                                         bool udp, constant::Tunnel& tunnel, NewTCP new_tcp,
                                         std::vector<std::unique_ptr<L>>& tcp_out,
                                         std::vector<std::unique_ptr<socks::UDPListener>>& udp_out) {
  // Both lists stay local until the loop ends. If the second of two addresses fails, the first
  // server and its relay are abandoned, and tcp_out and udp_out are not changed.
  std::vector<std::unique_ptr<L>> tcp;
  std::vector<std::unique_ptr<socks::UDPListener>> relays;
  for (const auto& a : addrs) {
    config::AuthServer cfg = opt.AuthServerFor(a);
    // Taken before cfg is moved into new_tcp, so that the relay can be given the same store as its
    // TCP server.
    auth::AuthStorePtr store = cfg.AuthStore;
    // Moved into the server, which is why the relay below asks for a set of its own.
    auto additions = opt.Additions();
    auto l = co_await new_tcp(std::move(cfg), tunnel, std::move(additions));
    if (!l) {
      detail::Abandon(tcp);
      detail::Abandon(relays);
      co_return common::Fail(l.error());
    }
    // Without UDP the relay list stays empty, and udp_out is assigned that empty list.
    if (udp) {
      socks::UDPOptions uo;
      uo.store = store;
      // These come from the running TCP server, so the server has to be opened before its relay.
      uo.associations = (*l)->Assocs();
      std::string address = (*l)->Address();
      auto udp_additions = opt.Additions();
      auto r = co_await socks::NewUDP(std::move(address), tunnel, std::move(udp_additions), std::move(uo));
      // At this point *l is not yet in `tcp`, so it needs a Close of its own; the Abandon calls
      // cover the earlier addresses.
      if (!r) {
        (void)(*l)->Close();
        detail::Abandon(tcp);
        detail::Abandon(relays);
        co_return common::Fail(r.error());
      }
      relays.push_back(std::move(*r));
    }
    // Added after its relay is up, so with UDP enabled the same index in both lists refers to the
    // same address.
    tcp.push_back(std::move(*l));
  }
  // Nothing below can fail. The assignments replace whatever the two vectors held before.
  tcp_out = std::move(tcp);
  udp_out = std::move(relays);
  co_return common::Result<void>{};
}

}  // namespace

// Copies the parsed options into the type the REALITY server takes. A new field has to be added
// here as well as in Serialize, or it will be missing from one of them.
reality::Config RealityConfig::Build() const {
  reality::Config c;
  c.Dest = Dest;
  c.PrivateKey = PrivateKey;
  c.ShortID = ShortID;
  c.ServerNames = ServerNames;
  c.MaxTimeDifference = MaxTimeDifference;
  c.Proxy = Proxy;
  c.LimitFallbackUpload = BuildLimit(LimitFallbackUpload);
  c.LimitFallbackDownload = BuildLimit(LimitFallbackDownload);
  return c;
}

void ProxyPortOption::Serialize(nlohmann::ordered_json& out) const {
  BaseOption::Serialize(out);
  // Keeps an absent list apart from an empty one: absent gives null, empty gives [].
  if (Users) {
    auto users = nlohmann::ordered_json::array();
    // The nested braces form an object, because each inner pair starts with a string: user a with
    // password pw gives {"username": "a", "password": "pw"}.
    for (const auto& u : *Users) users.push_back({{"username", u.Username}, {"password", u.Password}});
    out["users"] = std::move(users);
  } else {
    out["users"] = nullptr;
  }
  out["certificate"] = Certificate;
  out["private-key"] = PrivateKey;
  out["client-auth-type"] = ClientAuthType;
  out["client-auth-cert"] = ClientAuthCert;
  out["ech-key"] = EchKey;
  // An absent block is written as null, so the key is present either way.
  if (RealityConfig) {
    const auto& r = *RealityConfig;
    nlohmann::ordered_json j;
    j["dest"] = r.Dest;
    j["private-key"] = r.PrivateKey;
    j["short-id"] = r.ShortID;
    j["server-names"] = r.ServerNames;
    j["max-time-difference"] = r.MaxTimeDifference;
    j["proxy"] = r.Proxy;
    WriteLimit(j["limit-fallback-upload"], r.LimitFallbackUpload);
    WriteLimit(j["limit-fallback-download"], r.LimitFallbackDownload);
    out["reality-config"] = std::move(j);
  } else {
    out["reality-config"] = nullptr;
  }
}

// Called once per address, so each server gets settings it can take over by move while the options
// stay intact.
config::AuthServer ProxyPortOption::AuthServerFor(std::string address) const {
  config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::move(address);
  cfg.AuthStore = GetAuthStore(Users);
  cfg.Certificate = Certificate;
  cfg.PrivateKey = PrivateKey;
  cfg.ClientAuthType = ClientAuthType;
  cfg.ClientAuthCert = ClientAuthCert;
  cfg.EchKey = EchKey;
  // Without a REALITY block the field keeps its default value.
  if (RealityConfig) cfg.RealityConfig = RealityConfig->Build();
  return cfg;
}

// The base goes first because ordered_json keeps insertion order, which puts "udp" after the
// shared keys.
void SocksOption::Serialize(nlohmann::ordered_json& out) const {
  ProxyPortOption::Serialize(out);
  out["udp"] = UDP;
}

void MixedOption::Serialize(nlohmann::ordered_json& out) const {
  ProxyPortOption::Serialize(out);
  out["udp"] = UDP;
}

// ---- HTTP ----

HTTP::HTTP(Base base, std::shared_ptr<HTTPOption> option)
    : Base(std::move(base)), option_(std::move(option)) {}
// Covers an inbound that is dropped without an explicit Close. A destructor has no way to return
// the result, so it is discarded.
HTTP::~HTTP() { (void)Close(); }

Task<common::Result<void>> HTTP::Listen(constant::Tunnel& tunnel) {
  // The lambda captures plain pointers, so this inbound and the tunnel must outlive the awaited
  // opening.
  const HTTPOption* opt = option_.get();
  constant::Tunnel* t = &tunnel;
  auto open = [opt, t](const std::string& a) {
    return http::NewWithConfig(opt->AuthServerFor(a), *t, opt->Additions());
  };
  // OpenEach takes the list by reference; as a local it lives in the coroutine frame until the
  // await is over.
  const std::vector<std::string> addresses = RawAddresses();
  auto started = co_await OpenEach<http::Listener>(addresses, open);
  if (!started) co_return common::Fail(started.error());
  l_ = std::move(*started);
  // Address reads l_, so the log line must come after the move above.
  logging::Infoln("HTTP[{}] proxy listening at: {}", Name(), Address());
  co_return common::Result<void>{};
}

std::string HTTP::Address() const { return JoinAddresses(l_); }

// Errors from the servers are gathered and joined into one result. The destructor calls this again
// after an explicit Close, so a second call must stay harmless.
common::Result<void> HTTP::Close() {
  std::vector<common::Error> errs;
  CloseAll(l_, "tcp", errs);
  return JoinErrors(std::move(errs));
}

// ---- SOCKS ----

Socks::Socks(Base base, std::shared_ptr<SocksOption> option)
    : Base(std::move(base)), option_(std::move(option)), udp_(option_->UDP) {}
Socks::~Socks() { (void)Close(); }

Task<common::Result<void>> Socks::Listen(constant::Tunnel& tunnel) {
  // Gives ListenWithUDP a common way to open a TCP server; this factory and the listener type are
  // what differ from Mixed.
  auto new_tcp = [](config::AuthServer cfg, constant::Tunnel& t, listener::metadata::Additions add) {
    return socks::NewWithConfig(std::move(cfg), t, std::move(add));
  };
  const std::vector<std::string> addresses = RawAddresses();
  auto r = co_await ListenWithUDP<socks::Listener>(addresses, *option_, udp_, tunnel, new_tcp, stl_, sul_);
  if (!r) co_return r;
  logging::Infoln("SOCKS[{}] proxy listening at: {}", Name(), Address());
  co_return common::Result<void>{};
}

// Lists the TCP servers alone, since a relay is opened on its server's address.
std::string Socks::Address() const { return JoinAddresses(stl_); }

// Errors from the TCP servers do not stop the relays from being closed; both kinds end up in one
// result, labelled "tcp" or "udp".
common::Result<void> Socks::Close() {
  std::vector<common::Error> errs;
  CloseAll(stl_, "tcp", errs);
  CloseAll(sul_, "udp", errs);
  return JoinErrors(std::move(errs));
}

// ---- mixed ----

Mixed::Mixed(Base base, std::shared_ptr<MixedOption> option)
    : Base(std::move(base)), option_(std::move(option)), udp_(option_->UDP) {}
Mixed::~Mixed() { (void)Close(); }

// Same path as Socks::Listen with the mixed server in place of the SOCKS one; the relays are of
// the same SOCKS type.
Task<common::Result<void>> Mixed::Listen(constant::Tunnel& tunnel) {
  auto new_tcp = [](config::AuthServer cfg, constant::Tunnel& t, listener::metadata::Additions add) {
    return mixed::NewWithConfig(std::move(cfg), t, std::move(add));
  };
  const std::vector<std::string> addresses = RawAddresses();
  auto r = co_await ListenWithUDP<mixed::Listener>(addresses, *option_, udp_, tunnel, new_tcp, l_, lUDP_);
  if (!r) co_return r;
  logging::Infoln("Mixed(http+socks)[{}] proxy listening at: {}", Name(), Address());
  co_return common::Result<void>{};
}

std::string Mixed::Address() const { return JoinAddresses(l_); }

// As in Socks::Close, both lists are closed before the errors are joined.
common::Result<void> Mixed::Close() {
  std::vector<common::Error> errs;
  CloseAll(l_, "tcp", errs);
  CloseAll(lUDP_, "udp", errs);
  return JoinErrors(std::move(errs));
}

// ---- constructors ----

common::Result<std::shared_ptr<HTTP>> NewHTTP(HTTPOption option) { return Make<HTTP>(std::move(option)); }
common::Result<std::shared_ptr<Socks>> NewSocks(SocksOption option) { return Make<Socks>(std::move(option)); }
common::Result<std::shared_ptr<Mixed>> NewMixed(MixedOption option) { return Make<Mixed>(std::move(option)); }

}  // namespace listener::inbound
