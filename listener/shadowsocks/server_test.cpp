// The Shadowsocks servers with real clients: shadowsocks-libev's ss-local and ss-tunnel and the
// engine's own outbound (2022 methods, identity headers, ShadowTLS, the multiplexer, UDP-over-TCP),
// through the dispatcher to nginx and dnsmasq.
#include "listener/shadowsocks/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "adapter/parser.h"
#include "common/net/udp_conn.h"
#include "common/structure/value.h"
#include "component/tls/tls_testutil.h"
#include "listener/inbound_handler/handler.h"
#include "listener/manager.h"
#include "listener/serve/server_testutil.h"
#include "listener/shadowsocks/classic.h"
#include "listener/shadowsocks/kcptun.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "transport/shadowsocks/method/method_testutil.h"

namespace listener::shadowsocks {
namespace {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using testutil::RunTask;
namespace ss_testutil = transport::shadowsocks::method::testutil;

// The classic and AEAD methods take this as a free-form password. The 2022 methods want a base64
// key of the cipher's own key length instead: 24 characters with two pad signs carry 16 bytes for
// aes-128, 44 characters with one carry 32 bytes for chacha20.
constexpr char kPassword[] = "server-secret";
constexpr char kKey16[] = "AAECAwQFBgcICQoLDA0ODw==";
constexpr char kKey16b[] = "EBESExQVFhcYGRobHB0eHw==";
constexpr char kKey16c[] = "ICEiIyQlJicoKSorLC0uLw==";
constexpr char kKey32[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Relies on a shell: `command -v`, the redirection and `&&` are shell syntax. The name is pasted
// in unquoted, so it has to be a plain word. A missing program prints nothing, which differs from
// "yes\n", and the callers then skip their test.
bool Installed(const std::string& program) {
  return testkit::CommandOutput("command -v " + program + " >/dev/null && echo yes") == "yes\n";
}

// Gives 0 when the address holds no IP and port, so a listener without a usable address shows up
// as a failed connection and not as a dereference of an empty value.
uint16_t PortOf(const common::net::Addr& a) { return a.ToAddrPort() ? a.ToAddrPort()->Port() : 0; }

// Port 0 lets the kernel pick a free port, so tests must read the real one back from AddrList().
// Callers that are about TCP alone, or that want UDP to have no path of its own, pass `udp` as
// false.
config::ShadowsocksServer Settings(std::string cipher, std::string password, bool udp = true) {
  config::ShadowsocksServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Cipher = std::move(cipher);
  cfg.Password = std::move(password);
  cfg.Udp = udp;
  return cfg;
}

Result<constant::ProxyPtr> Outbound(const std::string& entry) {
  auto value = common::structure::ParseYaml(entry);
  if (!value) return common::Fail(value.error());
  return adapter::ParseProxy(*value);
}

// GET `path` from 127.0.0.1:port through the proxy; the whole response.
Task<Result<std::string>> Get(constant::ProxyPtr proxy, uint16_t port, std::string path,
                              std::chrono::seconds patience = std::chrono::seconds(10)) {
  // The destination is an IP literal, so nothing on the way has to resolve a name. A dial error
  // goes back to the caller unchanged.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = common::IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  const common::Context ctx = common::Context::Background();
  auto c = co_await proxy->DialContext(ctx, m);
  if (!c) co_return common::Fail(c.error());
  // The deadline below starts once the dial has returned and then covers the write and the whole
  // read together; `patience` does not limit the dial itself.
  ConnPtr conn = *c;
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + patience);
  // "Connection: close" makes nginx end the stream after the response. With a kept-alive
  // connection, reading to the end would wait for the deadline instead.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  auto wrote = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!wrote) co_return common::Fail(wrote.error());
  auto all = co_await ss_testutil::ReadAll(conn);
  (void)conn->Close();
  co_return all;
}

// One DNS query for `name` to 127.0.0.1:dns through the proxy; the answer.
Task<Result<std::string>> Ask(constant::ProxyPtr proxy, uint16_t dns, std::string name) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = common::IP::V4(127, 0, 0, 1);
  m->DstPort = dns;
  const common::Context ctx = common::Context::Background();
  auto pc = co_await proxy->ListenPacketContext(ctx, m);
  if (!pc) co_return common::Fail(pc.error());
  const std::string q = ss_testutil::DnsQuery(0x5353, name);
  std::vector<uint8_t> buf(4096);
  // UDP may lose the query or its answer, so it is sent up to five times with a two-second wait
  // after each, about ten seconds at worst. The query bytes, its id included, stay the same, so a
  // late answer to an earlier attempt counts too.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const common::net::Socksaddr to = ss_testutil::Loopback(dns);
    auto sent = co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()), to);
    if (!sent) co_return common::Fail(sent.error());
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    auto got = co_await (*pc)->ReadFrom(buf);
    // Whatever the read error is, it is treated as a lost datagram and leads to a resend. A failed
    // write, in contrast, ends the function at once.
    if (!got) continue;
    (void)(*pc)->Close();
    co_return std::string(reinterpret_cast<const char*>(buf.data()), got->n);
  }
  (void)(*pc)->Close();
  co_return common::Fail("no answer");
}

