// The mieru outbound and inbound as a user meets them: curl through the mixed port and kdig through a
// UDP port forward, the dispatcher in global mode with a `mieru` proxy entry (over the TCP and the UDP
// transport), and the engine's own mieru inbound on loopback handing its sessions to a direct
// dispatcher in front of nginx and dnsmasq.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "listener/inbound/mieru.h"
#include "listener/inbound/parse.h"
#include "listener/serve/server_testutil.h"
#include "test/outbound_e2e_testutil.h"

namespace {

using listener::testutil::Curl;
using listener::testutil::RunTask;
using outbound_e2e::GlobalTunnel;
using outbound_e2e::Installed;

namespace net = common::net;

// The inbound's dispatcher: direct, noting the inbound port of each connection.
class PortRecorder final : public constant::Tunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Note(*m);
    {
      std::lock_guard l(mu_);
      users_.insert(m->InUser);
    }
    co_await listener::testutil::DirectTunnel().HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Note(*m);
    listener::testutil::DirectTunnel().HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTable* NatTable() override { return listener::testutil::DirectTunnel().NatTable(); }

  std::set<uint16_t> Ports() {
    std::lock_guard l(mu_);
    return ports_;
  }
  std::set<std::string> Users() {
    std::lock_guard l(mu_);
    return users_;
  }
  void Reset() {
    std::lock_guard l(mu_);
    ports_.clear();
    users_.clear();
  }

 private:
  void Note(const constant::Metadata& m) {
    std::lock_guard l(mu_);
    ports_.insert(m.InPort);
  }
  std::mutex mu_;
  std::set<uint16_t> ports_;
  std::set<std::string> users_;
};

class MieruOutbound : public outbound_e2e::MixedPortFixture {
 protected:
  void SetUp() override {
    for (const char* p : {"curl", "kdig"}) {
      if (!Installed(p)) GTEST_SKIP() << p << " missing";
    }
    if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
    (void)listener::testutil::DirectTunnel();
    recorder_.Reset();
    StartFront("10.1.2.3 peer.test\n");
  }
  void TearDown() override {
    if (inbound_) (void)inbound_->Close();
    MixedPortFixture::TearDown();
  }

  // The inbound on `ports` of 127.0.0.1 with two users.
  bool StartInbound(const std::string& ports, const std::string& transport = "TCP") {
    auto l = listener::inbound::ParseListener(*common::structure::ParseYaml(
        "{name: mi, type: mieru, listen: 127.0.0.1, port: '" + ports + "', transport: " + transport +
        ", users: {alice: secret, bob: hunter2}}"));
    if (!l) {
      ADD_FAILURE() << l.error().Text();
      return false;
    }
    inbound_ = *l;
    auto r = RunTask(inbound_->Listen(recorder_));
    if (!r) inbound_.reset();
    return r.has_value();
  }

  void Use(const std::string& entry) {
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(entry));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    RunTask(GlobalTunnel().UpdateProxies({{"GLOBAL", *proxy}}, {}));
    proxies_.push_back(*proxy);
  }

  // curl (a small page and a large one) and kdig through the mixed port at every level and mode.
  void CurlAndKdigAtEachLevelAndMode(const std::string& transport) {
    const uint16_t port = testkit::FreeLoopbackPort();
    ASSERT_TRUE(StartInbound(std::to_string(port), transport));
    for (const char* level : {"MULTIPLEXING_OFF", "MULTIPLEXING_LOW", "MULTIPLEXING_HIGH", ""}) {
      for (const char* mode : {"HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"}) {
        SCOPED_TRACE(transport + " " + level + " " + mode);
        Use(
            fmt::format("{{name: m, type: mieru, server: 127.0.0.1, port: {}, transport: {}, udp: true, "
                        "username: bob, password: hunter2, multiplexing: '{}', handshake-mode: {}}}",
                        port, transport, level, mode));
        EXPECT_EQ(Curl("-x http://127.0.0.1:" + port_ + " " + nginx_->Url("/hello")), "hello from nginx\n");
        // A name only the inbound's dispatcher knows.
        const std::string big =
            Curl("--socks5-hostname 127.0.0.1:" + port_ + " http://" + listener::testutil::kOriginName + ":" +
                 std::to_string(nginx_->port) + "/big");
        EXPECT_TRUE(big == std::string(300000, 'b')) << big.substr(0, 200);
        EXPECT_EQ(Dns(), "10.1.2.3\n");
      }
    }
    EXPECT_EQ(recorder_.Users(), std::set<std::string>{"bob"});
  }

  std::string Dns() {
    return listener::testutil::Run("kdig +short +time=5 +retry=0 @127.0.0.1 -p " + std::to_string(dns_fwd_) +
                                   " peer.test A");
  }

  // One for the whole run: a previous test's server sessions may still end after their test did.
  static PortRecorder& SharedRecorder() {
    static auto* recorder = new PortRecorder();
    return *recorder;
  }
  PortRecorder& recorder_ = SharedRecorder();
  std::shared_ptr<constant::InboundListener> inbound_;
  std::vector<constant::ProxyPtr> proxies_;
};

TEST_F(MieruOutbound, CurlAndKdigAtEachLevelAndMode) { CurlAndKdigAtEachLevelAndMode("TCP"); }

TEST_F(MieruOutbound, CurlAndKdigOverTheUdpTransport) { CurlAndKdigAtEachLevelAndMode("UDP"); }

TEST_F(MieruOutbound, PortRangeSpreadsOverEveryPort) {
  // Eleven consecutive free ports, each taken from the test kit so that no other test gets one.
  std::vector<uint16_t> run;
  for (int i = 0; i < 500 && run.size() < 11; ++i) {
    const uint16_t p = testkit::FreeLoopbackPort();
    if (!run.empty() && p != run.back() + 1) run.clear();
    run.push_back(p);
  }
  ASSERT_EQ(run.size(), 11u);
  const uint16_t first = run.front();
  ASSERT_TRUE(StartInbound(std::to_string(first) + "-" + std::to_string(first + 10)));
  const uint16_t last = first + 10;
  EXPECT_EQ(inbound_->RawAddress().substr(0, inbound_->RawAddress().find(',')),
            "127.0.0.1:" + std::to_string(first));
  Use(
      fmt::format("{{name: m, type: mieru, server: 127.0.0.1, port-range: {}-{}, transport: TCP, "
                  "username: alice, password: secret, multiplexing: MULTIPLEXING_OFF}}",
                  first, last));
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(Curl("-x http://127.0.0.1:" + port_ + " " + nginx_->Url("/hello")), "hello from nginx\n");
  }
  const auto ports = recorder_.Ports();
  EXPECT_GE(ports.size(), 4u);
  for (uint16_t p : ports) {
    EXPECT_GE(p, first);
    EXPECT_LE(p, last);
  }
}

TEST_F(MieruOutbound, WrongPasswordIsRefused) {
  const uint16_t port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartInbound(std::to_string(port)));
  Use(
      fmt::format("{{name: m, type: mieru, server: 127.0.0.1, port: {}, transport: TCP, "
                  "username: alice, password: guess}}",
                  port));
  EXPECT_NE(Curl("-x http://127.0.0.1:" + port_ + " " + nginx_->Url("/hello")), "hello from nginx\n");
  EXPECT_TRUE(recorder_.Ports().empty());
}

}  // namespace
