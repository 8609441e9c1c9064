// The VMess, VLESS and Trojan inbounds with Debian's v2ray (and trojan) as the client: curl goes
// through the client's SOCKS inbound and the server under test to nginx, and a DNS query through the
// client's UDP forward to dnsmasq.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "component/tls/tls_testutil.h"
#include "listener/inbound/parse.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"

namespace listener::inbound {
namespace {

using common::structure::ParseYaml;
using listener::testutil::DirectTunnel;
using listener::testutil::RunTask;

// Shared by the server's users lists and v2ray's outbounds. VMess and VLESS identify the user by
// this value, so both sides must be given the same one.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Judges by the shell's exit status, with the output discarded. The name goes into the command
// unquoted, so pass a plain program name.
bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Makes a one-line YAML double-quoted scalar, since Start builds its entry as a single-line flow
// map. A newline becomes the two characters \n, which the YAML parser turns back: A, newline, B
// gives "A\nB". Quotes and backslashes are not escaped, which PEM text does not need.
std::string Quoted(const std::string& pem) {
  std::string out = "\"";
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// A query for a.test sent to 127.0.0.1:`port` from one socket `queries` times, each waiting for its
// answer (so later queries follow an open flow); the answer's address when every one came, else empty.
std::string Resolve(uint16_t port, int queries = 2) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system pick the source port. The socket lives for the whole call, so its
  // queries share one source, while another call to Resolve opens a new socket.
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  std::string answer;
  for (int q = 0; q < queries; ++q) {
    // The low byte of the DNS ID: 0x30 for the first query, 0x31 for the second. Retries of one
    // query reuse it, so a late reply to an earlier try still counts, while a reply to a previous
    // query fails the buf[1] comparison below.
    const uint8_t id = static_cast<uint8_t>(0x30 + q);
    // A 24-byte DNS message. The 12-byte header holds the ID, the recursion-desired flag and a
    // question count of 1; then come the labels "a" and "test" with their length bytes, the
    // closing zero, type A and class IN.
    const std::vector<uint8_t> query = {0x12, id,  1, 0,   0,   1,   0,   0, 0, 0, 0, 0,
                                        1,    'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    // The retry loop runs while this is empty, so without the reset the second query would be
    // skipped and the first one's answer returned for it.
    answer.clear();
    // The first query may go out before the client's route is up: try a few times.
    for (int i = 0; i < 3 && answer.empty(); ++i) {
      // With an error code the socket calls report failure instead of throwing; the answer then
      // stays empty and the loop goes on to its next try.
      boost::system::error_code ec;
      s.send_to(asio::buffer(query), to, 0, ec);
      std::array<uint8_t, 2048> buf;
      asio::ip::udp::endpoint from;
      size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
      // An answer to an earlier retry is passed over.
      while (!ec && n >= 4 && buf[1] != id) n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec && n >= 4) answer = fmt::format("{}.{}.{}.{}", buf[n - 4], buf[n - 3], buf[n - 2], buf[n - 1]);
    }
    // One unanswered query fails the whole call, even if earlier ones succeeded.
    if (answer.empty()) return {};
  }
  return answer;
}

// Holds what sits behind the inbound under test (nginx for TCP, dnsmasq for UDP) and the
// certificate for its TLS. A test calls Start, points a client process at the same port, and then
// checks that traffic sent into the client comes back from these two servers.
class ProtocolServersPeer : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, and a skip or failed assertion here keeps the body from
  // running. TrojanClient is therefore skipped too when v2ray is absent.
  void SetUp() override {
    if (!Installed("v2ray")) GTEST_SKIP() << "v2ray missing";
    nginx_ = listener::testutil::SharedNginx();
    ASSERT_TRUE(nginx_);
    // A hosts-style line; the address is the one the tests expect back from Resolve.
    dns_ = std::make_unique<testkit::Dnsmasq>("10.1.2.3 a.test\n");
    ASSERT_TRUE(dns_->Started() && dns_->WaitReady());
  }

  // A fragment for Start's flow map, with the PEM text inline instead of file paths.
  std::string TLS() const {
    return "certificate: " + Quoted(cert_.cert_pem) + ", private-key: " + Quoted(cert_.key_pem);
  }

