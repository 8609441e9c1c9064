/*
 * Checks caching, sharing of exchanges, fallback, policies and address lookups of the resolver
 * without a network. Most tests build a `Resolver` with `Make` from fake clients that count their
 * calls and a clock moved by hand, then compare the answers and the counts. The `NewResolverTest`
 * cases go through `NewResolver` and a `Config` instead, to cover how servers and policies are put
 * together. Refreshes and repeated runs happen in the background on real time, so tests poll for
 * them with `Eventually`, or sleep briefly to show that no further call follows.
 */
#include "dns/resolver.h"

#include <gtest/gtest.h>

#include <thread>

#include "dns/dns_testutil.h"
#include "dns/util.h"
#include "test/kit/clock.h"
#include "test/kit/fake_matchers.h"

namespace dns {
namespace {

namespace ld = lib::dns;
using namespace std::chrono_literals;
using common::Context;
using component::resolver::IPList;
using testkit::PrefixMatcher;
using testkit::SuffixMatcher;
using testutil::Answering;
using testutil::ARecord;
using testutil::Await;
using testutil::FakeClient;
using testutil::Query;
using testutil::ReplyWith;

// Goes straight to `Resolver::Parts`, so a test can hand in its own clients. `more` runs last and
// can add to or replace what was set before it.
std::shared_ptr<Resolver> Make(std::vector<dnsClientPtr> main, testkit::ManualSystemClock& clock,
                               std::vector<dnsClientPtr> fallback = {},
                               std::function<void(Resolver::Parts&)> more = nullptr) {
  Resolver::Parts p;
  p.main = std::move(main);
  p.fallback = std::move(fallback);
  // Each resolver gets a new cache, so call counts do not depend on earlier resolvers. Size 0
  // stands for the default bound, which `CacheChoice` finds to be 4096.
  p.cache = newCache("", 0);
  p.now = clock.Fn();
  if (more) more(p);
  return std::make_shared<Resolver>(std::move(p));
}

Result<Msg> Ask(const std::shared_ptr<Resolver>& r, const std::string& name, uint16_t type = ld::TypeA,
                Context ctx = Context::Background()) {
  return Await(r->ExchangeContext(ctx, Query(name, type)));
}

std::vector<uint32_t> AnswerTTLs(const Msg& m) {
  std::vector<uint32_t> out;
  for (const auto& rr : m.answer) out.push_back(rr.ttl);
  return out;
}

// Answers A questions with 192.0.2.1 (TTL 60) and 192.0.2.2 (TTL 120).
std::shared_ptr<FakeClient> TwoRecords() {
  // The name is taken from the question, so one client serves differently named questions. The
  // unequal TTLs show whether a time belongs to the record or to the whole entry.
  return Answering("two", [](const Msg& q) {
    return ReplyWith(q, 0, {ARecord(q.question[0].name, 60, 1), ARecord(q.question[0].name, 120, 2)});
  });
}

TEST(ResolverCacheTest, CountsDownThenServesStaleAndRefreshes) {
  testkit::ManualSystemClock clock;
  auto up = TwoRecords();
  auto r = Make({up}, clock);
  ASSERT_TRUE(Ask(r, "a.test."));
  // Each record counts down by itself: 60 - 10 = 50 and 120 - 10 = 110.
  clock.Advance(std::chrono::seconds(10));
  auto hit = Ask(r, "a.test.");
  ASSERT_TRUE(hit);
  EXPECT_EQ(AnswerTTLs(*hit), (std::vector<uint32_t>{50, 110}));
  EXPECT_EQ(up->calls.load(), 1);

  clock.Advance(std::chrono::seconds(51));  // past the 60 s lifetime
  // At 61 s the second record would have 59 s left, but the entry lives only as long as its
  // shortest TTL. Both records are therefore stale and reported with 1.
  auto stale = Ask(r, "a.test.");
  ASSERT_TRUE(stale);
  EXPECT_EQ(AnswerTTLs(*stale), (std::vector<uint32_t>{1, 1}));
  ASSERT_TRUE(testkit::Eventually([&] { return up->calls.load() == 2; }));  // the background refresh
  // The call is counted before its answer is stored, so a second wait is needed. The clock stands
  // still, hence the refreshed records show their full 60 and 120.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto fresh = Ask(r, "a.test.");
    return fresh && AnswerTTLs(*fresh) == std::vector<uint32_t>{60, 120};
  }));
}

