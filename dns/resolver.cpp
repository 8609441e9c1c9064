/*
 * Answers DNS questions from a cache and, on a miss, through upstream clients picked by policy,
 * main group or fallback group. ExchangeContext takes whole messages: it serves a cache hit,
 * expired or not, and otherwise awaits exchangeWithoutCache, whose run function goes through a
 * singleflight group under the cache's key and stores its own answer. The address and ECH lookups
 * build a query and take the same path. Work that outlives its caller is spawned and holds the
 * resolver by shared pointer. NewResolver builds the default resolver first, because the clients
 * of the others are given it.
 */
#include "dns/resolver.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <random>
#include <variant>

#include "common/arc/arc.h"
#include "common/context_asio.h"
#include "common/lru/lru.h"
#include "common/runtime.h"
#include "dns/util.h"
#include "log/log.h"

namespace dns {

namespace asio = boost::asio;
namespace ld = lib::dns;
using common::Error;
using component::resolver::IPList;
using SystemClock = std::chrono::system_clock;

const Error ErrNoQuestion = Error::Sentinel("should have one question at least");
const Error ErrNoECHConfig = Error::Sentinel("no ECH config found in DNS records");

namespace {

constexpr int kMaxAttempts = 3;
// Seconds a SERVFAIL answer stays cached, whatever TTLs its records carry.
constexpr uint32_t kServerFailureTTL = 5;
// Stands in when the configured IPv6 wait is 0.
constexpr std::chrono::milliseconds kDefaultIPv6Wait{100};
// TXT answers under this prefix are not cached: a challenge value changes from one validation to
// the next, and a cached one would hide the new one.
constexpr std::string_view kAcmeChallengePrefix = "_acme-challenge.";

// ---- caches ----

using CacheValue = std::shared_ptr<const Msg>;

class arcCache final : public dnsCache {
 public:
  explicit arcCache(int size) : c_(common::arc::WithSize{size}) {}
  void Clear() override { c_.Clear(); }
  std::tuple<CacheValue, TimePoint, bool> GetWithExpire(const std::string& key) override {
    return c_.GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, CacheValue m, TimePoint expire) override {
    c_.SetWithExpire(key, std::move(m), expire);
  }

 private:
  common::arc::ARC<std::string, CacheValue> c_;
};

class lruCache final : public dnsCache {
 public:
  // Stale reads must stay on: FromCache decides about expiry itself and needs the expired entry to
  // answer with while a refresh runs.
  explicit lruCache(int size) : c_(common::lru::WithSize{size}, common::lru::WithStale{true}) {}
  void Clear() override { c_.Clear(); }
  std::tuple<CacheValue, TimePoint, bool> GetWithExpire(const std::string& key) override {
    return c_.GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, CacheValue m, TimePoint expire) override {
    c_.SetWithExpire(key, std::move(m), expire);
  }

 private:
  common::lru::LruCache<std::string, CacheValue> c_;
};

// ---- policies ----

using ClientList = std::vector<dnsClientPtr>;

// Many domain patterns behind one trie. The list Match returns lives inside the trie, so the
// pointer holds only while the policy does.
class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(std::shared_ptr<component::trie::DomainTrie<ClientList>> trie)
      : trie_(std::move(trie)) {}
  const ClientList* Match(const std::string& domain) const override {
    const auto* node = trie_->Search(domain);
    return node ? &node->Data() : nullptr;
  }

 private:
  std::shared_ptr<component::trie::DomainTrie<ClientList>> trie_;
};

// One matcher with one client list. Match returns a pointer to the member, valid as long as the
// policy.
class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(std::shared_ptr<const constant::DomainMatcher> matcher, ClientList clients)
      : matcher_(std::move(matcher)), dnsClients_(std::move(clients)) {}
  const ClientList* Match(const std::string& domain) const override {
    return matcher_->MatchDomain(domain) ? &dnsClients_ : nullptr;
  }

 private:
  std::shared_ptr<const constant::DomainMatcher> matcher_;
  ClientList dnsClients_;
};

// Each thread has its own generator, so no lock is needed. Both ends of the range can come up: 0
// and 65535.
uint16_t RandomId() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 0xFFFF)(gen));
}