  // Goes through the YAML parser and ParseListener, so option parsing is tested along with the
  // server. `server` is pasted in as raw "key: value" text. Failures are recorded with EXPECT,
  // because ASSERT cannot be used in a function that returns a value; the caller must check for
  // null.
  std::shared_ptr<constant::InboundListener> Start(const std::string& type, const std::string& server,
                                                   uint16_t port) {
    const std::string entry =
        fmt::format("{{name: in, type: {}, listen: 127.0.0.1, port: {}, {}}}", type, port, server);
    auto l = ParseListener(*ParseYaml(entry));
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    if (!l) return nullptr;
    auto r = RunTask((*l)->Listen(DirectTunnel()));
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *l : nullptr;
  }

  listener::testutil::LoopbackLan lan_;
  std::shared_ptr<component::http::testutil::Nginx> nginx_;
  std::unique_ptr<testkit::Dnsmasq> dns_;
  // The name matches the serverName and sni that the client configurations send.
  component::tls::testutil::TestCert cert_ =
      component::tls::testutil::MakeCert({.common_name = "localhost", .dns_names = {"localhost"}});
};

TEST_F(ProtocolServersPeer, V2rayClient) {
  // allowInsecure lets the client accept the test certificate without a trusted chain.
  const std::string tls =
      R"("security": "tls", "tlsSettings": {"serverName": "localhost", "allowInsecure": true})";
  // The path must equal the ws-path given to the server.
  const std::string ws = R"("network": "ws", "wsSettings": {"path": "/ws"})";
  // Doubled braces come out of fmt::format as single ones. PORT stays as literal text, because the
  // port is chosen later, inside the case loop.
  auto vmess = [](int alter_id) {
    return fmt::format(
        R"("protocol": "vmess", "settings": {{"vnext": [{{"address": "127.0.0.1", "port": PORT,
        "users": [{{"id": "{}", "alterId": {}, "security": "auto"}}]}}]}})",
        kUuid, alter_id);
  };
  const std::string vless = fmt::format(
      R"("protocol": "vless", "settings": {{"vnext": [{{"address": "127.0.0.1", "port": PORT,
      "users": [{{"id": "{}", "encryption": "none"}}]}}]}})",
      kUuid);
  // Not passed through fmt::format, so its braces are single, unlike the two strings above.
  const std::string trojan =
      R"("protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1", "port": PORT, "password": "pw"}]})";
  // The server keeps alterId 4 in every VMess case while the client uses 0 or 4, so both client
  // settings are tried against the same user entry.
  const std::string vm_users = "users: [{username: a, uuid: " + kUuid + ", alterId: 4}]";
  const std::string vl_users = "users: [{username: a, uuid: " + kUuid + "}]";
  const std::string tj_users = "users: [{username: a, password: pw}]";
  // `server` is YAML for Start; `outbound` and `stream` are JSON members without their enclosing
  // braces, which the configuration template below supplies.
  struct Case {
    const char* name;
    const char* type;
    std::string server;
    std::string outbound;  // the protocol and settings
    std::string stream;    // streamSettings
    bool mux;
    bool udp;
  } cases[] = {
      {"vmess tcp", "vmess", vm_users, vmess(0), R"("network": "tcp")", false, true},
      {"vmess tcp alterId", "vmess", vm_users, vmess(4), R"("network": "tcp")", false, true},
      {"vmess tcp mux", "vmess", vm_users, vmess(0), R"("network": "tcp")", true, true},
      {"vmess tls", "vmess", vm_users + ", " + TLS(), vmess(0), tls, false, true},
      {"vmess tls ws", "vmess", vm_users + ", ws-path: /ws, " + TLS(), vmess(0), ws + ", " + tls, false,
       true},
      {"vmess ws mux", "vmess", vm_users + ", ws-path: /ws", vmess(4), ws, true, true},
      {"vless tls", "vless", vl_users + ", " + TLS(), vless, tls, false, true},
      {"vless tls mux", "vless", vl_users + ", " + TLS(), vless, tls, true, true},
      {"vless tls ws", "vless", vl_users + ", ws-path: /ws, " + TLS(), vless, ws + ", " + tls, false, true},
      {"trojan tls", "trojan", tj_users + ", " + TLS(), trojan, tls, false, true},
      {"trojan tls ws", "trojan", tj_users + ", ws-path: /ws, " + TLS(), trojan, ws + ", " + tls, false,
       true},
  };
  // Each case gets its own inbound, ports, directory and v2ray process, so no connection carries
  // over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testkit::FreeLoopbackPort();
    auto in = Start(c.type, c.server, port);
    // Start has already recorded the failure, so the remaining cases can still run.
    if (!in) continue;
    testkit::TempDir dir;
    const uint16_t socks = testkit::FreeLoopbackPort(), udp = testkit::FreeLoopbackPort();
    std::string outbound = c.outbound;
    // Replaces the first PORT, so each outbound must contain it: otherwise find returns npos and
    // replace throws. With port 20000, "port": PORT becomes "port": 20000; the lower-case key does
    // not match.
    outbound.replace(outbound.find("PORT"), 4, std::to_string(port));
    // The socks inbound serves curl. The dokodemo-door inbound sends datagrams arriving on `udp`
    // to dnsmasq's port by way of the outbound, so a plain DNS query crosses the proxy. Braces
    // inside the inserted fragments are safe from formatting, since fmt does not parse arguments
    // again.
    const std::string conf = fmt::format(
        R"({{"log": {{"loglevel": "warning"}}, "inbounds": [
          {{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"auth": "noauth"}}}},
          {{"listen": "127.0.0.1", "port": {}, "protocol": "dokodemo-door",
            "settings": {{"address": "127.0.0.1", "port": {}, "network": "udp"}}}}],
        "outbounds": [{{{}, "streamSettings": {{{}}}, "mux": {{"enabled": {}}}}}]}})",
        socks, udp, dns_->Port(), outbound, c.stream, c.mux ? "true" : "false");
    const auto path = dir.Write("v2ray.json", conf);
    // Declared after `dir`, so it is destroyed before the directory that holds its configuration
    // and log.
    testkit::Peer v2ray({"v2ray", "-config", path.string()}, dir.Path() / "v2ray.log");
    // Curl must not start before the SOCKS port accepts connections. Unlike a failed Start, a
    // failure here ends the whole test, including the cases still to come.
    ASSERT_TRUE(testkit::WaitListening(socks)) << testkit::ReadFile(dir.Path() / "v2ray.log");
    const std::string got =
        listener::testutil::Curl(fmt::format("--socks5 127.0.0.1:{} {}", socks, nginx_->Url("/hello")));
    EXPECT_EQ(got, "hello from nginx\n") << testkit::ReadFile(dir.Path() / "v2ray.log");
    if (c.udp) {
      EXPECT_EQ(Resolve(udp), "10.1.2.3") << testkit::ReadFile(dir.Path() / "v2ray.log");
      // With mux, a second source opens a second UDP sub-connection beside the first one.
      if (c.mux) {
        EXPECT_EQ(Resolve(udp), "10.1.2.3") << testkit::ReadFile(dir.Path() / "v2ray.log");
      }
    }
    // The client object is still alive here, so Close has to succeed without the client having
    // been shut down first.
    EXPECT_TRUE(in->Close());
  }
}

