// The VMess, VLESS and Trojan outbounds as a user meets them: curl through the mixed port and kdig
// through a port-forward inbound, the dispatcher in global mode and a proxy entry, with v2ray and
// Debian's trojan as the servers, nginx as the origin and dnsmasq for UDP.
#include <gtest/gtest.h>

#include "adapter/outbound/peer_testutil.h"
#include "adapter/parser.h"
#include "common/structure/value.h"
#include "listener/inbound/tunnel.h"
#include "listener/mixed/mixed.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/ports.h"
#include "test/outbound_e2e_testutil.h"

namespace {

using outbound_e2e::GlobalTunnel;
using outbound_e2e::Installed;

using listener::testutil::Curl;
using listener::testutil::RunTask;

// Proves proxy entries in two ways. The fixture tests write a server configuration, start that
// server as a child process, wait for its port and then give entry text to `Check`, which parses
// it, installs it as the dispatcher's GLOBAL proxy and compares what curl and kdig get back. The
// two construction tests start no server and look only at what the parser returns. A fixture test
// needs its steps in order: certificate and front first, then the server that reads the
// certificate, then the traffic. This id appears in both the server's client list and the entries,
// so the two sides must share it.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The engine's mixed port and a UDP port forward to dnsmasq, both through the GLOBAL proxy, with
// nginx and dnsmasq behind the proxy servers and a certificate for "localhost".
class ProxyOutbound : public outbound_e2e::MixedPortFixture {
 protected:
  // A skip returns from here before the body runs, but gtest still calls TearDown, which therefore
  // tests its pointers before closing anything. The `trojan` program is not in the list because
  // its one test can do without it.
  void SetUp() override {
    for (const char* p : {"v2ray", "curl", "kdig", "openssl"})
      if (!Installed(p)) GTEST_SKIP() << p << " missing";
    if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
    // Writes the certificate and key into `dir_`, where `Cert` and `Key` find them, and returns
    // the text that entries give as `fingerprint`.
    pin_ = adapter::testutil::MakeCertificate(dir_, "localhost");
    ASSERT_FALSE(pin_.empty());
    // Comes last because its assertions return only from `StartFront`. A fatal failure there still
    // makes gtest skip the test body. The address in this hosts line is the answer `Check` expects
    // from kdig.
    StartFront("10.1.2.3 peer.test\n");
  }

  std::string Cert() const { return (dir_.Path() / "cert.pem").string(); }
  std::string Key() const { return (dir_.Path() / "key.pem").string(); }
  // A bare object member without outer braces, so a caller can splice it into an inbound after a
  // comma. `WithTls` does the same job for a stream that already has settings of its own.
  std::string Tls() const {
    return R"("streamSettings": {"security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" +
           Cert() + R"(", "keyFile": ")" + Key() + R"("}]}})";
  }
  // Streamed into assertions, so the log is read only when one fails and then holds what the
  // server wrote up to that moment.
  std::string Logs() const { return testkit::ReadFile(dir_.Path() / "peer.log"); }

  // Starts v2ray with `inbounds` (JSON list items) and waits for each port.
  void StartV2ray(const std::string& inbounds, std::initializer_list<uint16_t> ports) {
    // The `freedom` outbound connects straight to the destination each request names, which is how
    // traffic reaches nginx and dnsmasq on loopback.
    const std::string conf = R"({"log": {"loglevel": "warning"}, "inbounds": [)" + inbounds +
                             R"(], "outbounds": [{"protocol": "freedom"}]})";
    const auto path = dir_.Write("v2ray.json", conf);
    peers_.push_back(std::make_unique<testkit::Peer>(
        std::vector<std::string>{"v2ray", "-config", path.string()}, dir_.Path() / "peer.log"));
    // The server opens its ports some time after it is spawned, and a connection made earlier
    // would be refused. A failed assertion leaves only this helper, not the calling test.
    for (uint16_t p : ports) ASSERT_TRUE(testkit::WaitListening(p)) << Logs();
  }

  // `entry` as the GLOBAL proxy: two HTTP fetches through the mixed port and, with `udp`, a DNS query.
  void Check(const std::string& entry, bool udp) {
    // Names the entry in each failure below, since one test runs many entries through here.
    SCOPED_TRACE(entry);
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(entry));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    // The mixed port and the UDP forward both feed this one process-wide dispatcher, so a single
    // update puts the entry behind both. It has to finish before the first fetch.
    RunTask(GlobalTunnel().UpdateProxies({{"GLOBAL", *proxy}}, {}));
    EXPECT_EQ(Curl("-x http://127.0.0.1:" + port_ + " " + nginx_->Url("/hello")), "hello from nginx\n")
        << Logs();
    // With `--socks5-hostname` curl does not resolve the name itself, so `localhost` crosses the
    // proxy as a domain name, while the fetch above carries the host as nginx's URL gives it. The
    // 300000 bytes need at least 19 TLS records of 16384 bytes, so the body also tests reassembly
    // across many reads.
    EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + port_ +
                   " http://localhost:" + std::to_string(nginx_->port) + "/big"),
              std::string(300000, 'b'));
    if (udp) {
      // The query enters the forward's port and leaves for dnsmasq through the proxy, so an answer
      // proves both directions. With no retry, one lost datagram fails the check.
      EXPECT_EQ(listener::testutil::Run("kdig +short +time=5 +retry=0 @127.0.0.1 -p " +
                                        std::to_string(dns_fwd_) + " peer.test A"),
                "10.1.2.3\n")
          << Logs();
    }
  }

  // Declared before `peers_` and so destroyed after it: the peer objects go first, then the folder
  // with their configuration and logs.
  testkit::TempDir dir_;
  std::string pin_;
  std::vector<std::unique_ptr<testkit::Peer>> peers_;
};

