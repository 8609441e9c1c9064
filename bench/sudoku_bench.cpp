// The sudoku session's downlink over loopback against a plain TCP copy, in one run: the packed downlink
// with aes-128-gcm, the classic downlink with "none", and the kernel's own TCP. Prints the two ratios.
// The sending end (the server) and the receiving end (the client) run on loops of their own, one thread
// each, as two programs would; with --one-thread both share one loop and each figure is their sum.
// Usage: sudoku_bench [MiB per run, default 1024] [all | packed | classic: that form alone, for a
// profiler | records: the record layer alone, in memory] [rounds, default 5] [--one-thread]
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tcp_conn.h"
#include "test/kit/tcp_pair.h"
#include "transport/sudoku/record.h"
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

asio::awaitable<void> Receive(common::net::ConnPtr c, size_t total, Clock::time_point& end) {
  std::vector<uint8_t> buf(kChunk);
  for (size_t got = 0; got < total;) {
    auto n = co_await c->Read(buf);
    if (!n) std::abort();
    got += *n;
  }
  end = Clock::now();
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timing {
  double seconds;         // from the start until the client end has every byte
  double sender_cpu = 0;  // processor seconds of the sending loop's thread (both ends on one thread)
  double receiver_cpu = 0;
};

// Moves `total` bytes from the server end to the client end.
Timing Run(size_t total, const char* method, bool packed, bool sudoku, bool one_thread) {
  static const auto table = *transport::sudoku::NewTableWithCustom("bench", "prefer_entropy", "");
  static const std::vector<uint8_t> c2s(32, 1), s2c(32, 2);
  asio::io_context server_io, client_io;
  auto [sa, sb] = testkit::SocketPair(server_io);
  common::net::ConnPtr server = common::net::TcpConn::New(std::move(sb));
  common::net::ConnPtr client;
  if (one_thread) {
    client = common::net::TcpConn::New(std::move(sa));
  } else {
    // The client end moves to its own loop.
    const auto family = sa.local_endpoint().protocol();
    client =
        common::net::TcpConn::New(common::net::TcpSocket(client_io.get_executor(), family, sa.release()));
  }
  if (sudoku) {
    SessionConn::Options co{table.get(), false, table.get(), packed, 0, 0, method};
    SessionConn::Options so{table.get(), packed, table.get(), false, 0, 0, method};
    client = *SessionConn::Create(client, co, c2s, s2c);
    server = *SessionConn::Create(server, so, s2c, c2s);
  }
  Clock::time_point end;
  asio::co_spawn(server_io, Send(server, total), asio::detached);
  asio::co_spawn(one_thread ? server_io : client_io, Receive(client, total, end), asio::detached);
  Timing t{};
  const auto start = Clock::now();
  if (one_thread) {
    const double cpu = ThreadSeconds();
    server_io.run();
    t.sender_cpu = ThreadSeconds() - cpu;
  } else {
    std::thread client_thread([&] {
      const double cpu = ThreadSeconds();
      client_io.run();
      t.receiver_cpu = ThreadSeconds() - cpu;
    });
    const double cpu = ThreadSeconds();
    server_io.run();
    t.sender_cpu = ThreadSeconds() - cpu;
    client_thread.join();
  }
  t.seconds = std::chrono::duration<double>(end - start).count();
  return t;
}

// Processor nanoseconds per payload byte of each end, the figure to judge a code change by.
std::string Cpu(const Timing& t, size_t total) {
  const double b = static_cast<double>(total);
  if (t.receiver_cpu == 0) return fmt::format("{:.2f} ns/B", t.sender_cpu * 1e9 / b);
  return fmt::format("sender {:.2f}, receiver {:.2f} ns/B", t.sender_cpu * 1e9 / b, t.receiver_cpu * 1e9 / b);
}

// Seals `total` bytes into records of the largest size and opens them again, in memory: the AEAD's cost
// as the record layer pays it, beside `openssl speed -evp aes-128-gcm -bytes 65507`.
void RecordLayer(size_t total) {
  using transport::sudoku::RecordReceiver;
  using transport::sudoku::RecordSender;
  const std::vector<uint8_t> key(32, 3);
  auto tx = *RecordSender::Create("aes-128-gcm", key);
  auto rx = *RecordReceiver::Create("aes-128-gcm", key);
  constexpr size_t kPlain = 65507;
  const std::vector<uint8_t> plain(kPlain, 0x5A);
  transport::sudoku::Bytes record;
  std::vector<uint8_t> out(kPlain);
  double seal = 0, open = 0;
  for (size_t done = 0; done < total; done += kPlain) {
    record.clear();
    auto t0 = Clock::now();
    if (!tx.Seal(plain, record)) std::abort();
    auto t1 = Clock::now();
    if (!rx.OpenRecord(record, out)) std::abort();
    auto t2 = Clock::now();
    seal += std::chrono::duration<double>(t1 - t0).count();
    open += std::chrono::duration<double>(t2 - t1).count();
  }
  std::printf("record layer, aes-128-gcm, %zu-byte records: seal %.0f MB/s, open %.0f MB/s\n", kPlain,
              static_cast<double>(total) / seal / 1e6, static_cast<double>(total) / open / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  bool one_thread = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--one-thread") {
      one_thread = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  const size_t mib = !args.empty() ? std::strtoul(args[0].c_str(), nullptr, 10) : 1024;
  const size_t total = mib << 20;
  const std::string form = args.size() > 1 ? args[1] : "all";
  std::printf("ends on %s\n", one_thread ? "one thread" : "two threads (sender and receiver)");
  if (form == "records") {
    RecordLayer(total);
    return 0;
  }
  if (form == "packed" || form == "classic") {
    const bool p = form == "packed";
    const auto t = Run(total, p ? "aes-128-gcm" : "none", p, true, one_thread);
    std::printf("sudoku-%s throughput: %.0f MiB/s (processor time: %s)\n",
                p ? "packed (aes-128-gcm)" : "classic (none)", mib / t.seconds, Cpu(t, total).c_str());
    return 0;
  }
  // The forms run one after another in each round; a round's ratios compare runs seconds apart, and the
  // median of the rounds' ratios is the figure (a single short TCP run swings with the machine's load).
  const int rounds = args.size() > 2 ? std::atoi(args[2].c_str()) : 5;
  std::vector<double> tcp, packed, classic, vs_tcp, vs_classic;
  for (int round = 0; round < rounds; ++round) {
    const auto t = Run(total, "none", false, false, one_thread);
    const auto p = Run(total, "aes-128-gcm", true, true, one_thread);
    tcp.push_back(t.seconds);
    packed.push_back(p.seconds);
    classic.push_back(Run(total, "none", false, true, one_thread).seconds);
    vs_tcp.push_back(tcp.back() / packed.back());
    vs_classic.push_back(classic.back() / packed.back());
    std::printf("round %d: plain-tcp %.0f, packed %.0f, classic %.0f MiB/s; ratios %.2f, %.2f\n", round + 1,
                mib / tcp.back(), mib / packed.back(), mib / classic.back(), vs_tcp.back(),
                vs_classic.back());
    std::printf("  processor time: plain-tcp %s; packed %s\n", Cpu(t, total).c_str(), Cpu(p, total).c_str());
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