TEST(ResolverCacheTest, ConcurrentStaleHitsShareOneRefresh) {
  testkit::ManualSystemClock clock;
  // The client's coroutine shares ownership of the flag, so a refresh that is still running when
  // the test returns does not read a dead local.
  auto held = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& hold = *held;
  // Once `hold` is set, answers wait until it is cleared: the refresh stays in flight for every hit.
  auto up = std::make_shared<FakeClient>("held", [held](Context, Msg q) -> Task<Result<Msg>> {
    while (*held) co_await testkit::Sleep(5ms);
    co_return ReplyWith(q, 0, {ARecord(q.question[0].name, 60, 1)});
  });
  auto r = Make({up}, clock);
  ASSERT_TRUE(Ask(r, "a.test."));
  // Set only after the first fill, which would otherwise wait for the flag without end.
  hold = true;
  clock.Advance(std::chrono::seconds(100));
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&] {
      auto stale = Ask(r, "a.test.");
      EXPECT_TRUE(stale && AnswerTTLs(*stale) == std::vector<uint32_t>{1});
    });
  // Joined before `hold` is cleared, so all eight hits come while a started refresh cannot have
  // finished.
  for (auto& t : askers) t.join();
  ASSERT_TRUE(testkit::Eventually([&] { return up->calls.load() >= 2; }));
  hold = false;
  // Gives a surplus refresh time to show up. The expected 2 calls are the fill and one refresh for
  // the eight hits.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up->calls.load(), 2);
}

TEST(ResolverCacheTest, WhatIsStoredAndForHowLong) {
  // `lifetime` drives the checks: with 0 the second question must reach the client again,
  // otherwise the entry is tested just before and just after that many seconds.
  struct Case {
    const char* name;
    uint16_t type;
    std::function<Msg(const Msg&)> answer;
    int64_t lifetime;  // 0: never stored
  };
  auto soa = [](const Msg& q) {
    Msg m = ReplyWith(q, ld::RcodeNameError);
    // The record's TTL and the SOA minimum, its last field, are both 300, and so is the expected
    // lifetime. The same NXDOMAIN without an SOA, as for nx.test., is not stored.
    m.ns = {ld::NewRR("test.", 300, ld::SOA{"ns.test.", "admin.test.", 1, 2, 3, 4, 300})};
    return m;
  };
  auto with_opt = [](const Msg& q) {
    Msg m = ReplyWith(q, 0, {ARecord(q.question[0].name, 60, 1)});
    // If this TTL counted towards the shortest one, the lifetime would be 0 and the answer would
    // not be stored, although its A record allows 60 s.
    m.extra.push_back(ld::NewOPT(1232));  // its TTL field is 0
    return m;
  };
  // Both challenge names get this same record with a TTL of 60, so only the spelling of the name
  // differs: the lower-case prefix keeps an answer out of the cache, the upper-case one does not.
  auto txt = [](const Msg& q) {
    return ReplyWith(q, 0, {ld::NewRR(q.question[0].name, 60, ld::TXT{{"t"}})});
  };
  const Case cases[] = {
      {"ttl0.test.", ld::TypeA, [](const Msg& q) { return ReplyWith(q, 0, {ARecord("ttl0.test.", 0, 1)}); },
       0},
      {"nx.test.", ld::TypeA, [](const Msg& q) { return ReplyWith(q, ld::RcodeNameError); }, 0},
      {"nxsoa.test.", ld::TypeA, soa, 300},
      {"opt.test.", ld::TypeA, with_opt, 60},
      {"_acme-challenge.x.test.", ld::TypeTXT, txt, 0},
      {"_ACME-CHALLENGE.x.test.", ld::TypeTXT, txt, 60},
  };
  for (const auto& c : cases) {
    testkit::ManualSystemClock clock;
    auto up = Answering("up", c.answer);
    auto r = Make({up}, clock);
    auto first = Ask(r, c.name, c.type);
    ASSERT_TRUE(first) << c.name;
    auto second = Ask(r, c.name, c.type);
    ASSERT_TRUE(second);
    EXPECT_EQ(up->calls.load(), c.lifetime == 0 ? 2 : 1) << c.name;
    if (c.lifetime == 0) continue;
    // `second` was read from the cache, so this shows that the OPT record does not survive there.
    for (const auto& rr : second->extra) EXPECT_NE(rr.rrtype, ld::TypeOPT) << c.name;
    // For a lifetime of 60 this asks at 59 s, still fresh, and the next step asks at 61 s, which
    // is stale.
    clock.Advance(std::chrono::seconds(c.lifetime - 1));
    ASSERT_TRUE(Ask(r, c.name, c.type));
    EXPECT_EQ(up->calls.load(), 1) << c.name;  // still fresh: no refresh started
    clock.Advance(std::chrono::seconds(2));
    auto stale = Ask(r, c.name, c.type);
    ASSERT_TRUE(stale);
    // The authority section is checked as well because nxsoa.test. has no answer records, and its
    // SOA is what carries the time.
    for (const auto* s : {&stale->answer, &stale->ns})
      for (const auto& rr : *s) EXPECT_EQ(rr.ttl, 1u) << c.name;
  }
}

