/*
 * Exercises the message helpers, the wrappers that add a client subnet or refuse query types, the
 * rcode client and the batch race. Fake upstreams stand in for servers: they answer from a
 * function, record the queries they get or hang until cancelled, so a test can check what was sent
 * as well as what came back. Where the wire form matters, a message is packed and unpacked again
 * before it is compared.
 */
#include "dns/util.h"

#include <gtest/gtest.h>

#include "dns/client_factory.h"
#include "dns/dns_testutil.h"

namespace dns {
namespace {

namespace ld = lib::dns;
using testutil::Answering;
using testutil::ARecord;
using testutil::Await;
using testutil::FakeClient;
using testutil::Query;
using testutil::ReplyWith;

std::vector<uint32_t> TTLs(const std::vector<ld::RR>& rrs) {
  std::vector<uint32_t> out;
  for (const auto& rr : rrs) out.push_back(rr.ttl);
  return out;
}

TEST(TTLTest, CountsDownFromTheSmallestAndNeverRaises) {
  struct Case {
    std::vector<uint32_t> ttls;
    uint32_t left;
    std::vector<uint32_t> want;
  };
  // In the third case delta wraps around: 60 - 90 would turn the TTLs into 90 and 150, and the
  // minimum with the old values keeps 60 and 120.
  const Case cases[] = {
      {{60, 120}, 50, {50, 110}},  // 10 s after storing
      {{60, 120}, 0, {1, 60}},     // 0 is raised to 1
      {{60, 120}, 90, {60, 120}},  // more left than the smallest: unchanged
      {{}, 5, {}},
  };
  for (const auto& c : cases) {
    std::vector<ld::RR> rrs;
    for (uint32_t t : c.ttls) rrs.push_back(ARecord("a.test.", t, 1));
    updateTTL(rrs, c.left);
    EXPECT_EQ(TTLs(rrs), c.want);
  }
  Msg m;
  m.answer = {ARecord("a.test.", 300, 1)};
  m.ns = {ARecord("a.test.", 40, 1)};
  // The answer drops by 270 and the authority record by 10, both to 30. A minimum shared by the
  // sections would have left the answer at 290.
  updateMsgTTL(m, 30);  // each section by itself
  EXPECT_EQ(m.answer[0].ttl, 30u);
  EXPECT_EQ(m.ns[0].ttl, 30u);
  setMsgTTL(m, 1);
  EXPECT_EQ(m.answer[0].ttl, 1u);
  EXPECT_EQ(minimalTTL({}), 0u);
}

TEST(MsgHelpersTest, AddressesAndLogForms) {
  Msg m = Query("a.test.", ld::TypeA);
  m.answer = {
      ARecord("a.test.", 60, 1), ld::NewRR("a.test.", 60, ld::CNAME{"b.test."}),
      ld::NewRR("a.test.", 60, ld::AAAA{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 2}}),
      ld::NewRR("a.test.", 60, ld::AAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})};
  // The CNAME adds nothing to the list, and the first AAAA, an IPv4-mapped address, is printed as
  // plain IPv4.
  EXPECT_EQ(msgToLogString(m), "[192.0.2.1 192.0.2.2 2001:db8::1] A");
  Msg empty = Query("a.test.", ld::TypeAAAA);
  // Without addresses the brackets stay, so the log line keeps its form.
  EXPECT_EQ(msgToLogString(empty), "[] AAAA");

  Msg https = Query("h.test.", ld::TypeHTTPS);
  ld::SVCB first{1, ".", {ld::SvcParamAlpn({"h2", "h3"}), ld::SvcParamIPv4Hint({{192, 0, 2, 1}})}};
  // This ALPN list must not show up, as the first record already supplied one. The IPv6 hint must:
  // hints are collected from both records, and only a non-empty value is asked for, not a
  // meaningful address.
  ld::SVCB second{2, ".", {ld::SvcParamAlpn({"http/1.1"}), ld::SvcParamIPv6Hint({{}})}};
  https.answer = {ld::NewHTTPS("h.test.", 60, first), ld::NewHTTPS("h.test.", 60, second)};
  EXPECT_EQ(msgToLogString(https), "[alpn:h2,h3;ipv4hint;ipv6hint] HTTPS");
  EXPECT_EQ(msgToHTTPSRRInfo(Query("h.test.", ld::TypeHTTPS)), "");