Msg NewQuery(const std::string& host, uint16_t type) {
  Msg m;
  m.SetQuestion(ld::Fqdn(host), type);
  m.id = RandomId();
  return m;
}

// localtime_r takes the C library's time-zone lock; a cache hit logs the expiry in local time, so each
// thread reads its UTC offset at most once a minute and formats with gmtime_r.
std::string LocalTimeText(SystemClock::time_point t) {
  thread_local std::time_t offset_read_at = 0;
  thread_local long offset = 0;
  const std::time_t now = SystemClock::to_time_t(SystemClock::now());
  // The first call on a thread always reads the offset, as 0 lies far more than 60 seconds back.
  // The second test catches a clock that was set back, which would otherwise keep the old offset
  // until time caught up.
  if (now - offset_read_at >= 60 || now < offset_read_at) {
    std::tm local{};
    localtime_r(&now, &local);
    offset = local.tm_gmtoff;
    offset_read_at = now;
  }
  // Shifting the time and then formatting it as UTC gives local time: 10:00 UTC with an offset of
  // 7200 prints 12:00.
  std::time_t tt = SystemClock::to_time_t(t) + offset;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---- building ----

// Equal servers anywhere in one configuration share one client.
class ClientTable {
 public:
  explicit ClientTable(component::resolver::ResolverPtr r) : r_(std::move(r)) {}
  // Gives the clients in the order of the servers. A server that yields no client is left out and
  // not remembered, so the result may be shorter than the input, or empty. A server listed twice
  // appears twice, as the same client.
  ClientList Clients(const std::vector<NameServer>& servers) {
    ClientList out;
    for (const auto& s : servers) {
      auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& e) { return e.first.Equal(s); });
      if (it != table_.end()) {
        out.push_back(it->second);
        continue;
      }
      // Built one server at a time, so that the client can be stored beside the server it belongs
      // to.
      auto built = transform({s}, r_);
      if (built.empty() || !built.front()) continue;
      table_.emplace_back(s, built.front());
      out.push_back(built.front());
    }
    return out;
  }

 private:
  component::resolver::ResolverPtr r_;
  std::vector<std::pair<NameServer, dnsClientPtr>> table_;
};

// Keeps the configured order between patterns and matchers while packing neighbouring patterns
// into one trie. Patterns a and b, matcher M, then pattern c become three policies: a trie of a
// and b, M, a trie of c. Within a trie its own search decides, not the order of the list.
std::shared_ptr<const PolicyList> BuildPolicies(const std::vector<Policy>& policies, ClientTable& table) {
  auto out = std::make_shared<PolicyList>();
  std::shared_ptr<component::trie::DomainTrie<ClientList>> pending;
  // Ends the current run of patterns. Without one it does nothing, so it may be called before each
  // matcher and again at the end.
  auto close = [&] {
    if (!pending) return;
    pending->Optimize();
    out->push_back(std::make_shared<domainTriePolicy>(std::move(pending)));
    pending.reset();
  };
  for (const auto& p : policies) {
    ClientList clients = table.Clients(p.NameServers);
    if (p.Matcher) {
      // The patterns listed before this matcher must go into the list first, since matchPolicy
      // takes the first match.
      close();
      out->push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, std::move(clients)));
      continue;
    }
    if (!pending) pending = std::make_shared<component::trie::DomainTrie<ClientList>>();
    (void)pending->Insert(p.Domain, std::move(clients));  // a bad pattern is left out
  }
  // Patterns after the last matcher are still pending here and would be lost without this call.
  close();
  return out;
}

}  // namespace

std::shared_ptr<dnsCache> newCache(const std::string& algorithm, int size) {
  if (size == 0) size = 4096;
  if (algorithm == "arc") return std::make_shared<arcCache>(size);
  return std::make_shared<lruCache>(size);
}

