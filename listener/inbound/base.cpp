#include "listener/inbound/base.h"

#include "common/netip.h"

namespace listener::inbound {

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(NameStr), adapter::inbound::WithSpecialRules(SpecialRules),
          adapter::inbound::WithSpecialProxy(SpecialProxy)};
}

auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::DefaultAuthStore();
  if (users->empty()) return auth::NilAuthStore();
  std::vector<auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(auth::NewAuthenticator(list));
}

common::Result<Base> Base::NewBase(BaseOption& options) {
  if (options.Listen.empty()) options.Listen = "0.0.0.0";
  auto ip = common::IP::Parse(options.Listen);
  if (!ip) return common::Unexpected(ip.error());
  auto ports = common::utils::NewUnsignedRanges<uint16_t>(options.Port);
  if (!ports) return common::Unexpected(ports.error());
  Base b;
  b.config_ = options;
  b.name_ = options.NameStr;
  b.special_rules_ = options.SpecialRules;
  b.listen_addr_ = *ip;
  b.ports_ = std::move(*ports);
  return b;
}

std::string Base::RawAddress() const {
  std::string host = listen_addr_.String();
  if (ports_.empty()) return common::JoinHostPort(host, "0");
  std::string out;
  ports_.Range([&](uint16_t port) {
    if (!out.empty()) out += ',';
    out += common::JoinHostPort(host, std::to_string(port));
    return true;
  });
  return out;
}

}  // namespace listener::inbound