  // The public name comes from the first ECH value that parses into a configuration list.
  const std::vector<uint8_t> ech_list = {0x00, 0x16,                          // list length
                                         0xfe, 0x0d, 0x00, 0x12,              // version, contents length
                                         0x01, 0x00, 0x20,                    // config id, KEM
                                         0x00, 0x01, 0xaa,                    // public key
                                         0x00, 0x04, 0x00, 0x01, 0x00, 0x01,  // cipher suites
                                         0x00, 0x02, 'p',  'n',  // maximum name length, public name
                                         0x00, 0x00};            // extensions
  // The first ECH value does not parse and must not stop the second from being used. The expected
  // "pn:pn" is the label followed by the name, which is itself "pn".
  ld::SVCB with_ech{1, ".", {ld::SvcParamECH({0x00, 'x'}), ld::SvcParamECH(ech_list)}};
  https.answer = {ld::NewHTTPS("h.test.", 60, with_ech)};
  EXPECT_EQ(msgToHTTPSRRInfo(https), "pn:pn");
  // The stated list length is 5 but only one byte follows, so there is no public name and the
  // summary stays empty.
  ld::SVCB bad_ech{1, ".", {ld::SvcParamECH({0x00, 0x05, 0xfe})}};
  https.answer = {ld::NewHTTPS("h.test.", 60, bad_ech)};
  EXPECT_EQ(msgToHTTPSRRInfo(https), "");

  EXPECT_EQ(QuestionString(ld::Question{"a.test.", ld::TypeAAAA, ld::ClassINET}), "a.test.\tIN\tAAAA");
  // Names that differ only in letter case get separate keys, and so do the same names with
  // different types.
  EXPECT_NE(QuestionKey({"Example.COM.", ld::TypeA}), QuestionKey({"example.com.", ld::TypeA}));
  EXPECT_NE(QuestionKey({"a.test.", ld::TypeA}), QuestionKey({"a.test.", ld::TypeAAAA}));
  EXPECT_EQ(MsgDomain(Query("a.test..", ld::TypeA)), "a.test");
}

TEST(EmptyReplyTest, IsAnAuthoritativeNoErrorReplyToTheQuery) {
  Msg q = Query("a.test.", ld::TypeAAAA, 77);
  // Set along with a second question to see what the reply takes over: the flag is copied, but
  // only the first question is.
  q.checking_disabled = true;
  q.question.push_back({"b.test.", ld::TypeA});
  Msg r = handleMsgWithEmptyAnswer(q);
  EXPECT_EQ(r.id, 77);
  EXPECT_TRUE(r.response && r.authoritative && r.recursion_available && r.recursion_desired &&
              r.checking_disabled);
  EXPECT_EQ(r.rcode, ld::RcodeSuccess);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "a.test.");
  EXPECT_TRUE(r.answer.empty());
}

// The client-subnet option as an upstream receives it on the wire (its address padded back to full
// length), and the length of the option's data there.
ld::ClientSubnet SentSubnet(const Msg& sent, size_t* wire_len = nullptr) {
  // Neither result is checked before it is dereferenced, so this helper is only for messages that
  // pack and unpack.
  auto wire = sent.Pack();
  auto back = Msg::Unpack(*wire);
  const ld::RR* opt = back->IsEdns0();
  if (!opt) return {};
  for (const auto& o : std::get<ld::OPT>(opt->data).options) {
    if (o.code != ld::EDNS0Subnet) continue;
    if (wire_len) *wire_len = o.data.size();
    return *ld::ParseClientSubnet(o);
  }
  // A message without the option gives a default subnet, which fails the comparisons of the
  // callers.
  return {};
}

TEST(ClientSubnetTest, WrapperAddsTheOptionToACopy) {
  struct Case {
    Params params;
    uint16_t family;
    uint8_t bits;
    ld::Bytes address;
    size_t wire_len;
  };
  // The data is four bytes of family, source and scope length plus the address bytes the prefix
  // needs: 4 + 4 = 8 for /32, 4 + 3 = 7 for /24 and 4 + 7 = 11 for /56.
  const Case cases[] = {
      {{{"ecs", "1.2.3.4"}}, 1, 32, {1, 2, 3, 4}, 8},
      {{{"ecs", "1.2.3.77/24"}}, 1, 24, {1, 2, 3, 0}, 7},  // masked and cut to the bytes the length needs
      {{{"ecs", "2001:db8::ff/56"}}, 2, 56, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 11},
  };
  for (const auto& c : cases) {
    auto inner = Answering("inner", [](const Msg& q) { return ReplyWith(q, 0); });
    dnsClientPtr wrapped = warpClientWithEdns0Subnet(inner, c.params);
    // A usable "ecs" value gives a new client around the inner one. Without one, as checked at the
    // end of this test, the very same pointer comes back.
    ASSERT_NE(wrapped, inner);
    Msg q = Query("a.test.", ld::TypeA);
    ASSERT_TRUE(Await(wrapped->ExchangeContext(common::Context::Background(), q)));
    EXPECT_TRUE(q.extra.empty());  // the caller's message is untouched
    size_t wire_len = 0;
    ld::ClientSubnet s = SentSubnet(inner->Queries().at(0), &wire_len);
    EXPECT_EQ(wire_len, c.wire_len);
    EXPECT_EQ(s.family, c.family);
    EXPECT_EQ(s.source_prefix, c.bits);
    EXPECT_EQ(s.address, c.address);
  }
  auto inner = Answering("inner", [](const Msg& q) { return ReplyWith(q, 0); });
  EXPECT_EQ(warpClientWithEdns0Subnet(inner, {}), inner);
  EXPECT_EQ(warpClientWithEdns0Subnet(inner, {{"ecs", "not an address"}}), inner);
}

