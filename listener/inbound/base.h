// What every named inbound listener shares: the common options, the base object built from them and
// the optional users list that picks a listener's authentication store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.h"
#include "common/error.h"
#include "common/netip.h"
#include "common/structure/decoder.h"
#include "common/utils/ranges.h"
#include "constant/inbound_iface.h"
#include "listener/auth/auth.h"

namespace listener::inbound {

struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;

  std::string Name() const { return NameStr; }
  // WithInName, WithSpecialRules, WithSpecialProxy, in this order.
  adapter::inbound::Additions Additions() const;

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

// Absent: the `authentication` users; present and empty: no authentication; else these users.
using AuthUsers = std::optional<std::vector<AuthUser>>;
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

using Ports = common::utils::IntRanges<uint16_t>;

class Base {
 public:
  // Writes "0.0.0.0" into an empty `Listen` of the record itself, so later comparisons see it.
  static common::Result<Base> NewBase(BaseOption& options);

  std::string Name() const { return name_; }
  const std::string& SpecialRules() const { return special_rules_; }
  // One "ip:port" per port of every range, in order, joined by ","; port 0 when there are none.
  std::string RawAddress() const;
  std::string Address() const { return RawAddress(); }
  adapter::inbound::Additions Additions() const { return config_.Additions(); }
  const BaseOption& Options() const { return config_; }

 private:
  BaseOption config_;
  std::string name_;
  std::string special_rules_;
  common::IP listen_addr_;
  Ports ports_;
};

}  // namespace listener::inbound
