/*
 * Table-driven checks of the HTTP and TLS sniffers, which take the first bytes of a connection and
 * yield a host name or an error saying why there is none. Each row pairs input bytes with either
 * the expected name or the expected error, and Check compares the row with what the sniffer
 * returned. The TLS rows build their bytes with the testutil builders, so one field can be spoiled
 * while the rest stays valid. Later tests cover records that arrive in part, greetings captured
 * from real clients on loopback, and the port and network settings.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "component/sniffer/byte_sniffers.h"
#include "component/sniffer/errors.h"
#include "component/sniffer/sniffer_testutil.h"

namespace component::sniffer {
namespace {

using namespace testutil;

// A row expects a name when host is set and a failure otherwise; err is dereferenced only in the
// second case, so it may be null beside a name but never beside nullopt.
struct Case {
  std::string name;
  Bytes data;
  std::optional<std::string> host;  // the result, or
  const common::Error* err;         // the failure
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, so
// the calling loop goes on to the remaining rows, and the name in each message tells them apart.
void Check(const Case& c, const common::Result<std::string>& r) {
  if (c.host) {
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, *c.host) << c.name;
  } else {
    ASSERT_FALSE(r) << c.name << " gave " << *r;
    EXPECT_TRUE(r.error().Is(*c.err)) << c.name << ": " << r.error().Text();
  }
}

TEST(SniffHTTP, Table) {
  // The expected names show the normalisation: "Example.COM:8080" loses its port and becomes lower
  // case, while the trailing dot of "c.test." stays. Address literals are refused with
  // ErrHostIsIP, with or without brackets or port.
  const std::vector<Case> cases = {
      {"mixed case host and port", Of("GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n"), "example.com",
       nullptr},
      {"lower-case method, no port", Of("get /x HTTP/1.1\r\nUser-Agent: t\r\nhost:a.test\r\n\r\n"), "a.test",
       nullptr},
      {"method followed by letters", Of("GETX / HTTP/1.1\r\nHost: b.test\r\n\r\n"), "b.test", nullptr},
      {"trailing dot kept", Of("PUT / HTTP/1.1\r\nHost: c.test.\r\n\r\n"), "c.test.", nullptr},
      {"ipv4 with port", Of("GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n"), std::nullopt, &ErrHostIsIP},
      {"bracketed ipv6", Of("GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n"), std::nullopt, &ErrHostIsIP},
      {"bracketed ipv6 with port", Of("GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"), std::nullopt,
       &ErrHostIsIP},
      {"bare ipv4", Of("GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n"), std::nullopt, &ErrHostIsIP},
      {"two bytes", Of("ge"), std::nullopt, &ErrNoClue},
      {"four bytes of no method", Of("abcd"), std::nullopt, &ErrNoClue},
      {"ssh banner", Of("SSH-2.0-OpenSSH_9.2\r\n"), std::nullopt, &ErrNotHTTPMethod},
      {"tls record", Hex("160301020001"), std::nullopt, &ErrNoClue},
      {"no host header", Of("GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"), std::nullopt, &ErrNoClue},
      {"request line only", Of("GET / HTTP/1.1"), std::nullopt, &ErrNoClue},
      {"host after the empty line", Of("GET / HTTP/1.1\n\nHost: d.test\n"), std::nullopt, &ErrNoClue},
      {"space before the colon", Of("GET / HTTP/1.1\r\nHost : e.test\r\n\r\n"), std::nullopt, &ErrNoClue},
      // A line holding only "\r" is not the end of the headers.
      {"host after a bare CR line", Of("GET / HTTP/1.1\r\n\r\nHost: f.test\r\n"), "f.test", nullptr},
  };
  for (const auto& c : cases) Check(c, SniffHTTP(c.data));

  // Other splitter failures are returned as they are.
  auto r = SniffHTTP(Of("GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("too many colons"), std::string::npos) << r.error().Text();
}

TEST(SniffTLS, Table) {
  const Bytes sni = SniData({{0, "Mixed.Example.ORG"}});
  // The expected errors follow a pattern: a well-formed hello without a host name gives
  // ErrNotTLSHeader, a malformed name list gives ErrNotClientHello, and fewer than five bytes give
  // ErrNoClue. In the wrong list length row the list announces 8 bytes, but its entry takes 1 + 2
  // + 6 = 9.
  const std::vector<Case> cases = {
      {"name case kept", Record(ClientHello({{0x000a, Hex("0002001d")}, {0, sni}})), "Mixed.Example.ORG",
       nullptr},
      {"no session id", Record(ClientHello({{0, sni}}, 0)), "Mixed.Example.ORG", nullptr},
      {"other name types skipped", Record(ClientHello({{0, SniData({{1, "x"}, {0, "b.test"}})}})), "b.test",
       nullptr},
      {"no server name", Record(ClientHello({{0x000a, Hex("0002001d")}})), std::nullopt, &ErrNotTLSHeader},
      {"no extensions", Record(ClientHello({})), std::nullopt, &ErrNotTLSHeader},
      {"sni without host entry, then none", Record(ClientHello({{0, SniData({{1, "x"}})}})), std::nullopt,
       &ErrNotTLSHeader},
      {"trailing dot", Record(ClientHello({{0, SniData({{0, "a.test."}})}})), std::nullopt,
       &ErrNotClientHello},
      {"list length wrong", Record(ClientHello({{0, Hex("0008000006612e74657374")}})), std::nullopt,
       &ErrNotClientHello},
      {"name longer than list", Record(ClientHello({{0, Hex("000600000a612e7465")}})), std::nullopt,
       &ErrNotClientHello},
      {"short extension header", Record(ClientHello({{0, sni}, {0xffff, {}}})), "Mixed.Example.ORG", nullptr},
      {"four bytes", Hex("16030100"), std::nullopt, &ErrNoClue},
      {"http", Of("GET / HTTP/1.1\r\n"), std::nullopt, &ErrNotTLSHeader},
      {"alert record", Hex("150301000202"), std::nullopt, &ErrNotTLSHeader},
  };
  for (const auto& c : cases) Check(c, SniffTLS(c.data));
}

// Corruptions of the fixed part of a ClientHello, each checked in order.
TEST(ReadClientHello, Structure) {
  const Bytes good = ClientHello({{0, SniData({{0, "a.test"}})}}, 32);
  // The untouched message must parse first; otherwise the failures below would not prove that the
  // single change caused them.
  ASSERT_EQ(*ReadClientHello(good), "a.test");
  // Offsets into the message: 4 header bytes, 2 of version and 32 of random put the session ID
  // length at 38. With a 32-byte ID the cipher suite length is at 71, the compression length at 77
  // and the extensions length at 79. They hold only for the sizes ClientHello() writes, so a
  // change there must be repeated here.
  const size_t sid = 38, cs = 39 + 32, cm = cs + 2 + 4, ext = cm + 2;
  // Both helpers work on a copy, so good stays intact for every row.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + n); };
  const std::vector<Case> cases = {
      {"41 bytes", cut(41), std::nullopt, &ErrNoClue},
      {"session id above 32", with(sid, 33), std::nullopt, &ErrNoClue},
      {"nothing after session id", cut(cs + 1), std::nullopt, &ErrNoClue},
      {"odd cipher suites", with(cs + 1, 3), std::nullopt, &ErrNotClientHello},
      {"cipher suites beyond the end", with(cs, 0x10), std::nullopt, &ErrNotClientHello},
      {"nothing after cipher suites", cut(cm), std::nullopt, &ErrNoClue},
      {"compression beyond the end", with(cm, 0x20), std::nullopt, &ErrNoClue},
      {"one byte after compression", cut(ext + 1), std::nullopt, &ErrNotClientHello},
      {"extensions length too big", with(ext + 1, good[ext + 1] + 1), std::nullopt, &ErrNotClientHello},
      {"extension longer than what remains", with(ext + 5, 0x40), std::nullopt, &ErrNotClientHello},
  };
  for (const auto& c : cases) Check(c, ReadClientHello(c.data));
}

TEST(SniffTLS, LongRecordAsksForItsLength) {
  Bytes hello = Record(ClientHello({{0x15, Bytes(400, 0)}, {0, SniData({{0, "long.test"}})}}));
  // Confirms that the record header agrees with the bytes built: a 503-byte message plus the
  // 5-byte header makes 508, well above the 300 bytes offered next.
  ASSERT_EQ(hello.size(), 5 + (size_t{hello[3]} << 8 | hello[4]));
  auto r = SniffTLS(std::span(hello).first(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(NeedAtLeastLength(r.error()), hello.size());
  EXPECT_EQ(r.error().Text(), "not enough information for making a decision, need at least length: " +
                                  std::to_string(hello.size()));
  // The length error wraps ErrNoClue, so the plain "no clue" cause can still be reached through
  // Unwrap.
  EXPECT_TRUE(r.error().As<errNeedAtLeastData>()->Unwrap().Is(ErrNoClue));
  EXPECT_EQ(*SniffTLS(hello), "long.test");

  // 517 bytes announced, 300 present.
  Bytes announced = Hex("1603010205");
  // The padding is zeros, not a ClientHello, so the expected answer of 5 + 517 = 522 requires the
  // length to be checked before the content is parsed.
  announced.resize(300, 0);
  EXPECT_EQ(NeedAtLeastLength(SniffTLS(announced).error()), 522u);
  // Only the first record is read; what follows is ignored.
  Bytes two = hello;
  Append(two, Hex("1703030010"));
  EXPECT_EQ(*SniffTLS(two), "long.test");
}

// Real ClientHellos from the TLS clients on this machine, captured on a loopback listener.
TEST(SniffTLS, RealClients) {
  {
    // The listener is declared before the child, so it is already listening when the client
    // starts, and the child is killed before the socket closes. The same order is used in the
    // blocks below.
    Socket l(SOCK_STREAM);
    Child c({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port()), "-servername",
             "S-Client.Example.net"});
    auto hello = CaptureFirstFlight(l, TlsRecordDone);
    auto r = SniffTLS(hello);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "S-Client.Example.net");
  }
  {
    Socket l(SOCK_STREAM);
    const std::string port = std::to_string(l.port());
    // The --resolve option pins the name to loopback, so curl announces the test name without any
    // DNS lookup.
    Child c({"curl", "-sk", "--max-time", "20", "--resolve", "curl.example.net:" + port + ":127.0.0.1",
             "https://curl.example.net:" + port + "/"});
    // Capture may read past the first record, so the size comparison below relies on curl sending
    // nothing after its ClientHello until it gets a reply.
    auto hello = CaptureFirstFlight(l, TlsRecordDone);
    auto r = SniffTLS(hello);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "curl.example.net");
    // Fed in pieces, the sniffer asks for exactly the rest of the record.
    EXPECT_EQ(NeedAtLeastLength(SniffTLS(std::span(hello).first(100)).error()), hello.size());
  }
  {
    Socket l(SOCK_STREAM);
    const std::string port = std::to_string(l.port());
    Child c({"curl", "-s", "--max-time", "20", "--resolve", "plain.example.net:" + port + ":127.0.0.1",
             "http://plain.example.net:" + port + "/x"});
    // Stops at the blank line that ends the request headers; the predicate is first called with no
    // bytes and must then return false.
    auto request = CaptureFirstFlight(l, [](const Bytes& b) {
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()).find("\r\n\r\n") !=
             std::string_view::npos;
    });
    auto r = SniffHTTP(request);
    ASSERT_TRUE(r) << r.error().Text();
    // The listener's port is not 80, so curl adds it to the Host header and the sniffer has to
    // strip it.
    EXPECT_EQ(*r, "plain.example.net");
  }
}

TEST(Sniffers, ProtocolNetworkPorts) {
  HTTPSniffer http(PortRanges{{80, 80}, {8000, 8080}});
  EXPECT_EQ(http.Protocol(), "http1");
  EXPECT_EQ(http.SupportNetwork(), constant::NetWork::TCP);
  // 8080 is the upper end of the second range, which shows that range ends are inclusive.
  EXPECT_TRUE(http.SupportPort(8080));
  EXPECT_FALSE(http.SupportPort(8443));
  TLSSniffer tls(PortRanges{});
  EXPECT_EQ(tls.Protocol(), "tls");
  EXPECT_TRUE(tls.SupportPort(1));  // no ranges: every port
  // Used without a subclass, BaseSniffer answers with its own defaults: the protocol is "unknown"
  // and SniffData fails whatever the input.
  BaseSniffer base(PortRanges{}, constant::NetWork::ALLNet);
  EXPECT_EQ(base.Protocol(), "unknown");
  EXPECT_EQ(base.SniffData({}).error().Text(), "TODO");
}

}  // namespace
}  // namespace component::sniffer
