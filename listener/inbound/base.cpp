/*
 * Implements the shared part of every named inbound: comparing option records, choosing a user
 * store, expanding ports into bind addresses and collecting close errors. NewBase validates the
 * address and port text once, and the address methods then work from the parsed values. Records
 * are compared through their JSON text, so whatever a kind adds in its Serialize override takes
 * part in Equal.
 */
#include "listener/inbound/base.h"

#include <nlohmann/json.hpp>

#include "common/json_dump.h"

namespace listener::inbound {

bool BaseOption::Equal(const constant::InboundConfig& other) const {
  const auto* o = dynamic_cast<const BaseOption*>(&other);
  // The cast gives null for a config that does not derive from BaseOption, which then counts as
  // unequal.
  return o && o->Serialized() == Serialized();
}

std::string BaseOption::Serialized() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  Serialize(j);
  return common::DumpJSON(j);
}

void BaseOption::Serialize(nlohmann::ordered_json& out) const {
  out["name"] = NameStr;
  out["listen"] = Listen;
  out["port"] = Port;
  out["rule"] = SpecialRules;
  out["proxy"] = SpecialProxy;
}

listener::metadata::Additions BaseOption::Additions() const {
  return {listener::metadata::WithInName(NameStr), listener::metadata::WithSpecialRules(SpecialRules),
          listener::metadata::WithSpecialProxy(SpecialProxy)};
}

auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::DefaultAuthStore();
  if (users->empty()) return auth::NilAuthStore();
  std::vector<auth::AuthUser> list;
  list.reserve(users->size());
  // Order and repeated names are kept, so the authenticator decides which entry wins.
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(auth::NewAuthenticator(list));
}

void AddCloseError(std::vector<common::Error>& errors, std::string_view kind, const std::string& addr,
                   const common::Result<void>& result) {
  if (result) return;
  errors.push_back(
      common::Wrapf(result.error(), "close {} listener {} err: {}", kind, addr, result.error().Text()));
}

common::Result<void> JoinErrors(std::vector<common::Error> errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return common::Fail(errors.front());
  return common::Fail(common::Error::Join(std::move(errors)));
}

std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    // Leaves before remove_prefix, since npos + 1 wraps to 0 and would remove nothing, looping
    // forever. For "a,,b" the parts are "a", an empty one that is dropped, and "b".
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> Base::RawAddresses() const {
  const std::string host = listen_addr_.String();
  std::vector<std::string> out;
  if (ports_.empty()) {
    // With no ports given, a single address with port 0 lets the system pick one.
    out.push_back(common::JoinHostPort(host, "0"));
    return out;
  }
  for (const auto& r : ports_) {
    // The counter is wider than the 16-bit port: after 65535 it must reach 65536 to end the loop,
    // where a uint16_t would wrap to 0.
    for (uint32_t p = r.Start(); p <= r.End(); ++p)
      out.push_back(common::JoinHostPort(host, std::to_string(p)));
  }
  return out;
}

std::string Base::RawAddress() const {
  std::string out;
  for (const auto& a : RawAddresses()) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

common::net::Task<common::Result<void>> Base::Listen(constant::Tunnel&) { co_return common::Result<void>{}; }

common::Result<Base> NewBase(std::shared_ptr<BaseOption> option) {
  // Written into the caller's shared record, so Config and the serialized text show the default
  // too.
  if (option->Listen.empty()) option->Listen = "0.0.0.0";
  auto ip = common::IP::Parse(option->Listen);
  if (!ip) return common::Fail(ip.error());
  auto ports = common::utils::NewUnsignedRanges<uint16_t>(option->Port);
  if (!ports) return common::Fail(ports.error());
  Base b;
  b.name_ = option->NameStr;
  b.special_rules_ = option->SpecialRules;
  b.listen_addr_ = *ip;
  b.ports_ = std::move(*ports);
  // Moved last, because the lines above still read from option.
  b.config_ = std::move(option);
  return b;
}

}  // namespace listener::inbound
