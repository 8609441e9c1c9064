/*
 * Exercises the DNS message codec from three sides: captured wire messages, hand-written hostile
 * bytes, and messages built in memory. Captures travel from a hex file through Fixture to
 * MustUnpack, and are then packed again and compared by bytes or by value. Hand-written bytes go
 * to Msg::Unpack, mostly to show that malformed input gives an error. The heap operators are
 * replaced so that one test can also measure how much memory a decode asks for. The remaining
 * tests cover truncation, escapes, client subnets, service parameters and replies.
 */
#include "lib/dns/msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "test/kit/testdata.h"

// Counts the bytes this thread asks the heap for while `counting` is set.
namespace {
// Thread-local, so allocations made by other threads neither disturb the count nor race on it.
thread_local bool counting = false;
thread_local size_t counted_bytes = 0;
}  // namespace
// Replaces the global operator for the whole test binary. The sum only grows: it counts bytes
// requested and subtracts nothing on delete, so temporaries count too. A request for 0 bytes
// becomes 1, because malloc(0) may return null, which would be taken for exhaustion here.
void* operator new(size_t n) {
  if (counting) counted_bytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must go to free, since the replaced operator new gets its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace lib::dns {
namespace {

// Turns each pair of hex digits into one byte, so "c00c" gives 0xC0, 0x0C. An odd last digit is
// ignored.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Wire messages captured from dnsmasq on loopback (a hosts file, --address, --txt-record,
// --srv-host, --mx-host, --cname and --dns-rr records).
Bytes Fixture(const std::string& name) {
  // Line ends must go before decoding: a leftover "\r\n" would count as one more digit pair, and
  // std::stoi throws when it finds no digits.
  std::string hex = testkit::ReadTestData("dns/" + name + ".hex");
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return FromHex(hex);
}

// Each name stands for two captures, a ".query" and a ".reply".
const char* const kFixtures[] = {"a",   "aaaa",  "txt",     "srv", "mx",     "cname",
                                 "ptr", "https", "unknown", "ecs", "refused"};

// Uses EXPECT because ASSERT needs a function that returns void. After a failed decode the caller
// goes on with an empty message, where .at(0) on a section throws instead of reading past the end.
Msg MustUnpack(const Bytes& wire) {
  auto m = Msg::Unpack(wire);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? *m : Msg{};
}

TEST(Msg, CapturedMessagesRoundTripByteForByte) {
  for (const char* name : kFixtures) {
    for (const char* kind : {".query", ".reply"}) {
      SCOPED_TRACE(std::string(name) + kind);
      Bytes wire = Fixture(std::string(name) + kind);
      ASSERT_GE(wire.size(), 12u);
      Msg m = MustUnpack(wire);
      m.compress = true;
      auto packed = m.Pack();
      ASSERT_TRUE(packed.has_value()) << packed.error().Text();
      // dnsmasq leaves MX and CNAME targets uncompressed; ours are compressed, so only shorter.
      bool rdata_names = std::string_view(name) == "mx" || std::string_view(name) == "cname";
      if (rdata_names && std::string_view(kind) == ".reply") {
        EXPECT_LT(packed->size(), wire.size());
        Msg again = MustUnpack(*packed);
        // compress takes part in operator==, so both sides need the same setting before they are
        // compared.
        again.compress = true;
        EXPECT_EQ(again, m);
      } else {
        EXPECT_EQ(*packed, wire);
      }
      // Without compression the bytes differ but the message is the same.
      m.compress = false;
      auto plain = m.Pack();
      ASSERT_TRUE(plain.has_value());
      // The uncompressed bytes can't be held against the capture, so the check is by value after a
      // second decode.
      Msg back = MustUnpack(*plain);
      back.compress = false;
      EXPECT_EQ(back, m);
    }
  }
}

TEST(Msg, CapturedRecordsDecode) {
  Msg a = MustUnpack(Fixture("a.reply"));
  EXPECT_TRUE(a.response);
  EXPECT_TRUE(a.authoritative);
  ASSERT_EQ(a.question.size(), 1u);
  EXPECT_EQ(a.question[0].name, "www.example.test.");
  ASSERT_EQ(a.answer.size(), 1u);
  EXPECT_EQ(std::get<A>(a.answer[0].data).addr, (std::array<uint8_t, 4>{192, 0, 2, 10}));

  Msg aaaa = MustUnpack(Fixture("aaaa.reply"));
  EXPECT_EQ(std::get<AAAA>(aaaa.answer.at(0).data).addr[15], 0x10);

  Msg txt = MustUnpack(Fixture("txt.reply"));
  EXPECT_EQ(std::get<TXT>(txt.answer.at(0).data).txt,
            (std::vector<std::string>{"v=spf1 -all", "second string"}));

  Msg srv = MustUnpack(Fixture("srv.reply"));
  EXPECT_EQ(std::get<SRV>(srv.answer.at(0).data), (SRV{10, 20, 5060, "sip.example.test."}));

  Msg mx = MustUnpack(Fixture("mx.reply"));
  EXPECT_EQ(std::get<MX>(mx.answer.at(0).data), (MX{10, "mail.example.test."}));
  ASSERT_NE(mx.IsEdns0(), nullptr);
  EXPECT_EQ(mx.extra.size(), 2u);  // the mail host's address and OPT

  Msg cname = MustUnpack(Fixture("cname.reply"));
  ASSERT_EQ(cname.answer.size(), 2u);
  EXPECT_EQ(std::get<CNAME>(cname.answer[0].data).target, "www.example.test.");
  EXPECT_EQ(cname.answer[1].rrtype, TypeA);

  Msg ptr = MustUnpack(Fixture("ptr.reply"));
  EXPECT_EQ(std::get<PTR>(ptr.answer.at(0).data).ptr, "www.example.test.");

  Msg https = MustUnpack(Fixture("https.reply"));
  const RR& rr = https.answer.at(0);
  EXPECT_EQ(rr.rrtype, TypeHTTPS);
  const SVCB& svc = std::get<SVCB>(rr.data);
  EXPECT_EQ(svc.priority, 1);
  EXPECT_EQ(svc.target, ".");
  EXPECT_EQ(*ParseMandatory(*svc.Find(SvcMandatory)), (std::vector<uint16_t>{SvcAlpn}));
  EXPECT_EQ(*ParseAlpn(*svc.Find(SvcAlpn)), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(*ParsePort(*svc.Find(SvcPort)), 443);
  EXPECT_EQ(ParseIPv4Hint(*svc.Find(SvcIPv4Hint))->at(0), (std::array<uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(svc.Find(SvcECH)->value, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(ParseIPv6Hint(*svc.Find(SvcIPv6Hint))->at(0)[0], 0x20);
  ASSERT_NE(svc.Find(65000), nullptr);
  EXPECT_EQ(svc.Find(65000)->value, (Bytes{'x', 'y', 'z'}));

  Msg unknown = MustUnpack(Fixture("unknown.reply"));
  EXPECT_EQ(unknown.answer.at(0).rrtype, 65400);
  // Type 65400 has no struct of its own, so its data arrives as RawData, unchanged.
  EXPECT_EQ(std::get<RawData>(unknown.answer.at(0).data).data, (Bytes{0xca, 0xfe, 0xba, 0xbe}));

  Msg ecs_query = MustUnpack(Fixture("ecs.query"));
  const RR* opt = ecs_query.IsEdns0();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->UDPSize(), 1232);
  auto subnet = ParseClientSubnet(std::get<OPT>(opt->data).options.at(0));
  ASSERT_TRUE(subnet.has_value());
  EXPECT_EQ(subnet->family, 1);
  EXPECT_EQ(subnet->source_prefix, 24);
  // A /24 needs only three address bytes on the wire; the parsed address is filled up to four,
  // hence the last 0.
  EXPECT_EQ(subnet->address, (Bytes{198, 51, 100, 0}));

  EXPECT_EQ(MustUnpack(Fixture("refused.reply")).rcode, RcodeRefused);
}

// Cuts each reply at every length short of the whole. A cut that falls exactly between two records
// must fail as well, because the header counts still promise the records that are gone.
TEST(Msg, EveryTruncatedPrefixFailsCleanly) {
  for (const char* name : kFixtures) {
    Bytes wire = Fixture(std::string(name) + ".reply");
    for (size_t n = 0; n < wire.size(); ++n) {
      EXPECT_FALSE(Msg::Unpack(std::span(wire.data(), n)).has_value()) << name << " prefix " << n;
    }
  }
}

// A header with one question whose name starts at offset 12.
Bytes QuestionWith(Bytes name) {
  // Id 1, no flags, question count 1 and three zero counts make up the 12 header bytes. A pointer
  // C0 0C in the name therefore refers to the name's own first byte.
  Bytes m = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), name.begin(), name.end());
  // Type A and class IN, which complete the question after the name.
  m.insert(m.end(), {0, 1, 0, 1});
  return m;
}

TEST(Msg, HostileNamesAreRejected) {
  Bytes long_name;
  // Five labels of 1 + 63 bytes and the root byte make 321 bytes. Each label is legal by itself,
  // so only the limit on the whole name can reject it.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  // Each name lands at offset 12 with four bytes of type and class behind it. So {0xC0, 14, 0}
  // points just after itself, {0xC0, 0xFF} points to offset 255 of an 18-byte message, and {1,
  // 'a', 0xC0, 12} would read "a" again and again. The label of length 10 has only five bytes left
  // to read.
  struct Case {
    const char* what;
    Bytes name;
  } cases[] = {
      {"pointer to itself", {0xC0, 12}},       {"forward pointer", {0xC0, 14, 0}},
      {"pointer past the end", {0xC0, 0xFF}},  {"two-pointer loop", {1, 'a', 0xC0, 12}},
      {"reserved label type", {0x40, 'a', 0}}, {"name over 255 bytes", long_name},
      {"label past the end", {10, 'a'}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Msg::Unpack(QuestionWith(c.name)).has_value()) << c.what;
  }
  // Pointers into names that themselves end in pointers are fine while each points further back.
  Bytes chain = {0,    1,   0,    0,  0, 3, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1,  // "a." at 12
                 1,    'b', 0xC0, 12, 0, 1, 0, 1,                                     // "b.a." at 19
                 0xC0, 19,  0,    1,  0, 1};
  Msg ok = MustUnpack(chain);
  // The third name starts at 27, jumps to 19 for "b", then to 12 for "a" and the root.
  EXPECT_EQ(ok.question.at(2).name, "b.a.");
}

// Bytes allocated while unpacking `wire`, and whether it unpacked.
std::pair<size_t, bool> UnpackCost(const Bytes& wire) {
  // Reset before counting starts, so the figure covers this one decode. The result shrinks to a
  // bool inside the counted section, and the flag is off again before anything else runs.
  counted_bytes = 0;
  counting = true;
  bool ok = Msg::Unpack(wire).has_value();
  counting = false;
  return {counted_bytes, ok};
}

TEST(Msg, DecodedSizeIsBoundedByMessageSize) {
  // A 255-byte name of bytes that need escaping, then 2-byte pointers to it as question or record names.
  auto hostile = [](bool records) {
    Bytes w = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Four labels of 63 bytes, one of 2 and the root byte make exactly 255, the longest legal
    // name. Each of its 249 content bytes prints as "\001", so with five dots the text is 1001
    // characters, which a 2-byte pointer can ask for again.
    for (int l = 0; l < 4; ++l) {
      w.push_back(62);
      w.insert(w.end(), 62, 0x01);
    }
    w.push_back(1);
    w.push_back(0x01);
    w.push_back(0);
    w.insert(w.end(), {0, 1, 0, 1});
    size_t count = 1;
    // The 12 spare bytes are the size of one added record, pointer plus ten fixed bytes; a
    // question takes 6. The second condition keeps the count within its 16-bit header field.
    while (w.size() + 12 <= MaxMsgSize && count < 65535) {
      w.insert(w.end(), {0xC0, 12});
      if (records) {
        w.insert(w.end(), {0xFF, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});  // unknown type, empty rdata
      } else {
        w.insert(w.end(), {0, 1, 0, 1});
      }
      ++count;
    }
    // The counts are known only now, so they are patched into the header, high byte first. In the
    // record form the first entry stays a question, which leaves count - 1 answers.
    if (records) {
      w[5] = 1;
      w[6] = static_cast<uint8_t>((count - 1) >> 8);
      w[7] = static_cast<uint8_t>(count - 1);
    } else {
      w[4] = static_cast<uint8_t>(count >> 8);
      w[5] = static_cast<uint8_t>(count);
    }
    return w;
  };
  for (bool records : {false, true}) {
    Bytes wire = hostile(records);
    auto [bytes, ok] = UnpackCost(wire);
    EXPECT_FALSE(ok) << records;
    // Both messages are 65527 bytes long, so the limit is about 2.6 MB. Expanding every pointer
    // would take about 10.9 MB for the 10876 questions and 5.4 MB for the 5438 records, so the
    // decoder has to give up early.
    EXPECT_LE(bytes, 40 * wire.size()) << records << ": " << bytes << " bytes for " << wire.size();
  }

  // A large ordinary answer still decodes: many A records whose names point at one 200-byte name.
  Msg big;
  big.compress = true;
  std::string name;
  for (int l = 0; l < 4; ++l) {
    name.append(49, static_cast<char>('a' + l));
    name.push_back('.');
  }
  big.SetQuestion(name, TypeA);
  // The counterpart to the hostile messages: 250 names of 200 characters are repeated too, and a
  // limit set too low would reject them.
  for (int i = 0; i < 250; ++i) big.answer.push_back(NewRR(name, 60, A{{10, 0, 0, static_cast<uint8_t>(i)}}));
  auto wire = big.Pack();
  ASSERT_TRUE(wire.has_value());
  EXPECT_TRUE(UnpackCost(*wire).second);
  EXPECT_EQ(MustUnpack(*wire).answer, big.answer);
}

TEST(Msg, CompressionShrinksAndRoundTrips) {
  Msg m;
  m.id = 7;
  m.SetQuestion("www.example.test.", TypeA);
  for (int i = 0; i < 5; ++i) m.answer.push_back(NewRR("www.example.test.", 60, CNAME{"cdn.example.test."}));
  m.answer.push_back(NewRR("cdn.example.test.", 60, SRV{1, 2, 3, "cdn.example.test."}));
  // Copied before compress is set, so the two differ only in that flag.
  Msg plain = m;
  m.compress = true;
  ASSERT_LT(m.Len(), plain.Len());
  Msg back = MustUnpack(*m.Pack());
  back.compress = true;
  EXPECT_EQ(back, m);
  // The SRV target is written in full even with compression on.
  Bytes wire = *m.Pack();
  // The SRV record is the last one and its target ends the rdata. That target takes 4 + 8 + 5 + 1
  // = 18 bytes, whereas a pointer would take 2.
  std::string tail(wire.end() - 18, wire.end());
  // The literal is split after each length byte because a hex escape takes in all hex digits that
  // follow: "\x03cdn" would read "cd" as part of the number. The root byte is added separately.
  EXPECT_EQ(tail, std::string("\x03"
                              "cdn\x07"
                              "example\x04"
                              "test",
                              17) +
                      std::string(1, '\0'));
}

TEST(Msg, EscapedLabelsRoundTrip) {
  Msg m;
  // In presentation form this is a\.b.\000x\\.example. with labels of 3, 3 and 7 bytes; the second
  // holds a zero byte, "x" and one backslash.
  m.SetQuestion("a\\.b.\\000x\\\\.example.", TypeTXT);
  auto wire = m.Pack();
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->at(12), 3);  // "a.b" is one label
  EXPECT_EQ(MustUnpack(*wire).question.at(0).name, "a\\.b.\\000x\\\\.example.");

  for (std::string bad :
       {std::string("a..b."), std::string("bad\\9."), std::string("bad\\"), std::string(64, 'a')}) {
    // SetQuestion has no way to report an error, so a bad name shows up in Pack. The cases are an
    // empty label, an escape with one digit, a backslash with nothing after it, and a label of 64
    // bytes where 63 is the limit.
    Msg q;
    q.SetQuestion(bad, TypeA);
    EXPECT_FALSE(q.Pack().has_value()) << bad;
  }
}

TEST(Msg, ClientSubnetIsMaskedAndCut) {
  // The address is cut to the prefix length divided by 8, rounded up. A /20 keeps three bytes and
  // clears the low four bits of the third, so 0xFF becomes 0xF0; a /56 keeps seven and a /0 none.
  struct Case {
    uint16_t family;
    uint8_t prefix;
    Bytes addr;
    Bytes want_addr;
  } cases[] = {
      {1, 32, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {1, 24, {1, 2, 3, 4}, {1, 2, 3}},
      {1, 20, {1, 2, 0xFF, 4}, {1, 2, 0xF0}},
      {1, 0, {1, 2, 3, 4}, {}},
      {2,
       56,
       Bytes{0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto opt = PackClientSubnet({c.family, c.prefix, 0, c.addr});
    ASSERT_TRUE(opt.has_value());
    // Option layout: two bytes of family, the source prefix, the scope prefix, then the address.
    Bytes want = {0, static_cast<uint8_t>(c.family), c.prefix, 0};
    want.insert(want.end(), c.want_addr.begin(), c.want_addr.end());
    EXPECT_EQ(opt->data, want) << int(c.prefix);
    auto back = ParseClientSubnet(*opt);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->source_prefix, c.prefix);
  }
  // A prefix longer than the 32 bits of IPv4, then a family that is neither 1 nor 2.
  EXPECT_FALSE(PackClientSubnet({1, 33, 0, {1, 2, 3, 4}}).has_value());
  EXPECT_FALSE(PackClientSubnet({3, 8, 0, {1}}).has_value());
  EXPECT_FALSE(ParseClientSubnet({EDNS0Subnet, {0, 1, 24, 0, 1, 2}}).has_value());  // 2 bytes for /24
}

Msg BigAnswer(int records, bool with_opt) {
  Msg m;
  m.id = 0x4242;
  m.response = true;
  m.SetQuestion("big.example.test.", TypeA);
  for (int i = 0; i < records; ++i)
    m.answer.push_back(
        NewRR("big.example.test.", 300, A{{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}}));
  m.extra.push_back(NewRR("ns.example.test.", 300, A{{192, 0, 2, 53}}));
  if (with_opt) m.extra.push_back(NewOPT(4096));
  return m;
}

TEST(Msg, TruncateKeepsOptAndSetsTC) {
  Msg m = BigAnswer(200, true);
  // insert copies the OPT record before pop_back removes the original at the end. Truncate must
  // find it in front of an ordinary record as well.
  m.extra.insert(m.extra.begin(), m.extra.back());  // OPT first, then the glue record
  m.extra.pop_back();
  m.Truncate(512);
  Bytes wire = *m.Pack();
  EXPECT_LE(wire.size(), 512u);
  // A compressed A record takes 2 + 10 + 4 = 16 bytes, so a result of 496 or less would have had
  // room for another. Header, question and OPT take 12 + 22 + 11 = 45; 29 records bring that to
  // 509.
  EXPECT_GT(wire.size(), 512u - 16);  // filled up, not emptied
  EXPECT_TRUE(m.truncated);
  ASSERT_NE(m.IsEdns0(), nullptr);
  EXPECT_EQ(m.IsEdns0()->UDPSize(), 4096);
  EXPECT_LT(m.answer.size(), 200u);
  Msg back = MustUnpack(wire);
  EXPECT_TRUE(back.truncated);
  EXPECT_EQ(back.answer.size(), m.answer.size());

  Msg small = BigAnswer(3, false);
  Msg before = small;
  small.Truncate(512);
  EXPECT_FALSE(small.truncated);
  EXPECT_EQ(small.answer, before.answer);
  EXPECT_EQ(small.extra, before.extra);

  // Near the 16-bit limit, where names beyond 0x3FFF can no longer be pointer targets.
  Msg huge = BigAnswer(6000, true);
  // 6000 records of 16 bytes come to about 96000 bytes, so records have to be dropped even at the
  // largest message size.
  huge.Truncate(MaxMsgSize);
  auto hw = huge.Pack();
  ASSERT_TRUE(hw.has_value());
  EXPECT_LE(hw->size(), MaxMsgSize);
  EXPECT_TRUE(huge.truncated);
}

TEST(Msg, ExtendedRcodeTravelsInOpt) {
  Msg m;
  m.response = true;
  m.rcode = 16;  // BADVERS
  // 16 needs more than the header's four bits, and without an OPT record the upper bits have
  // nowhere to go, so packing fails instead of sending a wrong code.
  EXPECT_FALSE(m.Pack().has_value());
  m.extra.push_back(NewOPT(1232));
  auto wire = m.Pack();
  ASSERT_TRUE(wire.has_value());
  // 16 is 0x010: the low four bits, 0, go in the header and the upper eight, 1, in the OPT record.
  // Unpack joins them again.
  EXPECT_EQ((*wire)[3] & 0xF, 0);
  Msg back = MustUnpack(*wire);
  EXPECT_EQ(back.rcode, 16);
  EXPECT_EQ(back.IsEdns0()->ExtendedRcode(), 1);
}

TEST(Msg, SvcParamsAreChecked) {
  auto https = [](std::vector<SvcParam> params) {
    Msg m;
    m.answer.push_back(NewHTTPS("svc.example.", 60, SVCB{1, ".", std::move(params)}));
    return m;
  };
  EXPECT_TRUE(https({SvcParamAlpn({"h2"}), SvcParamNoDefaultAlpn(), SvcParamPort(8443)}).Pack().has_value());
  EXPECT_FALSE(https({SvcParamPort(1), SvcParamAlpn({"h2"})}).Pack().has_value());  // order
  // Values of the wrong shape: a port of one byte, an IPv4 hint that is not a multiple of four
  // bytes, and an ALPN id that claims three bytes but has two.
  EXPECT_FALSE(https({SvcParam{SvcPort, {1}}}).Pack().has_value());
  EXPECT_FALSE(https({SvcParam{SvcIPv4Hint, {1, 2, 3}}}).Pack().has_value());
  EXPECT_FALSE(https({SvcParam{SvcAlpn, {3, 'h', '2'}}}).Pack().has_value());

  // The same faults arriving on the wire: an unknown-type record carries the rdata, then its type
  // bytes become HTTPS.
  auto wire_with = [](Bytes rdata) {
    Msg m;
    m.answer.push_back(NewRR("svc.example.", 60, RawData{std::move(rdata)}));
    // A marker type that is easy to find in the packed bytes. RawData is written without the
    // parameter checks, which lets faulty rdata through Pack.
    m.answer[0].rrtype = 0xFF78;
    Bytes wire = *m.Pack();
    // The search starts after the header and stops at the first match. The name holds no such
    // bytes and the type stands before the rdata, so only the type is changed and the rdata stays
    // as given.
    for (size_t i = 12; i + 1 < wire.size(); ++i) {
      if (wire[i] == 0xFF && wire[i + 1] == 0x78) {
        wire[i] = 0;
        wire[i + 1] = TypeHTTPS;
        break;
      }
    }
    return wire;
  };
  // Priority 1, the root as target, then key 3 with length 2 and value 0x01BB, port 443.
  EXPECT_TRUE(Msg::Unpack(wire_with({0, 1, 0, 0, 3, 0, 2, 1, 0xbb})).has_value());
  EXPECT_FALSE(Msg::Unpack(wire_with({0, 1, 0, 0, 3, 0, 1, 1})).has_value());  // port of 1 byte
  EXPECT_FALSE(Msg::Unpack(wire_with({0, 1, 0, 0, 3, 0, 2, 1, 0xbb, 0, 1, 0, 1, 0})).has_value());  // order
  EXPECT_FALSE(Msg::Unpack(wire_with({0, 1, 0, 0, 3, 0, 9, 1, 0xbb})).has_value());  // overruns rdata
}

TEST(Msg, PackBufferUsesTargetWhenItFits) {
  Msg m = BigAnswer(3, true);
  std::array<uint8_t, 512> buf{};
  auto in = m.PackBuffer(buf);
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(in->InTarget());
  // The same address, not just equal bytes: nothing was copied into a buffer of its own.
  EXPECT_EQ(in->Wire().data(), buf.data());
  EXPECT_EQ(Bytes(in->Wire().begin(), in->Wire().end()), *m.Pack());

  // Header and question alone need 34 bytes, so 20 can't hold the message. That is no error; the
  // result owns its bytes instead.
  std::array<uint8_t, 20> tiny{};
  auto out = m.PackBuffer(tiny);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->InTarget());
  EXPECT_EQ(out->owned, *m.Pack());
}

TEST(Msg, SetReplyCopiesQueryFields) {
  Msg q;
  q.id = 99;
  q.opcode = OpcodeQuery;
  q.recursion_desired = true;
  q.checking_disabled = true;
  q.question = {{"a.example.", TypeA, ClassINET}, {"b.example.", TypeA, ClassINET}};
  Msg r;
  // Set before SetReply to show that a response code already chosen survives the call.
  r.rcode = RcodeNameError;
  r.SetReply(q);
  EXPECT_EQ(r.id, 99);
  EXPECT_TRUE(r.response);
  EXPECT_TRUE(r.recursion_desired);
  EXPECT_TRUE(r.checking_disabled);
  EXPECT_EQ(r.question, std::vector<Question>{q.question[0]});
  EXPECT_EQ(r.rcode, RcodeNameError);

  q.opcode = 4;  // NOTIFY: flags not copied
  Msg n;
  n.SetReply(q);
  EXPECT_FALSE(n.recursion_desired);
  EXPECT_EQ(n.opcode, 4);
}

}  // namespace
}  // namespace lib::dns