bool HasAddress(const std::string& answer, std::string_view ip4) {
  return answer.size() > 12 && answer.find(ip4) != std::string::npos;
}

// Holds what the tests share: nginx as the TCP origin, dnsmasq as the UDP one, a directory for
// client logs, and the record of flows that reached the dispatcher. Tests drain `seen_` with
// Take() before the step they examine, so what they read afterwards belongs to that step.
class SsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = testutil::SharedNginx();
    ASSERT_TRUE(nginx_);
    ASSERT_TRUE(dns_.Started() && dns_.WaitReady());
    testutil::DirectTunnel();
  }

  // Returns null after a failed construction, having recorded a non-fatal failure, so a test has
  // to assert the pointer before using it. The streamed message is evaluated only when the
  // expectation fails, which is why error() is not called on a good result.
  ListenerPtr Start(config::ShadowsocksServer cfg, listener::metadata::Additions additions = {}) {
    auto l = RunTask(New(std::move(cfg), testutil::DirectTunnel(), std::move(additions)));
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }

  std::string Logs(const char* name) const { return testkit::ReadFile(dir_.Path() / name); }

  // The entry of the engine's ss outbound to the server on `port`.
  static std::string Entry(uint16_t port, const std::string& cipher, const std::string& password,
                           const std::string& extra = "") {
    return fmt::format(
        "{{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: '{}', udp: true{}}}", port,
        cipher, password, extra);
  }

  // Fetches /hello through the outbound and asks dnsmasq for peer.test.
  void CheckOutbound(const std::string& entry, bool udp = true) {
    // The ASSERTs here leave this helper alone; the calling test runs on with the failure
    // recorded. The trace adds the full outbound entry to a failure message, which tells the cases
    // of a loop apart.
    SCOPED_TRACE(entry);
    auto proxy = Outbound(entry);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    auto body = RunTask(Get(*proxy, nginx_->port, "/hello"));
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_NE(body->find("hello from nginx"), std::string::npos) << *body;
    if (!udp) return;
    auto answer = RunTask(Ask(*proxy, dns_.Port(), "peer.test"));
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_TRUE(HasAddress(*answer, "\x0a\x01\x02\x03"));
  }

  std::shared_ptr<component::http::testutil::Nginx> nginx_;
  testkit::Dnsmasq dns_{"10.1.2.3 peer.test\n"};
  testkit::TempDir dir_{"ssserver"};
  testutil::Seen seen_;
};

// ss-local (TCP through curl) and ss-tunnel (UDP through kdig) against both servers: the AEAD methods
// on the method service, the stream ciphers on the classic server.
TEST_F(SsServer, ShadowsocksLibevClients) {
  for (const char* p : {"ss-local", "ss-tunnel", "curl", "kdig"}) {
    if (!Installed(p)) GTEST_SKIP() << p << " missing";
  }
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "rc4-md5"}) {
    SCOPED_TRACE(method);
    auto l = Start(Settings(method, kPassword));
    ASSERT_TRUE(l);
    const std::string server = std::to_string(PortOf(l->AddrList().front()));
    const uint16_t socks = testkit::FreeLoopbackPort();
    testkit::Peer local({"ss-local", "-s", "127.0.0.1", "-p", server, "-l", std::to_string(socks), "-b",
                         "127.0.0.1", "-k", kPassword, "-m", method},
                        dir_.Path() / "ss-local.log");
    ASSERT_TRUE(testkit::WaitListening(socks)) << Logs("ss-local.log");
    (void)seen_.Take();
    // With --socks5-hostname curl hands the name over unresolved, so it travels through ss-local
    // to the server. The Host check below depends on this; plain --socks5 would resolve it locally
    // and send an address.
    EXPECT_EQ(testutil::Curl("--socks5-hostname 127.0.0.1:" + std::to_string(socks) + " http://" +
                             testutil::kOriginName + ":" + std::to_string(nginx_->port) + "/hello"),
              "hello from nginx\n")
        << Logs("ss-local.log");
    auto records = seen_.Wait();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Type, constant::Type::ShadowSocks);
    // Start() was given no additions, so the inbound keeps its default name. EngineClients covers
    // the named case.
    EXPECT_EQ(records[0].InName, "DEFAULT-SHADOWSOCKS");
    EXPECT_EQ(records[0].Host, testutil::kOriginName);
    EXPECT_EQ(records[0].DstPort, nginx_->port);

    const uint16_t tunnel = testkit::FreeLoopbackPort();
    // ss-tunnel sends what arrives on its local port to the one destination given by -L, here
    // dnsmasq. -U turns its TCP relay off, so there is no TCP port to wait for and the query loop
    // below finds out when it is ready.
    testkit::Peer udp({"ss-tunnel", "-s", "127.0.0.1", "-p", server, "-l", std::to_string(tunnel), "-b",
                       "127.0.0.1", "-L", dns_.Addr(), "-k", kPassword, "-m", method, "-U"},
                      dir_.Path() / "ss-tunnel.log");
    std::string answer;
    // Stops at the first output. A query waits at most one second and is not retried by kdig
    // itself, so a tunnel that never answers costs about 50 seconds before the expectation fails.
    for (int i = 0; i < 50 && answer.empty(); ++i) {
      answer = testkit::CommandOutput("kdig +short +timeout=1 +retry=0 @127.0.0.1 -p " +
                                      std::to_string(tunnel) + " peer.test A 2>/dev/null");
    }
    EXPECT_EQ(answer, "10.1.2.3\n") << Logs("ss-tunnel.log");
    // The loop above may have sent several queries, so the number of UDP flows is not fixed. One
    // flow to the dnsmasq port is enough.
    bool udp_seen = false;
    for (const auto& r : seen_.Take())
      udp_seen |= r.NetWork == constant::NetWork::UDP && r.DstPort == dns_.Port();
    EXPECT_TRUE(udp_seen);
  }
}

