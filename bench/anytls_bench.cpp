// AnyTLS end to end on loopback against plain TLS, in one run:
//
//   anytls_bench [MiB] [streams]
//
// Bulk: MiB (1024 by default) one way through the engine's anytls outbound and listener (the
// dispatcher with a direct outbound behind it) to a sink, then through a TLS relay (OpenSSL's TLS
// server stream relaying to the same sink). Short streams: `streams` (10000) sequential one-byte
// exchanges through the outbound's warm session pool, then as many fresh TLS connections to the
// relay. Prints both ratios.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "adapter/outbound/anytls.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "component/tls/certificate.h"
#include "component/tls/keypair.h"
#include "component/tls/tls_conn.h"
#include "component/tls/tls_testutil.h"
#include "listener/anytls/server.h"
#include "log/log.h"
#include "transport/socks5/stream.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;

template <typename T>
T OnLoop0(Task<T> t) {
  return asio::co_spawn(common::Loop(0).get_executor(), std::move(t), asio::use_future).get();
}

Task<Result<ConnPtr>> DialTcp(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::Fail(ec.message());
  s.set_option(asio::ip::tcp::no_delay(true));
  co_return ConnPtr(common::net::TcpConn::New(common::net::TcpSocket(std::move(s))));
}

// The sink: 'B' and an 8-byte count: reads that many bytes, answers one byte. 'P': echoes one byte.
Task<void> SinkConn(ConnPtr c) {
  std::array<uint8_t, 9> head{};
  if (!co_await transport::socks5::ReadFull(*c, std::span(head).first(1))) co_return;
  if (head[0] == 'P') {
    (void)co_await c->Write(std::span(head).first(1));
    (void)c->Close();
    co_return;
  }
  if (!co_await transport::socks5::ReadFull(*c, std::span(head).subspan(1))) co_return;
  uint64_t left = 0;
  for (int i = 1; i < 9; ++i) left = left << 8 | head[i];
  std::vector<uint8_t> buf(kChunk);
  while (left > 0) {
    auto n = co_await c->Read(std::span(buf).first(std::min<uint64_t>(left, buf.size())));
    if (!n) co_return;
    left -= *n;
  }
  (void)co_await c->Write(std::span(head).first(1));
  (void)c->Close();
}

Task<void> Accept(asio::ip::tcp::acceptor& acc, std::function<Task<void>(ConnPtr)> serve) {
  for (;;) {
    boost::system::error_code ec;
    auto s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(asio::ip::tcp::no_delay(true));
    auto c = ConnPtr(common::net::TcpConn::New(common::net::TcpSocket(std::move(s))));
    common::Spawn(serve(std::move(c)));
  }
}

// The TLS reference: terminates TLS and relays to the sink.
Task<void> TlsRelayConn(ConnPtr c, component::tls::Config cfg, uint16_t sink) {
  auto tls = component::tls::TlsConn::Server(c, cfg);
  if (!tls) co_return;
  auto up = co_await DialTcp(sink);
  if (!up) co_return;
  ConnPtr down = *tls;
  co_await common::net::Relay(down, *up);
}

// `roots` holds the relay's certificate: without a pool each handshake would load the system's.
Task<Result<ConnPtr>> DialTls(uint16_t port, component::tls::CertPoolPtr roots) {
  auto tcp = co_await DialTcp(port);
  if (!tcp) co_return common::Fail(tcp.error());
  component::tls::Config tc;
  tc.server_name = "localhost";
  tc.root_cas = std::move(roots);
  auto tls = component::tls::TlsConn::Client(*tcp, tc);
  if (!tls) co_return common::Fail(tls.error());
  const auto bg = common::Context::Background();
  auto h = co_await (*tls)->Handshake(bg);
  if (!h) co_return common::Fail(h.error());
  co_return ConnPtr(*tls);
}

using Dial = std::function<Task<Result<ConnPtr>>()>;

