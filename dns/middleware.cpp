/*
 * Builds the chain of handlers that answers a DNS query, and a shortcut that answers from the
 * resolver's cache. newHandler orders the chain as hosts, fake IP, mapping, resolver, leaving out
 * what the enhancer's settings switch off. A handler either answers by itself or awaits the next
 * one, so a hosts entry wins over a fake address. The hosts and mapping handlers record names for
 * addresses in the enhancer's mapping as answers pass. Every handler reads the first question
 * unchecked, so a query must carry at least one.
 */
#include "dns/middleware.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "component/resolver/resolver.h"
#include "dns/util.h"
#include "log/log.h"

namespace dns {

using common::IP;
using common::Result;
using lib::dns::Msg;
using lib::dns::RR;

namespace {

// CNAME counts as well, because a hosts alias can answer it.
bool IsIPRequest(const lib::dns::Question& q) {
  return q.qclass == lib::dns::ClassINET &&
         (q.qtype == lib::dns::TypeA || q.qtype == lib::dns::TypeAAAA || q.qtype == lib::dns::TypeCNAME);
}

// Hosts, pools and mapping are given names without the final dot: "dot.test." becomes "dot.test",
// and "." becomes empty.
std::string TrimDot(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// Both callers pass a copy of the query with their records already added.
void MakeAnswer(Msg& m, const Msg& query) {
  m.SetRcode(query, lib::dns::RcodeSuccess);
  m.authoritative = true;
  m.recursion_available = true;
}

std::string QuestionText(const lib::dns::Question& q) {
  // Other classes print by number, so class 3 reads CLASS3.
  std::string cls = q.qclass == lib::dns::ClassINET ? "IN" : fmt::format("CLASS{}", q.qclass);
  return fmt::format(";{}\t{}\t{}", q.name, cls, lib::dns::TypeToString(q.qtype));
}

// The hosts entry for an address question's name, and whether it is of the kind asked for.
std::pair<std::optional<component::resolver::HostValue>, bool> SearchHosts(const lib::dns::Question& q,
                                                                           const std::string& host) {
  auto hosts = component::resolver::DefaultHosts.load();
  // No hosts table counts as a miss, so the chain goes on.
  if (!hosts) return {std::nullopt, false};
  return hosts->Search(host, q.qtype == lib::dns::TypeCNAME);
}

// The chain's handlers hold the rest of the chain, which outlives every query (the service keeps it):
// they take it by reference.
Task<Result<Msg>> HostsHandle(const std::shared_ptr<Mapping>& mapping, const handler& next,
                              context::DNSContext& ctx, const Msg& r) {
  const auto& q = r.question.front();
  if (!IsIPRequest(q)) co_return co_await next(ctx, r);
  std::string host = TrimDot(q.name);
  auto [value, found] = SearchHosts(q, host);

  if (value && found) {
    Msg msg = r;
    if (q.qtype == lib::dns::TypeCNAME) {
      msg.answer.push_back(lib::dns::NewRR(q.name, HostsTTL, lib::dns::CNAME{lib::dns::Fqdn(value->Domain)}));
    } else {
      for (const IP& ip : value->IPs) {
        bool v4 = q.qtype == lib::dns::TypeA;
        // Addresses of the other family are skipped. If none is left, the reply is still a
        // success, only without answer records.
        if (v4 ? !ip.Is4() : !ip.Is6()) continue;
        std::array<uint8_t, 4> b4{};
        if (v4) {
          auto bytes = ip.Bytes();
          std::copy(bytes.begin(), bytes.end(), b4.begin());
          msg.answer.push_back(lib::dns::NewRR(q.name, HostsTTL, lib::dns::A{b4}));
        } else {
          msg.answer.push_back(lib::dns::NewRR(q.name, HostsTTL, lib::dns::AAAA{ip.Raw16()}));
        }
        // Null in Normal mode. Unlike RecordMapping, this sets no expiry from a TTL.
        if (mapping) mapping->Set(ip, host);
      }
    }
    ctx.SetType(std::string(context::DNSTypeHost));
    MakeAnswer(msg, r);
    co_return msg;
  }
  if (value && value->IsDomain) {
    // The search ended at an alias with no entry of its own: the rest of the chain answers for it.
    Msg query = r;
    // With a.test an alias of b.test, the chain is asked for b.test. and the client gets a.test.
    // CNAME b.test. ahead of the records found. The changed copy lives in this coroutine's frame,
    // so the reference given to the chain stays valid while it is awaited.
    query.question.front().name = lib::dns::Fqdn(value->Domain);
    auto reply = co_await next(ctx, query);
    if (!reply) co_return reply;
    // The client must see its own id and question again, not those of the rewritten query.
    reply->id = r.id;
    reply->question = r.question;
    reply->answer.insert(reply->answer.begin(),
                         lib::dns::NewRR(q.name, HostsTTL, lib::dns::CNAME{lib::dns::Fqdn(value->Domain)}));
    co_return reply;
  }
  co_return co_await next(ctx, r);
}

// Answers A and AAAA with the address the pool holds for the name, and SVCB and HTTPS with
// nothing; skipped names and other types go on down the chain.
Task<Result<Msg>> FakeIPHandle(const component::fakeip::SkipperPtr& skipper,
                               const component::fakeip::PoolPtr& pool4,
                               const component::fakeip::PoolPtr& pool6, int ttl, const handler& next,
                               context::DNSContext& ctx, const Msg& r) {
  const auto& q = r.question.front();
  std::string host = TrimDot(q.name);
  if (skipper && skipper->ShouldSkipped(host)) co_return co_await next(ctx, r);
  RR rr;
  switch (q.qtype) {
    case lib::dns::TypeA: {
      // Without a pool for the family the answer is empty, not passed on, so the client gets no
      // real address beside the fake one.
      if (!pool4) co_return handleMsgWithEmptyAnswer(r);
      IP ip = pool4->Lookup(host);
      auto bytes = ip.Bytes();
      std::array<uint8_t, 4> b4{};
      std::copy(bytes.begin(), bytes.end(), b4.begin());
      // The TTL of 0 is a placeholder; the loop below sets the configured one.
      rr = lib::dns::NewRR(q.name, 0, lib::dns::A{b4});
      break;
    }
    case lib::dns::TypeAAAA:
      if (!pool6) co_return handleMsgWithEmptyAnswer(r);
      rr = lib::dns::NewRR(q.name, 0, lib::dns::AAAA{pool6->Lookup(host).Raw16()});
      break;
    case lib::dns::TypeSVCB:
    case lib::dns::TypeHTTPS:
      // These records can carry address hints, which would lead the client past the fake address.
      co_return handleMsgWithEmptyAnswer(r);
    default:
      co_return co_await next(ctx, r);
  }
  // The copy keeps the query's other sections, which is why an OPT record can turn up in the loop
  // below.
  Msg msg = r;
  msg.answer = {std::move(rr)};
  // The OPT record's TTL field holds EDNS flags, not a lifetime.
  for (auto* section : {&msg.answer, &msg.ns, &msg.extra}) {
    for (RR& x : *section)
      if (x.rrtype != lib::dns::TypeOPT) x.ttl = static_cast<uint32_t>(ttl);
  }
  ctx.SetType(std::string(context::DNSTypeFakeIP));
  MakeAnswer(msg, r);
  co_return msg;
}

// Remembers which name the answer's global unicast addresses belong to, for their TTLs.
void RecordMapping(Mapping& mapping, const lib::dns::Question& q, const Msg& reply) {
  // Recorded under the name asked for, not the record's own, so an address reached through a CNAME
  // still maps to the name the client used.
  std::string host = TrimDot(q.name);
  auto now = std::chrono::system_clock::now();
  for (const RR& rr : reply.answer) {
    IP ip;
    if (const auto* a = std::get_if<lib::dns::A>(&rr.data)) {
      ip = IP::V4(a->addr);
    } else if (const auto* aaaa = std::get_if<lib::dns::AAAA>(&rr.data)) {
      ip = IP::V6(aaaa->addr).Unmap();
    } else {
      continue;
    }
    if (!ip.IsGlobalUnicast()) continue;
    // A TTL of 0 is remembered for one second, 300 for 300 seconds.
    auto ttl = std::chrono::seconds(std::max<uint32_t>(rr.ttl, 1));
    mapping.SetWithExpire(ip, host, now + ttl);
  }
}

Task<Result<Msg>> MappingHandle(const std::shared_ptr<Mapping>& mapping, const handler& next,
                                context::DNSContext& ctx, const Msg& r) {
  const auto& q = r.question.front();
  if (!IsIPRequest(q)) co_return co_await next(ctx, r);
  // The rest of the chain runs first, since the addresses to record are in its reply. A failed
  // exchange records nothing.
  auto reply = co_await next(ctx, r);
  if (reply && mapping) RecordMapping(*mapping, q, *reply);
  co_return reply;
}

Task<Result<Msg>> ResolverHandle(const ChainResolverPtr& resolver, context::DNSContext& ctx, const Msg& r) {
  ctx.SetType(std::string(context::DNSTypeRaw));
  const auto& q = r.question.front();
  // With IPv6 off, AAAA gets an empty answer without asking upstream.
  if (q.qtype == lib::dns::TypeAAAA && !resolver->IPv6()) co_return handleMsgWithEmptyAnswer(r);
  auto reply = co_await resolver->ExchangeContext(ctx.Context(), r);
  if (!reply) {
    // Tested first so that the question's text is not built when nobody logs it.
    if (logging::Wanted(logging::LogLevel::Debug))
      logging::Debugln("[DNS Server] Exchange {} failed: {}", QuestionText(q), reply.error().Text());
    co_return reply;
  }
  // The reply's own code is passed back in, so an upstream failure code such as NXDOMAIN is kept.
  reply->SetRcode(r, reply->rcode);
  reply->authoritative = true;
  co_return reply;
}

}  // namespace

handler compose(const std::vector<middleware>& middlewares, handler inner) {
  // Wraps from the last to the first, so the first in the list ends up outermost: for hosts, fake
  // IP, mapping, a query meets hosts first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

middleware withHosts(std::shared_ptr<Mapping> mapping) {
  // The outer function runs once, when the chain is built, the inner one for each query. The inner
  // one is no coroutine itself: it hands HostsHandle references to its own captures, so the
  // handler must live until the returned task is done.
  return [mapping](handler next) -> handler {
    return [mapping, next](context::DNSContext& ctx, const Msg& r) {
      return HostsHandle(mapping, next, ctx, r);
    };
  };
}

middleware withFakeIP(component::fakeip::SkipperPtr skipper, component::fakeip::PoolPtr pool4,
                      component::fakeip::PoolPtr pool6, int ttl) {
  return [=](handler next) -> handler {
    return [=](context::DNSContext& ctx, const Msg& r) {
      return FakeIPHandle(skipper, pool4, pool6, ttl, next, ctx, r);
    };
  };
}

middleware withMapping(std::shared_ptr<Mapping> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next](context::DNSContext& ctx, const Msg& r) {
      return MappingHandle(mapping, next, ctx, r);
    };
  };
}

handler withResolver(ChainResolverPtr resolver) {
  return [resolver](context::DNSContext& ctx, const Msg& r) { return ResolverHandle(resolver, ctx, r); };
}

// Builds a plain function that need not be awaited. It returns no value for whatever the cache
// cannot settle, and repeats the chain's checks so that both give the same answers. Null in FakeIP
// mode.
CachedHandler NewCachedHandler(ChainResolverPtr resolver, const ResolverEnhancerPtr& enhancer) {
  // The fake-IP handler makes its own answers.
  if (enhancer->Mode() == constant::DNSMode::FakeIP) return nullptr;
  const bool use_hosts = enhancer->UseHosts();
  std::shared_ptr<Mapping> mapping;
  if (enhancer->Mode() != constant::DNSMode::Normal) mapping = enhancer->MappingCache();
  return [resolver = std::move(resolver), use_hosts, mapping](const Msg& r) -> std::optional<Msg> {
    const auto& q = r.question.front();
    // A name the hosts handler knows is answered (or aliased) by it.
    if (use_hosts && IsIPRequest(q) && SearchHosts(q, TrimDot(q.name)).first) return std::nullopt;
    // Left to the chain, where ResolverHandle gives the empty answer.
    if (q.qtype == lib::dns::TypeAAAA && !resolver->IPv6()) return std::nullopt;
    auto reply = resolver->CachedAnswer(r);
    if (!reply) return std::nullopt;
    reply->SetRcode(r, reply->rcode);
    reply->authoritative = true;
    // Does what MappingHandle does in the chain, so a cached answer also renews its addresses in
    // the mapping.
    if (mapping && IsIPRequest(q)) RecordMapping(*mapping, q, *reply);
    return reply;
  };
}

// The order matters: hosts must come before fake IP to win over it. Mapping sits behind fake IP,
// so it sees only the queries passed on and never records a fake address made there.
handler newHandler(ChainResolverPtr resolver, const ResolverEnhancerPtr& enhancer) {
  std::vector<middleware> list;
  if (enhancer->UseHosts()) list.push_back(withHosts(enhancer->MappingCache()));
  if (enhancer->Mode() == constant::DNSMode::FakeIP) {
    list.push_back(withFakeIP(enhancer->FakeIPSkipper(), enhancer->FakeIPPool(), enhancer->FakeIPPool6(),
                              enhancer->FakeIPTTL()));
  }
  if (enhancer->Mode() != constant::DNSMode::Normal) list.push_back(withMapping(enhancer->MappingCache()));
  return compose(list, withResolver(std::move(resolver)));
}

}  // namespace dns