// The 2022 methods, alone and with identity headers for several users, and "none"; the named
// listener's additions reach the dispatcher.
TEST_F(SsServer, EngineClients) {
  // In the last case the server's password is its own key followed by two user keys, split by
  // colons. The client sends the server key plus the second user key, so accepting it takes a
  // lookup among the users and not just a match with the first.
  struct Case {
    std::string cipher, server_password, client_password;
  } cases[] = {
      {"none", "", ""},
      {"2022-blake3-aes-128-gcm", kKey16, kKey16},
      {"2022-blake3-chacha20-poly1305", kKey32, kKey32},
      {"2022-blake3-aes-128-gcm", std::string(kKey16) + ":" + kKey16b + ":" + kKey16c,
       std::string(kKey16) + ":" + kKey16c},
  };
  for (const auto& c : cases) {
    // The additions replace the default inbound name. As CheckOutbound makes a TCP and a UDP flow,
    // the loop over the records checks that the name is set on both paths.
    auto l = Start(Settings(c.cipher, c.server_password),
                   {listener::metadata::WithInName("ss-in"), listener::metadata::WithSpecialRules("")});
    ASSERT_TRUE(l);
    (void)seen_.Take();
    CheckOutbound(Entry(PortOf(l->AddrList().front()), c.cipher, c.client_password));
    auto records = seen_.Take();
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_EQ(r.InName, "ss-in");
  }
  // A user key the server does not hold gets nothing through.
  auto l = Start(Settings("2022-blake3-aes-128-gcm", std::string(kKey16) + ":" + kKey16b));
  ASSERT_TRUE(l);
  // The server key matches but the user key is kKey16c, while this server knows just kKey16b. So
  // it is the user lookup that fails, not the outer key.
  auto proxy = Outbound(
      Entry(PortOf(l->AddrList().front()), "2022-blake3-aes-128-gcm", std::string(kKey16) + ":" + kKey16c));
  ASSERT_TRUE(proxy);
  // The server holds the refused stream silently: the client's own deadline ends it.
  auto body = RunTask(Get(*proxy, nginx_->port, "/hello", std::chrono::seconds(1)));
  // Two outcomes mean the same here: the read ends in an error at the one-second deadline, or the
  // stream ends without a byte.
  EXPECT_TRUE(!body || body->empty());
}

// A client's datagrams through whichever socket is current: its source port changes between sends.
class SwitchPacketConn final : public common::net::PacketConn {
 public:
  explicit SwitchPacketConn(common::net::PacketConnPtr first) : current(std::move(first)) {}
  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    // The local copy keeps this socket alive across the suspension, and a swap of `current` in the
    // meantime does not touch the read already under way. WriteTo does the same.
    auto pc = current;
    co_return co_await pc->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr& to) override {
    auto pc = current;
    co_return co_await pc->WriteTo(buf, to);
  }
  // Closes the current socket and not one swapped out before, which is why AskFromTwoPorts closes
  // both of its sockets itself. The deadlines likewise reach just the current socket and have to
  // be set again after a swap.
  Result<void> Close() override { return current->Close(); }
  common::net::Addr LocalAddr() const override { return current->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return current->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return current->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return current->SetWriteDeadline(t); }
  common::net::PacketConnPtr current;
};

