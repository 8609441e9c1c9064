// The wireguard outbound against wireguard-go (with wg from wireguard-tools) in a network and mount
// namespace of the test's own: nginx and dnsmasq listen on wireguard-go's tunnel address, and the
// engine reaches wireguard-go at 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adapter/outbound/name_server_hook.h"
#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/wireguard.h"
#include "common/convert/base64.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "dns/resolver.h"
#include "lib/crypto/ecdh.h"
#include "lib/netstack/stack.h"
#include "test/kit/clock.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/netns.h"
#include "test/kit/peer.h"
#include "test/kit/temp_dir.h"
#include "transport/wireguard/bind.h"
#include "transport/wireguard/device.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;
using adapter::testutil::Bytes;
using common::Context;

constexpr char kChild[] = "KORVEX_WIREGUARD_NETNS_CHILD";
constexpr char kPeerAddr[] = "10.66.0.1";  // wireguard-go's side of the tunnel
constexpr char kEngineAddr[] = "10.66.0.2";
constexpr uint16_t kWgPort = 51820;

// Runs the disabled test `name` in a child process inside fresh network and mount namespaces.
void RunInNamespace(const std::string& name) {
  if (std::system("command -v wireguard-go >/dev/null && command -v wg >/dev/null && command -v nginx "
                  ">/dev/null && command -v dnsmasq >/dev/null") != 0) {
    GTEST_SKIP() << "wireguard-go, wg, nginx or dnsmasq missing";
  }
  // wireguard-go's control socket path is fixed: a private tmpfs keeps it to this namespace.
  testkit::NetnsOptions options;
  options.user_fallback = true;
  options.tmpfs = {"/var/run/wireguard"};
  testkit::RunTestInNetns("WireGuardPeer.DISABLED_" + name, kChild, options);
}

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

