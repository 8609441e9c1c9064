// The methods against shadowsocks-libev: ss-server serves this client half, over TCP and UDP; this
// server half serves ss-local (TCP, through curl) and ss-tunnel (UDP, through kdig).
#include <gtest/gtest.h>

#include <chrono>

#include "test/kit/dnsmasq.h"
#include "test/kit/http_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "transport/shadowsocks/method/method.h"
#include "transport/shadowsocks/method/method_testutil.h"

namespace transport::shadowsocks::method {
namespace {

using namespace testutil;
constexpr char kPassword[] = "libev-peer-secret";
constexpr char kBody[] = "served through shadowsocks";

// Prints one path for each of the three programs that is found and counts the lines, so only a
// machine with all of them gives "3\n". Two found, or no shell output, compares unequal and counts
// as absent.
bool HaveLibev() {
  return testkit::CommandOutput("for p in ss-server ss-local ss-tunnel; do command -v $p; done | wc -l") ==
         "3\n";
}

// Runs one HTTP exchange through the client half of `m` over a fresh TCP connection. The deadline
// is set on the raw connection before any handshake, so a server that never answers ends the read
// with an error instead of hanging the test.
Task<Result<std::string>> Fetch(MethodPtr m, uint16_t server, uint16_t http, bool early) {
  const Socksaddr server_addr = Loopback(server), target = Loopback(http);
  auto c = co_await DialTcp(server_addr);
  if (!c) co_return common::Fail(c.error());
  (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ConnPtr ss;
  // The two forms report a request failure at different points: DialEarlyConn returns no error, so
  // a header it could not build shows up in the Write below, while DialConn has already written
  // its request and fails here.
  if (early) {
    ss = m->DialEarlyConn(*c, target);
  } else {
    auto dialed = co_await m->DialConn(*c, target);
    if (!dialed) co_return common::Fail(dialed.error());
    ss = *dialed;
  }
  const std::string get = "GET / HTTP/1.1\r\nHost: origin\r\n\r\n";
  auto wrote = co_await ss->Write(testkit::Bytes(get));
  if (!wrote) co_return common::Fail(wrote.error());
  // The result is the raw response, status line and headers included, so callers search it for the
  // body. ReadAll returns only at end of stream, so the origin has to close the connection after
  // answering.
  co_return co_await ReadAll(ss);
}

// One query through the method's datagrams; the answer's source must be the DNS server's address.
Task<Result<std::string>> Ask(MethodPtr m, uint16_t server, uint16_t dns) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose the local port, so runs do not collide.
  auto pc = common::net::UDPConn::Listen(ex, common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
  if (!pc) co_return common::Fail(pc.error());
  auto ss = m->DialPacketConn(*pc, Loopback(server));
  const std::string q = DnsQuery(0x5151, "ss.test");
  std::vector<uint8_t> buf(4096);
  // Datagrams may be lost, so the same query goes out up to five times with two seconds for each
  // answer, about ten seconds in the worst case. A late answer to an earlier attempt is accepted
  // too, because the id does not change.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Socksaddr dns_addr = Loopback(dns);
    auto sent = co_await ss->WriteTo(testkit::Bytes(q), dns_addr);
    if (!sent) co_return common::Fail(sent.error());
    ss->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    auto got = co_await ss->ReadFrom(buf);
    if (!got) continue;
    ss->Close();
    // The outer datagram comes from the Shadowsocks server; `from` is the source named inside it,
    // which has to be the DNS server that was asked.
    if (!(got->from == Loopback(dns))) co_return common::Fail("answer from " + got->from.String());
    co_return std::string(reinterpret_cast<const char*>(buf.data()), got->n);
  }
  ss->Close();
  co_return common::Fail("no answer");
}

bool Answered(const std::string& answer) {
  return answer.size() > 12 && static_cast<uint8_t>(answer[0]) == 0x51 &&
         answer.find(std::string("\x0a\x07\x06\x05", 4)) != std::string::npos;
}

class LibevPeer : public testing::TestWithParam<const char*> {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can use
  // `method_` without checking it. The fixture's members are constructed before this point, even
  // when the test is then skipped.
  void SetUp() override {
    if (!HaveLibev()) GTEST_SKIP() << "shadowsocks-libev is not installed";
    ASSERT_TRUE(dns_.WaitReady());
    auto m = CreateMethod(GetParam(), kPassword);
    ASSERT_TRUE(m) << m.error().Text();
    method_ = *m;
  }
  // The peers are locals of the test bodies and are destroyed before the fixture's members, so the
  // directory with their logs outlives them.
  testkit::TempDir dir_{"sspeer"};
  testkit::HttpServer http_{testkit::HttpServer::Ok(kBody)};
  testkit::Dnsmasq dns_{"10.7.6.5 ss.test\n"};
  MethodPtr method_;
};

TEST_P(LibevPeer, ClientThroughSsServer) {
  const uint16_t port = testkit::FreeLoopbackPort();
  // "-u" makes ss-server relay UDP beside TCP on the same port, which the Ask call below depends
  // on.
  testkit::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m",
                        GetParam(), "-u", "-t", "10"},
                       dir_.Path() / "ss-server.log");
  ASSERT_TRUE(testkit::WaitListening(port)) << testkit::ReadFile(dir_.Path() / "ss-server.log");
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "early request" : "request at once");
    auto got = testkit::RunTask(Fetch(method_, port, http_.Port(), early));
    ASSERT_TRUE(got) << got.error().Text() << "\n" << testkit::ReadFile(dir_.Path() / "ss-server.log");
    EXPECT_NE(got->find(kBody), std::string::npos) << *got;
  }
  auto answer = testkit::RunTask(Ask(method_, port, dns_.Port()));
  ASSERT_TRUE(answer) << answer.error().Text() << "\n" << testkit::ReadFile(dir_.Path() / "ss-server.log");
  EXPECT_TRUE(Answered(*answer));
}

