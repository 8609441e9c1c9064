// The sudoku session's downlink over loopback against a plain TCP copy, in one run: the packed downlink
// with aes-128-gcm, the classic downlink with "none", and the kernel's own TCP. Prints the two ratios.
// Usage: sudoku_bench [MiB per run, default 1024] [packed | classic: that form alone, for a profiler |
// all] [rounds, default 5]
#include <fmt/format.h>

#include <algorithm>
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
  // The forms run one after another in each round; a round's ratios compare runs seconds apart, and the
  // median of the rounds' ratios is the figure (a single short TCP run swings with the machine's load).
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<double> tcp, packed, classic, vs_tcp, vs_classic;
  for (int round = 0; round < rounds; ++round) {
    tcp.push_back(Run(total, "none", false, false));
    packed.push_back(Run(total, "aes-128-gcm", true, true));
    classic.push_back(Run(total, "none", false, true));
    vs_tcp.push_back(tcp.back() / packed.back());
    vs_classic.push_back(classic.back() / packed.back());
    std::printf("round %d: plain-tcp %.0f, packed %.0f, classic %.0f MiB/s; ratios %.2f, %.2f\n", round + 1,
                mib / tcp.back(), mib / packed.back(), mib / classic.back(), vs_tcp.back(),
                vs_classic.back());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto range = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("rounds {:.2f}-{:.2f}", *lo, *hi);
  };
  std::printf("plain-tcp throughput: %.0f MiB/s\n", mib / median(tcp));
  std::printf("sudoku-packed (aes-128-gcm) throughput: %.0f MiB/s\n", mib / median(packed));
  std::printf("sudoku-classic (none) throughput: %.0f MiB/s\n", mib / median(classic));
  std::printf("sudoku-packed/plain-tcp throughput ratio: %.2f (%s; target >= 0.25)\n", median(vs_tcp),
              range(vs_tcp).c_str());
  std::printf("sudoku-packed/sudoku-classic downlink throughput ratio: %.2f (%s; target >= 2)\n",
              median(vs_classic), range(vs_classic).c_str());
  return 0;
}