struct Keys {
  std::string priv, pub;  // standard Base64
};
Keys NewKeys() {
  auto k = lib::crypto::X25519GeneratePrivateKey();
  auto p = lib::crypto::X25519PublicKey(k->Span());
  auto text = [](std::span<const uint8_t> b) {
    return common::convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  return {text(k->Span()), text(*p)};
}

// wireguard-go on wg0 with `peer` allowed at 10.66.0.2, nginx on 10.66.0.1:8080 and dnsmasq on
// 10.66.0.1:53 answering web.test.
class PeerWorld {
 public:
  explicit PeerWorld(const Keys& engine) {
    if (!Sh("ip link set lo up")) return;
    wg_ = std::make_unique<testkit::Peer>(std::vector<std::string>{"wireguard-go", "-f", "wg0"},
                                          dir_.Path() / "wg.log");
    for (int i = 0; i < 100 && !std::filesystem::exists("/var/run/wireguard/wg0.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ofstream(dir_.Path() / "key") << keys_.priv << "\n";
    if (!Sh(fmt::format("wg set wg0 listen-port {} private-key {} peer {} allowed-ips {}/32 && "
                        "ip addr add {}/24 dev wg0 && ip link set wg0 mtu 1420 up",
                        kWgPort, (dir_.Path() / "key").string(), engine.pub, kEngineAddr, kPeerAddr)))
      return;
    std::filesystem::create_directories(dir_.Path() / "www");
    body_ = std::string(300'000, 'w');
    std::ofstream(dir_.Path() / "www" / "big") << body_;
    const auto d = dir_.Path().string();
    std::ofstream(dir_.Path() / "nginx.conf") << fmt::format(
        "worker_processes 1; daemon off; pid {0}/nginx.pid; error_log {0}/error.log;\n"
        "events {{}}\nhttp {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0};\n"
        "fastcgi_temp_path {0}; uwsgi_temp_path {0}; scgi_temp_path {0};\n"
        "server {{ listen {1}:8080; root {0}/www; }} }}\n",
        d, kPeerAddr);
    nginx_ = std::make_unique<testkit::Peer>(std::vector<std::string>{"nginx", "-c", d + "/nginx.conf"},
                                             dir_.Path() / "nginx.log");
    dnsmasq_ = std::make_unique<testkit::Peer>(
        std::vector<std::string>{"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                 std::string("--listen-address=") + kPeerAddr, "--port=53", "--user=root",
                                 "--host-record=web.test,10.66.0.1", "--log-facility=" + d + "/dnsmasq.log"},
        dir_.Path() / "dnsmasq.out");
    for (int i = 0; i < 100 && !Sh(fmt::format("ss -ltn | grep -q '{}:8080'", kPeerAddr)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 100 && !Sh(fmt::format("ss -lun | grep -q '{}:53'", kPeerAddr)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ok_ = true;
  }
  bool Ok() const { return ok_; }
  const Keys& ServerKeys() const { return keys_; }
  const std::string& Body() const { return body_; }
  std::string Dump() const { return testkit::CommandOutput("wg show wg0 dump"); }

 private:
  testkit::TempDir dir_;
  Keys keys_ = NewKeys();
  std::string body_;
  std::unique_ptr<testkit::Peer> wg_, nginx_, dnsmasq_;
  bool ok_ = false;
};

WireGuardOption Option(const Keys& engine, const std::string& server_pub) {
  WireGuardOption o;
  o.Name = "wg";
  o.Peer.Server = "127.0.0.1";
  o.Peer.Port = kWgPort;
  o.Peer.PublicKey = server_pub;
  o.PrivateKey = engine.priv;
  o.Ip = kEngineAddr;
  o.UDP = true;
  o.MTU = 1280;
  return o;
}

constant::MetadataPtr To(std::string host_or_ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  if (auto ip = common::IP::Parse(host_or_ip)) {
    m->DstIP = *ip;
  } else {
    m->Host = host_or_ip;
  }
  m->DstPort = port;
  m->NetWork = constant::NetWork::TCP;
  return m;
}

// An HTTP/1.0 GET through the outbound; the whole response.
common::net::Task<Result<std::string>> Get(std::shared_ptr<WireGuard> w, constant::MetadataPtr to,
                                           std::string path) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto c = co_await w->DialContext(ctx, to);
  if (!c) co_return common::Fail(c.error());
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: web.test\r\n\r\n";
  auto wr = co_await (*c)->Write(Bytes(req));
  if (!wr) co_return common::Fail(wr.error());
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  co_return out;
}

// An A query for `name` through the outbound's UDP to 10.66.0.1:53; the answer's bytes.
common::net::Task<Result<std::vector<uint8_t>>> Query(std::shared_ptr<WireGuard> w, std::string name) {
  auto m = To(kPeerAddr, 53);
  m->NetWork = constant::NetWork::UDP;
  auto background = Context::Background();
  auto pc = co_await w->ListenPacketContext(std::move(background), m);
  if (!pc) co_return common::Fail(pc.error());
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  const auto server = common::net::Socksaddr::From(*common::AddrPort::Parse("10.66.0.1:53"));
  // Asked again each second, as a resolver would: the first datagram can go before dnsmasq reads.
  std::vector<uint8_t> buf(2048);
  for (int attempt = 0;; ++attempt) {
    auto wr = co_await (*pc)->WriteTo(q, server);
    if (!wr) co_return common::Fail(wr.error());
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    auto r = co_await (*pc)->ReadFrom(buf);
    if (r) {
      (void)(*pc)->Close();
      buf.resize(r->n);
      co_return buf;
    }
    if (!r.error().Timeout() || attempt == 14) {
      (void)(*pc)->Close();
      co_return common::Fail(r.error());
    }
  }
}

bool AnswersWebTest(const std::vector<uint8_t>& a) {
  // id 0x1234, one answer, ending in the A record 10.66.0.1.
  return a.size() > 16 && a[0] == 0x12 && a[1] == 0x34 && a[7] == 1 && a[a.size() - 4] == 10 &&
         a[a.size() - 3] == 66 && a[a.size() - 2] == 0 && a[a.size() - 1] == 1;
}

TEST(WireGuardPeer, TcpAndUdpThroughWireGuardGo) { RunInNamespace("TcpAndUdpThroughWireGuardGoChild"); }
TEST(WireGuardPeer, DISABLED_TcpAndUdpThroughWireGuardGoChild) {
  if (!std::getenv(kChild)) GTEST_SKIP();
  const Keys engine = NewKeys();
  PeerWorld world(engine);
  ASSERT_TRUE(world.Ok());

  auto w = NewWireGuard(Option(engine, world.ServerKeys().pub));
  ASSERT_TRUE(w) << w.error().Text();
  auto resp = Await(Get(*w, To(kPeerAddr, 8080), "/big"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_TRUE(resp->starts_with("HTTP/1.1 200")) << resp->substr(0, 200);
  EXPECT_TRUE(resp->ends_with(world.Body()));

  auto answer = Await(Query(*w, "web.test"));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(AnswersWebTest(*answer));

  // wg sees the handshake and the traffic: the peer line holds a handshake time and both counters.
  const std::string dump = world.Dump();
  const auto line = dump.substr(dump.find(engine.pub));
  std::vector<std::string> fields;
  for (size_t s = 0, t; s < line.size(); s = t + 1) {
    t = line.find_first_of("\t\n", s);
    if (t == std::string::npos) t = line.size();
    fields.push_back(line.substr(s, t - s));
    if (line[t] == '\n') break;
  }
  ASSERT_GE(fields.size(), 7u) << dump;
  EXPECT_NE(fields[4], "0") << dump;                    // latest handshake
  EXPECT_GT(std::stoull(fields[5]), 1000u) << dump;     // received by wireguard-go
  EXPECT_GT(std::stoull(fields[6]), 300'000u) << dump;  // sent by wireguard-go
  auto peers = (*w)->TunnelDevice()->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].endpoint, "127.0.0.1:51820");
  (void)(*w)->Close();
}

TEST(WireGuardPeer, RemoteDnsAndWrongKeys) { RunInNamespace("RemoteDnsAndWrongKeysChild"); }
TEST(WireGuardPeer, DISABLED_RemoteDnsAndWrongKeysChild) {
  if (!std::getenv(kChild)) GTEST_SKIP();
  const Keys engine = NewKeys();
  PeerWorld world(engine);
  ASSERT_TRUE(world.Ok());

  // The outbound's own DNS server sits inside the tunnel; names resolve there.
  SetNameServerListHook([](const std::vector<std::string>& servers) -> Result<std::vector<dns::NameServer>> {
    std::vector<dns::NameServer> out;
    for (const auto& s : servers) {
      dns::NameServer ns;
      ns.Addr = s + ":53";
      out.push_back(std::move(ns));
    }
    return out;
  });
  auto opt = Option(engine, world.ServerKeys().pub);
  opt.RemoteDnsResolve = true;
  opt.Dns = {kPeerAddr};
  auto w = NewWireGuard(opt);
  ASSERT_TRUE(w) << w.error().Text();
  auto resp = Await(Get(*w, To("web.test", 8080), "/big"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_TRUE(resp->ends_with(world.Body()));
  // Even a destination that carries an IP is resolved again by the own servers.
  auto m = To("web.test", 8080);
  m->DstIP = *common::IP::Parse("192.0.2.1");
  auto again = Await(Get(*w, m, "/big"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->ends_with(world.Body()));
  (void)(*w)->Close();
  SetNameServerListHook(nullptr);

  // A server key that is not wireguard-go's: no answer comes, the dial runs out of time.
  auto wrong = NewWireGuard(Option(engine, NewKeys().pub));
  ASSERT_TRUE(wrong);
  auto m2 = To(kPeerAddr, 8080);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
  auto dial = Await((*wrong)->DialContext(ctx, m2));
  EXPECT_FALSE(dial);
  EXPECT_EQ((*wrong)->TunnelDevice()->Peers()[0].handshakes, 0u);
  (void)(*wrong)->Close();
}

// A UDP relay between the engine and wireguard-go that checks the reserved bytes: the engine's
// messages must carry `reserved` in bytes 1 to 3, which the relay clears for wireguard-go; wireguard-go's
// answers get `reply_reserved` there, which the engine must ignore.
class ReservedRelay {
 public:
  ReservedRelay(uint16_t port, std::array<uint8_t, 3> reserved, std::array<uint8_t, 3> reply_reserved)
      : reserved_(reserved), reply_(reply_reserved) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
  }
  ~ReservedRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool Ok() const { return ok_; }
  int Good() const { return good_; }
  int Bad() const { return bad_; }

 private:
  void Run() {
    sockaddr_in wg{};
    wg.sin_family = AF_INET;
    wg.sin_port = htons(kWgPort);
    wg.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in engine{};
    uint8_t buf[65536];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 4) continue;
      if (from.sin_port == wg.sin_port) {
        std::memcpy(buf + 1, reply_.data(), 3);
        ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&engine), sizeof engine);
      } else {
        engine = from;
        (std::memcmp(buf + 1, reserved_.data(), 3) == 0 ? good_ : bad_)++;
        std::memset(buf + 1, 0, 3);
        ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&wg), sizeof wg);
      }
    }
  }
  std::array<uint8_t, 3> reserved_, reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> good_{0}, bad_{0};
  std::thread thread_;
};

TEST(WireGuardPeer, ReservedBytesBothWays) { RunInNamespace("ReservedBytesBothWaysChild"); }
TEST(WireGuardPeer, DISABLED_ReservedBytesBothWaysChild) {
  if (!std::getenv(kChild)) GTEST_SKIP();
  const Keys engine = NewKeys();
  PeerWorld world(engine);
  ASSERT_TRUE(world.Ok());
  constexpr uint16_t kRelayPort = 51900;
  ReservedRelay relay(kRelayPort, {7, 8, 9}, {0xaa, 0xbb, 0xcc});
  ASSERT_TRUE(relay.Ok());

  auto opt = Option(engine, world.ServerKeys().pub);
  opt.Peer.Port = kRelayPort;
  opt.Peer.Reserved = {7, 8, 9};
  auto w = NewWireGuard(opt);
  ASSERT_TRUE(w) << w.error().Text();
  auto resp = Await(Get(*w, To(kPeerAddr, 8080), "/big"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_TRUE(resp->ends_with(world.Body()));
  // The handshake and the request's TCP packets at least (acknowledgements go out in batches).
  EXPECT_GT(relay.Good(), 3);
  EXPECT_EQ(relay.Bad(), 0);
  (void)(*w)->Close();

  // An AmneziaWG tunnel with every parameter zero is plain WireGuard, and leaves the bytes alone even
  // with reserved bytes configured: they stay zero on the wire.
  ReservedRelay plain(kRelayPort + 1, {0, 0, 0}, {0, 0, 0});
  ASSERT_TRUE(plain.Ok());
  auto awg = Option(engine, world.ServerKeys().pub);
  awg.Peer.Port = kRelayPort + 1;
  awg.Peer.Reserved = {7, 8, 9};
  awg.AmneziaWG = AmneziaWGOption{};
  auto a = NewWireGuard(awg);
  ASSERT_TRUE(a) << a.error().Text();
  auto again = Await(Get(*a, To(kPeerAddr, 8080), "/big"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->ends_with(world.Body()));
  EXPECT_GT(plain.Good(), 3);
  EXPECT_EQ(plain.Bad(), 0);
  (void)(*a)->Close();
}

TEST(WireGuardPeer, RefreshFollowsTheServerName) { RunInNamespace("RefreshFollowsTheServerNameChild"); }
TEST(WireGuardPeer, DISABLED_RefreshFollowsTheServerNameChild) {
  if (!std::getenv(kChild)) GTEST_SKIP();
  const Keys engine = NewKeys();
  PeerWorld world(engine);
  ASSERT_TRUE(world.Ok());
  // The server's name is served by a dnsmasq the test moves from 127.0.0.1 to 127.0.0.2; wireguard-go
  // answers on both.
  testkit::Dnsmasq names("127.0.0.1 wg.test\n");
  ASSERT_TRUE(names.Started() && names.WaitReady());
  dns::NameServer ns;
  ns.Addr = names.Addr();
  dns::Config cfg;
  cfg.Main = {ns};
  auto previous = component::resolver::ProxyServerHostResolver.exchange(dns::NewResolver(std::move(cfg)));

  auto opt = Option(engine, world.ServerKeys().pub);
  opt.Peer.Server = "wg.test";
  opt.RefreshServerIPInterval = 1;
  auto w = NewWireGuard(opt);
  ASSERT_TRUE(w) << w.error().Text();
  auto first = Await(Get(*w, To(kPeerAddr, 8080), "/big"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*w)->TunnelDevice()->Peers()[0].endpoint, "127.0.0.1:51820");

  ASSERT_TRUE(names.Reload("127.0.0.2 wg.test\n"));
  // Every dial after the interval refreshes; the resolver may serve the old answer once while it
  // asks again.
  bool moved = false;
  for (int i = 0; i < 10 && !moved; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto r = Await(Get(*w, To(kPeerAddr, 8080), "/big"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->ends_with(world.Body()));
    moved = (*w)->TunnelDevice()->Peers()[0].endpoint == "127.0.0.2:51820";
  }
  EXPECT_TRUE(moved);
  auto after = Await(Get(*w, To(kPeerAddr, 8080), "/big"));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->ends_with(world.Body()));
  // Nothing changed since: the update text is empty.
  auto update = Await((*w)->genIpcConf(Context::Background(), true));
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, "");
  (void)(*w)->Close();
  component::resolver::ProxyServerHostResolver.store(previous);
}

std::string HexOf(const std::string& base64) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (char c : common::convert::DecodeBase64(base64)) s += {d[uint8_t(c) >> 4], d[uint8_t(c) & 15]};
  return s;
}

// A device of the test's own towards wireguard-go, on a clock the test moves, with a stack on its IP
// side; all on the current loop.
class ClockedTunnel {
 public:
  ClockedTunnel(const Keys& engine, const std::string& server_pub) {
    auto ex = common::CurrentLoop().get_executor();
    transport::wireguard::DialerBindOptions bo;
    bo.listen = [ex](common::AddrPort) -> Task<Result<common::net::PacketConnPtr>> {
      auto c = common::net::UDPConn::Listen(ex, *common::AddrPort::Parse("127.0.0.1:0"));
      if (!c) co_return common::Fail(c.error());
      co_return common::net::PacketConnPtr(*c);
    };
    bo.connect_mode = true;
    auto bind = std::make_shared<transport::wireguard::DialerBind>(std::move(bo));
    bind->SetConnectAddr(*common::AddrPort::Parse(fmt::format("127.0.0.1:{}", kWgPort)));
    transport::wireguard::DeviceOptions o;
    o.executor = ex;
    o.bind = bind;
    o.mtu = 1280;
    o.clock = clock_.Fn();
    device_ = std::make_shared<transport::wireguard::Device>(std::move(o));
    lib::netstack::Options so;
    so.local_prefixes = {*common::Prefix::Parse(std::string(kEngineAddr) + "/32")};
    so.mtu = 1280;
    lib::netstack::PacketSource source;
    source.read = [d = device_](std::span<uint8_t> buf) { return d->TunRead(buf); };
    source.write = [d = device_](std::span<const uint8_t> p) { d->TunWrite(p); };
    stack_ = std::make_shared<lib::netstack::Stack>(ex, std::move(source), std::move(so));
    text_ = fmt::format("private_key={}\npublic_key={}\nendpoint=127.0.0.1:{}\nallowed_ip=0.0.0.0/0\n",
                        HexOf(engine.priv), HexOf(server_pub), kWgPort);
  }
  ~ClockedTunnel() {
    Await([](std::shared_ptr<lib::netstack::Stack> s,
             std::shared_ptr<transport::wireguard::Device> d) -> Task<Result<void>> {
      s->Close();
      d->Close();
      co_return Result<void>{};
    }(stack_, device_));
  }

  Result<void> Start() {
    return Await([](ClockedTunnel* self) -> Task<Result<void>> {
      auto dev = self->device_;
      auto set = co_await dev->IpcSet(self->text_);
      if (!set) co_return set;
      self->stack_->Start();
      co_return Result<void>{};
    }(this));
  }
  // GET /big from nginx through the tunnel; the whole response.
  Result<std::string> Get() {
    return Await([](std::shared_ptr<lib::netstack::Stack> s) -> Task<Result<std::string>> {
      const auto nginx = *common::AddrPort::Parse(fmt::format("{}:8080", kPeerAddr));
      auto c = co_await s->DialTCP(nginx);
      if (!c) co_return common::Fail(c.error());
      (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      const std::string req = "GET /big HTTP/1.0\r\nHost: web.test\r\n\r\n";
      auto wr = co_await (*c)->Write(Bytes(req));
      if (!wr) co_return common::Fail(wr.error());
      std::string out;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = co_await (*c)->Read(buf);
        if (!n) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)(*c)->Close();
      co_return out;
    }(stack_));
  }
  uint64_t Handshakes() const { return device_->Peers()[0].handshakes; }
  void Advance(std::chrono::seconds d) { clock_.Advance(d); }

 private:
  testkit::ManualClock<> clock_;
  std::shared_ptr<transport::wireguard::Device> device_;
  std::shared_ptr<lib::netstack::Stack> stack_;
  std::string text_;
};

// The device's clock moves past the rekey time while wireguard-go runs on real time: the next packet
// starts a new handshake, which wireguard-go answers, and the new session carries the traffic once the
// first one is past its reject time.
TEST(WireGuardPeer, RekeysAgainstWireGuardGo) { RunInNamespace("RekeysAgainstWireGuardGoChild"); }
TEST(WireGuardPeer, DISABLED_RekeysAgainstWireGuardGoChild) {
  if (!std::getenv(kChild)) GTEST_SKIP();
  const Keys engine = NewKeys();
  PeerWorld world(engine);
  ASSERT_TRUE(world.Ok());
  ClockedTunnel tunnel(engine, world.ServerKeys().pub);
  ASSERT_TRUE(tunnel.Start());

  auto first = tunnel.Get();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->ends_with(world.Body()));
  EXPECT_EQ(tunnel.Handshakes(), 1u);

  // wireguard-go drops an initiation that comes within 20 ms of the peer's last one: real time passes
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tunnel.Advance(std::chrono::seconds(121));
  auto during = tunnel.Get();
  ASSERT_TRUE(during) << during.error().Text();
  EXPECT_TRUE(during->ends_with(world.Body()));
  for (int i = 0; i < 200 && tunnel.Handshakes() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tunnel.Handshakes(), 2u);

  // 181 s after the first session, 60 s after the second: only the second may carry data.
  tunnel.Advance(std::chrono::seconds(60));
  auto after = tunnel.Get();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->ends_with(world.Body()));
  EXPECT_EQ(tunnel.Handshakes(), 2u);
}

}  // namespace
}  // namespace adapter::outbound