TEST(ResolverCacheTest, KeysKeepLetterCase) {
  testkit::ManualSystemClock clock;
  auto up = TwoRecords();
  auto r = Make({up}, clock);
  // The first pass fills one entry for each spelling and the second pass hits both, which makes 2
  // calls. Keys folded to one case would give 1.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Ask(r, "Example.COM."));
    ASSERT_TRUE(Ask(r, "example.com."));
  }
  EXPECT_EQ(up->calls.load(), 2);
  r->ClearCache();
  ASSERT_TRUE(Ask(r, "example.com."));
  EXPECT_EQ(up->calls.load(), 3);
}

TEST(ResolverCacheTest, CacheChoice) {
  auto m = std::make_shared<const Msg>(Query("a.test.", 1));
  for (const char* alg : {"arc", "lru", ""}) {
    auto c = newCache(alg, 0);
    // The 5000 different keys overflow the 4096 places, so 904 entries are pushed out. The expiry
    // is the clock's epoch, long past, and yet the rest must be found: serving stale answers
    // depends on that.
    for (int i = 0; i < 5000; ++i)
      c->SetWithExpire("k" + std::to_string(i), m, std::chrono::system_clock::time_point{});
    int found = 0;
    for (int i = 0; i < 5000; ++i) found += std::get<2>(c->GetWithExpire("k" + std::to_string(i)));
    EXPECT_EQ(found, 4096) << alg;  // bounded by the default size, expired entries still readable
  }
}

TEST(ResolverFlightTest, ConcurrentQuestionsShareOneExchange) {
  testkit::ManualSystemClock clock;
  auto up = std::make_shared<FakeClient>("slow", [](Context, Msg q) -> Task<Result<Msg>> {
    // Keeps the first exchange open while the other threads arrive. A thread that comes even later
    // finds the answer in the cache, so the count stays 1 either way.
    co_await testkit::Sleep(100ms);
    co_return ReplyWith(q, 0, {ARecord(q.question[0].name, 60, 1)});
  });
  auto r = Make({up}, clock);
  std::vector<std::thread> askers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    askers.emplace_back([&] {
      auto a = Ask(r, "a.test.");
      if (a && a->answer.size() == 1) ++ok;
    });
  for (auto& t : askers) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(up->calls.load(), 1);
}