// Two queries from one client whose source port changed in between; the number answered.
Task<Result<int>> AskFromTwoPorts(std::string cipher, std::string password, uint16_t server, uint16_t dns) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto a = common::net::UDPConn::Listen(ex, common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
  auto b = common::net::UDPConn::Listen(ex, common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
  if (!a || !b) co_return common::Fail("udp sockets");
  auto method = transport::shadowsocks::method::CreateMethod(cipher, password);
  if (!method) co_return common::Fail(method.error());
  // The method's packet conn is built once on top of the switch, so its session state lives on
  // while the socket beneath it, and with it the source port, changes.
  auto sw = std::make_shared<SwitchPacketConn>(*a);
  auto pc = (*method)->DialPacketConn(sw, ss_testutil::Loopback(server));
  int answered = 0;
  std::vector<uint8_t> buf(4096);
  for (auto next : {common::net::PacketConnPtr(*a), common::net::PacketConnPtr(*b)}) {
    // From here on both sends and reads use `next`. A reply that the server still sent to the
    // earlier port would not be read, so the second count needs a reply at the new port.
    sw->current = next;
    const std::string q = ss_testutil::DnsQuery(0x4242, "peer.test");
    for (int attempt = 0; attempt < 5; ++attempt) {
      const common::net::Socksaddr to = ss_testutil::Loopback(dns);
      auto sent = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()), to);
      if (!sent) co_return common::Fail(sent.error());
      (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      auto got = co_await pc->ReadFrom(buf);
      if (!got) continue;
      // Goes up at most once per port because of the break, however many resends were needed. A
      // result of 2 therefore means both ports got an answer.
      ++answered;
      break;
    }
  }
  (void)(*a)->Close();
  (void)(*b)->Close();
  co_return answered;
}

// A client that changed its source port gets its replies at the new one. The classic methods key
// their sessions by address, so that is a second dispatcher flow; a 2022 session is kept while the
// kernel hands the new port to the same per-loop socket, and is a new session on another one.
TEST_F(SsServer, UdpRepliesFollowTheClientsPort) {
  // std::pair{...} turns both arrays into const char*, which gives the two entries the same type,
  // as a braced list in a range-for needs.
  for (auto [cipher, password] :
       {std::pair{"2022-blake3-aes-128-gcm", kKey16}, std::pair{"aes-128-gcm", kPassword}}) {
    SCOPED_TRACE(cipher);
    auto l = Start(Settings(cipher, password));
    ASSERT_TRUE(l);
    (void)seen_.Take();
    auto answered = RunTask(AskFromTwoPorts(cipher, password, PortOf(l->AddrList().front()), dns_.Port()));
    ASSERT_TRUE(answered) << answered.error().Text();
    EXPECT_EQ(*answered, 2);
    size_t flows = 0;
    for (const auto& r : seen_.Take()) flows += r.NetWork == constant::NetWork::UDP;
    // The count is fixed just for sessions keyed by address. A 2022 session may survive the port
    // change or be replaced, depending on the receiving socket, so for it the two answers are the
    // whole check.
    if (!std::string_view(cipher).starts_with("2022")) {
      EXPECT_EQ(flows, 2u);
    }
  }
}

// Streams through the multiplexer and UDP over the stream arrive with their own destinations.
TEST_F(SsServer, MultiplexAndUdpOverTcp) {
  // UDP is off on the server, yet CheckOutbound still asks dnsmasq below. Those answers have to
  // travel inside the TCP stream, which is what this test is about.
  auto cfg = Settings("aes-128-gcm", kPassword, false);
  cfg.MuxOption.Padding = true;
  auto l = Start(cfg);
  ASSERT_TRUE(l);
  const uint16_t port = PortOf(l->AddrList().front());
  (void)seen_.Take();
  for (const char* protocol : {"smux", "yamux"}) {
    CheckOutbound(Entry(port, "aes-128-gcm", kPassword,
                        fmt::format(", smux: {{enabled: true, protocol: {}, padding: true}}", protocol)));
    auto records = seen_.Take();
    EXPECT_FALSE(records.empty()) << protocol;
    // With no records the body does not run, so front() is not called on an empty vector even
    // though the expectation above is non-fatal.
    for (const auto& r : records) {
      EXPECT_EQ(r.SrcPort, records.front().SrcPort);  // one carrier for the stream and the packets
      // The marker is the destination name that announces a multiplexed carrier. Seeing it here
      // would mean the carrier itself was dispatched as a flow instead of being unpacked into its
      // streams.
      EXPECT_NE(r.Host, listener::inbound_handler::kMultiplexMarker);
      EXPECT_TRUE(r.DstPort == nginx_->port || r.DstPort == dns_.Port()) << r.DstPort;
    }
  }
  // These entries leave the multiplexer out, so the packets ride a stream of their own. The record
  // must still say UDP with the dnsmasq port, not TCP to a carrier destination.
  for (int version : {1, 2}) {
    CheckOutbound(Entry(port, "aes-128-gcm", kPassword,
                        fmt::format(", udp-over-tcp: true, udp-over-tcp-version: {}", version)));
    bool dns_flow = false;
    for (const auto& r : seen_.Take())
      dns_flow |= r.NetWork == constant::NetWork::UDP && r.DstPort == dns_.Port();
    EXPECT_TRUE(dns_flow) << version;
  }
}