// A missing policy list becomes an empty one, so matchPolicy can dereference it unchecked. The
// cache gets no such default and must be given.
Resolver::Resolver(Parts p)
    : ipv6_(p.ipv6),
      ipv6Timeout_(p.ipv6Timeout),
      main_(std::move(p.main)),
      fallback_(std::move(p.fallback)),
      fallbackDomainFilters_(std::move(p.fallbackDomainFilters)),
      fallbackIPFilters_(std::move(p.fallbackIPFilters)),
      cache_(std::move(p.cache)),
      policy_(p.policy ? std::move(p.policy) : std::make_shared<const PolicyList>()),
      defaultResolver_(std::move(p.defaultResolver)),
      now_(std::move(p.now)) {}

SystemClock::time_point Resolver::now() const {
  // Whole seconds, as the caches keep expiry times.
  auto t = now_ ? now_() : SystemClock::now();
  return std::chrono::floor<std::chrono::seconds>(t);
}

void Resolver::ClearCache() { cache_->Clear(); }

// The recursion ends one level down, as the default resolver NewResolver makes has no default of
// its own.
void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

// A policy that matches but has no clients is passed over and the search goes on, so a non-null
// result is never an empty list. The list belongs to the policy and lives as long as this
// resolver.
const ClientList* Resolver::matchPolicy(const Msg& m) const {
  if (policy_->empty()) return nullptr;
  const std::string domain = MsgDomain(m);
  if (domain.empty()) return nullptr;
  for (const auto& p : *policy_) {
    const ClientList* clients = p->Match(domain);
    if (clients && !clients->empty()) return clients;
  }
  return nullptr;
}

// True when the main group must not see the question at all. It takes both a fallback group and a
// matching domain filter.
bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty()) return false;
  const std::string domain = MsgDomain(m);
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters_)
    if (f->MatchDomain(domain)) return true;
  return false;
}

void Resolver::putMsgToCache(const std::string& key, const ld::Question& q, const Msg& m) {
  if (q.qtype == ld::TypeTXT && q.name.starts_with(kAcmeChallengePrefix)) {
    logging::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", q.name);
    return;
  }
  // The message is still to be handed to the callers, so the OPT record is removed from a copy.
  auto copy = std::make_shared<Msg>(m);
  // OPT describes one exchange between two hosts and its TTL field carries flags, not a lifetime.
  // It must go before the TTLs are gathered below.
  std::erase_if(copy->extra, [](const ld::RR& rr) { return rr.rrtype == ld::TypeOPT; });
  uint32_t ttl = kServerFailureTTL;
  // Other answers live as long as their shortest-lived record, over all three sections: TTLs of
  // 300, 60 and 120 give 60.
  if (copy->rcode != ld::RcodeServerFailure) {
    std::vector<ld::RR> all;
    all.reserve(copy->answer.size() + copy->ns.size() + copy->extra.size());
    for (const auto* s : {&copy->answer, &copy->ns, &copy->extra})
      all.insert(all.end(), s->begin(), s->end());
    ttl = minimalTTL(all);
  }
  // Nothing is stored, and an older entry under the key stays as it is.
  if (ttl == 0) return;
  cache_->SetWithExpire(key, std::move(copy), now() + std::chrono::seconds(ttl));
}

std::optional<std::pair<Msg, bool>> Resolver::FromCache(const std::string& key, const Msg& m,
                                                        bool fresh_only) {
  auto [cached, expire, found] = cache_->GetWithExpire(key);
  if (!found || !cached) return std::nullopt;
  const auto t = now();
  // Tested before the message is copied, so an expired entry costs a fresh-only caller no copy.
  if (fresh_only && expire < t) return std::nullopt;
  // The cached message is shared and const; the TTLs are changed in this copy.
  std::optional<std::pair<Msg, bool>> out(std::in_place, *cached, false);
  Msg& copy = out->first;
  // The line's operands cost more than the hit itself: built only when the line goes anywhere.
  if (logging::Wanted(logging::LogLevel::Debug)) {
    logging::Debugln("[DNS] cache hit {} --> {}, expire at {}", MsgDomain(m), msgToLogString(copy),
                     LocalTimeText(expire));
  }
  // An entry expiring at second 160 passes on 30 seconds at 130 and 0 at 160, where it still
  // counts as fresh. From 161 it is expired and gets TTL 1, so that the client soon asks again and
  // can meet the refreshed answer.
  if (expire < t) {
    setMsgTTL(copy, 1);
    out->second = true;
  } else {
    updateMsgTTL(copy, static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(expire - t).count()));
  }
  return out;
}

