// The Vision flow after its switch to direct copy against a plain TCP relay, on loopback in one run.
// Both measure the same road: a producer sends 1 GiB to a sink through the engine's relay. Plain: the
// producer's TCP stream is relayed to the sink. Vision: the producer is a Vision client over TLS; the
// relay's side is the Vision server, the relay starting before the inner handshake as it does in the
// engine; the sink sends an inner TLS 1.3 ServerHello and an application-data record, the producer
// answers with one, and then the timed bulk goes raw. Prints the median of five rounds each:
//   vision/tcp throughput ratio: R (vision X MB/s, tcp Y MB/s; target >= 0.9)
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "component/tls/certificate.h"
#include "component/tls/keypair.h"
#include "component/tls/tls_conn.h"
#include "transport/vless/vision/conn.h"
#include "transport/vless/vision/frame_testutil.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Fail;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = size_t{1} << 30;
constexpr size_t kChunk = 64 * 1024;
constexpr int kRounds = 5;
const transport::vless::vision::UserID kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void Die(const char* what, const common::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  std::exit(1);
}

// One thread running one io_context, as an engine loop.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    thread.join();
  }
};

component::tls::Config ServerTls() {
  auto pair = component::tls::NewRandomTLSKeyPair("p256");
  if (!pair) Die("key pair", pair.error());
  auto cert = component::tls::Certificate::FromPEM(pair->certificate, pair->private_key);
  if (!cert) Die("certificate", cert.error());
  component::tls::Config c;
  c.certificates = {*cert};
  c.min_version = component::tls::VersionTLS13;
  return c;
}

Task<ConnPtr> Connect(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(to, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  co_return common::net::TcpConn::New(std::move(s));
}

Task<ConnPtr> Accept(tcp::acceptor& a) {
  auto s = co_await a.async_accept(asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  co_return common::net::TcpConn::New(std::move(s));
}

// Reads `n` bytes and ends the stream; returns when the last byte arrived.
Task<Result<Clock::time_point>> Sink(tcp::acceptor& a, bool inner_handshake, size_t n) {
  ConnPtr c = co_await Accept(a);
  if (inner_handshake) {
    auto hello = transport::vless::vision::testutil::ServerHello({});
    auto record = transport::vless::vision::testutil::ApplicationData(3);
    hello.insert(hello.end(), record.begin(), record.end());
    if (auto w = co_await c->Write(hello); !w) co_return Fail(w.error());
  }
  std::vector<uint8_t> buf(256 * 1024);
  for (size_t got = 0; got < n;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  const auto end = Clock::now();
  (void)c->Close();
  co_return end;
}

Task<Result<void>> Relay(tcp::acceptor& a, uint16_t sink_port, bool vision,
                         const component::tls::Config& tls) {
  ConnPtr client = co_await Accept(a);
  if (vision) {
    auto t = component::tls::TlsConn::Server(client, tls);
    if (!t) co_return Fail(t.error());
    auto background = common::Context::Background();
    if (auto h = co_await (*t)->Handshake(std::move(background)); !h) co_return Fail(h.error());
    auto v = transport::vless::vision::NewConn(*t, *t, kUser);
    if (!v) co_return Fail(v.error());
    client = *v;
  }
  ConnPtr sink = co_await Connect(sink_port);
  co_await common::net::Relay(client, sink);
  co_return Result<void>{};
}

// Sends the bulk; returns when its first byte goes.
Task<Result<Clock::time_point>> Produce(uint16_t relay_port, bool vision) {
  ConnPtr c = co_await Connect(relay_port);
  if (vision) {
    component::tls::Config config;
    config.insecure_skip_verify = true;
    auto t = component::tls::TlsConn::Client(c, config);
    if (!t) co_return Fail(t.error());
    auto background = common::Context::Background();
    if (auto h = co_await (*t)->Handshake(std::move(background)); !h) co_return Fail(h.error());
    auto v = transport::vless::vision::NewConn(*t, *t, kUser);
    if (!v) co_return Fail(v.error());
    c = *v;
    // The sink's ServerHello and record, then ours: both directions go direct.
    std::vector<uint8_t> buf(4096);
    for (size_t got = 0; got < 127 + 8;) {
      auto r = co_await c->Read(buf);
      if (!r) co_return Fail(r.error());
      got += *r;
    }
    auto record = transport::vless::vision::testutil::ApplicationData(3);
    if (auto w = co_await c->Write(record); !w) co_return Fail(w.error());
    if (!(*v)->WriterReplaceable()) co_return Fail(common::Error("the producer did not go direct"));
  }
  std::vector<uint8_t> chunk(kChunk, 0x42);
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kBytes; sent += kChunk) {
    if (auto w = co_await c->Write(chunk); !w) co_return Fail(w.error());
  }
  co_return start;
}

// Throughput in MB/s of one transfer.
double Round(Loop& peers, Loop& relay, Loop& producer, bool vision, const component::tls::Config& tls) {
  tcp::acceptor sink_acceptor(peers.io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor relay_acceptor(relay.io, {asio::ip::make_address("127.0.0.1"), 0});
  const size_t expect = kBytes + (vision ? 8 : 0);
  auto sunk = asio::co_spawn(peers.io, Sink(sink_acceptor, vision, expect), asio::use_future);
  auto relayed = asio::co_spawn(
      relay.io, Relay(relay_acceptor, sink_acceptor.local_endpoint().port(), vision, tls), asio::use_future);
  auto started =
      asio::co_spawn(producer.io, Produce(relay_acceptor.local_endpoint().port(), vision), asio::use_future);
  auto start = started.get();
  if (!start) Die("producer", start.error());
  auto end = sunk.get();
  if (!end) Die("sink", end.error());
  auto r = relayed.get();
  if (!r) Die("relay", r.error());
  const double secs = std::chrono::duration<double>(*end - *start).count();
  return static_cast<double>(kBytes) / secs / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const auto tls = ServerTls();
  std::vector<double> plain, vision;
  {
    Loop peers, relay, producer;
    for (int i = 0; i < kRounds; ++i) {
      plain.push_back(Round(peers, relay, producer, false, tls));
      vision.push_back(Round(peers, relay, producer, true, tls));
    }
  }
  const double v = Median(vision), p = Median(plain);
  std::printf("vision/tcp throughput ratio: %.3f (vision %.0f MB/s, tcp %.0f MB/s; target >= 0.9)\n", v / p,
              v, p);
  return 0;
}