// One server offers a plain and a TLS inbound with the same client, and the entries vary the
// cipher, `alterId`, packet encoding and way of checking the certificate. The server lists
// `alterId` 2, yet entries with 0 and with 2 must both get through.
TEST_F(ProxyOutbound, VmessThroughV2ray) {
  const uint16_t plain = testkit::FreeLoopbackPort(), tls = testkit::FreeLoopbackPort();
  const std::string settings = R"("settings": {"clients": [{"id": ")" + kUuid + R"(", "alterId": 2}]})";
  StartV2ray(R"({"listen": "127.0.0.1", "port": )" + std::to_string(plain) + R"(, "protocol": "vmess", )" +
                 settings + R"(}, {"listen": "127.0.0.1", "port": )" + std::to_string(tls) +
                 R"(, "protocol": "vmess", )" + settings + ", " + Tls() + "}",
             {plain, tls});
  // Left open on purpose: each `rest` closes the brace. This part does not pass through fmt, so
  // its brace is single, while `}}` in the formats below yields one `}`. With port 4000 the first
  // entry ends in `udp: true, port: 4000, alterId: 0, cipher: AES-128-GCM}`.
  const std::string head = "{name: vm, type: vmess, server: 127.0.0.1, uuid: " + kUuid + ", udp: true, ";
  for (const std::string& rest : {
           fmt::format("port: {}, alterId: 0, cipher: AES-128-GCM}}", plain),
           fmt::format("port: {}, alterId: 2, cipher: chacha20-poly1305}}", plain),
           // UDP over v2ray's mux with UDP sessions.
           fmt::format("port: {}, alterId: 0, cipher: aes-128-gcm, packet-encoding: xudp}}", plain),
           fmt::format(
               "port: {}, alterId: 0, cipher: auto, tls: true, servername: localhost, fingerprint: '{}'}}",
               tls, pin_),
           fmt::format("port: {}, alterId: 2, cipher: aes-128-cfb, tls: true, servername: localhost, "
                       "skip-cert-verify: true, global-padding: true}}",
                       tls),
       })
    Check(head + rest, true);
}

TEST_F(ProxyOutbound, VlessThroughV2ray) {
  const uint16_t plain = testkit::FreeLoopbackPort(), tls = testkit::FreeLoopbackPort();
  // v2ray refuses a VLESS inbound that does not state `decryption`.
  const std::string settings =
      R"("settings": {"clients": [{"id": ")" + kUuid + R"("}], "decryption": "none"})";
  StartV2ray(R"({"listen": "127.0.0.1", "port": )" + std::to_string(plain) + R"(, "protocol": "vless", )" +
                 settings + R"(}, {"listen": "127.0.0.1", "port": )" + std::to_string(tls) +
                 R"(, "protocol": "vless", )" + settings + ", " + Tls() + "}",
             {plain, tls});
  const std::string head = "{name: vl, type: vless, server: 127.0.0.1, uuid: " + kUuid + ", ";
  // UDP rides XUDP, v2ray's mux with UDP sessions.
  Check(head + fmt::format("port: {}, udp: true}}", plain), true);
  // The TLS entries leave `udp` out, so they are checked with HTTP alone. This one pins the
  // certificate, the next skips verification and sends a browser-like handshake.
  Check(head + fmt::format("port: {}, tls: true, servername: localhost, fingerprint: '{}'}}", tls, pin_),
        false);
  Check(head + fmt::format("port: {}, tls: true, servername: localhost, skip-cert-verify: true, "
                           "client-fingerprint: chrome}}",
                           tls),
        false);
}