// Neither waits nor starts any work. Nothing means the caller has to go through ExchangeContext.
std::optional<Msg> Resolver::CachedAnswer(const Msg& m) {
  if (m.question.empty()) return std::nullopt;
  // An expired entry is left to ExchangeContext, which also starts its refresh.
  auto hit = FromCache(QuestionKey(m.question[0]), m, true);
  if (!hit) return std::nullopt;
  return std::move(hit->first);
}

Task<Result<Msg>> Resolver::ExchangeContext(Context ctx, Msg m) {
  if (m.question.empty()) co_return common::Fail(ErrNoQuestion);
  const std::string key = QuestionKey(m.question[0]);
  bool refresh = false;
  Result<Msg> r{Msg{}};
  if (auto hit = FromCache(key, m, false)) {
    refresh = hit->second;
    r = std::move(hit->first);
  } else {
    // Passes a copy of the message, because startRefresh below may still need it.
    r = co_await exchangeWithoutCache(ctx, m);
  }
  // Two cases ask again in the background: an expired hit, and a caller whose time ran out or who
  // left. In the second the answer still reaches the cache for the next query. Other errors start
  // no refresh here.
  if (refresh || (!r && (r.error().Is(common::errors::ErrDeadlineExceeded) ||
                         r.error().Is(common::errors::ErrCanceled)))) {
    startRefresh(std::move(m));
  }
  co_return r;
}

namespace {

// A cancelled wait ends as an error code instead of an exception, so the sleep can lose a race
// against a receive quietly.
Task<void> SleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

using AAAAChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<IPList>)>;

// Owns all it uses, since LookupIP may return before it ends. A failed lookup is sent as an empty
// optional, which tells the receiver at once instead of leaving it to its timer.
Task<void> AAAATask(std::shared_ptr<Resolver> self, Context ctx, std::string host,
                    std::shared_ptr<AAAAChannel> ch) {
  auto r = co_await self->LookupIPv6(ctx, std::move(host));
  std::optional<IPList> list;
  if (r) list = std::move(*r);
  ch->try_send(boost::system::error_code(), std::move(list));
}

}  // namespace

void Resolver::startRefresh(Msg m) { common::Spawn(refreshTask(shared_from_this(), std::move(m))); }

// Runs under a context of its own, as the caller's may already have ended. The answer is dropped
// here; the run has put it into the cache.
Task<void> Resolver::refreshTask(std::shared_ptr<Resolver> self, Msg m) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), component::resolver::DefaultDNSTimeout);
  (void)co_await self->exchangeWithoutCache(ctx, std::move(m));
  cancel();
}

// Nobody reads the returned channel: a retry serves only to fill the cache.
void Resolver::startRetry(const std::string& key, const runFunc& run) {
  (void)group_.DoChan(common::CurrentLoop().get_executor(), key, run);
}

// Takes the place of a caller that left before its run ended, and starts the retry that caller
// would have started.
Task<void> Resolver::watchTask(std::shared_ptr<Resolver> self, std::shared_ptr<runChan> ch, std::string key,
                               runFunc run) {
  using namespace asio::experimental::awaitable_operators;
  // A run ends within its own 5 s; the bound only keeps this task from waiting on a result that the
  // abandoning caller's receive took as it was cancelled.
  auto receive = ch->async_receive(asio::as_tuple(asio::use_awaitable));
  auto sleep = SleepFor(2 * component::resolver::DefaultDNSTimeout);
  auto v = co_await (std::move(receive) || std::move(sleep));
  // Index 1 means the timer won and there is no result to judge.
  if (v.index() != 0) co_return;
  auto& [ec, res] = std::get<0>(v);
  // Retries only when the run finished with a failed exchange, its result went to no other caller,
  // and attempts remain.
  if (ec || res.Err || !res.Val.err || res.Shared || res.Val.attempt >= kMaxAttempts) co_return;
  self->startRetry(key, run);
}

