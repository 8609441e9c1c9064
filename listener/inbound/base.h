// What every named inbound shares: the common options of a `listeners` entry, its users list, and
// the base object that turns them into bind addresses and metadata additions.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/netip.h"
#include "common/structure/decoder.h"
#include "common/utils/ranges.h"
#include "constant/inbound_iface.h"
#include "listener/auth/auth.h"
#include "listener/metadata/addition.h"

namespace listener::inbound {

// The keys every entry carries. Kind records derive from it and extend Serialize with their own
// fields, so that Equal compares the whole record.
struct BaseOption : constant::InboundConfig {
  std::string NameStr;       // name
  std::string Listen;        // listen: an IP address; empty means "0.0.0.0"
  std::string Port;          // port: IntRanges text; empty or "*" means none
  std::string SpecialRules;  // rule
  std::string SpecialProxy;  // proxy

  std::string Name() const override { return NameStr; }
  // Identical canonical serializations; the kind itself is not part of it.
  bool Equal(const constant::InboundConfig& other) const override;
  // Canonical JSON text of every field, in declaration order.
  std::string Serialized() const;
  // Appends this record's fields (a kind calls its base first).
  virtual void Serialize(nlohmann::ordered_json& out) const;
  // WithInName, WithSpecialRules, WithSpecialProxy, in that order.
  listener::metadata::Additions Additions() const;

  static void Describe(common::structure::Fields<BaseOption>& f) {
    f.Field("NameStr", &BaseOption::NameStr, R"(inbound:"name")")
        .Field("Listen", &BaseOption::Listen, R"(inbound:"listen,omitempty")")
        .Field("Port", &BaseOption::Port, R"(inbound:"port,omitempty")")
        .Field("SpecialRules", &BaseOption::SpecialRules, R"(inbound:"rule,omitempty")")
        .Field("SpecialProxy", &BaseOption::SpecialProxy, R"(inbound:"proxy,omitempty")");
  }
};

struct AuthUser {
  std::string Username;
  std::string Password;
  static void Describe(common::structure::Fields<AuthUser>& f) {
    f.Field("Username", &AuthUser::Username, R"(inbound:"username")")
        .Field("Password", &AuthUser::Password, R"(inbound:"password")");
  }
};
// Absent and present-but-empty select different stores.
using AuthUsers = std::optional<std::vector<AuthUser>>;

// Absent: DefaultAuthStore; empty: NilAuthStore; else a fresh store of exactly these users.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

// The common listener object. Listen and Close do nothing; every kind replaces both.
class Base : public constant::InboundListener {
 public:
  std::string Name() const override { return name_; }
  std::string RawAddress() const override;
  std::string Address() const override { return RawAddress(); }
  std::shared_ptr<const constant::InboundConfig> Config() const override { return config_; }
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  common::Result<void> Close() override { return {}; }
  listener::metadata::Additions Additions() const { return config_->Additions(); }

  // The addresses of RawAddress, in order.
  std::vector<std::string> RawAddresses() const;

 protected:
  friend common::Result<Base> NewBase(std::shared_ptr<BaseOption> option);
  Base() = default;

  std::shared_ptr<BaseOption> config_;
  std::string name_;
  std::string special_rules_;
  common::IP listen_addr_;
  common::utils::IntRanges<uint16_t> ports_;
};

// Writes "0.0.0.0" into an empty `Listen`, then parses the address and the ports.
common::Result<Base> NewBase(std::shared_ptr<BaseOption> option);

// A failed close as "close <kind> listener <addr> err: <cause>" (kind "tcp", "udp", "redir").
void AddCloseError(std::vector<common::Error>& errors, std::string_view kind, const std::string& addr,
                   const common::Result<void>& result);
// Success for none, else every error joined into one.
common::Result<void> JoinErrors(std::vector<common::Error> errors);

// Splits at "," (empty parts dropped).
std::vector<std::string> SplitAddresses(std::string_view text);

}  // namespace listener::inbound
