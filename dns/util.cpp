/*
 * Helpers that describe, edit and build DNS messages, and the race that sends one query to several
 * upstreams. The log helpers build on each other: msgToLogString uses msgToIP for most questions
 * and msgToHTTPSRRInfo for HTTPS ones. The TTL and client-subnet functions change the message they
 * are given in place. batchExchange starts a task per client on a picker, turns server failures
 * into errors so that another client can still win, and closes the picker on the way out.
 */
#include "dns/util.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/picker/picker.h"
#include "component/ech/echparser/echparser.h"
#include "dns/client_factory.h"
#include "log/log.h"

namespace dns {

namespace ld = lib::dns;
using common::Error;

const Error ErrAllDNSRequestsFailed = Error::Sentinel("all DNS requests failed");
// Only the first configuration counts. The name is copied, so the result does not depend on the
// parsed list.
std::optional<std::string> ECHPublicName(std::span<const uint8_t> config_list) {
  auto configs = component::ech::echparser::ParseECHConfigList(config_list);
  if (!configs || configs->empty()) return std::nullopt;
  const auto& name = configs->front().PublicName;
  return std::string(name.begin(), name.end());
}

namespace {

std::string ClassToString(uint16_t c) {
  switch (c) {
    case 1:
      return "IN";
    case 3:
      return "CH";
    case 4:
      return "HS";
    case 254:
      return "NONE";
    case 255:
      return "ANY";
    default:
      return fmt::format("CLASS{}", c);
  }
}

// Removes all trailing dots: "a.test.." becomes "a.test", and the root name "." becomes empty.
std::string StripDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

std::string QuestionString(const ld::Question& q) {
  return fmt::format("{}\t{}\t{}", q.name, ClassToString(q.qclass), ld::TypeToString(q.qtype));
}

std::string QuestionKey(const ld::Question& q) {
  // The name is the only part that can hold a blank (as an escape it cannot), so it goes last.
  // Built by hand: it is made for every query.
  std::string key;
  // Room for two 16-bit numbers of at most five digits each and the two blanks after them.
  key.reserve(q.name.size() + 12);
  char num[8];
  for (uint16_t v : {q.qclass, q.qtype}) {
    // Five digits fit into the buffer, so the conversion cannot fail and only the end pointer is
    // needed; no terminator is written.
    auto end = std::to_chars(num, num + sizeof num, v).ptr;
    key.append(num, end);
    key.push_back(' ');
  }
  key.append(q.name);
  return key;
}

std::string MsgDomain(const Msg& m) {
  return m.question.empty() ? std::string() : StripDots(m.question[0].name);
}

bool isIPRequest(const ld::Question& q) {
  return q.qclass == ld::ClassINET &&
         (q.qtype == ld::TypeA || q.qtype == ld::TypeAAAA || q.qtype == ld::TypeCNAME);
}

std::vector<common::IP> msgToIP(const Msg& m) {
  std::vector<common::IP> ips;
  for (const auto& rr : m.answer) {
    if (const auto* a = std::get_if<ld::A>(&rr.data)) {
      ips.push_back(common::IP::V4(a->addr));
    } else if (const auto* aaaa = std::get_if<ld::AAAA>(&rr.data)) {
      ips.push_back(common::IP::V6(aaaa->addr).Unmap());
    }
  }
  return ips;
}

// Gathers over all HTTPS records of the answer: the first ALPN list and the first ECH name that
// parse are kept, while a hint in any record sets its flag. Without such parameters the result is
// empty.
std::string msgToHTTPSRRInfo(const Msg& m) {
  std::vector<std::string> alpn;
  std::optional<std::string> public_name;
  bool ech_described = false, v4hint = false, v6hint = false;
  for (const auto& rr : m.answer) {
    if (rr.rrtype != ld::TypeHTTPS) continue;
    const auto* svcb = std::get_if<ld::SVCB>(&rr.data);
    if (!svcb) continue;
    for (const auto& p : svcb->params) {
      switch (p.key) {
        case ld::SvcAlpn:
          if (alpn.empty()) {
            if (auto ids = ld::ParseAlpn(p)) alpn = std::move(*ids);
          }
          break;
        case ld::SvcECH:
          // The flag is set only after a successful parse, so a broken ECH value does not block a
          // later good one.
          if (!ech_described) {
            if (auto pn = ECHPublicName(p.value)) {
              public_name = std::move(*pn);
              ech_described = true;
            }
          }
          break;
        case ld::SvcIPv4Hint:
          if (!p.value.empty()) v4hint = true;
          break;
        case ld::SvcIPv6Hint:
          if (!p.value.empty()) v6hint = true;
          break;
        default:
          break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back("alpn:" + fmt::format("{}", fmt::join(alpn, ",")));
  if (public_name) parts.push_back("pn:" + *public_name);
  if (v4hint) parts.emplace_back("ipv4hint");
  if (v6hint) parts.emplace_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string msgToLogString(const Msg& m) {
  std::string type = m.question.empty() ? std::string() : ld::TypeToString(m.question[0].qtype);
  if (!m.question.empty() && m.question[0].qtype == ld::TypeHTTPS)
    return fmt::format("[{}] {}", msgToHTTPSRRInfo(m), type);
  std::vector<std::string> ips;
  for (const auto& ip : msgToIP(m)) ips.push_back(ip.String());
  return fmt::format("[{}] {}", fmt::join(ips, " "), type);
}

uint32_t minimalTTL(const std::vector<ld::RR>& records) {
  if (records.empty()) return 0;
  uint32_t min = std::numeric_limits<uint32_t>::max();
  for (const auto& rr : records) min = std::min(min, rr.ttl);
  return min;
}

// Lowers all TTLs by the same amount, so that the smallest becomes `ttl` and the gaps between
// records remain. With 60 and 120 and a `ttl` of 50, delta is 10 and the result is 50 and 110.
void updateTTL(std::vector<ld::RR>& records, uint32_t ttl) {
  if (records.empty()) return;
  const uint32_t delta = minimalTTL(records) - ttl;  // wraps like the unsigned field it mirrors
  for (auto& rr : records) {
    uint32_t next = rr.ttl - delta;
    // With a `ttl` of 0 the smallest record would reach 0, so it is raised to 1. The minimum below
    // then keeps any TTL from growing: for 60 and a `ttl` of 90 the wrapped delta gives 90, and 60
    // stays.
    if (next == 0) next = 1;
    rr.ttl = std::min(next, rr.ttl);
  }
}

// Each section counts from its own smallest TTL, so a short-lived authority record does not affect
// the answer's.
void updateMsgTTL(Msg& m, uint32_t ttl) {
  updateTTL(m.answer, ttl);
  updateTTL(m.ns, ttl);
  updateTTL(m.extra, ttl);
}

void setMsgTTL(Msg& m, uint32_t ttl) {
  for (auto* section : {&m.answer, &m.ns, &m.extra})
    for (auto& rr : *section) rr.ttl = ttl;
}

Msg handleMsgWithEmptyAnswer(const Msg& query) {
  Msg r;
  // Goes first, so that the fields set below stand whatever it filled in from the query.
  r.SetReply(query);
  r.rcode = ld::RcodeSuccess;
  r.authoritative = true;
  r.recursion_available = true;
  return r;
}

// Returns false with the message unchanged when a subnet option is there and `override` is not
// set, or when the new option cannot be packed.
bool setEdns0Subnet(Msg& m, const common::Prefix& prefix, bool override) {
  ld::RR* opt = m.IsEdns0();
  ld::EDNS0Option* existing = nullptr;
  if (opt) {
    if (auto* data = std::get_if<ld::OPT>(&opt->data)) {
      for (auto& o : data->options) {
        if (o.code == ld::EDNS0Subnet) {
          existing = &o;
          break;
        }
      }
    }
    if (existing && !override) return false;
  }
  // A replaced option hands its scope length on to the new one; if it does not parse, the scope is
  // 0.
  uint8_t scope = 0;
  if (existing) {
    if (auto old = ld::ParseClientSubnet(*existing)) scope = old->scope_prefix;
  }
  const common::IP ip = prefix.Addr();
  ld::ClientSubnet subnet;
  // Address family numbers of the option: 1 is IPv4, 2 is IPv6.
  subnet.family = ip.Is4() ? 1 : 2;
  subnet.source_prefix = static_cast<uint8_t>(prefix.Bits());
  subnet.scope_prefix = scope;
  std::string_view bytes = ip.Bytes();
  subnet.address.assign(bytes.begin(), bytes.end());
  // Packed before the message is touched, so a failure does not leave an empty OPT record behind.
  auto packed = ld::PackClientSubnet(subnet);
  if (!packed) return false;
  if (!opt) {
    ld::RR rr;
    rr.name = ".";
    rr.rrtype = ld::TypeOPT;
    rr.rrclass = 0;
    rr.ttl = 0;
    rr.data = ld::OPT{};
    m.extra.push_back(std::move(rr));
    // Taken after the push, which may move the vector's elements.
    opt = &m.extra.back();
  }
  auto* data = std::get_if<ld::OPT>(&opt->data);
  if (!data) {
    opt->data = ld::OPT{};
    data = std::get_if<ld::OPT>(&opt->data);
  }
  // Still points into the option list, as nothing has been added to that list since it was found.
  if (existing) {
    *existing = std::move(*packed);
  } else {
    data->options.push_back(std::move(*packed));
  }
  return true;
}

Task<BatchResult> batchExchange(Context ctx, std::vector<dnsClientPtr> clients, Msg m) {
  using Picker = common::picker::Picker<std::optional<Msg>>;
  auto [picker, pctx] = Picker::WithTimeout(ctx, component::resolver::DefaultDNSTimeout);
  // Closes the picker on every way out, including the early return for an rcode client, which ends
  // the tasks still running.
  struct Closer {
    std::shared_ptr<Picker> p;
    ~Closer() { (void)p->Close(); }
  } closer{picker};
  const std::string domain = MsgDomain(m);
  const std::string qtype = m.question.empty() ? std::string() : ld::TypeToString(m.question[0].qtype);
  // Shared with the tasks, which may still be running when the loop meets an rcode client. Once it
  // is false, they no longer turn SERVFAIL and REFUSED into errors.
  auto may_store = std::make_shared<std::atomic<bool>>(true);
  for (const auto& c : clients) {
    // The cast matches only a bare rcode client; a wrapped one races like the others. Clients
    // earlier in the list have already been started by now, later ones never are.
    if (auto rc = std::dynamic_pointer_cast<rcodeClient>(c)) {
      may_store->store(false);
      auto r = co_await rc->ExchangeContext(pctx, m);
      co_return BatchResult{std::move(r), false};
    }
    Context task_ctx = pctx;
    picker->Start([c, task_ctx, m, domain, qtype, may_store]() -> Task<Result<std::optional<Msg>>> {
      logging::Debugln("[DNS] resolve {} {} from {}", domain, qtype, c->Address());
      auto r = co_await c->ExchangeContext(task_ctx, m);
      if (!r) co_return common::Fail(r.error());
      // Only these two codes count as failures. NXDOMAIN, for one, is a valid answer and can win
      // the race.
      if (may_store->load() && (r->rcode == ld::RcodeServerFailure || r->rcode == ld::RcodeRefused))
        co_return common::Fail(common::Errorf("server failure: {}", ld::RcodeToString(r->rcode)));
      if (logging::Wanted(logging::LogLevel::Debug))
        logging::Debugln("[DNS] {} --> {} from {}", domain, msgToLogString(*r), c->Address());
      co_return std::optional<Msg>(std::move(*r));
    });
  }
  std::optional<Msg> won = co_await picker->Wait();
  if (won) co_return BatchResult{std::move(*won), true};
  if (auto first = picker->Error()) {
    // Joining keeps both errors findable with Is(), while the text names the sentinel and the
    // first failure.
    Error joined = Error::Join({ErrAllDNSRequestsFailed, *first});
    co_return BatchResult{common::Fail(Error::Wrap(fmt::format("{}, first error: {}",
                                                               ErrAllDNSRequestsFailed.Text(), first->Text()),
                                                   std::move(joined))),
                          true};
  }
  // Reached when no task left an error, as with an empty client list.
  co_return BatchResult{common::Fail(ErrAllDNSRequestsFailed), true};
}

}  // namespace dns