TEST_F(ProxyOutbound, TrojanThroughTrojanAndV2ray) {
  const uint16_t v2 = testkit::FreeLoopbackPort();
  StartV2ray(R"({"listen": "127.0.0.1", "port": )" + std::to_string(v2) +
                 R"(, "protocol": "trojan", "settings": {"clients": [{"password": "pw"}]}, )" + Tls() + "}",
             {v2});
  std::vector<uint16_t> servers = {v2};
  // Optional: without the program the same entries still run against v2ray alone.
  if (Installed("trojan")) {
    const uint16_t tj = testkit::FreeLoopbackPort();
    // The remote address is where trojan sends connections that do not speak its protocol, here
    // nginx. The password equals the one in v2ray's inbound, so the entries below differ between
    // servers only in their port.
    const std::string conf = R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                             std::to_string(tj) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                             std::to_string(nginx_->port) + R"(, "password": ["pw"], "log_level": 1,
        "ssl": {"cert": ")" + Cert() +
                             R"(", "key": ")" + Key() +
                             R"(", "key_password": "", "alpn": ["http/1.1"]}, "mysql": {"enabled": false}})";
    const auto path = dir_.Write("trojan.json", conf);
    peers_.push_back(std::make_unique<testkit::Peer>(std::vector<std::string>{"trojan", "-c", path.string()},
                                                     dir_.Path() / "trojan.log"));
    ASSERT_TRUE(testkit::WaitListening(tj)) << testkit::ReadFile(dir_.Path() / "trojan.log");
    servers.push_back(tj);
  }
  for (uint16_t server : servers) {
    // Without sni the server name is the server's address; the pin stands in for verification.
    Check(fmt::format("{{name: tj, type: trojan, server: 127.0.0.1, port: {}, password: pw, udp: true, "
                      "skip-cert-verify: true}}",
                      server),
          true);
    Check(fmt::format("{{name: tj, type: trojan, server: 127.0.0.1, port: {}, password: pw, sni: localhost, "
                      "fingerprint: '{}', client-fingerprint: chrome}}",
                      server, pin_),
          false);
  }
}

// `stream` (v2ray streamSettings JSON) with TLS settings for the test certificate added.
std::string WithTls(const std::string& stream, const std::string& cert, const std::string& key) {
  // Drops the closing brace, appends two members and closes the object again: `{"network": "ws"}`
  // becomes `{"network": "ws", "security": "tls", ...}`. The text must therefore be a non-empty
  // object that ends exactly in `}`, with no trailing space.
  return stream.substr(0, stream.size() - 1) +
         R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + cert +
         R"(", "keyFile": ")" + key + R"("}]}})";
}