// v2ray's Shadowsocks outbound with its multiplexer on: the streams of one carrier reach the
// dispatcher each with its own destination, from the carrier's source.
TEST_F(SsServer, V2RayMuxClient) {
  for (const char* p : {"v2ray", "curl"}) {
    if (!Installed(p)) GTEST_SKIP() << p << " missing";
  }
  auto l = Start(Settings("aes-128-gcm", kPassword, false));
  ASSERT_TRUE(l);
  const uint16_t socks = testkit::FreeLoopbackPort();
  // A concurrency of 8 lets the two fetches below share one connection, as the comparison of
  // source ports at the end requires. Literal JSON braces are doubled because the text goes
  // through fmt.
  const std::string config = fmt::format(
      R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"udp": false}}}}],
  "outbounds": [{{"protocol": "shadowsocks", "mux": {{"enabled": true, "concurrency": 8}},
    "settings": {{"servers": [{{"address": "127.0.0.1", "port": {}, "method": "aes-128-gcm", "password": "{}"}}]}}}}]}})",
      socks, PortOf(l->AddrList().front()), kPassword);
  { std::ofstream(dir_.Path() / "v2ray.json") << config; }
  // The temporary stream above is destroyed at the end of its statement, so the file is flushed
  // and closed before v2ray opens it.
  testkit::Peer v2ray({"v2ray", "-config", (dir_.Path() / "v2ray.json").string()}, dir_.Path() / "v2ray.log");
  ASSERT_TRUE(testkit::WaitListening(socks)) << Logs("v2ray.log");
  (void)seen_.Take();
  const std::string proxy = "--socks5-hostname 127.0.0.1:" + std::to_string(socks) + " ";
  // The first fetch names the origin by IP and the second by host name. curl runs one after the
  // other, so records[0] is expected to carry DstIP and records[1] Host.
  EXPECT_EQ(testutil::Curl(proxy + nginx_->Url("/hello")), "hello from nginx\n") << Logs("v2ray.log");
  EXPECT_EQ(testutil::Curl(proxy + "http://" + testutil::kOriginName + ":" + std::to_string(nginx_->port) +
                           "/hello"),
            "hello from nginx\n");
  std::vector<constant::Metadata> records;
  // Take() empties the recorder, so the records are gathered across polls. 200 polls with 5 ms
  // pauses wait for about a second before the size check fails.
  for (int i = 0; i < 200 && records.size() < 2; ++i) {
    auto more = seen_.Take();
    records.insert(records.end(), more.begin(), more.end());
    if (records.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].DstIP, common::IP::V4(127, 0, 0, 1));
  EXPECT_EQ(records[1].Host, testutil::kOriginName);
  for (const auto& r : records) {
    EXPECT_EQ(r.DstPort, nginx_->port);
    EXPECT_EQ(r.Type, constant::Type::ShadowSocks);
  }
  EXPECT_EQ(records[0].SrcPort, records[1].SrcPort);  // one carrier
}

// The ShadowTLS front with nginx as the handshake server; the engine's client proves the password.
TEST_F(SsServer, ShadowTLSFront) {
  auto chain = component::tls::testutil::MakeChain();
  component::http::testutil::Nginx cover;
  // A TLS server's certificate file has its own certificate first and the intermediate after it;
  // nginx refuses a key that does not match the first one.
  cover.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
  cover.Write("leaf.key", chain.leaf.key_pem);
  ASSERT_TRUE(
      cover.Start("server { listen 127.0.0.1:PORT; }\nserver { listen 127.0.0.1:TLSPORT ssl; "
                  "ssl_certificate DIR/leaf.pem; ssl_certificate_key DIR/leaf.key; }"));
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    auto cfg = Settings("2022-blake3-aes-128-gcm", kKey16, false);
    cfg.ShadowTLS.Enable = true;
    cfg.ShadowTLS.Version = version;
    cfg.ShadowTLS.Password = "stpw";
    // The cover server must already be running at this point, because its TLS port is known only
    // after Start().
    cfg.ShadowTLS.Handshake.Dest = "127.0.0.1:" + std::to_string(cover.tls_port);
    auto l = Start(cfg);
    ASSERT_TRUE(l);
    // Host, password and version have to agree with the server settings above. Verification is
    // skipped because the chain was made for this test and no public root signed it.
    const std::string plugin = fmt::format(
        ", client-fingerprint: chrome, plugin: shadow-tls, plugin-opts: {{host: localhost, password: stpw, "
        "version: {}, skip-cert-verify: true}}",
        version);
    CheckOutbound(Entry(PortOf(l->AddrList().front()), "2022-blake3-aes-128-gcm", kKey16, plugin), false);
  }
}

