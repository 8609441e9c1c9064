// End-to-end benchmark of the WireGuard outbound: curl downloads a large file from nginx behind
// wireguard-go, once through the engine's port forward, the dispatcher in global mode and the
// `wireguard` outbound, and once through a second wireguard-go's own TUN, the two roads taking turns.
// Everything runs in network namespaces of the benchmark's own: the server side (wireguard-go wg0 and
// nginx on its tunnel address) in a namespace of its own, joined by a veth pair to the clients' (the
// engine and the reference wireguard-go wg1), so both roads cross the same link to the same server.
// Both tunnels use an MTU of 1420 (wireguard-go's default).
// Usage: wireguard_bench [MiB per download (1024)] [rounds (3)]
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "bench/bench_util.h"
#include "common/structure/value.h"
#include "listener/inbound/tunnel.h"
#include "log/log.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

using bench::Installed;
using bench::Median;

constexpr char kServerNs[] = "wgsrv";
constexpr char kLinkClient[] = "10.9.0.1";
constexpr char kLinkServer[] = "10.9.0.2";
constexpr char kServerTunnel[] = "10.66.0.1";
constexpr char kEngineTunnel[] = "10.66.0.2";
constexpr char kReferenceTunnel[] = "10.66.0.3";
constexpr int kWgPort = 51820;
constexpr int kHttpPort = 8080;

bool Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return bool(f);
}

// Fresh network and mount namespaces for this (still single-threaded) process; a user namespace
// mapping the caller to root where the caller is not root.
bool EnterNamespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // wireguard-go's control sockets and `ip netns` names live at fixed paths: private copies.
  for (const char* d : {"/var/run/wireguard", "/run/netns"}) {
    ::mkdir(d, 0755);
    if (::mount("none", d, "tmpfs", 0, nullptr) != 0) return false;
  }
  return true;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct KeyPair {
  std::string priv, pub;
};
KeyPair NewKeys() {
  KeyPair k;
  k.priv = Trim(testkit::CommandOutput("wg genkey"));
  k.pub = Trim(testkit::CommandOutput("echo " + k.priv + " | wg pubkey"));
  return k;
}