// Each carrier under VMess, VLESS and Trojan, with and without TLS where the carrier allows, against
// v2ray's matching inbound.
TEST_F(ProxyOutbound, CarriersThroughV2ray) {
  const std::string ws = R"({"network": "ws", "wsSettings": {"path": "/ws"}})";
  // An h2 entry has to name one of these hosts; the VMess case picks the second. The variant below
  // names none and is paired with an entry that also leaves the host to its default.
  const std::string h2 =
      R"({"network": "http", "httpSettings": {"path": "/h2", "host": ["a.test", "b.test"]}})";
  const std::string h2_default = R"({"network": "http", "httpSettings": {"path": "/h2"}})";
  const std::string http =
      R"({"network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/a", "/b"]}}}})";
  const std::string vmess = R"("settings": {"clients": [{"id": ")" + kUuid + R"(", "alterId": 0}]})";
  const std::string vless = R"("settings": {"clients": [{"id": ")" + kUuid + R"("}], "decryption": "none"})";
  const std::string trojan = R"("settings": {"clients": [{"password": "pw"}]})";
  // For VMess and VLESS, which need `tls: true` and call the name `servername`. The Trojan case
  // spells its options out because it uses `sni` and has no switch for TLS.
  const std::string tls_opts = fmt::format("tls: true, servername: localhost, fingerprint: '{}'", pin_);
  struct Case {
    const char* protocol;
    // Points at one of the local strings above, which outlive the table.
    const std::string* settings;
    std::string stream;
    std::string entry;  // after name, type, server, port and the user
    // Sets the entry's `udp` field and also decides whether `Check` sends the DNS query, so the
    // two cannot disagree.
    bool udp;
  } cases[] = {
      {"vmess", &vmess, ws, "cipher: auto, network: ws, ws-opts: {path: /ws}", true},
      {"vmess", &vmess, WithTls(ws, Cert(), Key()),
       "cipher: aes-128-gcm, network: ws, ws-opts: {path: /ws, headers: {host: localhost}}, tls: true, "
       "skip-cert-verify: true",
       true},
      {"vmess", &vmess, WithTls(h2, Cert(), Key()),
       "cipher: chacha20-poly1305, network: h2, h2-opts: {host: [b.test], path: /h2}, " + tls_opts, true},
      {"vmess", &vmess, http, "cipher: none, network: http, http-opts: {path: [/a]}", true},
      {"vmess", &vmess, WithTls(http, Cert(), Key()),
       "cipher: auto, network: http, http-opts: {method: POST, path: [/b], headers: {X-Test: [one, two]}}, " +
           tls_opts,
       false},
      {"vless", &vless, ws, "network: ws, ws-opts: {path: /ws}", false},
      {"vless", &vless, WithTls(ws, Cert(), Key()), "network: ws, ws-opts: {path: /ws}, " + tls_opts, false},
      {"vless", &vless, WithTls(h2_default, Cert(), Key()), "network: h2, h2-opts: {path: /h2}, " + tls_opts,
       false},
      {"vless", &vless, WithTls(http, Cert(), Key()), "network: http, http-opts: {path: [/a]}, " + tls_opts,
       false},
      {"trojan", &trojan, WithTls(ws, Cert(), Key()),
       fmt::format("network: ws, ws-opts: {{path: /ws}}, sni: localhost, fingerprint: '{}'", pin_), true},
  };
  std::string inbounds;
  // Runs parallel to `cases`: the port at index i belongs to the inbound built from case i.
  std::vector<uint16_t> ports;
  for (const auto& c : cases) {
    ports.push_back(testkit::FreeLoopbackPort());
    if (!inbounds.empty()) inbounds += ", ";
    // `settings` already carries its own key, while the stream is a bare object placed after one.
    // Only the template's braces are doubled; fmt does not scan inserted text again.
    inbounds +=
        fmt::format(R"({{"listen": "127.0.0.1", "port": {}, "protocol": "{}", {}, "streamSettings": {}}})",
                    ports.back(), c.protocol, *c.settings, c.stream);
  }
  // One v2ray serves every case, each on its own port.
  StartV2ray(inbounds, {});
  // Waits here because these ports are known only at run time and do not fit the initializer list
  // above. Here a failed assertion ends the whole test.
  for (uint16_t p : ports) ASSERT_TRUE(testkit::WaitListening(p)) << Logs();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Converted to a string first, because comparing two `const char*` would compare addresses.
    std::string user = std::string(c.protocol) == "trojan"  ? "password: pw"
                       : std::string(c.protocol) == "vmess" ? "uuid: " + kUuid + ", alterId: 0"
                                                            : "uuid: " + kUuid;
    Check(fmt::format("{{name: c, type: {}, server: 127.0.0.1, port: {}, {}, udp: {}, {}}}", c.protocol,
                      ports[i], user, c.udp ? "true" : "false", c.entry),
          c.udp);
  }
}

