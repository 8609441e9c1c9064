// The named HTTP, SOCKS and mixed inbounds: one server per raw address, with the inbound's users,
// TLS settings and metadata additions; SOCKS and mixed add a SOCKS5 UDP relay on each address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/config/auth_server.h"
#include "listener/inbound/base.h"
#include "listener/inbound/reality.h"

namespace listener::http {
// Forward declarations are enough for the unique_ptr vectors below, because the constructors and
// destructors are defined in the .cpp, where the full types are included. Defining one inline here
// would need those headers.
class Listener;
}
namespace listener::socks {
class Listener;
class UDPListener;
}  // namespace listener::socks
namespace listener::mixed {
class Listener;
}

namespace listener::inbound {

// The keys the three kinds share after the common ones.
struct ProxyPortOption : BaseOption {
  // Absent and empty are different values: Serialize writes null for the first and [] for the
  // second.
  AuthUsers Users;                                                  // users
  std::string Certificate;                                          // certificate
  std::string PrivateKey;                                           // private-key
  std::string ClientAuthType;                                       // client-auth-type
  std::string ClientAuthCert;                                       // client-auth-cert
  std::string EchKey;                                               // ech-key
  // The type is written with its full path because the member has the same name, which would
  // otherwise hide it inside this struct.
  std::optional<::listener::inbound::RealityConfig> RealityConfig;  // reality-config

  void Serialize(nlohmann::ordered_json& out) const override;
  // The server settings for one address: enabled, the users' store, TLS and REALITY copied.
  config::AuthServer AuthServerFor(std::string address) const;

  // Ties each member to its configuration key through the tag, after taking over the base's keys.
  // Serialize spells the same keys by hand, so renaming one, such as "private-key", means changing
  // both places.
  static void Describe(common::structure::Fields<ProxyPortOption>& f) {
    f.Base<BaseOption>("BaseOption")
        .Field("Users", &ProxyPortOption::Users, R"(inbound:"users,omitempty")")
        .Field("Certificate", &ProxyPortOption::Certificate, R"(inbound:"certificate,omitempty")")
        .Field("PrivateKey", &ProxyPortOption::PrivateKey, R"(inbound:"private-key,omitempty")")
        .Field("ClientAuthType", &ProxyPortOption::ClientAuthType, R"(inbound:"client-auth-type,omitempty")")
        .Field("ClientAuthCert", &ProxyPortOption::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")
        .Field("EchKey", &ProxyPortOption::EchKey, R"(inbound:"ech-key,omitempty")")
        .Field("RealityConfig", &ProxyPortOption::RealityConfig, R"(inbound:"reality-config,omitempty")");
  }
};

// Adds no keys of its own, but still needs a Describe for its own type, which just refers to the
// base.
struct HTTPOption : ProxyPortOption {
  static void Describe(common::structure::Fields<HTTPOption>& f) {
    f.Base<ProxyPortOption>("ProxyPortOption");
  }
};

struct SocksOption : ProxyPortOption {
  // A configuration without the key keeps this value, so the UDP relay is on unless it is turned
  // off explicitly.
  bool UDP = true;  // udp
  void Serialize(nlohmann::ordered_json& out) const override;
  static void Describe(common::structure::Fields<SocksOption>& f) {
    f.Base<ProxyPortOption>("ProxyPortOption").Field("UDP", &SocksOption::UDP, R"(inbound:"udp,omitempty")");
  }
};

// Has the same extra key as SocksOption but is a separate type, so its Describe and Serialize must
// be kept in step separately.
struct MixedOption : ProxyPortOption {
  bool UDP = true;  // udp
  void Serialize(nlohmann::ordered_json& out) const override;
  static void Describe(common::structure::Fields<MixedOption>& f) {
    f.Base<ProxyPortOption>("ProxyPortOption").Field("UDP", &MixedOption::UDP, R"(inbound:"udp,omitempty")");
  }
};

// Owns one HTTP server per address once Listen succeeds. Until then the list is empty, and a
// failed Listen leaves it as it was.
class HTTP final : public Base {
 public:
  HTTP(Base base, std::shared_ptr<HTTPOption> option);
  ~HTTP() override;
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  std::string Address() const override;
  common::Result<void> Close() override;

 private:
  std::shared_ptr<HTTPOption> option_;
  std::vector<std::unique_ptr<http::Listener>> l_;
};

// Owns the TCP servers and their UDP relays in two parallel lists, which Listen fills together or
// not at all.
class Socks final : public Base {
 public:
  Socks(Base base, std::shared_ptr<SocksOption> option);
  ~Socks() override;
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  std::string Address() const override;
  common::Result<void> Close() override;

 private:
  std::shared_ptr<SocksOption> option_;
  // Must stay declared after option_: members are initialized in declaration order, and the
  // constructor reads this value through option_ once the pointer has been moved in.
  bool udp_;
  std::vector<std::unique_ptr<socks::Listener>> stl_;
  // Empty when udp_ is false. Being declared after stl_, the relays are destroyed before the TCP
  // servers whose associations they were given.
  std::vector<std::unique_ptr<socks::UDPListener>> sul_;
};

// Laid out like Socks, with a mixed server accepting the TCP side and the SOCKS relay type
// handling UDP.
class Mixed final : public Base {
 public:
  Mixed(Base base, std::shared_ptr<MixedOption> option);
  ~Mixed() override;
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  std::string Address() const override;
  common::Result<void> Close() override;

 private:
  std::shared_ptr<MixedOption> option_;
  // Depends on option_ being declared first, as in Socks.
  bool udp_;
  std::vector<std::unique_ptr<mixed::Listener>> l_;
  // Filled in the same order as l_, one relay per server, when udp_ is set; otherwise empty.
  std::vector<std::unique_ptr<socks::UDPListener>> lUDP_;
};

// Build the common base (its error returned unchanged); nothing is opened.
common::Result<std::shared_ptr<HTTP>> NewHTTP(HTTPOption option);
common::Result<std::shared_ptr<Socks>> NewSocks(SocksOption option);
common::Result<std::shared_ptr<Mixed>> NewMixed(MixedOption option);

}  // namespace listener::inbound