// Debian's trojan in client mode: a SOCKS5 port of its own in front of the Trojan server.
TEST_F(ProtocolServersPeer, TrojanClient) {
  if (!Installed("trojan")) GTEST_SKIP() << "trojan missing";
  const uint16_t port = testkit::FreeLoopbackPort();
  // This user has a password and no username, unlike the users in the v2ray cases.
  auto in = Start("trojan", "users: [{password: pw}], " + TLS(), port);
  ASSERT_TRUE(in);
  testkit::TempDir dir;
  const uint16_t socks = testkit::FreeLoopbackPort();
  // Both verify switches are off so that the client accepts the test certificate.
  const std::string conf = fmt::format(
      R"({{"run_type": "client", "local_addr": "127.0.0.1", "local_port": {}, "remote_addr": "127.0.0.1",
      "remote_port": {}, "password": ["pw"], "log_level": 2,
      "ssl": {{"verify": false, "verify_hostname": false, "sni": "localhost"}}}})",
      socks, port);
  const auto path = dir.Write("client.json", conf);
  testkit::Peer trojan({"trojan", "-c", path.string()}, dir.Path() / "trojan.log");
  ASSERT_TRUE(testkit::WaitListening(socks)) << testkit::ReadFile(dir.Path() / "trojan.log");
  const std::string got =
      listener::testutil::Curl(fmt::format("--socks5 127.0.0.1:{} {}", socks, nginx_->Url("/hello")));
  // This test covers TCP alone; Trojan's UDP path is exercised by the v2ray cases.
  EXPECT_EQ(got, "hello from nginx\n") << testkit::ReadFile(dir.Path() / "trojan.log");
  EXPECT_TRUE(in->Close());
}

}  // namespace
}  // namespace listener::inbound
