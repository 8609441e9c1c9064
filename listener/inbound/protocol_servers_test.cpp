// The VMess, VLESS and Trojan inbounds end to end: each entry is parsed and listened as the listener
// manager does, the engine's own outbound of that protocol dials through it, and the server's
// dispatcher carries the traffic to nginx (TCP) and dnsmasq (UDP).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/parser.h"
#include "common/convert/base64.h"
#include "component/ech/ech_testutil.h"
#include "component/tls/tls_conn.h"
#include "component/tls/tls_testutil.h"
#include "inner/tcp.h"
#include "lib/crypto/ecdh.h"
#include "listener/inbound/parse.h"
#include "listener/manager.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"
#include "transport/vless/encryption/encryption_testutil.h"

namespace listener::inbound {
namespace {

using adapter::testutil::Await;
using common::Result;
using common::net::Task;
using common::structure::ParseYaml;
using listener::testutil::DirectTunnel;
using listener::testutil::RunTask;

// The user id that the VMess and VLESS servers know and that the accepted clients present.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Makes PEM text fit on one line of a flow-style YAML entry: each line break becomes a backslash
// and an n, which YAML turns back into a break inside double quotes. PEM has no quotes or
// backslashes, so nothing else needs escaping.
std::string Quoted(const std::string& pem) {
  std::string out = "\"";
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// GET /hello through `proxy`, the whole answer.
Task<Result<std::string>> Get(constant::ProxyAdapterPtr proxy, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  // The target is a name here, while GetTLS and Resolve give an IP address, so both forms of
  // destination pass through the proxy.
  m->Host = listener::testutil::kOriginName;
  m->DstPort = port;
  const auto ctx = common::Context::Background();
  auto conn = co_await proxy->DialContext(ctx, m);
  if (!conn) co_return common::Fail(conn.error());
  // With HTTP/1.0 and no keep-alive the origin closes the connection after its answer, and that
  // end of stream is what stops the read loop.
  const std::string req = "GET /hello HTTP/1.0\r\nHost: origin\r\n\r\n";
  auto w = co_await (*conn)->Write(adapter::testutil::Bytes(req));
  if (!w) co_return common::Fail(w.error());
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await (*conn)->Read(buf);
    // A read error ends the loop just like the end of the stream. A server that drops the
    // connection therefore gives an empty or partial string and not an error, which the tests on
    // refused clients have to allow for.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->Close();
  co_return out;
}

// GET /hello over TLS to `port` through `proxy`: the inner TLS that Vision sees through.
Task<Result<std::string>> GetTLS(constant::ProxyAdapterPtr proxy, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = common::IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  const auto ctx = common::Context::Background();
  auto conn = co_await proxy->DialContext(ctx, m);
  if (!conn) co_return common::Fail(conn.error());
  component::tls::Config tc;
  // Matches the name in the certificate of the REALITY test's own nginx. That certificate is made
  // during the test, so the chain is not checked.
  tc.server_name = "dest.test";
  tc.insecure_skip_verify = true;
  // The TLS session runs on top of the proxied connection, so the proxy carries records that are
  // already encrypted.
  auto tls = component::tls::TlsConn::Client(*conn, tc);
  if (!tls) co_return common::Fail(tls.error());
  const std::string req = "GET /hello HTTP/1.0\r\nHost: dest.test\r\n\r\n";
  auto w = co_await (*tls)->Write(adapter::testutil::Bytes(req));
  if (!w) co_return common::Fail(w.error());
  std::string out;
  std::vector<uint8_t> buf(4096);
  // Reads to the end in the same way as Get, with an error counted as the end.
  for (;;) {
    auto n = co_await (*tls)->Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*tls)->Close();
  co_return out;
}

// An A query for a.test through `proxy`; the answer's address.
Task<Result<std::string>> Resolve(constant::ProxyAdapterPtr proxy, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = common::IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  const auto ctx = common::Context::Background();
  auto pc = co_await proxy->ListenPacketContext(ctx, m);
  if (!pc) co_return common::Fail(pc.error());
  // A 24-byte DNS query. The 12-byte header has id 0x1234, the recursion-desired flag and a
  // question count of 1; then come the labels "a" and "test" with their length bytes, the closing
  // zero, and type 1 (A) with class 1 (IN).
  const std::vector<uint8_t> query = {0x12, 0x34, 1, 0,   0,   1,   0,   0, 0, 0, 0, 0,
                                      1,    'a',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  const common::net::Socksaddr to{common::IP::V4(127, 0, 0, 1), {}, port};
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto w = co_await (*pc)->WriteTo(query, to);
  if (!w) co_return common::Fail(w.error());
  std::vector<uint8_t> buf(2048);
  // The ten-second deadline set above bounds this wait; without it a datagram lost on the way
  // would hang the test.
  auto r = co_await (*pc)->ReadFrom(buf);
  (void)(*pc)->Close();
  if (!r) co_return common::Fail(r.error());
  // Guards the subtractions below: with fewer than 4 bytes the indexes would wrap around.
  if (r->n < 4) co_return common::Fail("short answer");
  co_return fmt::format("{}.{}.{}.{}", buf[r->n - 4], buf[r->n - 3], buf[r->n - 2], buf[r->n - 1]);
}

// Gives the tests a shared certificate and DNS server, plus Start and Client, which build the two
// ends of a proxy connection from short YAML fragments.
class ProtocolServers : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no case runs without a working DNS
  // server.
  void SetUp() override { ASSERT_TRUE(Dns().Started() && Dns().WaitReady()); }

  // One certificate and one dnsmasq for the whole suite.
  static const component::tls::testutil::TestCert& Cert() {
    // Created on first use and not deleted, so the reference stays valid for every test and no
    // destructor runs at exit. Dns() does the same.
    static const auto* cert = new component::tls::testutil::TestCert(
        component::tls::testutil::MakeCert({.common_name = "localhost", .dns_names = {"localhost"}}));
    return *cert;
  }
  static testkit::Dnsmasq& Dns() {
    // The one host record of the suite; Resolve asks for this name and the tests expect this
    // address back.
    static auto* dns = new testkit::Dnsmasq("10.1.2.3 a.test\n");
    return *dns;
  }

  // Returns the two keys without a comma before or after, so callers put ", " in front when they
  // append it.
  std::string TLS() const {
    return "certificate: " + Quoted(Cert().cert_pem) + ", private-key: " + Quoted(Cert().key_pem);
  }

  // Listens `server` (an entry without name, type, listen and port) of `type`; the port it got.
  std::shared_ptr<constant::InboundListener> Start(const std::string& type, const std::string& server,
                                                   uint16_t* port) {
    *port = testkit::FreeLoopbackPort();
    // The doubled braces come out of fmt as single ones, so the text is one flow-style YAML map.
    // `server` goes in last and must be a list of `key: value` pairs without outer braces.
    const std::string entry =
        fmt::format("{{name: in-{}, type: {}, listen: 127.0.0.1, port: {}, {}}}", type, type, *port, server);
    auto l = ParseListener(*ParseYaml(entry));
    // EXPECT and an explicit return are used because gtest's ASSERT macros work just in functions
    // that return void. Callers test for null and move on to the next case.
    EXPECT_TRUE(l) << entry << ": " << (l ? "" : l.error().Text());
    if (!l) return nullptr;
    // Parsing opened nothing yet; the port is bound by this Listen.
    auto r = RunTask((*l)->Listen(DirectTunnel()));
    EXPECT_TRUE(r) << entry << ": " << (r ? "" : r.error().Text());
    if (!r) return nullptr;
    return *l;
  }

  // The client end as a proxy entry. `udp: true` is set in each one so that Resolve can use the
  // same proxy as Get; `rest` carries the keys of the protocol and of its transport.
  static constant::ProxyAdapterPtr Client(const std::string& type, uint16_t port, const std::string& rest) {
    const std::string entry =
        fmt::format("{{name: out, type: {}, server: 127.0.0.1, port: {}, udp: true, {}}}", type, port, rest);
    auto p = adapter::ParseProxy(*ParseYaml(entry));
    EXPECT_TRUE(p) << entry << ": " << (p ? "" : p.error().Text());
    return p ? *p : nullptr;
  }

  // Held for its lifetime alone; gtest builds a new fixture for each test, so each one gets its
  // own.
  listener::testutil::LoopbackLan lan_;
};

// For each case: start the server, dial it with the matching client, fetch a page over TCP, look
// up a name over UDP where the case asks for it, then close.
TEST_F(ProtocolServers, EngineClientsReachNginxAndDnsmasq) {
  auto nginx = listener::testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  const std::string tls_client = "tls: true, skip-cert-verify: true, servername: localhost";
  const std::string vl_users = "users: [{username: alice, uuid: " + kUuid + "}]";
  const std::string vision_users = "users: [{username: alice, uuid: " + kUuid + ", flow: xtls-qvzt-vision}]";
  const std::string vm_users = "users: [{username: alice, uuid: " + kUuid + "}]";
  const std::string tj_users = "users: [{username: alice, password: pw}]";
  // Both texts are made from the same key, so the server's decryption and the client's encryption
  // form a pair.
  auto x25519 = transport::vless::encryption::testutil::X25519Key();
  const std::string decryption =
      transport::vless::encryption::testutil::Text("native", "600s", {x25519}, true);
  const std::string encryption =
      transport::vless::encryption::testutil::Text("native", "0rtt", {x25519}, false);
  // Both fragments have to agree: a server with `ws-path: /ws` needs a client with the ws network
  // and path /ws. The XHTTP cases also pair a server without a mode with a stream-one client, and
  // an `auto` server with a stream-up client.
  struct Case {
    const char* name;
    const char* type;
    std::string server;
    std::string client;
    // Whether the UDP lookup runs as well; it is off for the gRPC, XHTTP, Vision and smux cases.
    bool udp;
  } cases[] = {
      {"vmess tcp", "vmess", vm_users, "uuid: " + kUuid + ", alterId: 0, cipher: auto", true},
      {"vmess tcp legacy", "vmess", "users: [{uuid: " + kUuid + ", alterid: 4}]",
       "uuid: " + kUuid + ", alterId: 4, cipher: aes-128-gcm", true},
      {"vmess packet-addr", "vmess", vm_users,
       "uuid: " + kUuid + ", alterId: 0, cipher: auto, packet-encoding: packetaddr", true},
      {"vmess xudp", "vmess", vm_users,
       "uuid: " + kUuid + ", alterId: 0, cipher: auto, packet-encoding: xudp", true},
      {"vmess tls ws", "vmess", vm_users + ", ws-path: /ws, " + TLS(),
       "uuid: " + kUuid + ", alterId: 0, cipher: auto, network: ws, ws-opts: {path: /ws}, " + tls_client,
       true},
      {"vmess tls grpc", "vmess", vm_users + ", grpc-service-name: gs, " + TLS(),
       "uuid: " + kUuid + ", alterId: 0, cipher: auto, network: grpc, grpc-opts: {grpc-service-name: gs}, " +
           tls_client,
       false},
      {"vmess multiplexed", "vmess", vm_users,
       "uuid: " + kUuid + ", alterId: 0, cipher: auto, smux: {enabled: true, protocol: smux}", false},
      {"vless tls", "vless", vl_users + ", " + TLS(), "uuid: " + kUuid + ", " + tls_client, true},
      {"vless tls xudp", "vless", vl_users + ", " + TLS(),
       "uuid: " + kUuid + ", packet-encoding: xudp, " + tls_client, true},
      {"vless tls vision", "vless", vision_users + ", " + TLS(),
       "uuid: " + kUuid + ", flow: xtls-qvzt-vision, " + tls_client, false},
      {"vless tls ws", "vless", vl_users + ", ws-path: /ws, " + TLS(),
       "uuid: " + kUuid + ", network: ws, ws-opts: {path: /ws}, " + tls_client, true},
      {"vless tls grpc", "vless", vl_users + ", grpc-service-name: gs, " + TLS(),
       "uuid: " + kUuid + ", network: grpc, grpc-opts: {grpc-service-name: gs}, " + tls_client, false},
      {"vless xhttp packet-up", "vless", vl_users + ", xhttp-config: {path: /x, mode: packet-up}, " + TLS(),
       "uuid: " + kUuid + ", network: xhttp, xhttp-opts: {path: /x, mode: packet-up}, " + tls_client, false},
      {"vless xhttp stream-one", "vless", vl_users + ", xhttp-config: {path: /x}, " + TLS(),
       "uuid: " + kUuid + ", network: xhttp, xhttp-opts: {path: /x, mode: stream-one}, " + tls_client, false},
      {"vless xhttp stream-up", "vless", vl_users + ", xhttp-config: {path: /x, mode: auto}, " + TLS(),
       "uuid: " + kUuid + ", network: xhttp, xhttp-opts: {path: /x, mode: stream-up}, " + tls_client, false},
      {"vless encryption", "vless", vl_users + ", decryption: " + decryption,
       "uuid: " + kUuid + ", encryption: " + encryption, true},
      {"trojan tls", "trojan", tj_users + ", " + TLS(),
       "password: pw, sni: localhost, skip-cert-verify: true", true},
      {"trojan tls ws", "trojan", tj_users + ", ws-path: /ws, " + TLS(),
       "password: pw, sni: localhost, skip-cert-verify: true, network: ws, ws-opts: {path: /ws}", true},
      {"trojan tls ss", "trojan", tj_users + ", ss-option: {enabled: true, password: sp}, " + TLS(),
       "password: pw, sni: localhost, skip-cert-verify: true, ss-opts: {enabled: true, password: sp}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    // Each case gets a free port and a server of its own, so no settings carry over from the case
    // before.
    auto in = Start(c.type, c.server, &port);
    if (!in) continue;
    auto out = Client(c.type, port, c.client);
    // Skipping ahead here leaves out the Close below; the inbound's destructor closes the server
    // when the last pointer to it goes.
    if (!out) continue;
    auto got = Await(Get(out, nginx->port));
    // ASSERT leaves the whole test, because the next line reads the value, which a failed result
    // does not have.
    ASSERT_TRUE(got) << got.error().Text();
    // The text comes from the shared nginx, so finding it proves that the request went all the way
    // to the origin and back.
    EXPECT_NE(got->find("hello from nginx"), std::string::npos) << *got;
    if (c.udp) {
      auto addr = Await(Resolve(out, Dns().Port()));
      EXPECT_TRUE(addr && *addr == "10.1.2.3") << (addr ? *addr : addr.error().Text());
    }
    // Checks that closing reports no error after traffic has passed.
    EXPECT_TRUE(in->Close());
  }
}

// A wrong UUID, auth id or password gets no byte back: the client sees the stream end.
TEST_F(ProtocolServers, WrongUserGetsNothing) {
  auto nginx = listener::testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  // Well-formed and different from kUuid in the first group alone, so parsing accepts it and the
  // refusal has to come from the server's user check.
  const std::string other = "0a1b2c3d-6324-4d53-ad4f-8cda48b30811";
  const std::string tls_client = "tls: true, skip-cert-verify: true, servername: localhost";
  struct Case {
    const char* type;
    std::string server;
    std::string client;
  } cases[] = {
      {"vmess", "users: [{uuid: " + kUuid + "}]", "uuid: " + other + ", alterId: 0, cipher: auto"},
      {"vless", "users: [{uuid: " + kUuid + "}], " + TLS(), "uuid: " + other + ", " + tls_client},
      {"trojan", "users: [{password: pw}], " + TLS(),
       "password: nope, sni: localhost, skip-cert-verify: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    uint16_t port = 0;
    auto in = Start(c.type, c.server, &port);
    if (!in) continue;
    auto out = Client(c.type, port, c.client);
    if (!out) continue;
    auto got = Await(Get(out, nginx->port));
    // Both outcomes count as refusal: an error while dialing or writing, or a connection that ends
    // without data. The message after << is evaluated just on failure, and then `got` does hold a
    // value.
    EXPECT_TRUE(!got || got->empty()) << *got;
    EXPECT_TRUE(in->Close());
  }
}

// Writes REALITY keys in the form the entries take, URL-safe base64 without padding: 32 bytes
// become 43 characters.
std::string RawURL(std::span<const uint8_t> b) {
  return common::convert::EncodeBase64({reinterpret_cast<const char*>(b.data()), b.size()},
                                       common::convert::Base64Alphabet::RawURL);
}

// REALITY in front of VLESS (with and without Vision) and Trojan, with an nginx of its own as Dest.
TEST_F(ProtocolServers, Reality) {
  auto nginx = listener::testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  inner::SetTunnel(&DirectTunnel());  // the relay to Dest goes through the dispatcher
  component::http::testutil::Nginx dest;
  auto dest_cert =
      component::tls::testutil::MakeCert({.common_name = "dest.test", .dns_names = {"dest.test"}});
  dest.Write("dest.crt", dest_cert.cert_pem);
  dest.Write("dest.key", dest_cert.key_pem);
  // This nginx answers /hello with a text other than that of the shared one, so the two checks
  // below cannot be satisfied by the wrong server. Its port is read just after this start has
  // succeeded.
  ASSERT_TRUE(dest.Start(
      "server { listen 127.0.0.1:PORT; }\n"
      "server { listen 127.0.0.1:TLSPORT ssl; ssl_certificate DIR/dest.crt;\n"
      "  ssl_certificate_key DIR/dest.key; location = /hello { return 200 'hello over tls'; } }\n"));
  // The server's entry gets the private half and the client's the public half, which is derived
  // from it.
  auto priv = lib::crypto::X25519GeneratePrivateKey();
  ASSERT_TRUE(priv);
  auto pub = lib::crypto::X25519PublicKey(*priv);
  ASSERT_TRUE(pub);
  // The values shared with the client are the short id 0123abcd and the name dest.test. The server
  // takes lists of both, the client names one of each.
  const std::string reality = fmt::format(
      "reality-config: {{dest: 127.0.0.1:{}, private-key: {}, short-id: [0123abcd], server-names: "
      "[dest.test]}}",
      dest.tls_port, RawURL(*priv));
  const std::string client = fmt::format(
      "tls: true, servername: dest.test, client-fingerprint: chrome, "
      "reality-opts: {{public-key: {}, short-id: 0123abcd}}",
      RawURL(*pub));
  struct Case {
    const char* type;
    std::string server;
    std::string client;
  } cases[] = {
      {"vless", "users: [{uuid: " + kUuid + "}], " + reality, "uuid: " + kUuid + ", " + client},
      {"vless", "users: [{uuid: " + kUuid + ", flow: xtls-qvzt-vision}], " + reality,
       "uuid: " + kUuid + ", flow: xtls-qvzt-vision, " + client},
      {"trojan", "users: [{password: pw}], " + reality, "password: pw, sni: dest.test, " + client},
  };
  for (const auto& c : cases) {
    // Traced by the server text and not by the type, because two cases have the type `vless`.
    SCOPED_TRACE(c.server);
    uint16_t port = 0;
    auto in = Start(c.type, c.server, &port);
    if (!in) continue;
    auto out = Client(c.type, port, c.client);
    if (!out) continue;
    // First plain HTTP to the shared nginx, then, further down, TLS to the nginx that also serves
    // as Dest, over the same proxy.
    auto got = Await(Get(out, nginx->port));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_NE(got->find("hello from nginx"), std::string::npos) << *got;
    // Inner TLS: Vision's direct copy on both ends.
    auto tls = Await(GetTLS(out, dest.tls_port));
    ASSERT_TRUE(tls) << tls.error().Text();
    EXPECT_NE(tls->find("hello over tls"), std::string::npos) << "[" << *tls << "]";
    EXPECT_TRUE(in->Close());
  }
  // Unsets the tunnel given at the start of the test, now that no case needs the relay to Dest.
  inner::SetTunnel(nullptr);
}

// A server with an ECH key serves the engine's client that offers ECH from the key's config list;
// a client offering the list of another key is not served.
TEST_F(ProtocolServers, EchKey) {
  auto nginx = listener::testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  testkit::TempDir dir;
  // Two separate keys: the server gets the PEM of the first, and clients are tried with the config
  // list of each.
  const auto key = component::ech::testutil::RunScript(dir.Path(), "ech");
  const auto other = component::ech::testutil::RunScript(dir.Path(), "other");
  const std::string server_tls = TLS() + ", ech-key: " + Quoted(key.pem);
  // Left open after `config: ` on purpose; the loop appends the list and the closing brace. The
  // Trojan text below differs in using `sni` where VLESS has `servername`.
  const std::string client_tls =
      "servername: localhost, skip-cert-verify: true, ech-opts: {enable: true, config: ";
  const std::string sni_tls = "sni: localhost, skip-cert-verify: true, ech-opts: {enable: true, config: ";
  struct Case {
    const char* type;
    std::string server, client;
  } cases[] = {
      {"vless", "users: [{uuid: " + kUuid + "}], " + server_tls,
       "uuid: " + kUuid + ", tls: true, " + client_tls},
      {"trojan", "users: [{password: pw}], " + server_tls, "password: pw, " + sni_tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    uint16_t port = 0;
    auto in = Start(c.type, c.server, &port);
    if (!in) continue;
    // Both lists are tried against the same running server, the matching one first. Pointers are
    // used so that the check below can tell by address which one is in play.
    for (const auto* list : {&key.list, &other.list}) {
      auto out = Client(c.type, port, c.client + *list + "}");
      if (!out) continue;
      auto got = Await(Get(out, nginx->port));
      if (list == &key.list) {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_NE(got->find("hello from nginx"), std::string::npos) << *got;
      } else {
        // The failure may show up while dialing or as an answer without the greeting, so either is
        // accepted.
        EXPECT_TRUE(!got || got->find("hello from nginx") == std::string::npos);
      }
    }
    EXPECT_TRUE(in->Close());
  }
}

// `require-and-verify` with a CA serves the engine's client presenting a certificate that CA signed,
// and refuses one presenting none or one signed by another.
TEST_F(ProtocolServers, ClientCertificate) {
  auto nginx = listener::testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  namespace tt = component::tls::testutil;
  // Its root plays the CA: the server gets the root's certificate as `client-auth-cert`, and the
  // good client's certificate is issued from it.
  const tt::Chain chain = tt::MakeChain();
  const tt::TestCert good = tt::MakeCert({.common_name = "client", .issuer = &chain.root});
  // Made without an issuer from the chain, so the server's CA did not sign it.
  const tt::TestCert stranger = tt::MakeCert({.common_name = "stranger"});
  const std::string server_tls =
      TLS() + ", client-auth-type: require-and-verify, client-auth-cert: " + Quoted(chain.root.cert_pem);
  // Starts with a comma so that it can be appended to a client fragment; for null it adds nothing,
  // which is the case of a client without a certificate.
  auto offer = [](const tt::TestCert* cert) {
    if (!cert) return std::string();
    return ", certificate: " + Quoted(cert->cert_pem) + ", private-key: " + Quoted(cert->key_pem);
  };
  struct Case {
    const char* type;
    std::string server, client;
  } cases[] = {
      {"vless", "users: [{uuid: " + kUuid + "}], " + server_tls,
       "uuid: " + kUuid + ", tls: true, servername: localhost, skip-cert-verify: true"},
      {"trojan", "users: [{password: pw}], " + server_tls,
       "password: pw, sni: localhost, skip-cert-verify: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    uint16_t port = 0;
    auto in = Start(c.type, c.server, &port);
    if (!in) continue;
    // The cast is needed because all elements of the braced list must have one type, and a bare
    // nullptr has its own. The good client goes first, so the later refusals cannot be put down to
    // a server that serves nobody.
    for (const tt::TestCert* cert : {&good, static_cast<const tt::TestCert*>(nullptr), &stranger}) {
      SCOPED_TRACE(cert ? cert->cert_pem.substr(0, 40) : "no certificate");
      auto out = Client(c.type, port, c.client + offer(cert));
      if (!out) continue;
      auto got = Await(Get(out, nginx->port));
      // Folds the outcomes into one flag. In TLS 1.3 a client can finish its handshake before the
      // server rejects the certificate, so a refusal may appear as an empty answer as well as an
      // error.
      const bool served = got && got->find("hello from nginx") != std::string::npos;
      EXPECT_EQ(served, cert == &good) << (got ? *got : got.error().Text());
    }
    EXPECT_TRUE(in->Close());
  }
}

// A port range opens a socket per port; when one is taken, Listen fails and the others are free again.
TEST_F(ProtocolServers, PortRange) {
  const uint16_t first = testkit::FreeLoopbackPort();
  // The sum is an int in C++, so it is cast back to a port number.
  const uint16_t second = static_cast<uint16_t>(first + 1);
  const std::string users = "users: [{uuid: " + kUuid + "}], " + TLS();
  // The first round binds both ports and closes them again; the second uses the same numbers, with
  // the upper one held by the test.
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken);
    // Declared before the acceptor, so it is destroyed after it, as the acceptor needs its context
    // to the end.
    boost::asio::io_context io;
    std::optional<boost::asio::ip::tcp::acceptor> blocker;
    if (taken) {
      // This constructor opens, binds and listens, so the port is in use from here until the end
      // of the round.
      blocker.emplace(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), second));
    }
    // `{}-{}` writes the range: with first = 7000 the entry says `port: 7000-7001`.
    const std::string entry =
        fmt::format("{{name: range, type: vless, listen: 127.0.0.1, port: {}-{}, {}}}", first, second, users);
    auto l = ParseListener(*ParseYaml(entry));
    ASSERT_TRUE(l) << l.error().Text();
    auto r = RunTask((*l)->Listen(DirectTunnel()));
    if (taken) {
      EXPECT_FALSE(r);
      // The lower port was free for Listen to take, so finding it without a listener shows that a
      // partly opened range is given up as a whole.
      EXPECT_TRUE(listener::testutil::Listening("t", first).empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    // One address per port, in range order and joined by a comma.
    EXPECT_EQ((*l)->Address(), fmt::format("127.0.0.1:{},127.0.0.1:{}", first, second));
    EXPECT_TRUE((*l)->Close());
  }
}

// The default VMess listener of `vmess-config`: started from the URL (user name, UUID as password,
// alter id 1), kept while the text is the same, switched off by an empty one.
TEST_F(ProtocolServers, DefaultVmessListener) {
  auto nginx = listener::testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  listener::Manager manager;
  const uint16_t port = testkit::FreeLoopbackPort();
  // The URL has no alter id, so the 1 checked below is filled in by the manager.
  const std::string url = fmt::format("vmess://alice:{}@127.0.0.1:{}", kUuid, port);
  RunTask(manager.ReCreateVmess(url, DirectTunnel()));
  // The manager reports the listener as JSON text, which is kept for the comparison after the
  // second call.
  const std::string running = manager.GetPorts().VmessConfig;
  EXPECT_NE(running.find(R"("AlterID":1)"), std::string::npos) << running;
  RunTask(manager.ReCreateVmess(url, DirectTunnel()));
  EXPECT_EQ(manager.GetPorts().VmessConfig, running);
  // The client is given alterId 1 to match the server's record.
  auto out = Client("vmess", port, "uuid: " + kUuid + ", alterId: 1, cipher: auto");
  ASSERT_TRUE(out);
  auto got = Await(Get(out, nginx->port));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(got->find("hello from nginx"), std::string::npos) << *got;
  RunTask(manager.ReCreateVmess("", DirectTunnel()));
  EXPECT_EQ(manager.GetPorts().VmessConfig, "");
  // The empty report alone would not prove that the socket is closed, so the port itself is
  // checked too.
  EXPECT_TRUE(listener::testutil::Listening("t", port).empty());
}

// Whether a running inbound may stay is decided over the whole record, users and nested blocks included.
TEST(ProtocolServersOptions, EqualComparesWholeRecord) {
  // Left without its closing brace, so that a case can end it at once or add another block first.
  // No server is started in this test, so port 1 is never bound.
  const std::string base = "{name: a, type: vless, port: 1, users: [{uuid: u1, flow: xtls-qvzt-vision}]";
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {base + "}", base + "}", true},
      {base + "}", "{name: a, type: vless, port: 1, users: [{uuid: u1}]}", false},
      {base + ", mux-option: {padding: true}}", base + ", mux-option: {padding: false}}", false},
      {base + ", xhttp-config: {path: /a}}", base + ", xhttp-config: {path: /b}}", false},
      {"{name: a, type: vmess, port: 1, users: [{uuid: u1, alterId: 1}]}",
       "{name: a, type: vmess, port: 1, users: [{uuid: u1, ALTERID: 2}]}", false},
      {"{name: a, type: trojan, port: 1, users: [{password: p}], ss-option: {enabled: true, password: x}}",
       "{name: a, type: trojan, port: 1, users: [{password: p}], ss-option: {enabled: true, password: y}}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    auto a = ParseListener(*ParseYaml(c.a));
    auto b = ParseListener(*ParseYaml(c.b));
    // Both have to parse before their configs can be compared; an error in either would make the
    // comparison meaningless.
    ASSERT_TRUE(a && b);
    // Each unequal pair differs in one place, such as a user's flow, the mux padding or the xhttp
    // path, so a field missed by the comparison fails its own case.
    EXPECT_EQ((*a)->Config()->Equal(*(*b)->Config()), c.equal);
  }
}

// Each entry parses and is then refused by Listen, with the exact error text given in `want`.
TEST_F(ProtocolServers, RefusedSettings) {
  auto reality_key =
      "reality-config: {dest: 127.0.0.1:1, private-key: "
      "SHx0tTR0Md2ZMjXe7qPY-H2xB4hK3ZNTWtdnjTjUrmU, server-names: [a], short-id: [\"\"]}";
  struct Case {
    const char* type;
    std::string server;
    std::string want;
  } cases[] = {
      {"vless", "users: [{uuid: " + kUuid + "}]",
       "disallow using Vless without any certificates/reality/decryption config"},
      {"vless", "users: [{uuid: " + kUuid + "}], decryption: none",
       "disallow using Vless without any certificates/reality/decryption config"},
      {"trojan", "users: [{password: pw}]",
       "disallow using Trojan without both certificates/reality/ss config"},
      {"trojan", "users: [{password: pw}], ss-option: {enabled: true}", "empty password"},
      {"vless", "users: [{uuid: " + kUuid + "}], " + TLS() + ", " + reality_key,
       "certificate is unavailable in reality"},
      {"trojan", "users: [{password: pw}], client-auth-cert: " + Quoted(Cert().cert_pem) + ", " + reality_key,
       "client-auth is unavailable in reality"},
      {"vless", "users: [{uuid: " + kUuid + "}], xhttp-config: {mode: packet}, " + TLS(),
       "unsupported xhttp mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const uint16_t port = testkit::FreeLoopbackPort();
    const std::string entry =
        fmt::format("{{name: bad, type: {}, listen: 127.0.0.1, port: {}, {}}}", c.type, port, c.server);
    auto l = ParseListener(*ParseYaml(entry));
    // The parser has to accept the entry; this places the refusal in Listen and not in parsing.
    ASSERT_TRUE(l) << l.error().Text();
    auto r = RunTask((*l)->Listen(DirectTunnel()));
    // ASSERT, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // Nothing stays open: the port can be bound again.
    EXPECT_TRUE(listener::testutil::Listening("t", port).empty());
  }
}

}  // namespace
}  // namespace listener::inbound
