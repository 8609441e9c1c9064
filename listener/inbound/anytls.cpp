/*
 * Turns one AnyTLS entry into a running server. The constructor copies the entry's settings into a
 * server config whose listen text is the joined raw addresses, Listen starts a server from that
 * config and keeps the handle, and Close drops it. Address and Close both depend on whether that
 * handle is set: without it, one returns empty text and the other success.
 */
#include "listener/inbound/anytls.h"

#include <nlohmann/json.hpp>

#include "listener/anytls/server.h"
#include "listener/inbound/kind_util.h"
#include "log/log.h"

namespace listener::inbound {

using common::net::Task;

void AnyTLSOption::Serialize(nlohmann::ordered_json& out) const {
  // The output keeps insertion order, so the shared keys come first. The map walks its names
  // sorted, so equal user sets give equal text.
  BaseOption::Serialize(out);
  auto users = nlohmann::ordered_json::object();
  for (const auto& [name, password] : Users) users[name] = password;
  out["users"] = std::move(users);
  out["certificate"] = Certificate;
  out["private-key"] = PrivateKey;
  out["client-auth-type"] = ClientAuthType;
  out["client-auth-cert"] = ClientAuthCert;
  out["ech-key"] = EchKey;
  out["padding-scheme"] = PaddingScheme;
}

AnyTLS::AnyTLS(Base base, std::shared_ptr<AnyTLSOption> option)
    : Base(std::move(base)), option_(std::move(option)) {
  server_.Enable = true;
  server_.Listen = RawAddress();
  server_.Users = option_->Users;
  server_.Certificate = option_->Certificate;
  server_.PrivateKey = option_->PrivateKey;
  server_.ClientAuthType = option_->ClientAuthType;
  server_.ClientAuthCert = option_->ClientAuthCert;
  server_.EchKey = option_->EchKey;
  server_.PaddingScheme = option_->PaddingScheme;
}

AnyTLS::~AnyTLS() { (void)Close(); }

Task<common::Result<void>> AnyTLS::Listen(constant::Tunnel& tunnel) {
  auto additions = Additions();
  auto l = co_await anytls::New(tunnel, server_, std::move(additions));
  if (!l) co_return common::Fail(l.error());
  // Stored before logging, because Address reads listener_ and would otherwise return empty text.
  listener_ = std::move(*l);
  logging::Infoln("AnyTLS[{}] proxy listening at: {}", Name(), Address());
  co_return common::Result<void>{};
}

std::string AnyTLS::Address() const {
  if (!listener_) return {};
  std::string out;
  for (const auto& a : listener_->AddrList()) {
    if (!out.empty()) out += ',';
    out += a.String();
  }
  return out;
}

common::Result<void> AnyTLS::Close() {
  if (!listener_) return {};
  // The result is saved first, so the handle is released even when closing fails and a second
  // Close succeeds.
  auto r = listener_->Close();
  listener_.reset();
  return r;
}

common::Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option) {
  return detail::Make<AnyTLS>(std::move(option));
}

}  // namespace listener::inbound