// The message must have a question, which ExchangeContext has checked. Starts or joins the
// exchange for it, then waits for the result or the end of `ctx`, whichever comes first.
Task<Result<Msg>> Resolver::exchangeWithoutCache(Context ctx, Msg m) {
  using namespace asio::experimental::awaitable_operators;
  const ld::Question q = m.question[0];
  const std::string key = QuestionKey(q);
  // Runs of this call never overlap (one key, one run at a time), so the counter has one writer at once.
  auto attempt = std::make_shared<std::atomic<int>>(0);
  auto msg = std::make_shared<const Msg>(std::move(m));
  std::shared_ptr<Resolver> self = shared_from_this();
  // May run after this call has returned, as a retry or for callers that joined, so it captures by
  // value and shared pointer, never by reference.
  runFunc run = [self, msg, q, key, attempt]() -> Task<common::Result<runResult>> {
    // The run's time limit does not depend on the caller's context: a caller that leaves must not
    // end the exchange for the others waiting on it.
    auto [rctx, cancel] = Context::WithTimeout(Context::Background(), component::resolver::DefaultDNSTimeout);
    Result<Msg> r{Msg{}};
    bool store = true;
    // Only address questions can reach the fallback group. Others go to the matching policy's
    // clients or the main group, and there the batch decides whether the answer may be stored.
    if (isIPRequest(q)) {
      r = co_await self->ipExchange(rctx, *msg);
    } else {
      const ClientList* policy = self->matchPolicy(*msg);
      ClientList clients = policy ? *policy : self->main_;
      BatchResult b = co_await batchExchange(rctx, std::move(clients), *msg);
      r = std::move(b.msg);
      store = b.cache;
    }
    cancel();
    if (!r) {
      // A failed exchange travels as a value, so that its attempt number comes along; the first
      // failure carries 0.
      runResult failed{Msg{}, r.error(), attempt->fetch_add(1)};
      co_return failed;
    }
    if (store) self->putMsgToCache(key, q, *r);
    runResult ok{std::move(*r), std::nullopt, 0};
    co_return ok;
  };

  auto ex = co_await asio::this_coro::executor;
  // If a run for this key is already under way, its result is shared and `run` is not started.
  std::shared_ptr<runChan> ch = group_.DoChan(ex, key, run);
  std::optional<common::singleflight::Result<runResult>> got;
  std::optional<Error> ended;
  {
    auto receive = ch->async_receive(asio::as_tuple(asio::use_awaitable));
    auto done = common::Wait(ctx);
    auto v = co_await (std::move(receive) || std::move(done));
    if (v.index() == 0) {
      auto& [ec, res] = std::get<0>(v);
      if (!ec) got = std::move(res);
    } else {
      ended = std::get<1>(v);
    }
  }
  // The context may end just as the result arrives. One already lying in the channel is taken
  // rather than thrown away.
  if (!got) {
    ch->try_receive([&got](boost::system::error_code ec, common::singleflight::Result<runResult> res) {
      if (!ec) got = std::move(res);
    });
  }
  if (!got) {
    common::Spawn(watchTask(self, ch, key, run));
    co_return common::Fail(ended.value_or(common::errors::ErrCanceled));
  }
  common::singleflight::Result<runResult>& res = *got;
  if (res.Err) co_return common::Fail(*res.Err);  // the run itself broke: no retry
  if (res.Val.err) {
    // The caller gets the error at once and does not wait for the retry. A shared failure starts
    // none here, so callers that joined do not each start one.
    if (!res.Shared && res.Val.attempt < kMaxAttempts) startRetry(key, run);
    co_return common::Fail(*res.Val.err);
  }
  co_return std::move(res.Val.msg);
}

