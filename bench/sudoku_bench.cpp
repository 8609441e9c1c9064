// The sudoku session's downlink over loopback against a plain TCP copy, in one run: the packed downlink
// with aes-128-gcm, the classic downlink with "none", and the kernel's own TCP. Prints the two ratios.
// Usage: sudoku_bench [MiB per run, default 1024] [packed | classic: that form alone, for a profiler]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test/kit/tcp_pair.h"
#include "transport/sudoku/session_conn.h"
#include "transport/sudoku/table.h"

namespace {

namespace asio = boost::asio;
using transport::sudoku::SessionConn;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;

asio::awaitable<void> Send(common::net::ConnPtr c, size_t total) {
  std::vector<uint8_t> buf(kChunk);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31);
  for (size_t sent = 0; sent < total; sent += kChunk) {
    auto w = co_await c->Write(std::span(buf).first(std::min(kChunk, total - sent)));
    if (!w) std::abort();
  }
}

asio::awaitable<void> Receive(common::net::ConnPtr c, size_t total, double& seconds) {
  std::vector<uint8_t> buf(kChunk);
  const auto start = Clock::now();
  for (size_t got = 0; got < total;) {
    auto n = co_await c->Read(buf);
    if (!n) std::abort();
    got += *n;
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to move `total` bytes from the server end to the client end.
double Run(size_t total, const char* method, bool packed, bool sudoku) {
  static const auto table = *transport::sudoku::NewTableWithCustom("bench", "prefer_entropy", "");
  static const std::vector<uint8_t> c2s(32, 1), s2c(32, 2);
  asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  common::net::ConnPtr client = a, server = b;
  if (sudoku) {
    SessionConn::Options co{table.get(), false, table.get(), packed, 0, 0, method};
    SessionConn::Options so{table.get(), packed, table.get(), false, 0, 0, method};
    client = *SessionConn::Create(a, co, c2s, s2c);
    server = *SessionConn::Create(b, so, s2c, c2s);
  }
  double seconds = 0;
  asio::co_spawn(io, Send(server, total), asio::detached);
  asio::co_spawn(io, Receive(client, total, seconds), asio::detached);
  io.run();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const size_t total = mib << 20;
  if (argc > 2 && std::string(argv[2]) == "packed") {
    std::printf("sudoku-packed (aes-128-gcm) throughput: %.0f MiB/s\n",
                mib / Run(total, "aes-128-gcm", true, true));
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "classic") {
    std::printf("sudoku-classic (none) throughput: %.0f MiB/s\n", mib / Run(total, "none", false, true));
    return 0;
  }
  double tcp = 1e9, packed = 1e9, classic = 1e9;
  for (int round = 0; round < 3; ++round) {
    tcp = std::min(tcp, Run(total, "none", false, false));
    packed = std::min(packed, Run(total, "aes-128-gcm", true, true));
    classic = std::min(classic, Run(total, "none", false, true));
  }
  std::printf("plain-tcp throughput: %.0f MiB/s\n", mib / tcp);
  std::printf("sudoku-packed (aes-128-gcm) throughput: %.0f MiB/s\n", mib / packed);
  std::printf("sudoku-classic (none) throughput: %.0f MiB/s\n", mib / classic);
  std::printf("sudoku-packed/plain-tcp throughput ratio: %.2f (target >= 0.25)\n", tcp / packed);
  std::printf("sudoku-packed/sudoku-classic downlink throughput ratio: %.2f (target >= 2)\n",
              classic / packed);
  return 0;
}