// Seconds for `total` bytes through one connection.
Task<double> Bulk(Dial dial, uint64_t total) {
  auto c = co_await dial();
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
    co_return 0;
  }
  const auto start = Clock::now();
  std::array<uint8_t, 9> head{'B'};
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<uint8_t>(total >> (56 - 8 * i));
  (void)co_await (*c)->Write(head);
  std::vector<uint8_t> buf(kChunk, 'x');
  for (uint64_t sent = 0; sent < total; sent += kChunk) {
    if (!co_await (*c)->Write(buf)) co_return 0;
  }
  std::array<uint8_t, 1> done{};
  if (!co_await transport::socks5::ReadFull(**c, done)) co_return 0;
  (void)(*c)->Close();
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for `n` one-byte exchanges, one connection each.
Task<double> Short(Dial dial, int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto c = co_await dial();
    if (!c) co_return 0;
    std::array<uint8_t, 1> b{'P'};
    if (!co_await (*c)->Write(b) || !co_await transport::socks5::ReadFull(**c, b)) co_return 0;
    (void)(*c)->Close();
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 10000;
  logging::SetLevel(logging::LogLevel::Silent);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto& ex = common::Loop(0);
  asio::ip::tcp::acceptor sink(ex, {asio::ip::address_v4::loopback(), 0});
  const uint16_t sink_port = sink.local_endpoint().port();
  common::SpawnOnLoop(0, Accept(sink, SinkConn));

  auto cert = component::tls::testutil::MakeCert({.common_name = "localhost", .dns_names = {"localhost"}});
  auto roots = component::tls::LoadCertificates(cert.cert_pem);
  if (!roots) return 1;
  component::tls::Config server_tls;
  server_tls.certificates.push_back(*component::tls::Certificate::FromPEM(cert.cert_pem, cert.key_pem));
  // A pool of its own (no client certificate is asked for): without one each handshake would load
  // the system's roots, which would make the reference slower than plain TLS is.
  server_tls.client_cas = *roots;
  asio::ip::tcp::acceptor relay(ex, {asio::ip::address_v4::loopback(), 0});
  const uint16_t relay_port = relay.local_endpoint().port();
  common::SpawnOnLoop(0, Accept(relay, [server_tls, sink_port](ConnPtr c) {
                        return TlsRelayConn(std::move(c), server_tls, sink_port);
                      }));

  tunnel::statistic::Manager manager;
  tunnel::Options o;
  o.manager = &manager;
  tunnel::Tunnel t(o);
  tunnel::testutil::RunTask(t.UpdateProxies(
      {{"DIRECT", tunnel::testutil::NewDirect()}, {"GLOBAL", tunnel::testutil::NewDirect("GLOBAL")}}, {}));
  t.SetMode(tunnel::TunnelMode::Direct);
  t.SetStatus(tunnel::TunnelStatus::Running);
  listener::config::AnyTLSServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"bench", "pw"}};
  cfg.Certificate = cert.cert_pem;
  cfg.PrivateKey = cert.key_pem;
  auto l = tunnel::testutil::RunTask(listener::anytls::New(t, cfg));
  if (!l) {
    std::fprintf(stderr, "listener: %s\n", l.error().Text().c_str());
    return 1;
  }
  adapter::outbound::AnyTLSOption ao;
  ao.Name = "at";
  ao.Server = "127.0.0.1";
  ao.Port = (*l)->AddrList().at(0).ToAddrPort()->Port();
  ao.Password = "pw";
  ao.SkipCertVerify = true;
  ao.ClientFingerprint = "none";
  auto ob = adapter::outbound::NewAnyTLS(ao);
  if (!ob) return 1;
  auto proxy = *ob;
  Dial via_anytls = [proxy, sink_port]() -> Task<Result<ConnPtr>> {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *common::IP::Parse("127.0.0.1");
    m->DstPort = sink_port;
    const auto bg = common::Context::Background();
    auto c = co_await proxy->DialContext(bg, m);
    if (!c) co_return common::Fail(c.error());
    co_return ConnPtr(*c);
  };
  Dial via_tls = [relay_port, roots = *roots]() { return DialTls(relay_port, roots); };

  const uint64_t total = mib << 20;
  const double a = OnLoop0(Bulk(via_anytls, total));
  const double b = OnLoop0(Bulk(via_tls, total));
  std::printf("anytls %.1f MiB/s, tls %.1f MiB/s\n", mib / a, mib / b);
  std::printf("anytls/tls throughput ratio %.3f\n", b / a);
  (void)OnLoop0(Short(via_anytls, 10));  // a warm pool
  const double p = OnLoop0(Short(via_anytls, streams));
  const double f = OnLoop0(Short(via_tls, streams));
  std::printf("anytls-pooled %.0f/s, tls-fresh %.0f/s\n", streams / p, streams / f);
  std::printf("anytls-pooled/tls-fresh connections-per-second ratio %.3f\n", f / p);
  (void)(*l)->Close();
  (void)proxy->Close();
  boost::system::error_code ec;
  sink.close(ec);
  relay.close(ec);
  std::fflush(stdout);
  common::Shutdown();
  std::_Exit(0);
}