TEST(ResolverFlightTest, AbandonedQuestionStillLandsInTheCache) {
  testkit::ManualSystemClock clock;
  auto up = std::make_shared<FakeClient>("slow", [](Context, Msg q) -> Task<Result<Msg>> {
    co_await testkit::Sleep(300ms);
    co_return ReplyWith(q, 0, {ARecord(q.question[0].name, 60, 1)});
  });
  auto r = Make({up}, clock);
  // The caller gives up after 50 ms while the client needs 300 ms. The caller gets its deadline
  // error, and the exchange goes on without it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto abandoned = Ask(r, "a.test.", ld::TypeA, ctx);
  cancel();
  ASSERT_FALSE(abandoned);
  EXPECT_TRUE(abandoned.error().Is(common::errors::ErrDeadlineExceeded));
  ASSERT_TRUE(testkit::Eventually([&] { return up->calls.load() >= 1; }));
  // Longer than the client's 300 ms, so the answer is stored by now. The manual clock has not
  // moved, so the next question finds it fresh.
  std::this_thread::sleep_for(400ms);
  auto later = Ask(r, "a.test.");
  ASSERT_TRUE(later);
  EXPECT_EQ(up->calls.load(), 1);  // the background refresh joined the run in flight
}

TEST(ResolverFlightTest, UnsharedFailureRunsOnceMore) {
  testkit::ManualSystemClock clock;
  // The only caller gets the error of the first run, and the failed run is then repeated once in
  // the background, which makes 2 calls. The sleep further down shows that the second failure does
  // not lead to a third run.
  auto up = Answering("bad", [](const Msg& q) { return ReplyWith(q, ld::RcodeServerFailure); });
  auto r = Make({up}, clock);
  auto a = Ask(r, "a.test.");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");
  ASSERT_TRUE(testkit::Eventually([&] { return up->calls.load() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up->calls.load(), 2);
  // Failures are never cached.
  EXPECT_FALSE(Ask(r, "a.test."));
}

TEST(ResolverTest, MessageWithoutQuestionFails) {
  testkit::ManualSystemClock clock;
  auto r = Make({TwoRecords()}, clock);
  auto a = Await(r->ExchangeContext(Context::Background(), Msg{}));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrNoQuestion));
}

TEST(ResolverFallbackTest, FilterAndDomainDecideWhoIsAsked) {
  auto answering = [](std::string name, uint8_t last) {
    return Answering(std::move(name), [last](const Msg& q) {
      return ReplyWith(q, 0, {ld::NewRR(q.question[0].name, 60, ld::A{{10, 0, 0, last}})});
    });
  };
  auto more = [](Resolver::Parts& p) {
    p.fallbackIPFilters = {std::make_shared<PrefixMatcher>("10.0.0.0/24")};
    p.fallbackDomainFilters = {std::make_shared<SuffixMatcher>("only-fallback.test")};
  };
  testkit::ManualSystemClock clock;
  {  // a flagged main answer: the fallback's answer, even a failing one
    auto main = answering("main", 1);
    auto fb = Answering("fb", [](const Msg& q) { return ReplyWith(q, ld::RcodeServerFailure); });
    auto r = Make({main}, clock, {fb}, more);
    EXPECT_FALSE(Ask(r, "a.test."));
    EXPECT_GE(fb->calls.load(), 1);  // a second run may follow the unshared failure
  }
  {  // an unflagged main answer stands
    auto main = Answering("main", [](const Msg& q) { return ReplyWith(q, 0, {ARecord("a.test.", 60, 1)}); });
    auto fb = answering("fb", 2);
    auto r = Make({main}, clock, {fb}, more);
    auto a = Ask(r, "a.test.");
    ASSERT_TRUE(a);
    EXPECT_EQ(msgToLogString(*a), "[192.0.2.1] A");
    // Zero calls also shows that the fallback is not asked ahead of time, alongside the main
    // group.
    EXPECT_EQ(fb->calls.load(), 0);
  }
  {  // a main answer with only a CNAME asks the fallback
    // There is no address here for the prefix filter to judge, and the answer still does not
    // stand.
    auto main = Answering("main", [](const Msg& q) {
      return ReplyWith(q, 0, {ld::NewRR("c.test.", 60, ld::CNAME{"nowhere.test."})});
    });
    auto fb = Answering("fb", [](const Msg& q) { return ReplyWith(q, 0, {ARecord("c.test.", 60, 3)}); });
    auto r = Make({main}, clock, {fb}, more);
    auto a = Ask(r, "c.test.");
    ASSERT_TRUE(a);
    EXPECT_EQ(msgToLogString(*a), "[192.0.2.3] A");
  }
  {  // a name of the domain filter never reaches the main group
    auto main = answering("main", 1);
    auto fb = Answering("fb", [](const Msg& q) { return ReplyWith(q, 0, {ARecord("x.test.", 60, 4)}); });
    auto r = Make({main}, clock, {fb}, more);
    auto a = Ask(r, "www.only-fallback.test.");
    ASSERT_TRUE(a);
    EXPECT_EQ(msgToLogString(*a), "[192.0.2.4] A");
    EXPECT_EQ(main->calls.load(), 0);
    // Non-address questions go to the main group only.
    ASSERT_TRUE(Ask(r, "www.only-fallback.test.", ld::TypeTXT));
    // The domain filter steers address questions only: the TXT question for the same name takes
    // this counter from 0 to 1.
    EXPECT_EQ(main->calls.load(), 1);
  }
}

