// The user-space stack against the kernel, in one network namespace of the benchmark's own: 1 GiB
// from a kernel socket to the stack over a TUN device, and the same from a kernel socket to a kernel
// socket over a veth pair (the far end in a second namespace); then connections per second on both
// roads. Prints each ratio (netstack / kernel).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/netstack/packet.h"
#include "lib/netstack/stack.h"

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr int kConnections = 2000;

// The virtio-net header that precedes each packet on a TUN device opened with IFF_VNET_HDR (in the
// machine's byte order).
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr uint8_t kVnetNeedsCsum = 1;

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A kernel listener that sends kTotal bytes to its first client, then accepts and closes the rest.
std::thread Server(asio::io_context& io, asio::ip::tcp::acceptor& acc, int conns) {
  return std::thread([&io, &acc, conns] {
    (void)io;
    std::vector<uint8_t> chunk(1 << 20, 'x');
    {
      auto s = acc.accept();
      for (size_t done = 0; done < kTotal; done += chunk.size()) asio::write(s, asio::buffer(chunk));
    }
    for (int i = 0; i < conns; ++i) {
      auto s = acc.accept();
      boost::system::error_code ec;
      std::vector<uint8_t> b(16);
      s.read_some(asio::buffer(b), ec);  // until the client's end
    }
  });
}

double Seconds(steady_clock::time_point a) { return duration<double>(steady_clock::now() - a).count(); }

struct Result2 {
  double bulk_s = 0, cps = 0;
};

Result2 RunStack() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  // With a virtio-net header on each packet the kernel may hand over TCP segments of up to 64 KiB
  // with the checksum left to the reader, as it does over the veth pair it is measured on.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, "kvxb0", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "no TUN device\n");
    std::exit(1);
  }
  unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, offload) != 0) {
    std::fprintf(stderr, "no TUN offloads\n");
    std::exit(1);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Sh("ip addr add 10.10.0.1/24 dev kvxb0 && ip link set kvxb0 mtu 1500 up");
  asio::io_context io;
  asio::posix::stream_descriptor sd(io, ::dup(fd));
  lib::netstack::Options o;
  o.local_prefixes = {*common::Prefix::Parse("10.10.0.2/32")};
  lib::netstack::PacketSource src;
  src.read = [&sd](std::span<uint8_t> buf) -> lib::netstack::Task<common::Result<size_t>> {
    for (;;) {
      VnetHeader vh{};
      std::array<asio::mutable_buffer, 2> bufs{asio::buffer(&vh, sizeof vh),
                                               asio::buffer(buf.data(), buf.size())};
      boost::system::error_code ec;
      size_t n = co_await sd.async_read_some(bufs, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return common::Fail(common::Error(ec.message()));
      if (n < sizeof vh) continue;
      n -= sizeof vh;
      if (vh.flags & kVnetNeedsCsum) {
        // The checksum field holds the pseudo-header's sum: finish it over the transport bytes.
        size_t start = vh.csum_start, at = start + vh.csum_offset;
        if (at + 2 > n) continue;
        uint16_t sum = lib::netstack::FoldChecksum(lib::netstack::SumBytes({buf.data() + start, n - start}));
        buf[at] = static_cast<uint8_t>(sum >> 8);
        buf[at + 1] = static_cast<uint8_t>(sum);
      }
      co_return n;
    }
  };
  src.write = [fd](std::span<const uint8_t> p) {
    VnetHeader vh{};
    iovec iov[2] = {{&vh, sizeof vh}, {const_cast<uint8_t*>(p.data()), p.size()}};
    (void)!::writev(fd, iov, 2);
  };
  lib::netstack::Stack stack(io.get_executor(), src, o);
  stack.Start();
  asio::io_context kio;
  asio::ip::tcp::acceptor acc(kio, {asio::ip::make_address("10.10.0.1"), 0});
  acc.listen(4096);
  common::AddrPort to(*common::IP::Parse("10.10.0.1"), acc.local_endpoint().port());
  auto server = Server(kio, acc, kConnections);
  Result2 r;
  auto task = [&]() -> lib::netstack::Task<void> {
    auto start = steady_clock::now();
    auto c = co_await stack.DialTCP(to);
    if (!c) co_return;
    std::vector<uint8_t> buf(1 << 18);
    size_t total = 0;
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      if (!n) break;
      total += *n;
    }
    r.bulk_s = total == kTotal ? Seconds(start) : 0;
    (void)(*c)->Close();
    start = steady_clock::now();
    for (int i = 0; i < kConnections; ++i) {
      auto d = co_await stack.DialTCP(to);
      if (!d) co_return;
      (void)(*d)->Close();
    }
    r.cps = kConnections / Seconds(start);
  };
  auto fut = asio::co_spawn(io, task(), asio::use_future);
  std::thread loop([&] { io.run(); });
  fut.get();
  server.join();
  stack.Close();
  sd.close();
  io.stop();
  loop.join();
  ::close(fd);
  return r;
}