// A client that fails the method's checks learns nothing: not a byte comes back, and the server
// closes only after the client stopped sending. The listener goes on serving.
TEST_F(SsServer, RefusedClientLearnsNothing) {
  // The classic registry's name for the last; the client names the same method.
  for (auto [cipher, client] : {std::pair{"aes-256-gcm", "aes-256-gcm"},
                                std::pair{"2022-blake3-aes-128-gcm", "2022-blake3-aes-128-gcm"},
                                std::pair{"AEAD_AES_128_GCM", "aes-128-gcm"}}) {
    SCOPED_TRACE(cipher);
    const std::string password = std::string(cipher).starts_with("2022") ? kKey16 : kPassword;
    auto l = Start(Settings(cipher, password, false));
    ASSERT_TRUE(l);
    const uint16_t port = PortOf(l->AddrList().front());
    (void)seen_.Take();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    std::vector<uint8_t> junk(600);
    // A fixed pattern makes failures repeatable: 11, 48, 85 and so on, wrapping at 256, so i = 7
    // gives 270 - 256 = 14. The 600 bytes go well past the first check of an AEAD stream, which
    // for aes-256-gcm takes a 32-byte salt, a 2-byte length and a 16-byte tag, 50 in all, so the
    // server has enough to reject and is not merely waiting for more.
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
    boost::asio::write(s, boost::asio::buffer(junk));
    // Nor does the server end its direction while the client stays (a slow server only passes this).
    pollfd pfd{s.native_handle(), POLLIN, 0};
    // POLLIN is raised by data and by an end of stream alike, and poll reports errors and hang-ups
    // unasked. A result of 0 after 300 ms thus rules out a reply, a half-close and a reset at
    // once.
    EXPECT_EQ(::poll(&pfd, 1, 300), 0);
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    std::array<uint8_t, 64> buf;
    boost::system::error_code ec;
    const size_t n = s.read_some(boost::asio::buffer(buf), ec);
    EXPECT_EQ(n, 0u);
    // An orderly end is required, not a reset. Linux sends a reset when a socket is closed with
    // unread input, so eof also shows that the server went on reading the junk after refusing it.
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_TRUE(seen_.Take().empty());
    CheckOutbound(Entry(port, client, password), false);
  }
}

// Keeps what is written, for a recorded client stream.
class CaptureConn final : public common::net::Conn {
 public:
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return common::Fail(common::errors::ErrEOF); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }
  std::vector<uint8_t> bytes;
};

// Sends `bytes`, half-closes and reads to the end.
std::string Exchange(uint16_t port, const std::vector<uint8_t>& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(s, boost::asio::buffer(bytes));
  // The half-close is what lets a refused exchange finish, since the server keeps such a stream
  // open until the client stops sending. There is no deadline, so a server that never closed would
  // block here.
  s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  // When read_some fails it returns 0, so the last pass appends nothing. Any error ends the loop,
  // which means an empty result stands for a plain end as well as for a reset.
  std::array<char, 4096> buf;
  while (!ec) out.append(buf.data(), s.read_some(boost::asio::buffer(buf), ec));
  return out;
}

// A recorded AEAD stream played a second time is refused unopened, on both servers.
TEST_F(SsServer, ReplayedStreamIsRefused) {
  // The method server's names are case-sensitive, so the upper-case spelling goes to the classic
  // server. The client side below uses the lower-case name for both, as the cipher on the wire is
  // the same.
  for (const char* cipher : {"aes-256-gcm", "AES-256-GCM"}) {
    SCOPED_TRACE(cipher);
    auto l = Start(Settings(cipher, kPassword, false));
    ASSERT_TRUE(l);
    const uint16_t port = PortOf(l->AddrList().front());
    auto method = transport::shadowsocks::method::CreateMethod("aes-256-gcm", kPassword);
    ASSERT_TRUE(method);
    auto capture = std::make_shared<CaptureConn>();
    auto conn = (*method)->DialEarlyConn(capture, ss_testutil::Loopback(nginx_->port));
    const std::string get = "GET /hello HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(RunTask(conn->Write(std::span(reinterpret_cast<const uint8_t*>(get.data()), get.size()))));
    // The response is still encrypted and not decrypted here; any bytes at all show that the first
    // play was accepted. Without this check the empty second reply could come from a bad
    // recording.
    EXPECT_FALSE(Exchange(port, capture->bytes).empty());  // the encrypted response
    (void)seen_.Take();
    EXPECT_EQ(Exchange(port, capture->bytes), "");
    EXPECT_TRUE(seen_.Take().empty());
  }
}