TEST_P(LibevPeer, ServerForSsLocalAndSsTunnel) {
  // The server runs on its own thread, so this thread may block in curl and kdig while it serves
  // them.
  Server ours(method_);
  const uint16_t socks = testkit::FreeLoopbackPort();
  testkit::Peer local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ours.Port()), "-l",
                       std::to_string(socks), "-b", "127.0.0.1", "-k", kPassword, "-m", GetParam()},
                      dir_.Path() / "ss-local.log");
  ASSERT_TRUE(testkit::WaitListening(socks)) << testkit::ReadFile(dir_.Path() / "ss-local.log");
  const std::string body =
      testkit::CommandOutput("curl -s --max-time 10 --socks5 127.0.0.1:" + std::to_string(socks) +
                             " http://127.0.0.1:" + std::to_string(http_.Port()) + "/");
  // Without headers in curl's output the body can be compared whole, unlike the raw response that
  // Fetch returns.
  EXPECT_EQ(body, kBody) << testkit::ReadFile(dir_.Path() / "ss-local.log");
  EXPECT_GE(ours.Accepted(), 1);

  const uint16_t tunnel = testkit::FreeLoopbackPort();
  // "-U" leaves ss-tunnel with UDP only, so there is no TCP port to wait for. "-L" fixes the
  // destination that it puts in each datagram.
  testkit::Peer udp({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(ours.Port()), "-l",
                     std::to_string(tunnel), "-b", "127.0.0.1", "-L",
                     "127.0.0.1:" + std::to_string(dns_.Port()), "-k", kPassword, "-m", GetParam(), "-U"},
                    dir_.Path() / "ss-tunnel.log");
  std::string answer;
  // Repeating the query stands in for a readiness check: tries made before the tunnel is up give
  // no address and the loop goes on, for at most 50 rounds.
  for (int i = 0; i < 50 && answer.find("10.7.6.5") == std::string::npos; ++i) {
    answer = testkit::CommandOutput("kdig +short +timeout=1 +retry=0 @127.0.0.1 -p " +
                                    std::to_string(tunnel) + " ss.test A 2>/dev/null");
  }
  EXPECT_EQ(answer, "10.7.6.5\n") << testkit::ReadFile(dir_.Path() / "ss-tunnel.log");
  // The counter covers TCP requests and UDP datagrams alike, so one failed decryption on either
  // path shows here even if a retry hid it.
  EXPECT_EQ(ours.Refused(), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, LibevPeer,
                         testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                         "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "rc4-md5",
                                         "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr",
                                         "aes-192-ctr", "aes-256-ctr", "chacha20", "chacha20-ietf"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "aes-128-gcm" becomes "aes_128_gcm".
                           std::string n = info.param;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace transport::shadowsocks::method