// The server's address field holds the name of a reply code, so a test can tell from the rcode
// alone which server was chosen.
NameServer RcodeServer(const std::string& name) { return NameServer{"rcode", name, nullptr, "", {}, false}; }

TEST(NewResolverTest, PoliciesKeepTheirOrder) {
  Config c;
  c.Main = {RcodeServer("success")};
  c.Policy = {
      Policy{"+.a.com", nullptr, {RcodeServer("name_error")}},
      Policy{"", std::make_shared<SuffixMatcher>("com"), {RcodeServer("refused")}},
      Policy{"b.com", nullptr, {RcodeServer("not_implemented")}},
      Policy{"c.com", nullptr, {RcodeServer("format_error")}},
  };
  auto rs = NewResolver(c);
  // Four policies make three entries: the neighbours b.com and c.com share one trie, and the
  // matcher between them and +.a.com keeps the two tries apart. Merging across the matcher would
  // change which policy comes first.
  ASSERT_EQ(rs->Resolver->Policies()->size(), 3u);
  struct Want {
    const char* name;
    uint16_t rcode;
  };
  // The first entry that matches wins. b.com. has a policy of its own, but the matcher for "com"
  // stands before it. c.org. matches none and goes to the main server. A.COM. shows that "+."
  // covers the bare domain too, in any letter case.
  const Want wants[] = {{"www.a.com.", ld::RcodeNameError},  // the first trie before the matcher
                        {"b.com.", ld::RcodeRefused},        // the matcher before the second trie
                        {"c.org.", ld::RcodeSuccess},
                        {"A.COM.", ld::RcodeNameError}};
  for (const auto& w : wants) {
    auto a = Await(rs->ExchangeContext(Context::Background(), Query(w.name, ld::TypeTXT)));
    ASSERT_TRUE(a) << w.name;
    EXPECT_EQ(a->rcode, w.rcode) << w.name;
  }
}

TEST(NewResolverTest, RcodePolicyAnswerIsStoredOnlyForAddressQuestions) {
  testkit::ManualSystemClock clock;
  Config c;
  c.Main = {RcodeServer("success")};
  c.Policy = {Policy{"fail.test", nullptr, {RcodeServer("server_failure")}}};
  c.Now = clock.Fn();
  auto rs = NewResolver(c);
  // A cached answer keeps the id of the query that filled the cache.
  auto ask = [&](uint16_t type, uint16_t id) {
    return *Await(rs->ExchangeContext(Context::Background(), Query("fail.test.", type, id)));
  };
  Msg first = ask(ld::TypeA, 1);
  // The reply code arrives in a message here, where a SERVFAIL from an ordinary client in the main
  // group turns into an error.
  EXPECT_EQ(first.rcode, ld::RcodeServerFailure);
  // 4 s is within the 5 s lifetime, so the second A question still gets id 1. The TXT questions
  // get their own ids back, 3 and 4, although the clock does not move between them.
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(ask(ld::TypeA, 2).id, 1);  // stored for 5 s
  EXPECT_EQ(ask(ld::TypeTXT, 3).id, 3);
  EXPECT_EQ(ask(ld::TypeTXT, 4).id, 4);  // never stored
}