// Each entry with what construction says: an error containing `want`, or success ("").
TEST(ProxyOutboundErrors, Construction) {
  // Nothing connects to these servers, so the port need not be open. Each head stays open for the
  // case to close.
  const std::string vm = "{name: vm, type: vmess, server: 127.0.0.1, port: 1, uuid: " + kUuid + ", ";
  const std::string vl = "{name: vl, type: vless, server: 127.0.0.1, port: 1, uuid: " + kUuid + ", ";
  const std::string tj = "{name: tj, type: trojan, server: 127.0.0.1, port: 1, password: pw, ";
  // The table also fixes what is tolerated: network names such as `quic` and a VMess `uuid` that
  // is not in UUID form both build, while an unknown cipher or flow fails.
  struct Case {
    std::string entry;
    const char* want;
  } cases[] = {
      {vm + "alterId: 0, cipher: des}", "unknown security type: des"},
      {vm + "alterId: 0, cipher: auto, network: ws}", ""},
      {vm + "alterId: 0, cipher: auto, network: h2}", ""},
      {vm + "alterId: 0, cipher: auto, network: http}", ""},
      {vm + "alterId: 0, cipher: auto, network: grpc}", ""},
      {vm + "alterId: 0, cipher: auto, authenticated-length: true}", ""},
      {vm + "cipher: auto}", "alterId"},  // required; 0 is valid
      {vm + "alterId: 0, cipher: auto, network: tcp}", ""},
      {vm + "alterId: 0, cipher: auto, network: quic}", ""},
      {vm + "alterId: 0, cipher: auto, network: xhttp}", ""},  // plain TCP
      {vm + "alterId: 16, cipher: CHACHA20-POLY1305}", ""},
      {"{name: vm, type: vmess, server: h, port: 1, uuid: not a uuid, alterId: 0, cipher: zero}", ""},
      {vl + "flow: xtls-qvzt-visiom}", "unsupported xtls flow type: xtls-qvzt-visiom"},
      {vl + "flow: xtls-qvzt-vision-udp443}", ""},  // cut to the Vision flow
      {vl + "flow: none}", ""},
      {vl + "network: xhttp}", ""},
      {vl + "network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {path: /down}}}",
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {vl + "network: xhttp, xhttp-opts: {download-settings: {server: 127.0.0.2, tls: true, reuse-settings: "
            "{max-connections: '2'}}}}",
       ""},
      {vl + "encryption: bogus}", "invaild vless encryption value: bogus"},  // the layer's own text
      {vl + "encryption: none}", ""},
      {tj + "ss-opts: {enabled: true}}", "empty password"},
      {tj + "ss-opts: {enabled: true, password: x}}", ""},  // AES-128-GCM
      {tj + "ss-opts: {enabled: true, password: x, method: aes-256-gcm}}", ""},
      {tj + "ss-opts: {enabled: true, password: x, method: rot13}}", "cipher not supported"},
      {tj + "network: ws}", ""},
      {tj + "network: grpc}", ""},
      {tj + "network: h2}", ""},  // plain TLS
  };
  for (const auto& c : cases) {
    auto v = common::structure::ParseYaml(c.entry);
    ASSERT_TRUE(v) << c.entry;
    auto proxy = adapter::ParseProxy(*v);
    if (std::string_view(c.want).empty()) {
      // The streamed operands are evaluated only on failure, which matters because `error()` may
      // be called only when there is no value.
      EXPECT_TRUE(proxy) << c.entry << ": " << proxy.error().Text();
    } else {
      // Fatal, since the next line reads the error, which exists only if parsing failed.
      ASSERT_FALSE(proxy) << c.entry;
      // A substring match, so text around the message may change: a missing field needs only to
      // mention `alterId`.
      EXPECT_NE(proxy.error().Text().find(c.want), std::string::npos)
          << c.entry << ": " << proxy.error().Text();
    }
  }
}

// Which UDP encoding an entry ends with, as its XUDP fact shows.
TEST(ProxyOutboundErrors, PacketEncodingRules) {
  // VMess uses XUDP only on request, and `xudp: true` wins over `packet-addr: true`. VLESS starts
  // with it, and either `packet-encoding: packet`, even beside `xudp: true`, or `packet-addr:
  // true` turns it off.
  struct Case {
    std::string entry;
    bool xudp;
  } cases[] = {
      {"{name: a, type: vmess, server: h, port: 1, uuid: x, alterId: 0, cipher: auto}", false},
      {"{name: a, type: vmess, server: h, port: 1, uuid: x, alterId: 0, cipher: auto, packet-encoding: xudp}",
       true},
      {"{name: a, type: vmess, server: h, port: 1, uuid: x, alterId: 0, cipher: auto, xudp: true, "
       "packet-addr: true}",
       true},
      {"{name: a, type: vless, server: h, port: 1, uuid: x}", true},  // XUDP is VLESS's default
      {"{name: a, type: vless, server: h, port: 1, uuid: x, packet-encoding: packet, xudp: true}", false},
      {"{name: a, type: vless, server: h, port: 1, uuid: x, packet-addr: true}", false},
  };
  for (const auto& c : cases) {
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(c.entry));
    ASSERT_TRUE(proxy) << c.entry << ": " << proxy.error().Text();
    // Reads the built proxy's own description, so the outcome is visible without sending a
    // datagram. A mismatch does not stop the loop; an entry that fails to parse does.
    EXPECT_EQ((*proxy)->ProxyInfo().XUDP, c.xudp) << c.entry;
  }
}

}  // namespace
