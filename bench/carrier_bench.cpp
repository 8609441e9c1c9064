// Bulk data through the HTTP carriers on loopback against the bare stream, in one run:
//
//   carrier_bench [MiB]
//
// moves MiB (256 by default) one way through each carrier between its client and server ends over a
// loopback TCP pair, then through the bare pair, and prints the throughput ratios. gun and XHTTP carry
// the data down their response bodies (XHTTP in stream-one and packet-up) over cleartext HTTP/2.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/net/tcp_conn.h"
#include "component/http/server.h"
#include "transport/gun/gun.h"
#include "transport/gun/server.h"
#include "transport/vmess/websocket.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/server.h"

namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;

Task<std::pair<ConnPtr, ConnPtr>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(ex);
  // The kernel completes the connect from its backlog before the accept.
  a.connect(acc.local_endpoint());
  auto b = co_await acc.async_accept(asio::use_awaitable);
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  co_return std::pair<ConnPtr, ConnPtr>{common::net::TcpConn::New(std::move(a)),
                                        common::net::TcpConn::New(std::move(b))};
}

Task<void> Push(ConnPtr to, size_t total) {
  auto buffer = std::vector<uint8_t>(kChunk, 'x');
  for (size_t sent = 0; sent < total; sent += kChunk) {
    auto w = co_await to->Write(buffer);
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.error().Text().c_str());
      break;
    }
  }
}

Task<size_t> Drain(ConnPtr from, size_t total) {
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  while (got < total) {
    auto r = co_await from->Read(buf);
    if (!r) break;
    got += *r;
  }
  co_return got;
}

// Seconds to move `total` bytes from `writer` to `reader`.
Task<double> Measure(ConnPtr writer, ConnPtr reader, size_t total) {
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  asio::co_spawn(ex, Push(writer, total), asio::detached);
  size_t got = co_await Drain(reader, total);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got < total) std::fprintf(stderr, "short transfer: %zu of %zu\n", got, total);
  co_return secs;
}

Task<double> Bare(size_t total) {
  auto [a, b] = co_await TcpPair();
  double s = co_await Measure(a, b, total);
  (void)a->Close();
  (void)b->Close();
  co_return s;
}

Task<double> Websocket(size_t total) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = co_await TcpPair();
  auto client = transport::vmess::NewWebsocketConn(a, true, ex);
  auto server = transport::vmess::NewWebsocketConn(b, false, ex);
  double s = co_await Measure(client, server, total);
  (void)client->Close();
  (void)server->Close();
  co_return s;
}

// The server end pushes `total` bytes down the gun stream's response.
Task<double> Gun(size_t total) {
  auto handler = transport::gun::NewServerHandler("bench", [total](ConnPtr c) -> Task<void> {
    co_await Push(c, total);
    (void)c->Close();
  });
  component::http::Server server(handler, transport::gun::ServerOptionsFor("bench"));
  transport::gun::DialFunc dial = [&server](common::Context, std::string,
                                            std::string) -> Task<Result<ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await TcpPair();
    asio::co_spawn(ex, server.ServeConn(b), asio::detached);
    co_return a;
  };
  auto transport = std::make_shared<transport::gun::Transport>(
      dial, std::nullopt, transport::gun::Config{"bench", "", "bench.test", 0});
  auto start = Clock::now();
  auto conn = co_await transport->Dial();
  if (!conn) {
    std::fprintf(stderr, "gun dial: %s\n", conn.error().Text().c_str());
    co_return 0;
  }
  size_t got = co_await Drain(*conn, total);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got < total) std::fprintf(stderr, "gun short transfer: %zu of %zu\n", got, total);
  (void)(*conn)->Close();
  transport->Close();
  server.Close();
  co_return secs;
}

// The server end pushes `total` bytes down the download of `mode`.
Task<double> Xhttp(size_t total, std::string mode) {
  transport::xhttp::Config cfg;
  cfg.Host = "bench.test";
  cfg.Mode = mode;
  std::shared_ptr<double> started = std::make_shared<double>(0);
  auto handler = transport::xhttp::NewServerHandler(cfg, [total](ConnPtr c) -> Task<void> {
    co_await Push(c, total);
    (void)c->Close();
  });
  component::http::Server server(*handler, transport::xhttp::ServerOptionsFor(cfg));
  transport::xhttp::RoundTripper::Dial dial = [&server](common::Context) -> Task<Result<ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await TcpPair();
    asio::co_spawn(ex, server.ServeConn(b), asio::detached);
    co_return a;
  };
  auto client = transport::xhttp::Client::New(
      cfg, [dial] { return transport::xhttp::NewTransport(dial, {"h2"}, std::chrono::seconds(-1)); }, {},
      false);
  auto start = Clock::now();
  auto conn = co_await (*client)->Dial();
  if (!conn) {
    std::fprintf(stderr, "xhttp dial: %s\n", conn.error().Text().c_str());
    co_return 0;
  }
  size_t got = co_await Drain(*conn, total);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got < total) std::fprintf(stderr, "xhttp short transfer: %zu of %zu\n", got, total);
  (void)(*conn)->Close();
  (void)(*client)->Close();
  server.Close();
  co_return secs;
}

Task<void> Run(size_t total) {
  double tcp = co_await Bare(total);
  double ws = co_await Websocket(total);
  double gun = co_await Gun(total);
  double xhttp = co_await Xhttp(total, "stream-one");
  double packet_up = co_await Xhttp(total, "packet-up");
  double tcp2 = co_await Bare(total);
  tcp = std::min(tcp, tcp2);
  double mib = static_cast<double>(total) / (1 << 20);
  std::printf("tcp: %.0f MiB/s\n", mib / tcp);
  std::printf("ws/tcp throughput ratio: %.2f (target >= 0.8)\n", tcp / ws);
  std::printf("gun/tcp throughput ratio: %.2f (target >= 0.6)\n", tcp / gun);
  std::printf("xhttp/tcp throughput ratio: %.2f (stream-one; target >= 0.6)\n", tcp / xhttp);
  std::printf("xhttp/tcp throughput ratio: %.2f (packet-up download)\n", tcp / packet_up);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  asio::io_context io;
  auto done = asio::co_spawn(io, Run(mib << 20), asio::use_future);
  io.run();
  done.get();
  return 0;
}