TEST(NewResolverTest, EqualServersShareOneClient) {
  NameServer a{"", "127.0.0.1:53", nullptr, "", {{"k", "v"}}, false};
  NameServer b = a;
  NameServer other = a;
  other.Params["k"] = "w";
  Config c;
  c.Main = {a};
  c.Fallback = {b, other};
  c.ProxyServer = {b};
  auto rs = NewResolver(c);
  // Compares client pointers, not settings: `b` equals `a` and reuses its client, while one
  // changed parameter gives `other` a client of its own. The sharing reaches across resolvers, as
  // the proxy resolver's client shows.
  EXPECT_EQ(rs->Resolver->Main()[0], rs->Resolver->Fallback()[0]);
  EXPECT_NE(rs->Resolver->Main()[0], rs->Resolver->Fallback()[1]);
  EXPECT_EQ(rs->ProxyResolver->Main()[0], rs->Resolver->Main()[0]);
  EXPECT_FALSE(rs->DirectResolver);
  // Despite its name, `Invalid` is true for a resolver with servers and false for one made from an
  // empty `Config`.
  EXPECT_TRUE(rs->Invalid());
  EXPECT_FALSE(NewResolver(Config{})->Invalid());
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.Equal(other));
  NameServer h3 = a;
  h3.PreferH3 = true;
  EXPECT_FALSE(a.Equal(h3));
}

TEST(ResolverLookupTest, Literals) {
  testkit::ManualSystemClock clock;
  auto up = TwoRecords();
  auto r = Make({up}, clock);
  auto ip = [](const char* s) { return *common::IP::Parse(s); };
  EXPECT_EQ(*Await(r->LookupIP(Context::Background(), "192.0.2.1")), IPList{ip("192.0.2.1")});
  // An IPv4-mapped IPv6 literal counts as IPv4 and comes back in its plain form.
  EXPECT_EQ(*Await(r->LookupIPv4(Context::Background(), "::ffff:192.0.2.1")), IPList{ip("192.0.2.1")});
  auto v6 = Await(r->LookupIPv6(Context::Background(), "192.0.2.1"));
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().Is(component::resolver::ErrIPVersion));
  EXPECT_EQ(*Await(r->LookupIPv6(Context::Background(), "2001:db8::1")), IPList{ip("2001:db8::1")});
  // Literals are settled without asking any server, also when the family is wrong.
  EXPECT_EQ(up->calls.load(), 0);
}

// A for the name at once, AAAA after `aaaa_delay`; "fail" in the name makes the A answer SERVFAIL,
// "nov6" makes the AAAA answer SERVFAIL.
std::shared_ptr<FakeClient> Families(std::chrono::milliseconds aaaa_delay) {
  return std::make_shared<FakeClient>("families", [aaaa_delay](Context, Msg q) -> Task<Result<Msg>> {
    // `q` is a by-value parameter and lives in the coroutine's frame, so this reference stays
    // valid across the sleep.
    const std::string& name = q.question[0].name;
    if (q.question[0].qtype == ld::TypeAAAA) {
      co_await testkit::Sleep(aaaa_delay);
      if (name.find("nov6") != std::string::npos) co_return ReplyWith(q, ld::RcodeServerFailure);
      co_return ReplyWith(
          q, 0,
          {ld::NewRR(name, 60, ld::AAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}})});
    }
    if (name.find("fail") != std::string::npos) co_return ReplyWith(q, ld::RcodeServerFailure);
    co_return ReplyWith(q, 0, {ARecord(name, 60, 7)});
  });
}