TEST(ClientSubnetTest, ExistingOptionKeptUnlessOverride) {
  auto with_option = [] {
    Msg q = Query("a.test.", ld::TypeA);
    ld::RR opt = ld::NewOPT(1232);
    auto o = ld::PackClientSubnet({1, 16, 0, {10, 1, 0, 0}});
    std::get<ld::OPT>(opt.data).options.push_back(*o);
    q.extra.push_back(opt);
    q.extra.push_back(ARecord("glue.test.", 60, 9));  // the OPT record is not the last one
    return q;
  };
  const common::Prefix prefix = *common::Prefix::Parse("192.0.2.0/24");
  Msg keep = with_option();
  // False means nothing was written, so the old subnet is still the one sent.
  EXPECT_FALSE(setEdns0Subnet(keep, prefix, false));
  EXPECT_EQ(SentSubnet(keep).address, (ld::Bytes{10, 1, 0, 0}));

  Msg replace = with_option();
  EXPECT_TRUE(setEdns0Subnet(replace, prefix, true));
  EXPECT_EQ(SentSubnet(replace).address, (ld::Bytes{192, 0, 2, 0}));
  EXPECT_EQ(SentSubnet(replace).source_prefix, 24);

  // Here an OPT record exists but has no subnet option. The option has to join that record: a
  // message may hold only one OPT, hence the count below.
  Msg other = Query("a.test.", ld::TypeA);
  other.extra.push_back(ld::NewOPT(1232));
  other.extra.push_back(ARecord("glue.test.", 60, 9));
  EXPECT_TRUE(setEdns0Subnet(other, prefix, false));
  int opts = 0;
  for (const auto& rr : other.extra) opts += rr.rrtype == ld::TypeOPT;
  EXPECT_EQ(opts, 1);
  EXPECT_EQ(SentSubnet(other).source_prefix, 24);
  EXPECT_EQ(std::get<ld::OPT>(other.extra[0].data).options.size(), 1u);
}

