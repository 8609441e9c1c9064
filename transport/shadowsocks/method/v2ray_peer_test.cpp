// The AEAD methods against v2ray: its Shadowsocks inbound serves this client half, and its
// Shadowsocks outbound (behind a SOCKS inbound for TCP and a forwarding inbound for UDP) is a
// client of this server half.
#include <fmt/format.h>
#include <gtest/gtest.h>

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
// Put into the JSON configs unescaped, so it must not hold quotes or backslashes.
constexpr char kPassword[] = "v2ray-peer-secret";
constexpr char kBody[] = "fetched past v2ray";

// Counting lines gives an answer in both cases: "1\n" when the shell finds the program, "0\n" when
// it does not.
bool HaveV2ray() { return testkit::CommandOutput("command -v v2ray | wc -l") == "1\n"; }

class V2rayPeer : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, and gtest then leaves out the test body, so method_ is not used
    // while unset.
    if (!HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    ASSERT_TRUE(dns_.WaitReady());
    auto m = CreateMethod(GetParam(), kPassword);
    ASSERT_TRUE(m) << m.error().Text();
    method_ = *m;
  }
  std::string Log() const { return testkit::ReadFile(dir_.Path() / "v2ray.log"); }

  // Declared first, so it is destroyed last. The v2ray process in each test is a local of the body
  // and is gone before the directory that holds its config and log.
  testkit::TempDir dir_{"v2peer"};
  testkit::HttpServer http_{testkit::HttpServer::Ok(kBody)};
  testkit::Dnsmasq dns_{"10.4.3.2 v2.test\n"};
  MethodPtr method_;
};

// Sends one HTTP fetch and one DNS query from this client half through v2ray, which decrypts them
// and connects out directly.
TEST_P(V2rayPeer, ClientThroughV2rayInbound) {
  const uint16_t port = testkit::FreeLoopbackPort();
  // Doubled braces come out as single ones; each lone pair takes the next argument: port, method,
  // password. The test parameter therefore has to be a name that v2ray knows too.
  const auto config = dir_.Write("in.json", fmt::format(R"({{"log":{{"loglevel":"warning"}},
    "inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"shadowsocks",
      "settings":{{"method":"{}","password":"{}","network":"tcp,udp"}}}}],
    "outbounds":[{{"protocol":"freedom"}}]}})",
                                                        port, GetParam(), kPassword));
  testkit::Peer v2ray({"v2ray", "-config", config.string()}, dir_.Path() / "v2ray.log");
  ASSERT_TRUE(testkit::WaitListening(port)) << Log();

  // The coroutine uses what the lambda captured, so the lambda is kept in a named variable that
  // outlives the run.
  auto fetch = [&]() -> Task<Result<std::string>> {
    const Socksaddr server = Loopback(port), target = Loopback(http_.Port());
    auto c = co_await DialTcp(server);
    if (!c) co_return common::Fail(c.error());
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto ss = co_await method_->DialConn(*c, target);
    if (!ss) co_return common::Fail(ss.error());
    auto wrote = co_await (*ss)->Write(testkit::Bytes("GET / HTTP/1.1\r\nHost: o\r\n\r\n"));
    if (!wrote) co_return common::Fail(wrote.error());
    // Reads to the end of the stream, so the result still has the HTTP status line and headers in
    // it; hence the search for the body below instead of a comparison.
    co_return co_await ReadAll(*ss);
  };
  auto got = testkit::RunCo(fetch);
  ASSERT_TRUE(got) << got.error().Text() << "\n" << Log();
  EXPECT_NE(got->find(kBody), std::string::npos);

  auto ask = [&]() -> Task<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = common::net::UDPConn::Listen(ex, common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
    if (!pc) co_return common::Fail(pc.error());
    auto ss = method_->DialPacketConn(*pc, Loopback(port));
    const std::string q = DnsQuery(0x2222, "v2.test");
    std::vector<uint8_t> buf(4096);
    // UDP may lose a packet, so a read that fails leads to a new query, up to 5 times with 2
    // seconds each. A failed send ends the attempt at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const Socksaddr dns_addr = Loopback(dns_.Port());
      auto sent = co_await ss->WriteTo(testkit::Bytes(q), dns_addr);
      if (!sent) co_return common::Fail(sent.error());
      ss->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      auto r = co_await ss->ReadFrom(buf);
      if (!r) continue;
      ss->Close();
      // The sender must be the DNS server's address carried inside the reply, not the v2ray port
      // that the datagram came from.
      if (!(r->from == Loopback(dns_.Port()))) co_return common::Fail("answer from " + r->from.String());
      co_return std::string(reinterpret_cast<const char*>(buf.data()), r->n);
    }
    ss->Close();
    co_return common::Fail("no answer");
  };
  auto answer = testkit::RunCo(ask);
  ASSERT_TRUE(answer) << answer.error().Text() << "\n" << Log();
  EXPECT_NE(answer->find(std::string("\x0a\x04\x03\x02", 4)), std::string::npos);
}

// Here v2ray is the client. TCP goes from curl through its SOCKS port, UDP from kdig through its
// forwarding port, and both reach their targets by way of this server half.
TEST_P(V2rayPeer, ServerForV2rayOutbound) {
  // Started before the config is written, because the config needs its port.
  Server ours(method_);
  const uint16_t socks = testkit::FreeLoopbackPort(), forward = testkit::FreeLoopbackPort();
  const auto config =
      dir_.Write("out.json", fmt::format(R"({{"log":{{"loglevel":"warning"}},
    "inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks","settings":{{"udp":false}}}},
      {{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door",
        "settings":{{"address":"127.0.0.1","port":{},"network":"udp"}}}}],
    "outbounds":[{{"protocol":"shadowsocks","settings":{{"servers":[
      {{"address":"127.0.0.1","port":{},"method":"{}","password":"{}"}}]}}}}]}})",
                                         socks, forward, dns_.Port(), ours.Port(), GetParam(), kPassword));
  testkit::Peer v2ray({"v2ray", "-config", config.string()}, dir_.Path() / "v2ray.log");
  // Waits for the SOCKS port alone; the forwarding port is UDP, and the loop around kdig covers
  // the time until it answers.
  ASSERT_TRUE(testkit::WaitListening(socks)) << Log();
  const std::string body =
      testkit::CommandOutput("curl -s --max-time 10 --socks5 127.0.0.1:" + std::to_string(socks) +
                             " http://127.0.0.1:" + std::to_string(http_.Port()) + "/");
  EXPECT_EQ(body, kBody) << Log();
  std::string answer;
  // Stops at the first good answer. Each try waits 1 second with kdig's own retries off, so the
  // loop does the repeating.
  for (int i = 0; i < 50 && answer.find("10.4.3.2") == std::string::npos; ++i) {
    answer = testkit::CommandOutput("kdig +short +timeout=1 +retry=0 @127.0.0.1 -p " +
                                    std::to_string(forward) + " v2.test A 2>/dev/null");
  }
  EXPECT_EQ(answer, "10.4.3.2\n") << Log();
  EXPECT_EQ(ours.Refused(), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, V2rayPeer,
                         testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // "aes-128-gcm" becomes "aes_128_gcm".
                           std::string n = info.param;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace transport::shadowsocks::method