TEST(ResolverLookupTest, BothFamiliesWithTheIPv6Wait) {
  testkit::ManualSystemClock clock;
  // The wait lies between the two delays used below: AAAA answers with 0 ms arrive in time, those
  // with 3000 ms do not.
  auto with_wait = [](Resolver::Parts& p) { p.ipv6Timeout = 500ms; };
  struct Case {
    const char* host;
    std::chrono::milliseconds aaaa_delay;
    std::vector<std::string> want;  // empty: an error
    const char* error;
  };
  // When A fails and AAAA is late, the caller gets the error of the A question. When both fail
  // within the wait, it gets the general "couldn't find ip".
  const Case cases[] = {
      {"both.test", 0ms, {"192.0.2.7", "2001:db8::7"}, ""},
      {"slow.test", 3000ms, {"192.0.2.7"}, ""},
      {"fail.test", 0ms, {"2001:db8::7"}, ""},
      // Never an empty list without an error.
      {"fail-slow.test", 3000ms, {}, "all DNS requests failed, first error: server failure: SERVFAIL"},
      {"fail-nov6.test", 0ms, {}, "couldn't find ip"},
  };
  for (const auto& c : cases) {
    auto r = Make({Families(c.aaaa_delay)}, clock, {}, with_wait);
    auto got = Await(r->LookupIP(Context::Background(), c.host));
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().Text(), c.error) << c.host;
      continue;
    }
    ASSERT_TRUE(got) << c.host << ": " << got.error().Text();
    std::vector<std::string> texts;
    for (const auto& ip : *got) texts.push_back(ip.String());
    // The order counts as well: the IPv4 address comes before the IPv6 one.
    EXPECT_EQ(texts, c.want) << c.host;
  }
  auto r = Make({Families(0ms)}, clock);
  // The name holds neither "fail" nor "nov6", so `Families` answers its A question and the lookup
  // succeeds.
  auto none = Await(r->LookupIPv4(Context::Background(), "nov4.test"));
  ASSERT_TRUE(none);
  // The exchange itself succeeds here but brings no address, which the lookup reports as
  // `ErrIPNotFound` and not as an empty list.
  auto cname_only = Make(
      {Answering(
          "c",
          [](const Msg& q) { return ReplyWith(q, 0, {ld::NewRR("c.test.", 60, ld::CNAME{"x.test."})}); })},
      clock);
  auto empty = Await(cname_only->LookupIPv4(Context::Background(), "c.test"));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(component::resolver::ErrIPNotFound));
}

TEST(ResolverLookupTest, ResolveECHTakesTheFirstValue) {
  testkit::ManualSystemClock clock;
  auto up = Answering("https", [](const Msg& q) {
    ld::SVCB no_ech{1, ".", {ld::SvcParamAlpn({"h2"})}};
    ld::SVCB ech{1, ".", {ld::SvcParamECH({1, 2, 3})}};
    ld::SVCB later{1, ".", {ld::SvcParamECH({9})}};
    const std::string& n = q.question[0].name;
    // The test asks for "none.test", but the client sees the name with its final dot, so the
    // comparison needs the dot too.
    if (n == "none.test.") return ReplyWith(q, 0, {ld::NewHTTPS(n, 60, no_ech)});
    return ReplyWith(q, 0,
                     {ld::NewHTTPS(n, 60, no_ech), ld::NewHTTPS(n, 60, ech), ld::NewHTTPS(n, 60, later)});
  });
  auto r = Make({up}, clock);
  // The first record has no ECH value and is passed over, the second gives {1, 2, 3}, and the {9}
  // of the third is ignored.
  auto list = Await(r->ResolveECH(Context::Background(), "ech.test"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<uint8_t>{1, 2, 3}));
  auto none = Await(r->ResolveECH(Context::Background(), "none.test"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no ECH config found in DNS records");
}

TEST(ResolverTest, ResetConnectionReachesEveryClientAndTheDefaultResolver) {
  testkit::ManualSystemClock clock;
  auto main = TwoRecords(), fb = TwoRecords(), boot = TwoRecords();
  auto def = Make({boot}, clock);
  // `boot` belongs only to `def`, so its reset can only come through the default resolver. With
  // one reset for each client the sum is 3.
  auto r = Make({main}, clock, {fb}, [&](Resolver::Parts& p) { p.defaultResolver = def; });
  r->ResetConnection();
  EXPECT_EQ(main->resets.load() + fb->resets.load() + boot->resets.load(), 3);
}

}  // namespace
}  // namespace dns