// Tries a matching policy, then the fallback-only domains, then main before fallback. The first
// two are final: their result is returned even when it is an error. The groups are asked in turn
// under the same context, so a slow main group leaves the fallback less time.
Task<Result<Msg>> Resolver::ipExchange(Context ctx, Msg m) {
  if (const ClientList* policy = matchPolicy(m)) {
    ClientList clients = *policy;
    BatchResult b = co_await batchExchange(ctx, std::move(clients), m);
    co_return std::move(b.msg);
  }
  if (shouldOnlyQueryFallback(m)) {
    BatchResult b = co_await batchExchange(ctx, fallback_, m);
    co_return std::move(b.msg);
  }
  BatchResult main = co_await batchExchange(ctx, main_, m);
  if (fallback_.empty()) co_return std::move(main.msg);
  if (main.msg) {
    auto ips = msgToIP(*main.msg);
    bool flagged = false;
    // One flagged address is enough to reject the whole answer of the main group.
    for (const auto& ip : ips) {
      for (const auto& f : fallbackIPFilters_) {
        if (f->MatchIp(ip)) {
          flagged = true;
          break;
        }
      }
      if (flagged) break;
    }
    // An answer without addresses goes on to the fallback group too, like a failure.
    if (!ips.empty() && !flagged) co_return std::move(main.msg);
  }
  // From here the fallback's result counts, error or not; main's is dropped.
  BatchResult fb = co_await batchExchange(ctx, fallback_, m);
  co_return std::move(fb.msg);
}

Task<Result<IPList>> Resolver::lookupIP(Context ctx, std::string host, uint16_t type) {
  if (auto ip = common::IP::Parse(host)) {
    const common::IP unmapped = ip->Unmap();
    if (type == ld::TypeAAAA && !unmapped.Is4()) co_return IPList{*ip};
    if (type == ld::TypeA && unmapped.Is4()) co_return IPList{unmapped};
    co_return common::Fail(component::resolver::ErrIPVersion);
  }
  auto query = NewQuery(host, type);
  auto r = co_await ExchangeContext(ctx, std::move(query));
  if (!r) co_return common::Fail(r.error());
  IPList ips = msgToIP(*r);
  if (ips.empty()) co_return common::Fail(component::resolver::ErrIPNotFound);
  co_return ips;
}

// Asks for both families at once but waits fully only for A; AAAA then gets a short extra time.
// With 100 ms and A done after 40 ms, an AAAA answer at 120 ms is included and one at 200 ms is
// not. A late AAAA lookup goes on and can still fill the cache.
Task<Result<IPList>> Resolver::LookupIP(Context ctx, std::string host) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Room for one item lets the AAAA task send and finish even when nobody is receiving yet or any
  // more.
  auto ch = std::make_shared<AAAAChannel>(ex, 1);
  common::Spawn(AAAATask(shared_from_this(), ctx, host, ch));
  auto a = co_await lookupIP(ctx, host, ld::TypeA);
  // The clock starts here, after the A lookup has ended, not when the AAAA lookup began.
  asio::steady_timer timer(ex, ipv6Timeout_.count() > 0 ? ipv6Timeout_ : kDefaultIPv6Wait);
  auto receive = ch->async_receive(asio::as_tuple(asio::use_awaitable));
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto v = co_await (std::move(receive) || std::move(wait));
  IPList out;
  if (a) out = std::move(*a);
  if (v.index() == 0) {
    auto& [ec, list] = std::get<0>(v);
    if (!ec && list) {
      // IPv4 addresses stay in front.
      out.insert(out.end(), list->begin(), list->end());
    } else if (!a) {
      co_return common::Fail(component::resolver::ErrIPNotFound);
    }
  }
  // Never an empty list without an error: an A failure whose AAAA half came too late is that failure.
  if (out.empty()) co_return common::Fail(a ? component::resolver::ErrIPNotFound : a.error());
  co_return out;
}

Task<Result<IPList>> Resolver::LookupIPv4(Context ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), ld::TypeA);
}

Task<Result<IPList>> Resolver::LookupIPv6(Context ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), ld::TypeAAAA);
}

// Returns the raw bytes of the first ECH parameter found in the HTTPS records, in answer order.
// Records without one are passed over.
Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(Context ctx, std::string host) {
  auto query = NewQuery(host, ld::TypeHTTPS);
  auto r = co_await ExchangeContext(ctx, std::move(query));
  if (!r) co_return common::Fail(r.error());
  for (const auto& rr : r->answer) {
    if (rr.rrtype != ld::TypeHTTPS) continue;
    const auto* svcb = std::get_if<ld::SVCB>(&rr.data);
    if (!svcb) continue;
    for (const auto& p : svcb->params)
      if (p.key == ld::SvcECH) co_return p.value;
  }
  co_return common::Fail(ErrNoECHConfig);
}

