// The named VMess, VLESS and Trojan inbounds: one protocol server over every raw address of the entry,
// with the entry's users, TLS or REALITY settings, carriers and multiplexing settings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/config/servers.h"
#include "listener/inbound/base.h"
#include "listener/inbound/mux_option.h"
#include "listener/inbound/reality.h"

namespace listener::vmess {
// Forward declarations are enough because the inbound holds its listener by unique_ptr and defines
// its members in the .cpp. Code that includes this header need not pull in the servers.
class Listener;
}
namespace listener::vless {
class Listener;
}
namespace listener::trojan {
class Listener;
}

namespace listener::inbound {

// The keys the three kinds share after their users.
struct ProtocolTLSOption : BaseOption {
  // The strings are not checked here: FillTLS copies them as they are, and a combination that does
  // not fit is refused when the server starts.
  std::string WsPath;                                               // ws-path
  std::string GrpcServiceName;                                      // grpc-service-name
  // Certificate and key can be given inline as PEM text, which is how the tests pass them.
  std::string Certificate;                                          // certificate
  std::string PrivateKey;                                           // private-key
  // With `require-and-verify`, ClientAuthCert holds the CA certificate that must have signed the
  // client's certificate.
  std::string ClientAuthType;                                       // client-auth-type
  std::string ClientAuthCert;                                       // client-auth-cert
  std::string EchKey;                                               // ech-key
  // The type is spelled with its full path because the member has the same name and would
  // otherwise hide it inside the class. REALITY stands in place of a certificate: Listen refuses
  // an entry that sets both, and also REALITY together with client authentication.
  std::optional<::listener::inbound::RealityConfig> RealityConfig;  // reality-config
  std::optional<::listener::inbound::MuxOption> MuxOption;          // mux-option

