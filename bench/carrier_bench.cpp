// Bulk data through the HTTP carriers on loopback against the bare stream, in one run:
//
//   carrier_bench [MiB] [rounds] [carrier...]
//
// moves MiB (256 by default) one way through each carrier (ws, gun, xhttp, packet-up; all by default)
// between its client and server ends over a loopback TCP pair, and through the bare pair before each,
// for `rounds` rounds (3 by default). Every round prints its throughput ratios against the bare stream
// of that round, and the ratios of the processor time the thread spent; the medians follow. gun and
// XHTTP carry the data down their response bodies (XHTTP in stream-one and packet-up) over cleartext
// HTTP/2. Everything runs on one thread, so the processor-time ratio is the steadier figure on a
// loaded machine.
#include <algorithm>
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
#include <ctime>
#include <functional>
#include <map>
#include <string>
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

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};

Task<Sample> Timed(std::string name, size_t total) {
  double cpu = ThreadSeconds();
  double wall = 0;
  if (name == "tcp") {
    wall = co_await Bare(total);
  } else if (name == "ws") {
    wall = co_await Websocket(total);
  } else if (name == "gun") {
    wall = co_await Gun(total);
  } else if (name == "xhttp") {
    wall = co_await Xhttp(total, "stream-one");
  } else {
    wall = co_await Xhttp(total, "packet-up");
  }
  co_return Sample{wall, ThreadSeconds() - cpu};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char* Label(const std::string& name) {
  if (name == "ws") return "ws/tcp throughput ratio";
  if (name == "gun") return "gun/tcp throughput ratio";
  if (name == "xhttp") return "xhttp/tcp throughput ratio";
  return "xhttp/tcp throughput ratio";
}

const char* Note(const std::string& name) {
  if (name == "ws") return "target >= 0.8";
  if (name == "gun") return "target >= 0.6";
  if (name == "xhttp") return "stream-one; target >= 0.6";
  return "packet-up download";
}

Task<void> Run(size_t total, int rounds, std::vector<std::string> names) {
  std::map<std::string, std::vector<double>> wall_ratio, cpu_ratio;
  std::vector<double> tcp_rate;
  double mib = static_cast<double>(total) / (1 << 20);
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& name : names) {
      // The bare stream just before each carrier, so that both see the same load.
      auto tcp = co_await Timed("tcp", total);
      auto c = co_await Timed(name, total);
      tcp_rate.push_back(mib / tcp.wall);
      wall_ratio[name].push_back(tcp.wall / c.wall);
      cpu_ratio[name].push_back(tcp.cpu / c.cpu);
      std::printf("round %d: %s %.2f (processor time %.2f; tcp %.0f MiB/s)\n", round, Label(name),
                  tcp.wall / c.wall, tcp.cpu / c.cpu, mib / tcp.wall);
      std::fflush(stdout);
    }
  }
  std::printf("medians of %d rounds, tcp %.0f MiB/s:\n", rounds, Median(tcp_rate));
  for (const auto& name : names) {
    auto& w = wall_ratio[name];
    std::printf("%s: %.2f (%s; rounds %.2f-%.2f; processor time %.2f)\n", Label(name), Median(w), Note(name),
                *std::min_element(w.begin(), w.end()), *std::max_element(w.begin(), w.end()),
                Median(cpu_ratio[name]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> names;
  for (int i = 3; i < argc; ++i) {
    std::string n = argv[i];
    if (n != "ws" && n != "gun" && n != "xhttp" && n != "packet-up") {
      std::fprintf(stderr, "unknown carrier %s (ws, gun, xhttp, packet-up)\n", argv[i]);
      return 2;
    }
    names.push_back(n);
  }
  if (names.empty()) names = {"ws", "gun", "xhttp", "packet-up"};
  if (mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: carrier_bench [MiB] [rounds] [carrier...]\n");
    return 2;
  }
  asio::io_context io;
  auto done = asio::co_spawn(io, Run(mib << 20, rounds, names), asio::use_future);
  io.run();
  done.get();
  return 0;
}