// ---- Resolvers ----

void Resolvers::ClearCache() {
  // The proxy and direct resolvers are null when no servers are configured for them.
  for (const auto* r : {&Resolver, &ProxyResolver, &DirectResolver})
    if (*r) (*r)->ClearCache();
}

// A client shared by several of the resolvers is reset once for each that lists it.
void Resolvers::ResetConnection() {
  for (const auto* r : {&Resolver, &ProxyResolver, &DirectResolver})
    if (*r) (*r)->ResetConnection();
}

Task<Result<Msg>> Resolvers::ExchangeContext(Context ctx, Msg m) {
  // The main resolver's task itself: a frame less per query. It lives as long as this object.
  return Resolver->ExchangeContext(std::move(ctx), std::move(m));
}
// This and the lookups below use the main resolver unchecked. NewResolver always sets it; a
// hand-made object must do so before the first call.
std::optional<Msg> Resolvers::CachedAnswer(const Msg& m) { return Resolver->CachedAnswer(m); }
Task<Result<IPList>> Resolvers::LookupIP(Context ctx, std::string host) {
  co_return co_await Resolver->LookupIP(std::move(ctx), std::move(host));
}
Task<Result<IPList>> Resolvers::LookupIPv4(Context ctx, std::string host) {
  co_return co_await Resolver->LookupIPv4(std::move(ctx), std::move(host));
}
Task<Result<IPList>> Resolvers::LookupIPv6(Context ctx, std::string host) {
  co_return co_await Resolver->LookupIPv6(std::move(ctx), std::move(host));
}
Task<Result<std::vector<uint8_t>>> Resolvers::ResolveECH(Context ctx, std::string host) {
  co_return co_await Resolver->ResolveECH(std::move(ctx), std::move(host));
}

std::shared_ptr<Resolvers> NewResolver(Config c) {
  const std::chrono::milliseconds timeout(c.IPv6Timeout);
  // Called once per resolver, so each has its own cache and one never answers from what another
  // stored.
  auto base = [&] {
    dns::Resolver::Parts p;
    p.ipv6Timeout = timeout;
    p.cache = newCache(c.CacheAlgorithm, c.CacheMaxSize);
    p.now = c.Now;
    return p;
  };

  dns::Resolver::Parts dp = base();
  // These clients get no resolver, as none exists yet. All other clients are given the one built
  // here.
  dp.main = transform(c.Default, nullptr);
  auto default_resolver = std::make_shared<dns::Resolver>(std::move(dp));

  ClientTable table(default_resolver);
  dns::Resolver::Parts mp = base();
  mp.ipv6 = c.IPv6;
  mp.main = table.Clients(c.Main);
  mp.policy = BuildPolicies(c.Policy, table);
  mp.defaultResolver = default_resolver;
  // Without fallback servers the filters are left out as well.
  if (!c.Fallback.empty()) {
    mp.fallback = table.Clients(c.Fallback);
    mp.fallbackIPFilters = c.FallbackIPFilter;
    mp.fallbackDomainFilters = c.FallbackDomainFilter;
  }
  // Kept now because `mp` is moved away before the direct resolver may need the list.
  auto main_policy = mp.policy;
  auto out = std::make_shared<Resolvers>();
  out->Resolver = std::make_shared<dns::Resolver>(std::move(mp));

  if (!c.ProxyServer.empty()) {
    dns::Resolver::Parts pp = base();
    pp.ipv6 = c.IPv6;
    pp.main = table.Clients(c.ProxyServer);
    pp.policy = BuildPolicies(c.ProxyServerPolicy, table);
    out->ProxyResolver = std::make_shared<dns::Resolver>(std::move(pp));
  }
  if (!c.DirectServer.empty()) {
    dns::Resolver::Parts dr = base();
    dr.ipv6 = c.IPv6;
    dr.main = table.Clients(c.DirectServer);
    // Shares the main resolver's policies. Otherwise the direct resolver has none and asks its own
    // servers for every name.
    if (c.DirectFollowPolicy) dr.policy = main_policy;
    out->DirectResolver = std::make_shared<dns::Resolver>(std::move(dr));
  }
  return out;
}

}  // namespace dns
