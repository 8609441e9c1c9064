/*
 * Runs the redirect and transparent-proxy inbounds, opening a TCP listener for each raw address
 * and, for the transparent proxy, an optional UDP listener beside it. Listen gathers the listeners
 * in local lists and moves them into the members only once all of them are up, so a failed start
 * leaves the members as they were. Address and Close then work from those members, and the
 * destructors go through Close.
 */
#include "listener/inbound/redir.h"

#include <nlohmann/json.hpp>

#include "listener/inbound/kind_util.h"
#include "listener/redir/redir.h"
#include "listener/tproxy/tproxy.h"
#include "log/log.h"

namespace listener::inbound {

using common::net::Task;

// ordered_json keeps insertion order, so the base keys come first and `udp` follows them.
void TProxyOption::Serialize(nlohmann::ordered_json& out) const {
  BaseOption::Serialize(out);
  out["udp"] = UDP;
}

Redir::Redir(Base base, std::shared_ptr<RedirOption> option)
    : Base(std::move(base)), option_(std::move(option)) {}
// A destructor has no way to return an error, so the result of Close is dropped. Callers that care
// about it must call Close themselves first.
Redir::~Redir() { (void)Close(); }

Task<common::Result<void>> Redir::Listen(constant::Tunnel& tunnel) {
  std::vector<std::unique_ptr<redir::Listener>> started;
  for (const auto& addr : RawAddresses()) {
    // Fetched anew for each address because the list is moved into the listener below.
    auto additions = Additions();
    auto l = co_await redir::New(addr, tunnel, std::move(additions));
    if (!l) {
      // One failed address fails the whole start, so the listeners already opened for earlier
      // addresses are given up.
      detail::Abandon(started);
      co_return common::Fail(l.error());
    }
    started.push_back(std::move(*l));
  }
  l_ = std::move(started);
  logging::Infoln("Redir[{}] proxy listening at: {}", Name(), Address());
  co_return common::Result<void>{};
}

std::string Redir::Address() const { return detail::JoinAddresses(l_); }

common::Result<void> Redir::Close() {
  std::vector<common::Error> errs;
  detail::CloseAll(l_, "redir", errs);
  return JoinErrors(std::move(errs));
}

TProxy::TProxy(Base base, std::shared_ptr<TProxyOption> option)
    : Base(std::move(base)), option_(std::move(option)), udp_(option_->UDP) {}
TProxy::~TProxy() { (void)Close(); }

Task<common::Result<void>> TProxy::Listen(constant::Tunnel& tunnel) {
  std::vector<std::unique_ptr<tproxy::Listener>> tcp;
  std::vector<std::unique_ptr<tproxy::UDPListener>> udp;
  for (const auto& addr : RawAddresses()) {
    auto additions = Additions();
    auto l = co_await tproxy::New(addr, tunnel, std::move(additions));
    if (!l) {
      detail::Abandon(tcp);
      co_return common::Fail(l.error());
    }
    tcp.push_back(std::move(*l));
    if (!udp_) continue;
    // The UDP side binds the port its TCP side got.
    std::string address = tcp.back()->Address();
    // The first list was moved into the TCP listener, so the UDP side needs its own. With port 0,
    // if TCP got port 40001, UDP is asked for 40001 as well.
    auto udp_additions = Additions();
    auto u = co_await tproxy::NewUDP(std::move(address), tunnel, std::move(udp_additions));
    if (!u) {
      detail::Abandon(tcp);
      detail::Abandon(udp);
      co_return common::Fail(u.error());
    }
    udp.push_back(std::move(*u));
  }
  lTCP_ = std::move(tcp);
  lUDP_ = std::move(udp);
  logging::Infoln("TProxy[{}] proxy listening at: {}", Name(), Address());
  co_return common::Result<void>{};
}

// Only the TCP side is listed, since each UDP listener was opened on the address of its TCP
// partner.
std::string TProxy::Address() const { return detail::JoinAddresses(lTCP_); }

common::Result<void> TProxy::Close() {
  std::vector<common::Error> errs;
  detail::CloseAll(lTCP_, "tcp", errs);
  detail::CloseAll(lUDP_, "udp", errs);
  return JoinErrors(std::move(errs));
}

common::Result<std::shared_ptr<Redir>> NewRedir(RedirOption option) {
  return detail::Make<Redir>(std::move(option));
}
common::Result<std::shared_ptr<TProxy>> NewTProxy(TProxyOption option) {
  return detail::Make<TProxy>(std::move(option));
}

}  // namespace listener::inbound
