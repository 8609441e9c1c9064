// The named AnyTLS inbound: one AnyTLS server over every raw address of the entry.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "listener/config/servers.h"
#include "listener/inbound/base.h"

namespace listener::anytls {
// A declaration is enough for the unique_ptr member below, because the constructor and destructor
// are defined in anytls.cpp, which includes the server header.
class Listener;
}

namespace listener::inbound {

struct AnyTLSOption : BaseOption {
  std::map<std::string, std::string> Users;  // users: name to password
  std::string Certificate;                   // certificate (required)
  std::string PrivateKey;                    // private-key (required)
  std::string ClientAuthType;                // client-auth-type
  std::string ClientAuthCert;                // client-auth-cert
  std::string EchKey;                        // ech-key
  std::string PaddingScheme;                 // padding-scheme

  // Equality is decided on this output, so a field left out here would let two different records
  // compare equal.
  void Serialize(nlohmann::ordered_json& out) const override;
  static void Describe(common::structure::Fields<AnyTLSOption>& f) {
    // The tags use the same key names that Serialize writes; a new option has to be added in both
    // places.
    f.Base<BaseOption>("BaseOption")
        .Field("Users", &AnyTLSOption::Users, R"(inbound:"users,omitempty")")
        .Field("Certificate", &AnyTLSOption::Certificate, R"(inbound:"certificate")")
        .Field("PrivateKey", &AnyTLSOption::PrivateKey, R"(inbound:"private-key")")
        .Field("ClientAuthType", &AnyTLSOption::ClientAuthType, R"(inbound:"client-auth-type,omitempty")")
        .Field("ClientAuthCert", &AnyTLSOption::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")
        .Field("EchKey", &AnyTLSOption::EchKey, R"(inbound:"ech-key,omitempty")")
        .Field("PaddingScheme", &AnyTLSOption::PaddingScheme, R"(inbound:"padding-scheme,omitempty")");
  }
};

class AnyTLS final : public Base {
 public:
  AnyTLS(Base base, std::shared_ptr<AnyTLSOption> option);
  // Closes a server that is still running, so dropping the last reference also stops listening.
  ~AnyTLS() override;
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  // The listening addresses joined by ","; empty when not listening.
  std::string Address() const override;
  common::Result<void> Close() override;

  // The config as the constructor filled it, readable whether or not the server runs.
  const config::AnyTLSServer& Server() const { return server_; }

 private:
  std::shared_ptr<AnyTLSOption> option_;
  config::AnyTLSServer server_;
  // Null until Listen succeeds, and null again after Close.
  std::unique_ptr<anytls::Listener> listener_;
};

common::Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);

}  // namespace listener::inbound
