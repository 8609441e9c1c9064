/*
 * Builds the chain of clients that a configured server's queries go through. transform picks the
 * base client by the server's network, then wraps it for the client subnet and, outermost, for the
 * disabled types. A query passes the wrappers from the outside in and its answer comes back the
 * same way. A wrapper that the parameters don't call for is left out of the chain.
 */
#include "dns/client_factory.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "dns/upstream_kind.h"
#include "dns/util.h"
#include "log/log.h"

namespace dns {

namespace ld = lib::dns;

const std::string_view kUnsupportedUpstreamKind = "unsupported DNS upstream kind: {}";

namespace {

constexpr std::string_view kDisableQtypePrefix = "disable-qtype-";

// A record type the message codec has a name for.
bool KnownType(uint16_t t) { return t != ld::TypeNone && !ld::TypeToString(t).starts_with("TYPE"); }

// Stands for the kinds whose transport is not part of the engine yet: every exchange fails clearly.
class unsupportedClient final : public dnsClient {
 public:
  unsupportedClient(std::string net, std::string addr) : net_(std::move(net)), addr_(std::move(addr)) {}
  std::string Address() const override { return net_ + "://" + addr_; }
  Task<Result<Msg>> ExchangeContext(Context, Msg) override {
    co_return common::Fail(common::Error(fmt::format(fmt::runtime(kUnsupportedUpstreamKind), net_)));
  }
  void ResetConnection() override {}

 private:
  std::string net_, addr_;
};

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
  if (Net != o.Net || Addr != o.Addr || ProxyName != o.ProxyName || ProxyAdapter != o.ProxyAdapter ||
      PreferH3 != o.PreferH3 || Params.size() != o.Params.size())
    return false;
  // With equal sizes, finding each key of this side with the same value in the other map proves
  // the maps equal; no pass the other way is needed.
  for (const auto& [k, v] : Params) {
    auto it = o.Params.find(k);
    if (it == o.Params.end() || it->second != v) return false;
  }
  return true;
}

std::optional<uint16_t> RcodeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, uint16_t> kCodes[] = {
      {"success", ld::RcodeSuccess},
      {"format_error", ld::RcodeFormatError},
      {"server_failure", ld::RcodeServerFailure},
      {"name_error", ld::RcodeNameError},
      {"not_implemented", ld::RcodeNotImplemented},
      {"refused", ld::RcodeRefused},
  };
  for (const auto& [n, c] : kCodes)
    if (n == name) return c;
  return std::nullopt;
}

std::shared_ptr<rcodeClient> newRCodeClient(const std::string& name) {
  return std::make_shared<rcodeClient>(RcodeOf(name).value_or(ld::RcodeServerFailure), "rcode://" + name);
}

Task<Result<Msg>> rcodeClient::ExchangeContext(Context, Msg query) {
  // The query itself becomes the reply, so its id and question match what was asked; no records
  // are added.
  query.response = true;
  query.rcode = rcode_;
  co_return query;
}

Task<Result<Msg>> clientWithDisableTypes::ExchangeContext(Context ctx, Msg query) {
  // One disabled type among the questions refuses the whole query, before the inner client sees
  // it.
  for (const auto& q : query.question)
    if (disableTypes_.contains(q.qtype)) co_return handleMsgWithEmptyAnswer(query);
  auto r = co_await client_->ExchangeContext(std::move(ctx), std::move(query));
  if (!r) co_return r;
  // The list holds pointers so that the erasing works on the reply itself. The rcode stays as it
  // came: with AAAA disabled, a reply holding only AAAA records keeps its rcode and gets an empty
  // answer section.
  for (auto* section : {&r->answer, &r->ns, &r->extra})
    std::erase_if(*section, [this](const ld::RR& rr) { return disableTypes_.contains(rr.rrtype); });
  co_return r;
}

Task<Result<Msg>> clientWithEdns0Subnet::ExchangeContext(Context ctx, Msg query) {
  setEdns0Subnet(query, ecsPrefix_, ecsOverride_);  // `query` is this call's own copy
  co_return co_await client_->ExchangeContext(std::move(ctx), std::move(query));
}

dnsClientPtr warpClientWithDisableTypes(dnsClientPtr client, const Params& params) {
  std::set<uint16_t> types;
  if (ParamIsTrue(params, "disable-ipv4")) types.insert(ld::TypeA);
  if (ParamIsTrue(params, "disable-ipv6")) types.insert(ld::TypeAAAA);
  for (const auto& [key, value] : params) {
    if (!key.starts_with(kDisableQtypePrefix) || value != "true") continue;
    std::string_view num = std::string_view(key).substr(kDisableQtypePrefix.size());
    uint16_t t = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
    // The number must fill the rest of the key and fit 16 bits: "disable-qtype-28" adds AAAA,
    // while "28x" leaves a tail and "70000" overflows, so both are skipped without an error.
    if (ec != std::errc() || end != num.data() + num.size() || num.empty() || !KnownType(t)) continue;
    types.insert(t);
  }
  if (types.empty()) return client;
  return std::make_shared<clientWithDisableTypes>(std::move(client), std::move(types));
}

dnsClientPtr warpClientWithEdns0Subnet(dnsClientPtr client, const Params& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return client;
  const std::string& value = it->second;
  common::Prefix prefix;
  // A value with a prefix length is taken as parsed. A bare address loses its zone and gets its
  // full length, so an IPv4 address becomes a /32.
  if (auto p = common::Prefix::Parse(value)) {
    prefix = *p;
  } else if (auto ip = common::IP::Parse(value)) {
    common::IP addr = ip->WithZone("");
    prefix = common::Prefix(addr, addr.BitLen());
  } else {
    // A bad value costs only the subnet option; the server stays in use without it.
    logging::Warnln("DNS [{}] config with invalid ecs: {}", client->Address(), value);
    return client;
  }
  logging::Debugln("DNS [{}] config with ecs: {}", client->Address(), prefix.String());
  return std::make_shared<clientWithEdns0Subnet>(std::move(client), prefix,
                                                 ParamIsTrue(params, "ecs-override"));
}

std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers,
                                    component::resolver::ResolverPtr r) {
  std::vector<dnsClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    const UpstreamKind* kind = UpstreamKindOfNet(s.Net);
    dnsClientPtr c;
    // A network without an entry goes to the plain client; an entry without a maker gets the
    // client that fails each exchange.
    if (kind == nullptr) {
      c = newClient(s.Addr, r, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (kind->make == nullptr) {
      c = std::make_shared<unsupportedClient>(s.Net, s.Addr);
    } else {
      c = kind->make(s, r);
    }
    c = warpClientWithEdns0Subnet(std::move(c), s.Params);
    // Put on last, this wrapper runs first: a refused query ends before the subnet option is
    // added.
    c = warpClientWithDisableTypes(std::move(c), s.Params);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace dns
