// The Trojan server's request handling over a raw client stream: the key table, the line ends it does
// not compare, smux sessions and UDP associations, with the dispatcher's view recorded.
#include "listener/trojan/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/outbound_testutil.h"
#include "component/tls/tls_testutil.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/tcp_pair.h"
#include "transport/smux/session.h"
#include "transport/socks5/stream.h"
#include "transport/trojan/client.h"
#include "transport/trojan/codec.h"

namespace listener::trojan {
namespace {

using adapter::testutil::Await;
using common::Result;
using common::net::ConnPtr;
using common::net::Socksaddr;
using common::net::Task;
namespace tj = transport::trojan;

// Hands everything on to the direct dispatcher and keeps what it saw.
class Recorder final : public constant::Tunnel {
 public:
  // The metadata is recorded before the stream is passed on, because the dispatcher returns only
  // when it is done with the stream and takes `m` by move.
  Task<void> HandleTCPConn(ConnPtr conn, constant::MetadataPtr m) override {
    tcp.push_back(m);
    co_await testutil::DirectTunnel().HandleTCPConn(std::move(conn), std::move(m));
  }
  // `LocalAddr` has to be read while `p` is still held here, since the last line moves the packet
  // away. Its text serves as the flow's key in the UDP test.
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    udp.push_back(m);
    keys.push_back(p->LocalAddr().String());
    testutil::DirectTunnel().HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTable* NatTable() override { return testutil::DirectTunnel().NatTable(); }

  std::vector<constant::MetadataPtr> tcp, udp;
  std::vector<std::string> keys;
};

std::vector<uint8_t> AddrBytes(uint16_t port) {
  auto a = tj::SocksAddrOf(Socksaddr{common::IP::V4(127, 0, 0, 1), {}, port});
  return {a->Bytes().begin(), a->Bytes().end()};
}

// Builds a request head by hand, so that a test can put bytes in the first line end that a real
// client would not send. The order is key, line end, command, address, line end. With Trojan's
// 56-character key and an IPv4 address that makes 56 + 2 + 1 + 7 + 2 = 68 bytes.
std::vector<uint8_t> Request(std::string_view password, std::string_view line_end, uint8_t command,
                             const std::vector<uint8_t>& addr, bool second_line_end = true) {
  const auto key = tj::Key(password);
  std::vector<uint8_t> out;
  out.reserve(key.size() + line_end.size() + 1 + addr.size() + 2);
  out.insert(out.end(), key.begin(), key.end());
  for (char c : line_end) out.push_back(static_cast<uint8_t>(c));
  out.push_back(command);
  out.insert(out.end(), addr.begin(), addr.end());
  if (second_line_end) out.insert(out.end(), {'\r', '\n'});
  return out;
}

// Collects bytes until the peer closes. A read error ends the loop just as an end of stream does,
// so callers judge by the text received and see "" when the server closed without answering.
Task<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// The listener is a complete one with its certificate, but the tests hand their streams straight
// to `HandleConn`. They therefore speak plain Trojan, with no TLS handshake in front.
class TrojanServer : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testutil::DirectTunnel();  // made here: its set-up waits for a loop
    nginx_ = testutil::SharedNginx();
    ASSERT_TRUE(nginx_);
    auto cert = component::tls::testutil::MakeCert({.common_name = "localhost"});
    config::TrojanServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    // Two users share "pw" on purpose: the tests expect such a connection to be credited to
    // "second", the later entry.
    cfg.Users = {{"first", "pw"}, {"second", "pw"}, {"other", "x"}};
    cfg.Certificate = cert.cert_pem;
    cfg.PrivateKey = cert.key_pem;
    auto l = testutil::RunTask(New(cfg, recorder_, {metadata::WithInName("tj")}));
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
  }
  void TearDown() override {
    // `listener_` is null when an assertion in `SetUp` failed, and `TearDown` runs even then.
    if (listener_) (void)listener_->Close();
  }

  // A connected client stream whose server end the listener serves.
  Task<ConnPtr> Client() {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [client, server] = testkit::ConnPair(ex);
    // The server side runs as a task of its own, because it has to read while the test is still
    // writing. The additions are empty, so the name "tj" seen later can only come from those given
    // to `New`.
    common::Spawn(listener_->HandleConn(server, {}));
    co_return client;
  }