Result2 RunKernel() {
  // The receiving end lives in a namespace of its own, behind one end of the veth pair.
  Sh("ip link add kvxa type veth peer name kvxb && ip addr add 10.11.0.1/24 dev kvxa && ip link set kvxa up");
  Result2 r;
  int to_child[2];
  if (::pipe(to_child) != 0) std::exit(1);
  int from_child[2];
  if (::pipe(from_child) != 0) std::exit(1);
  pid_t recv = ::fork();
  if (recv == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
    if (::write(from_child[1], "u", 1) != 1) ::_exit(1);
    char c;
    if (::read(to_child[0], &c, 1) != 1) ::_exit(1);
    Sh("ip link set lo up && ip addr add 10.11.0.2/24 dev kvxb && ip link set kvxb mtu 1500 up");
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    auto start = steady_clock::now();
    for (int tries = 0;; ++tries) {
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("10.11.0.1"), 5201}, ec);
      if (!ec) break;
      s = asio::ip::tcp::socket(io);
      if (tries > 200) ::_exit(1);
      std::this_thread::sleep_for(milliseconds(10));
    }
    start = steady_clock::now();
    std::vector<uint8_t> buf(1 << 18);
    size_t total = 0;
    boost::system::error_code ec;
    while (!ec) total += s.read_some(asio::buffer(buf), ec);
    double bulk = total == kTotal ? Seconds(start) : 0;
    s.close();
    start = steady_clock::now();
    for (int i = 0; i < kConnections; ++i) {
      asio::ip::tcp::socket c(io);
      c.connect({asio::ip::make_address("10.11.0.1"), 5201});
      c.close();
    }
    double cps = kConnections / Seconds(start);
    std::string out = std::to_string(bulk) + " " + std::to_string(cps);
    if (::write(from_child[1], out.data(), out.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  char c;
  if (::read(from_child[0], &c, 1) != 1) std::exit(1);
  Sh("ip link set kvxb netns " + std::to_string(recv));
  asio::io_context kio;
  asio::ip::tcp::acceptor acc(kio, {asio::ip::make_address("10.11.0.1"), 5201});
  acc.listen(4096);
  auto server = Server(kio, acc, kConnections);
  if (::write(to_child[1], "g", 1) != 1) std::exit(1);
  server.join();
  ::close(from_child[1]);
  std::string out;
  char buf[128];
  for (ssize_t n; (n = ::read(from_child[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::waitpid(recv, nullptr, 0);
  std::sscanf(out.c_str(), "%lf %lf", &r.bulk_s, &r.cps);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--in-namespace") != 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare");
      return 1;
    }
    Sh("ip link set lo up");
  }
  Result2 stack = RunStack();
  Result2 kernel = RunKernel();
  double gib = static_cast<double>(kTotal) / (1 << 30);
  std::printf("netstack bulk: %.2f s (%.1f MiB/s), kernel bulk: %.2f s (%.1f MiB/s)\n", stack.bulk_s,
              gib * 1024 / stack.bulk_s, kernel.bulk_s, gib * 1024 / kernel.bulk_s);
  std::printf("netstack connections: %.0f/s, kernel connections: %.0f/s\n", stack.cps, kernel.cps);
  std::printf("netstack/kernel bulk throughput ratio: %.3f\n",
              stack.bulk_s > 0 ? kernel.bulk_s / stack.bulk_s : 0);
  std::printf("netstack/kernel connections-per-second ratio: %.3f\n",
              kernel.cps > 0 ? stack.cps / kernel.cps : 0);
  return 0;
}
