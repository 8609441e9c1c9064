// UDP DNS answers from memory: the engine's DNS relay on one thread against a reference server (the
// script starts dnsmasq answering from its cache), same names, same load generator, in the same run.
//
//   dns_bench --hosts FILE --reference PORT [--reference-pid PID] [--seconds S] [--rounds R] [--window W]
//
// FILE lists "address name" lines; the relay's service answers A queries for them from memory, the
// reference server is expected to know the same names. The load generator is a plain UDP socket on a
// thread of its own that keeps W queries in flight (sendmmsg/recvmmsg), so the only event-loop work in
// the process is the relay's, on a single-thread io_context. With the reference's pid it also prints the
// CPU time each side spent per answer (the relay thread's clock, the reference's /proc stat), which a
// busy machine disturbs less than throughput.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/runtime.h"
#include "component/resolver/relay.h"
#include "component/resolver/resolver.h"
#include "lib/dns/msg.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using component::resolver::Task;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct Host {
  std::string name;  // absolute, lower case
  std::array<uint8_t, 4> addr;
};

std::vector<Host> ReadHosts(const std::string& path) {
  std::ifstream f(path);
  if (!f) Die(path.c_str());
  std::vector<Host> hosts;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string ip, name;
    if (!(ls >> ip >> name) || ip[0] == '#') continue;
    Host h{lib::dns::Fqdn(name), {}};
    if (::inet_pton(AF_INET, ip.c_str(), h.addr.data()) != 1) continue;
    hosts.push_back(std::move(h));
  }
  if (hosts.empty()) {
    std::fprintf(stderr, "%s: no hosts\n", path.c_str());
    std::exit(1);
  }
  return hosts;
}

// Answers A questions for the known names from memory, NXDOMAIN otherwise.
class MemoryService : public component::resolver::Service {
 public:
  explicit MemoryService(const std::vector<Host>& hosts) {
    for (const Host& h : hosts) table_.emplace(h.name, h.addr);
  }
  Task<common::Result<lib::dns::Msg>> ServeMsg(common::Context, lib::dns::Msg m) override {
    lib::dns::Msg reply;
    reply.SetReply(m);
    reply.recursion_available = true;
    if (m.question.empty()) co_return reply;
    const lib::dns::Question& q = m.question[0];
    auto it = table_.find(q.name);
    if (it == table_.end()) {
      reply.rcode = lib::dns::RcodeNameError;
    } else if (q.qtype == lib::dns::TypeA) {
      reply.answer.push_back(lib::dns::NewRR(q.name, 0, lib::dns::A{it->second}));
    }
    co_return reply;
  }

 private:
  std::unordered_map<std::string, std::array<uint8_t, 4>> table_;
};

// The engine side: the relay's datagram server on a thread of its own.
class RelayServer {
 public:
  RelayServer() : sock_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  uint16_t Port() const { return sock_.local_endpoint().port(); }
  // CPU seconds the serving thread has used.
  double CpuSeconds() {
    clockid_t id;
    timespec ts{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || ::clock_gettime(id, &ts) != 0) return 0;
    return ts.tv_sec + ts.tv_nsec / 1e9;
  }

  void Start() {
    common::SpawnOn(io_, component::resolver::ServeDnsPacketSocket(common::Context::Background(), sock_));
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "relay");
      io_.run();
    });
  }
  void Stop() {
    asio::post(io_, [this] { sock_.close(); });
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_{1};
  asio::ip::udp::socket sock_;
  std::thread thread_;
};

// The load generator: keeps `window` queries in flight to 127.0.0.1:port for `seconds` and counts the
// correct answers. A query id indexes the names; a window that goes quiet is refilled.
class Blaster {
 public:
  Blaster(const std::vector<Host>& hosts, int window) : hosts_(hosts), window_(window) {
    for (size_t i = 0; i < std::min<size_t>(hosts.size(), 65536); ++i) {
      lib::dns::Msg q;
      q.SetQuestion(hosts[i].name, lib::dns::TypeA);
      q.id = static_cast<uint16_t>(i);
      auto wire = q.Pack();
      if (!wire) Die("pack");
      queries_.push_back(std::move(*wire));
    }
  }

  // Answers per second, and the number of wrong or missing answers.
  std::pair<double, uint64_t> Run(uint16_t port, double seconds) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("connect");