  void Serialize(nlohmann::ordered_json& out) const override;
  // Ties each member to its key in the entry through the tag text. Base links in the fields of
  // BaseOption, and the derived options link in this struct the same way, so a key added here
  // reaches VMess, VLESS and Trojan alike.
  static void Describe(common::structure::Fields<ProtocolTLSOption>& f) {
    f.Base<BaseOption>("BaseOption")
        .Field("WsPath", &ProtocolTLSOption::WsPath, R"(inbound:"ws-path,omitempty")")
        .Field("GrpcServiceName", &ProtocolTLSOption::GrpcServiceName,
               R"(inbound:"grpc-service-name,omitempty")")
        .Field("Certificate", &ProtocolTLSOption::Certificate, R"(inbound:"certificate,omitempty")")
        .Field("PrivateKey", &ProtocolTLSOption::PrivateKey, R"(inbound:"private-key,omitempty")")
        .Field("ClientAuthType", &ProtocolTLSOption::ClientAuthType,
               R"(inbound:"client-auth-type,omitempty")")
        .Field("ClientAuthCert", &ProtocolTLSOption::ClientAuthCert,
               R"(inbound:"client-auth-cert,omitempty")")
        .Field("EchKey", &ProtocolTLSOption::EchKey, R"(inbound:"ech-key,omitempty")")
        .Field("RealityConfig", &ProtocolTLSOption::RealityConfig, R"(inbound:"reality-config,omitempty")")
        .Field("MuxOption", &ProtocolTLSOption::MuxOption, R"(inbound:"mux-option,omitempty")");
  }
};

// `uuid` is the one key without `omitempty`; an entry may leave the name out, as several tests do.
struct VmessUserOption {
  std::string Username;  // username
  std::string UUID;      // uuid
  // In VMess a client with 0 uses the AEAD request header, while a non-zero value belongs to the
  // older scheme. The tests give client and server the same number.
  int AlterID = 0;       // alterId
  static void Describe(common::structure::Fields<VmessUserOption>& f) {
    f.Field("Username", &VmessUserOption::Username, R"(inbound:"username,omitempty")")
        .Field("UUID", &VmessUserOption::UUID, R"(inbound:"uuid")")
        .Field("AlterID", &VmessUserOption::AlterID, R"(inbound:"alterId,omitempty")");
  }
};

struct VmessOption : ProtocolTLSOption {
  std::vector<VmessUserOption> Users;  // users
  void Serialize(nlohmann::ordered_json& out) const override;
  // Builds a fresh config on each call and leaves the option unchanged. `listen` is the whole
  // comma-joined address list, not a single address.
  config::VmessServer Server(std::string listen) const;
  static void Describe(common::structure::Fields<VmessOption>& f) {
    f.Base<ProtocolTLSOption>("ProtocolTLSOption").Field("Users", &VmessOption::Users, R"(inbound:"users")");
  }
};

struct VlessUserOption {
  std::string Username;  // username
  std::string UUID;      // uuid
  // Held per user, so users of one entry can differ; in the tests the client's entry names the
  // same flow.
  std::string Flow;      // flow
  static void Describe(common::structure::Fields<VlessUserOption>& f) {
    f.Field("Username", &VlessUserOption::Username, R"(inbound:"username,omitempty")")
        .Field("UUID", &VlessUserOption::UUID, R"(inbound:"uuid")")
        .Field("Flow", &VlessUserOption::Flow, R"(inbound:"flow,omitempty")");
  }
};

// A plain member of VlessOption and not an optional, so without an `xhttp-config` key the fields
// keep their defaults and are still serialized.
struct XHTTPOption {
  std::string Path;                  // path
  std::string Host;                  // host
  // The tests start servers with this empty, `auto` and `packet-up`. An unknown name such as
  // `packet` still parses, and Listen then fails with "unsupported xhttp mode".
  std::string Mode;                  // mode
  bool NoSSEHeader = false;          // no-sse-header
  // Kept as text, like the next field, and copied to the config without being parsed here.
  std::string ScStreamUpServerSecs;  // sc-stream-up-server-secs
  std::string ScMaxEachPostBytes;    // sc-max-each-post-bytes
  static void Describe(common::structure::Fields<XHTTPOption>& f) {
    f.Field("Path", &XHTTPOption::Path, R"(inbound:"path,omitempty")")
        .Field("Host", &XHTTPOption::Host, R"(inbound:"host,omitempty")")
        .Field("Mode", &XHTTPOption::Mode, R"(inbound:"mode,omitempty")")
        .Field("NoSSEHeader", &XHTTPOption::NoSSEHeader, R"(inbound:"no-sse-header,omitempty")")
        .Field("ScStreamUpServerSecs", &XHTTPOption::ScStreamUpServerSecs,
               R"(inbound:"sc-stream-up-server-secs,omitempty")")
        .Field("ScMaxEachPostBytes", &XHTTPOption::ScMaxEachPostBytes,
               R"(inbound:"sc-max-each-post-bytes,omitempty")");
  }
};

// Needs a certificate, a REALITY block or a decryption setting; with none of them Listen refuses
// to start.
struct VlessOption : ProtocolTLSOption {
  std::vector<VlessUserOption> Users;  // users
  // The value `none` counts as having no decryption in that check.
  std::string Decryption;              // decryption
  XHTTPOption XHTTPConfig;             // xhttp-config
  void Serialize(nlohmann::ordered_json& out) const override;
  config::VlessServer Server(std::string listen) const;
  static void Describe(common::structure::Fields<VlessOption>& f) {
    f.Base<ProtocolTLSOption>("ProtocolTLSOption")
        .Field("Users", &VlessOption::Users, R"(inbound:"users")")
        .Field("Decryption", &VlessOption::Decryption, R"(inbound:"decryption,omitempty")")
        .Field("XHTTPConfig", &VlessOption::XHTTPConfig, R"(inbound:"xhttp-config,omitempty")");
  }
};

struct TrojanUserOption {
  std::string Username;  // username
  std::string Password;  // password
  static void Describe(common::structure::Fields<TrojanUserOption>& f) {
    f.Field("Username", &TrojanUserOption::Username, R"(inbound:"username,omitempty")")
        .Field("Password", &TrojanUserOption::Password, R"(inbound:"password")");
  }
};

// A missing `ss-option` block leaves Enabled false, since TrojanOption holds this as a plain
// member.
struct TrojanSSOption {
  bool Enabled = false;  // enabled
  std::string Method;    // method
  // Must not be empty while Enabled is true, or Listen fails with "empty password". Method may
  // stay empty.
  std::string Password;  // password
  static void Describe(common::structure::Fields<TrojanSSOption>& f) {
    f.Field("Enabled", &TrojanSSOption::Enabled, R"(inbound:"enabled,omitempty")")
        .Field("Method", &TrojanSSOption::Method, R"(inbound:"method,omitempty")")
        .Field("Password", &TrojanSSOption::Password, R"(inbound:"password,omitempty")");
  }
};

// Needs a certificate, a REALITY block or an enabled `ss-option`; a password list alone is refused
// by Listen.
struct TrojanOption : ProtocolTLSOption {
  std::vector<TrojanUserOption> Users;  // users
  TrojanSSOption SSOption;              // ss-option
  void Serialize(nlohmann::ordered_json& out) const override;
  config::TrojanServer Server(std::string listen) const;
  static void Describe(common::structure::Fields<TrojanOption>& f) {
    f.Base<ProtocolTLSOption>("ProtocolTLSOption")
        .Field("Users", &TrojanOption::Users, R"(inbound:"users")")
        .Field("SSOption", &TrojanOption::SSOption, R"(inbound:"ss-option,omitempty")");
  }
};

// One kind's inbound over its server type `L`: the server runs on the entry's whole address list.
template <typename O, typename L>
class ProtocolInbound final : public Base {
 public:
  // Stores both parts and starts nothing.
  ProtocolInbound(Base base, std::shared_ptr<O> option);
  // Closes a server that is still running. It is defined in the .cpp because deleting l_ needs the
  // complete type `L`.
  ~ProtocolInbound() override;
  // A coroutine member: the inbound has to stay alive until the task is done, because l_ is set
  // after the await. `tunnel` is passed on to the server by reference.
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  // The server's addresses joined by ","; empty when none runs.
  std::string Address() const override;
  // Succeeds at once when no server runs, so it may be called again or before Listen.
  common::Result<void> Close() override;

 private:
  // Set in the constructor; Listen takes the server config and the kind's name for the log from
  // it.
  std::shared_ptr<O> option_;
  // Null until Listen has succeeded and again after Close; Address and Close both test for that.
  std::unique_ptr<L> l_;
};

using Vmess = ProtocolInbound<VmessOption, vmess::Listener>;
using Vless = ProtocolInbound<VlessOption, vless::Listener>;
using Trojan = ProtocolInbound<TrojanOption, trojan::Listener>;

// Success here does not mean that the settings fit together: a wrong combination shows up as an
// error from Listen.
common::Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);
common::Result<std::shared_ptr<Vless>> NewVless(VlessOption option);
common::Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

}  // namespace listener::inbound