TEST_F(SsServer, ConstructionChoosesTheServerAndFailsClearly) {
  // `error` is compared as a substring, so the full message may say more. New() is called directly
  // in the loop because Start() would count an expected failure as a test failure.
  struct Case {
    std::string cipher, password;
    std::string error;  // empty: builds
  } cases[] = {
      {"aes-128-gcm", kPassword, ""},
      {"AES-128-GCM", kPassword, ""},  // the classic registry, names in any case
      {"AEAD_AES_128_GCM", kPassword, ""},
      {"aes-128-cfb", kPassword, ""},
      {"dummy", kPassword, ""},
      {"none", "", ""},
      {"bogus", kPassword, "cipher not supported"},
      {"2022-blake3-aes-128-gcm", "not-base64", "2022"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    auto l = RunTask(New(Settings(c.cipher, c.password), testutil::DirectTunnel()));
    if (c.error.empty()) {
      EXPECT_TRUE(l) << l.error().Text();
    } else {
      ASSERT_FALSE(l);
      EXPECT_NE(l.error().Text().find(c.error), std::string::npos) << l.error().Text();
    }
  }
  auto tls = Settings("aes-128-gcm", kPassword);
  tls.ShadowTLS.Enable = true;  // version 0
  auto l = RunTask(New(tls, testutil::DirectTunnel()));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "shadow-tls: version must be 1, 2 or 3");
  auto kcp = Settings("aes-128-gcm", kPassword, false);
  kcp.KcpTun.Enable = true;
  // The first case above shows this name is accepted as a Shadowsocks cipher, so the error has to
  // come from kcptun's own check of its crypt setting.
  kcp.KcpTun.Config.Crypt = "aes-128-gcm";
  l = RunTask(New(kcp, testutil::DirectTunnel()));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "kcp: crypt not supported: aes-128-gcm");
}

// kcptun in front, on the server's UDP sockets: Debian's kcptun-client carries ss-local's streams to
// it, and so does the engine's own kcptun plug-in.
TEST_F(SsServer, KcpTunFront) {
  for (const char* p : {"ss-local", "kcptun-client", "curl"}) {
    if (!Installed(p)) GTEST_SKIP() << p << " missing";
  }
  // Udp is off because the UDP socket belongs to the kcptun front here. Key, crypt and mode are
  // repeated in both clients below and must be changed in all three places.
  auto cfg = Settings("aes-256-gcm", kPassword, false);
  cfg.KcpTun.Enable = true;
  cfg.KcpTun.Config.Key = "kcp key";
  cfg.KcpTun.Config.Crypt = "salsa20";
  cfg.KcpTun.Config.Mode = "fast2";
  auto l = Start(cfg);
  ASSERT_TRUE(l);
  const std::string udp = std::to_string(PortOf(l->AddrList().front()));
  const std::string kcp = std::to_string(testkit::FreeLoopbackPort());
  // The path is curl to ss-local, ss-local over TCP to this client's port `kcp`, then KCP over UDP
  // to the server. That is why ss-local is given `kcp` as its server port and not the server's
  // own.
  testkit::Peer client({"kcptun-client", "-l", "127.0.0.1:" + kcp, "-r", "127.0.0.1:" + udp, "--key",
                        "kcp key", "--crypt", "salsa20", "--mode", "fast2"},
                       dir_.Path() / "kcptun.log");
  ASSERT_TRUE(testkit::WaitListening(static_cast<uint16_t>(std::stoi(kcp)))) << Logs("kcptun.log");
  const uint16_t socks = testkit::FreeLoopbackPort();
  testkit::Peer local({"ss-local", "-s", "127.0.0.1", "-p", kcp, "-l", std::to_string(socks), "-b",
                       "127.0.0.1", "-k", kPassword, "-m", "aes-256-gcm"},
                      dir_.Path() / "ss-local.log");
  ASSERT_TRUE(testkit::WaitListening(socks)) << Logs("ss-local.log");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testutil::Curl("--socks5-hostname 127.0.0.1:" + std::to_string(socks) + " http://" +
                             testutil::kOriginName + ":" + std::to_string(nginx_->port) + "/hello"),
              "hello from nginx\n")
        << Logs("kcptun.log") << Logs("ss-local.log");
  }
  // The plug-in text is an argument to the format call in Entry, not a format string, so its
  // braces are single; the tests that build theirs with fmt::format must double them.
  CheckOutbound(Entry(static_cast<uint16_t>(std::stoi(udp)), "aes-256-gcm", kPassword,
                      ", plugin: kcptun, plugin-opts: {key: 'kcp key', crypt: salsa20, mode: fast2}"),
                false);
}