    constexpr int kBatch = 64;
    std::vector<std::array<uint8_t, 512>> rbuf(kBatch);
    std::vector<iovec> riov(kBatch), siov(kBatch);
    std::vector<mmsghdr> rmsg(kBatch), smsg(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      riov[i] = {rbuf[i].data(), rbuf[i].size()};
      rmsg[i].msg_hdr = {};
      rmsg[i].msg_hdr.msg_iov = &riov[i];
      rmsg[i].msg_hdr.msg_iovlen = 1;
    }
    size_t next = 0;
    auto send = [&](int n) {
      while (n > 0) {
        int k = std::min(n, kBatch);
        for (int i = 0; i < k; ++i) {
          const auto& q = queries_[next];
          next = (next + 1) % queries_.size();
          siov[i] = {const_cast<uint8_t*>(q.data()), q.size()};
          smsg[i].msg_hdr = {};
          smsg[i].msg_hdr.msg_iov = &siov[i];
          smsg[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = ::sendmmsg(fd, smsg.data(), k, 0);
        if (sent <= 0) return;
        n -= sent;
      }
    };

    uint64_t good = 0, bad = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    send(window_);
    int in_flight = window_;
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 0) {
        bad += in_flight;  // lost: refill the window
        send(window_);
        in_flight = window_;
        continue;
      }
      int n = ::recvmmsg(fd, rmsg.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (Correct(rbuf[i].data(), rmsg[i].msg_len)) {
          ++good;
        } else {
          ++bad;
        }
      }
      send(n);
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return {good / elapsed, bad};
  }

 private:
  // A response to the query with this id whose one answer, at the end, is the name's address.
  bool Correct(const uint8_t* p, size_t n) const {
    if (n < 12 + 16 || !(p[2] & 0x80) || (p[3] & 0xF) != 0) return false;
    if ((p[6] << 8 | p[7]) != 1) return false;
    size_t id = static_cast<size_t>(p[0] << 8 | p[1]);
    if (id >= hosts_.size()) return false;
    return std::memcmp(p + n - 4, hosts_[id].addr.data(), 4) == 0;
  }

  const std::vector<Host>& hosts_;
  int window_;
  std::vector<lib::dns::Bytes> queries_;
};

// CPU seconds (user and system) a process has used; 0 when it cannot be read.
double ProcessCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  std::string hosts_path;
  int reference_port = 0, reference_pid = 0, rounds = 5, window = 32;
  double seconds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--hosts") {
      hosts_path = argv[i + 1];
    } else if (a == "--reference") {
      reference_port = std::atoi(argv[i + 1]);
    } else if (a == "--reference-pid") {
      reference_pid = std::atoi(argv[i + 1]);
    } else if (a == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (a == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (a == "--window") {
      window = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (hosts_path.empty() || reference_port <= 0) {
    std::fprintf(stderr, "usage: %s --hosts FILE --reference PORT [--seconds S] [--rounds R] [--window W]\n",
                 argv[0]);
    return 2;
  }
  std::vector<Host> hosts = ReadHosts(hosts_path);
  component::resolver::DefaultService.store(std::make_shared<MemoryService>(hosts));

  RelayServer relay;
  relay.Start();
  Blaster blaster(hosts, window);
  // A short warm-up of both, so that caches, pools and the reference's cache are filled.
  blaster.Run(relay.Port(), 0.3);
  blaster.Run(static_cast<uint16_t>(reference_port), 0.3);

  std::printf("%zu names, window %d, %.1f s per measurement, %u cores\n", hosts.size(), window, seconds,
              std::thread::hardware_concurrency());
  std::vector<double> ratios, cpu_ratios;
  for (int r = 0; r < rounds; ++r) {
    double relay_cpu0 = relay.CpuSeconds();
    auto [relay_qps, relay_bad] = blaster.Run(relay.Port(), seconds);
    double relay_cpu = relay.CpuSeconds() - relay_cpu0;
    double ref_cpu0 = reference_pid ? ProcessCpuSeconds(reference_pid) : 0;
    auto [ref_qps, ref_bad] = blaster.Run(static_cast<uint16_t>(reference_port), seconds);
    double ref_cpu = reference_pid ? ProcessCpuSeconds(reference_pid) - ref_cpu0 : 0;
    double ratio = relay_qps / ref_qps;
    ratios.push_back(ratio);
    std::printf(
        "round %d: relay %.0f answers/s (%llu lost or wrong), dnsmasq %.0f answers/s (%llu lost or wrong), "
        "dns/dnsmasq answers-per-second ratio %.2f",
        r + 1, relay_qps, static_cast<unsigned long long>(relay_bad), ref_qps,
        static_cast<unsigned long long>(ref_bad), ratio);
    if (reference_pid && relay_cpu > 0 && ref_cpu > 0) {
      double relay_us = relay_cpu * 1e6 / (relay_qps * seconds);
      double ref_us = ref_cpu * 1e6 / (ref_qps * seconds);
      cpu_ratios.push_back(ref_us / relay_us);
      std::printf("; CPU per answer relay %.2f us, dnsmasq %.2f us, dnsmasq/dns CPU ratio %.2f", relay_us,
                  ref_us, ref_us / relay_us);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median dns/dnsmasq answers-per-second ratio %.2f\n", ratios[ratios.size() / 2]);
  if (!cpu_ratios.empty()) {
    std::sort(cpu_ratios.begin(), cpu_ratios.end());
    std::printf("median dnsmasq/dns CPU-per-answer ratio %.2f\n", cpu_ratios[cpu_ratios.size() / 2]);
  }
  relay.Stop();
  return 0;
}