TEST(DisableTypesTest, RefusesAndStrips) {
  // The upstream adds an AAAA and an A record to the additional section, so that stripping shows
  // on one and not on the other.
  auto inner = Answering("inner", [](const Msg& q) {
    Msg r = ReplyWith(q, 0, {ARecord(q.question[0].name, 60, 1)});
    r.extra.push_back(ld::NewRR("h.test.", 60, ld::AAAA{{0x20, 0x01}}));
    r.extra.push_back(ARecord("h.test.", 60, 2));
    return r;
  });
  dnsClientPtr c = warpClientWithDisableTypes(inner, {{"disable-ipv6", "true"}});
  // The wrapper answers a disabled type itself, with success and no records rather than an error.
  auto refused = Await(c->ExchangeContext(common::Context::Background(), Query("a.test.", ld::TypeAAAA)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rcode, ld::RcodeSuccess);
  EXPECT_TRUE(refused->answer.empty());
  EXPECT_EQ(inner->calls.load(), 0);  // no upstream traffic

  // HTTPS is not disabled here, so the query does reach the upstream; only the AAAA record is
  // taken out of its reply.
  auto stripped = Await(c->ExchangeContext(common::Context::Background(), Query("h.test.", ld::TypeHTTPS)));
  ASSERT_TRUE(stripped);
  ASSERT_EQ(stripped->extra.size(), 1u);
  EXPECT_EQ(stripped->extra[0].rrtype, ld::TypeA);

  // Only the exact "true" counts; unknown or oversized type numbers are ignored.
  EXPECT_EQ(warpClientWithDisableTypes(inner, {{"disable-ipv6", "True"}}), inner);
  // None of these four entries disables a type, so no wrapper is made and the inner client itself
  // is returned. 70000 does not fit into a 16-bit type.
  EXPECT_EQ(warpClientWithDisableTypes(inner, {{"disable-qtype-x", "true"},
                                               {"disable-qtype-70000", "true"},
                                               {"disable-qtype-", "true"},
                                               {"disable-qtype-65", "yes"}}),
            inner);
  // The cast gives access to the set of types: 65 is HTTPS, and "disable-ipv4" stands for type A.
  auto https = std::dynamic_pointer_cast<clientWithDisableTypes>(
      warpClientWithDisableTypes(inner, {{"disable-qtype-65", "true"}, {"disable-ipv4", "true"}}));
  ASSERT_TRUE(https);
  EXPECT_EQ(https->DisableTypes(), (std::set<uint16_t>{ld::TypeA, ld::TypeHTTPS}));
}

TEST(RcodeClientTest, AnswersWithItsCode) {
  auto ok = newRCodeClient("success");
  EXPECT_EQ(ok->Address(), "rcode://success");
  // The id differs from the default so that the check below shows it was taken from the query.
  Msg q = Query("a.test.", ld::TypeA, 9);
  auto r = Await(ok->ExchangeContext(common::Context::Background(), q));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->response);
  EXPECT_EQ(r->id, 9);
  EXPECT_EQ(r->rcode, ld::RcodeSuccess);
  EXPECT_TRUE(r->answer.empty());
  const std::pair<const char*, uint16_t> names[] = {
      {"format_error", 1}, {"server_failure", 2}, {"name_error", 3}, {"not_implemented", 4}, {"refused", 5}};
  for (const auto& [name, code] : names) EXPECT_EQ(newRCodeClient(name)->Rcode(), code) << name;
}

TEST(BatchExchangeTest, FirstGoodAnswerWins) {
  auto servfail = Answering("bad", [](const Msg& q) { return ReplyWith(q, ld::RcodeServerFailure); });
  auto refused = Answering("refused", [](const Msg& q) { return ReplyWith(q, ld::RcodeRefused); });
  // Waits 50 ms so that both failures arrive first; the race has to go on past them instead of
  // ending with the first reply.
  auto good = std::make_shared<FakeClient>("good", [](Context, Msg q) -> Task<Result<Msg>> {
    co_await testkit::Sleep(std::chrono::milliseconds(50));  // after the failures
    co_return ReplyWith(q, 0, {ARecord("a.test.", 60, 1)});
  });
  auto r =
      Await(batchExchange(common::Context::Background(), {servfail, refused, good}, Query("a.test.", 1)));
  ASSERT_TRUE(r.msg);
  EXPECT_TRUE(r.cache);
  EXPECT_EQ(msgToIP(*r.msg).size(), 1u);

  // Both clients fail with the same text, so the expected message does not depend on which one
  // finishes first.
  auto all_bad =
      Await(batchExchange(common::Context::Background(), {servfail, servfail}, Query("a.test.", 1)));
  ASSERT_FALSE(all_bad.msg);
  EXPECT_EQ(all_bad.msg.error().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");
  // The sentinel can still be found although the error was wrapped with a longer text.
  EXPECT_TRUE(all_bad.msg.error().Is(ErrAllDNSRequestsFailed));

  // With no clients there is no first error to name, so the bare sentinel text is returned.
  auto none = Await(batchExchange(common::Context::Background(), {}, Query("a.test.", 1)));
  ASSERT_FALSE(none.msg);
  EXPECT_EQ(none.msg.error().Text(), "all DNS requests failed");
}

TEST(BatchExchangeTest, RcodeServerEndsTheRace) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto slow1 = testutil::Hanging("slow1", ended);
  auto slow2 = testutil::Hanging("slow2", ended);
  // The rcode client stands last on purpose: both slow clients are already running when it is
  // reached. In first place it would return before they start, and `ended` would stay 0.
  auto r = Await(batchExchange(common::Context::Background(), {slow1, slow2, newRCodeClient("name_error")},
                               Query("a.test.", 1)));
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.msg->rcode, ld::RcodeNameError);
  EXPECT_FALSE(r.cache);
  // The tasks may wind down after the result is returned, so the count is polled rather than read
  // once.
  EXPECT_TRUE(testkit::Eventually([&] { return ended->load() == 2; }));  // both tasks were cancelled
}

}  // namespace
}  // namespace dns