// User plus system time of a process, or of this one for 0, in seconds.
double CpuSeconds(pid_t pid) {
  if (pid == 0) {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  std::string stat = testkit::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

struct Download {
  double bytes = 0, seconds = 0;
  double Rate() const { return seconds > 0 ? bytes / seconds : 0; }
};

// One curl download of `url` into nothing; zero bytes when it failed.
Download Curl(const std::string& url) {
  int status = 0;
  const std::string out = testkit::CommandOutput(
      "curl -s --max-time 600 -o /dev/null -w '%{size_download} %{time_total}' " + url, &status);
  Download d;
  if (status != 0) return d;
  std::istringstream in(out);
  in >> d.bytes >> d.seconds;
  return d;
}

// Bytes the server's wireguard-go has received from the peer with public key `pub` (`wg show` counts
// the tunnel's payload: on a download, the client's acknowledgements).
double ReceivedFrom(const std::string& pub) {
  std::istringstream in(testkit::CommandOutput("wg show wg0 transfer"));
  std::string key;
  double rx = 0, tx = 0;
  while (in >> key >> rx >> tx) {
    if (key == pub) return rx;
  }
  return 0;
}

// Datagrams this namespace's UDP sockets dropped for a full receive buffer.
double UdpReceiveDrops() {
  std::istringstream in(testkit::ReadFile("/proc/net/snmp"));
  std::string line, names;
  while (std::getline(in, line)) {
    if (!line.starts_with("Udp:")) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stod(value);
    }
  }
  return 0;
}

// One road's figures per download: throughput; the processor time the client side (the engine, or the
// reference wireguard-go) and the server's wireguard-go spent on it, and the bytes the client sent
// back, per GiB.
struct Road {
  std::vector<double> rate, client_cpu, server_cpu, upstream, drops;
};

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  for (const char* p : {"wireguard-go", "wg", "nginx", "curl", "ip"}) {
    if (!Installed(p)) {
      std::fprintf(stderr, "skipped: %s missing\n", p);
      return 0;
    }
  }
  if (!EnterNamespaces()) {
    std::fprintf(stderr, "skipped: namespaces cannot be made here\n");
    return 0;
  }
  logging::SetLevel(logging::LogLevel::Warning);
  testkit::TempDir dir;
  const std::string d = dir.Path().string();
  const std::string in_server = std::string("ip netns exec ") + kServerNs + " ";

  // The link: clients here, the server in its own namespace.
  if (!Sh("ip link set lo up") || !Sh(std::string("ip netns add ") + kServerNs) ||
      !Sh(in_server + "ip link set lo up") ||
      !Sh(fmt::format("ip link add wgb0 type veth peer name wgb1 netns {}", kServerNs)) ||
      !Sh(fmt::format("ip addr add {}/24 dev wgb0 && ip link set wgb0 up", kLinkClient)) ||
      !Sh(fmt::format("{}ip addr add {}/24 dev wgb1", in_server, kLinkServer)) ||
      !Sh(in_server + "ip link set wgb1 up"))
    return 1;

  const KeyPair server = NewKeys(), engine = NewKeys(), reference = NewKeys();
  if (server.pub.size() != 44 || engine.pub.size() != 44 || reference.pub.size() != 44) {
    std::fprintf(stderr, "wg genkey failed\n");
    return 1;
  }
  dir.Write("server.key", server.priv + "\n");
  dir.Write("reference.key", reference.priv + "\n");
  const auto log = dir.Path() / "peers.log";
  auto wait_socket = [](const std::string& name) {
    for (int i = 0; i < 100 && !std::filesystem::exists("/var/run/wireguard/" + name + ".sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::exists("/var/run/wireguard/" + name + ".sock");
  };

  // The server: wireguard-go wg0 with both clients as peers, nginx on its tunnel address.
  testkit::Peer wg_server({"ip", "netns", "exec", kServerNs, "wireguard-go", "-f", "wg0"},
                          dir.Path() / "wg0.log");
  if (!wait_socket("wg0") ||
      !Sh(fmt::format("wg set wg0 listen-port {} private-key {}/server.key peer {} allowed-ips {}/32 "
                      "peer {} allowed-ips {}/32",
                      kWgPort, d, engine.pub, kEngineTunnel, reference.pub, kReferenceTunnel)) ||
      !Sh(fmt::format("{}ip addr add {}/24 dev wg0", in_server, kServerTunnel)) ||
      !Sh(in_server + "ip link set wg0 mtu 1420 up"))
    return 1;
  std::filesystem::create_directories(dir.Path() / "www");
  const uint64_t size = uint64_t(mib) << 20;
  {
    // Sparse: nginx reads zeros from the page cache, nothing lands on disk.
    std::ofstream(dir.Path() / "www" / "big");
    std::filesystem::resize_file(dir.Path() / "www" / "big", size);
  }
  dir.Write(
      "nginx.conf",
      fmt::format("worker_processes 1; daemon off; pid {0}/nginx.pid; error_log {0}/error.log;\n"
                  "events {{}}\nhttp {{ access_log off; sendfile on; client_body_temp_path {0};\n"
                  "proxy_temp_path {0}; fastcgi_temp_path {0}; uwsgi_temp_path {0}; scgi_temp_path {0};\n"
                  "server {{ listen {1}:{2}; root {0}/www; }} }}\n",
                  d, kServerTunnel, kHttpPort));
  testkit::Peer nginx({"ip", "netns", "exec", kServerNs, "nginx", "-c", d + "/nginx.conf"}, log);
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    listening =
        std::system(
            fmt::format("{}ss -ltn | grep -q '{}:{}'", in_server, kServerTunnel, kHttpPort).c_str()) == 0;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!listening) {
    std::fprintf(stderr, "nginx did not start:\n%s\n", testkit::ReadFile(log).c_str());
    return 1;
  }

  // The reference: wireguard-go wg1 here, routing the server's tunnel address.
  testkit::Peer wg_reference({"wireguard-go", "-f", "wg1"}, dir.Path() / "wg1.log");
  if (!wait_socket("wg1") ||
      !Sh(fmt::format("wg set wg1 private-key {}/reference.key peer {} endpoint {}:{} allowed-ips {}/32", d,
                      server.pub, kLinkServer, kWgPort, kServerTunnel)) ||
      !Sh(fmt::format("ip addr add {}/32 dev wg1 && ip link set wg1 mtu 1420 up", kReferenceTunnel)) ||
      !Sh(fmt::format("ip route add {}/32 dev wg1", kServerTunnel)))
    return 1;

  // The engine: a port forward to nginx, the dispatcher in global mode, the wireguard outbound.
  tunnel::statistic::Manager manager;
  tunnel::Options o;
  o.manager = &manager;
  tunnel::Tunnel t(o);
  t.SetMode(tunnel::TunnelMode::Global);
  t.SetStatus(tunnel::TunnelStatus::Running);
  auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(
      fmt::format("{{name: wg, type: wireguard, server: {}, port: {}, ip: {}, private-key: '{}', "
                  "public-key: '{}', mtu: 1420, udp: true}}",
                  kLinkServer, kWgPort, kEngineTunnel, engine.priv, server.pub)));
  if (!proxy) {
    std::fprintf(stderr, "wireguard proxy: %s\n", proxy.error().Text().c_str());
    return 1;
  }
  tunnel::testutil::RunTask(t.UpdateProxies({{"GLOBAL", *proxy}}, {}));
  const uint16_t forward_port = testkit::FreeLoopbackPort();
  listener::inbound::TunnelOption fo;
  fo.NameStr = "fwd";
  fo.Listen = "127.0.0.1";
  fo.Port = std::to_string(forward_port);
  fo.Network = {"tcp"};
  fo.Target = fmt::format("{}:{}", kServerTunnel, kHttpPort);
  auto fwd = listener::inbound::NewTunnel(fo);
  if (!fwd || !tunnel::testutil::RunTask((*fwd)->Listen(t))) {
    std::fprintf(stderr, "port forward did not start\n");
    return 1;
  }

  const std::string engine_url = fmt::format("http://127.0.0.1:{}/big", forward_port);
  const std::string reference_url = fmt::format("http://{}:{}/big", kServerTunnel, kHttpPort);
  // A small warm-up on each road: handshakes and first connections stay out of the figures.
  for (const auto& url : {engine_url, reference_url}) {
    if (Curl(url + " -r 0-1048575").bytes != 1048576) {
      std::fprintf(stderr, "warm-up download from %s failed\n%s\n", url.c_str(),
                   testkit::ReadFile(log).c_str());
      return 1;
    }
  }

  const double gib = double(size) / double(1ull << 30);
  Road engine_road, reference_road;
  auto run = [&](bool is_engine) {
    Road& road = is_engine ? engine_road : reference_road;
    const pid_t client = is_engine ? 0 : wg_reference.Pid();
    const std::string& pub = is_engine ? engine.pub : reference.pub;
    const double c0 = CpuSeconds(client), s0 = CpuSeconds(wg_server.Pid()), u0 = ReceivedFrom(pub),
                 r0 = UdpReceiveDrops();
    const Download dl = Curl(is_engine ? engine_url : reference_url);
    const double c1 = CpuSeconds(client), s1 = CpuSeconds(wg_server.Pid()), u1 = ReceivedFrom(pub),
                 r1 = UdpReceiveDrops();
    if (dl.bytes != double(size)) {
      std::fprintf(stderr, "%s download got %.0f of %llu bytes\n", is_engine ? "engine" : "wireguard-go",
                   dl.bytes, static_cast<unsigned long long>(size));
      return false;
    }
    road.rate.push_back(dl.Rate());
    road.client_cpu.push_back((c1 - c0) / gib);
    road.server_cpu.push_back((s1 - s0) / gib);
    road.upstream.push_back((u1 - u0) / gib);
    road.drops.push_back(r1 - r0);
    std::printf(
        "  %-13s %7.0f Mbit/s, client %.2f s/GiB, server wireguard-go %.2f s/GiB, %.1f MiB/GiB back, "
        "%.0f datagrams dropped\n",
        is_engine ? "engine-wg" : "wireguard-go", dl.Rate() * 8 / 1e6, road.client_cpu.back(),
        road.server_cpu.back(), road.upstream.back() / (1 << 20), road.drops.back());
    return true;
  };
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    const bool engine_first = r % 2 == 0;
    if (!run(engine_first) || !run(!engine_first)) return 1;
    ratios.push_back(engine_road.rate.back() / reference_road.rate.back());
  }
  for (const auto* road : {&engine_road, &reference_road}) {
    std::printf(
        "%s: %.0f Mbit/s; per GiB %.2f s of the client's processor time, %.2f s of the server's, "
        "%.1f MiB sent back; %.0f datagrams dropped by the clients' full receive buffers (medians)\n",
        road == &engine_road ? "engine-wg" : "wireguard-go", Median(road->rate) * 8 / 1e6,
        Median(road->client_cpu), Median(road->server_cpu), Median(road->upstream) / (1 << 20),
        Median(road->drops));
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("engine-wg/wireguard-go throughput ratio: %.2f (rounds %.2f-%.2f; target >= 0.7)\n",
              Median(ratios), ratios.front(), ratios.back());
  (void)(*fwd)->Close();
  return 0;
}