  // HTTP/1.0 without keep-alive makes the origin close after its answer, which is what lets
  // `ReadAll` finish.
  static constexpr std::string_view kGet = "GET /hello HTTP/1.0\r\nHost: origin\r\n\r\n";
  testutil::LoopbackLan lan_;
  // Declared before `listener_` and so destroyed after it, as `New` takes the recorder by
  // reference.
  Recorder recorder_;
  std::shared_ptr<component::http::testutil::Nginx> nginx_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(TrojanServer, KeyAndLineEnds) {
  struct Case {
    const char* name;
    std::string password;
    std::string line_end;
    bool served;
  } cases[] = {
      {"CR LF", "pw", "\r\n", true},
      {"any two bytes", "pw", "zz", true},
      {"wrong key", "nope", "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder lives as long as the fixture, so each case has to start from an empty list for
    // its count of one or none to hold.
    recorder_.tcp.clear();
    const std::string got = Await([&]() -> Task<std::string> {
      auto conn = co_await Client();
      auto req = Request(c.password, c.line_end, tj::kCommandTCP, AddrBytes(nginx_->port));
      // The payload travels in the same write as the head, so the server must pass on whatever it
      // reads behind the second line end or the origin gets no full request.
      req.insert(req.end(), kGet.begin(), kGet.end());
      (void)co_await conn->Write(req);
      auto out = co_await ReadAll(conn);
      (void)conn->Close();
      co_return out;
    }());
    // A wrong key must give neither an answer nor a dispatch: the stream just ends.
    if (!c.served) {
      EXPECT_EQ(got, "");
      EXPECT_TRUE(recorder_.tcp.empty());
      continue;
    }
    EXPECT_NE(got.find("hello from nginx"), std::string::npos) << got;
    ASSERT_EQ(recorder_.tcp.size(), 1u);
    // Two users with one password: the later one.
    EXPECT_EQ(recorder_.tcp[0]->InUser, "second");
    EXPECT_EQ(recorder_.tcp[0]->InName, "tj");
    EXPECT_EQ(recorder_.tcp[0]->Type, constant::Type::Trojan);
  }
}

// A session's stream that asks for another session is closed; the session's other streams go on.
TEST_F(TrojanServer, SmuxSession) {
  const std::string got = Await([&]() -> Task<std::string> {
    auto conn = co_await Client();
    // The address in a session's head is only a filler here, as each stream inside names its own
    // target.
    auto head = Request("pw", "\r\n", tj::kCommandMux, AddrBytes(1));
    (void)co_await conn->Write(head);
    auto ex = co_await boost::asio::this_coro::executor;
    auto session = transport::smux::Client(conn, transport::smux::Config{}, ex);
    if (!session) co_return "no session";
    auto nested = co_await (*session)->OpenStream();
    if (!nested) co_return "no stream";
    // A stream within the session starts at the command, with no key and no line ends, because the
    // session's head has already been checked.
    std::vector<uint8_t> nested_req = {tj::kCommandMux};
    auto a = AddrBytes(1);
    nested_req.insert(nested_req.end(), a.begin(), a.end());
    (void)co_await (*nested)->Write(nested_req);
    // This returns only once the server has closed the nested stream, so the next stream is opened
    // after the refusal and proves that the session outlived it.
    std::string closed = co_await ReadAll(*nested);
    if (!closed.empty()) co_return "nested stream answered";
    auto stream = co_await (*session)->OpenStream();
    if (!stream) co_return "no second stream";
    std::vector<uint8_t> req = {tj::kCommandTCP};
    a = AddrBytes(nginx_->port);
    req.insert(req.end(), a.begin(), a.end());
    req.insert(req.end(), kGet.begin(), kGet.end());
    (void)co_await (*stream)->Write(req);
    auto out = co_await ReadAll(*stream);
    (void)(*session)->Close();
    co_return out;
  }());
  EXPECT_NE(got.find("hello from nginx"), std::string::npos) << got;
}

// Each association is a flow of its own, keyed apart, with the client's address as source; a
// datagram to a domain name ends its association.
TEST_F(TrojanServer, UdpAssociations) {
  testkit::Dnsmasq dns("10.1.2.3 a.test\n");
  ASSERT_TRUE(dns.Started() && dns.WaitReady());
  const std::vector<uint8_t> query = {0x12, 0x34, 1, 0,   0,   1,   0,   0, 0, 0, 0, 0,
                                      1,    'a',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  // Runs one whole association on a fresh client stream: a query to an IP address, its answer,
  // then a query to a domain name that should end it.
  auto ask = [&]() -> Task<std::string> {
    auto conn = co_await Client();
    // The head's address carries no target here. Each datagram brings its own in `WritePacket`.
    const auto head = Request("pw", "\r\n", tj::kCommandUDP, AddrBytes(0));
    (void)co_await conn->Write(head);
    auto target = tj::SocksAddrOf(Socksaddr{common::IP::V4(127, 0, 0, 1), {}, dns.Port()});
    (void)co_await tj::WritePacket(*conn, *target, query);
    std::vector<uint8_t> buf(2048);
    auto r = co_await tj::ReadPacket(*conn, buf);
    if (!r || r->n < 4) co_return "no answer";
    std::string answer =
        fmt::format("{}.{}.{}.{}", buf[r->n - 4], buf[r->n - 3], buf[r->n - 2], buf[r->n - 1]);
    // To a domain name: the association ends.
    auto name = tj::SocksAddrOf(Socksaddr::FromFqdn("a.test", dns.Port()));
    (void)co_await tj::WritePacket(*conn, *name, query);
    // Waits for the server to close the stream. Bytes that still arrive before the close would
    // mark the answer as " still open" and fail the comparison.
    auto end = co_await ReadAll(conn);
    co_return answer + (end.empty() ? "" : " still open");
  };
  EXPECT_EQ(Await(ask()), "10.1.2.3");
  EXPECT_EQ(Await(ask()), "10.1.2.3");
  // Each run sends two datagrams but only the one to an IP address reaches the dispatcher, so two
  // runs leave two entries.
  ASSERT_EQ(recorder_.udp.size(), 2u);
  EXPECT_NE(recorder_.keys[0], recorder_.keys[1]);
  EXPECT_EQ(recorder_.udp[0]->SrcIP, recorder_.udp[1]->SrcIP);
  EXPECT_EQ(recorder_.udp[0]->InUser, "second");
  EXPECT_EQ(recorder_.udp[0]->NetWork, constant::NetWork::UDP);
}

}  // namespace
}  // namespace listener::trojan