// Both address families, TCP first in the list; each address's UDP socket shares its TCP port. A
// failed construction leaves no socket behind: the same ports bind again at once.
TEST_F(SsServer, AddressesAndCleanUp) {
  for (bool classic : {false, true}) {
    SCOPED_TRACE(classic);
    auto cfg = Settings(classic ? "aes-128-cfb" : "aes-128-gcm", kPassword);
    cfg.Listen = "127.0.0.1:0,[::1]:0";
    auto l = Start(cfg);
    ASSERT_TRUE(l);
    auto addrs = l->AddrList();
    // Two addresses with a TCP and a UDP socket each make four entries, in the order TCP IPv4, TCP
    // IPv6, UDP IPv4, UDP IPv6. Entry i + 2 is therefore the UDP partner of entry i.
    ASSERT_EQ(addrs.size(), 4u);
    EXPECT_EQ(addrs[0].Network(), "tcp");
    EXPECT_TRUE(addrs[0].ToAddrPort()->Addr().Is4());
    EXPECT_TRUE(addrs[1].ToAddrPort()->Addr().Is6());
    EXPECT_EQ(addrs[2].Network(), "udp");
    EXPECT_EQ(PortOf(addrs[2]), PortOf(addrs[0]));
    EXPECT_EQ(PortOf(addrs[3]), PortOf(addrs[1]));
    EXPECT_EQ(l->Config(), cfg.String());
    ASSERT_TRUE(l->Close());
  }
  const uint16_t free_port = testkit::FreeLoopbackPort();
  boost::asio::io_context io;
  // This acceptor keeps its port taken for the rest of the test. The listen list puts the free
  // port first, so the first address can be opened before the second one fails, and there is
  // something to clean up.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto cfg = Settings("aes-128-gcm", kPassword);
  cfg.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", free_port, busy.local_endpoint().port());
  auto failed = RunTask(New(cfg, testutil::DirectTunnel()));
  ASSERT_FALSE(failed);
  cfg.Listen = fmt::format("127.0.0.1:{}", free_port);
  auto again = RunTask(New(cfg, testutil::DirectTunnel()));
  ASSERT_TRUE(again) << again.error().Text();
  // One address with UDP on: a TCP and a UDP socket, both on the port the failed attempt had used.
  EXPECT_EQ((*again)->AddrList().size(), 2u);
}

// The default listener of ss-config: kept while its settings text is unchanged, replaced when it
// changes, closed by an empty text.
TEST(DefaultShadowsocksListener, FollowsTheURL) {
  auto& t = testutil::DirectTunnel();
  listener::Manager m;
  const int port = testkit::FreeLoopbackPort();
  const std::string url = "ss://aes-128-gcm:pw@127.0.0.1:" + std::to_string(port);
  RunTask(m.ReCreateShadowSocks(url, t));
  // The inode identifies a socket, not just a port: the same value later means the very same
  // socket was kept, another value means it was opened anew. An empty string means no socket is on
  // the port.
  const std::string tcp = testutil::Inode("t", port), udp = testutil::Inode("u", port);
  EXPECT_FALSE(tcp.empty());
  EXPECT_FALSE(udp.empty());
  RunTask(m.ReCreateShadowSocks(url, t));
  EXPECT_EQ(testutil::Inode("t", port), tcp);
  RunTask(m.ReCreateShadowSocks("ss://aes-128-gcm:other@127.0.0.1:" + std::to_string(port), t));
  EXPECT_NE(testutil::Inode("t", port), tcp);
  // Needed beside the line above, because an empty inode would also differ from the old one and a
  // listener that was closed without a successor would pass.
  EXPECT_FALSE(testutil::Inode("t", port).empty());
  RunTask(m.ReCreateShadowSocks("", t));
  EXPECT_EQ(testutil::Inode("t", port), "");
  EXPECT_EQ(testutil::Inode("u", port), "");
}

TEST(ParseSSURL, Forms) {
  // The cases cover a URL without user info, which leaves cipher and password empty, an IPv6 host,
  // which keeps its brackets in the listen address, and a percent escape, where p%40ss becomes
  // p@ss.
  struct Case {
    std::string url, listen, cipher, password;
  } cases[] = {
      {"ss://aes-256-cfb:pass@127.0.0.1:8388", "127.0.0.1:8388", "aes-256-cfb", "pass"},
      {"ss://127.0.0.1:8388", "127.0.0.1:8388", "", ""},
      {"ss://chacha20-ietf-poly1305:p%40ss@[::1]:443", "[::1]:443", "chacha20-ietf-poly1305", "p@ss"},
  };
  for (const auto& c : cases) {
    auto u = ParseSSURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->Listen, c.listen);
    EXPECT_EQ(u->Cipher, c.cipher);
    EXPECT_EQ(u->Password, c.password);
  }
  EXPECT_FALSE(ParseSSURL("ss://a:b@host:port:%zz"));
}

}  // namespace
}  // namespace listener::shadowsocks
