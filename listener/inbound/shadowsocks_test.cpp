/*
 * Checks the Shadowsocks inbound from YAML text down to bound sockets. The first two tests only
 * parse: one compares the settings record with the entry, the other looks for the missing key's
 * name in the error. The last test really listens, on port 0 so that no fixed port has to be free,
 * and follows Address through start and close.
 */
#include "listener/inbound/shadowsocks.h"

#include <gtest/gtest.h>

#include "listener/inbound/parse.h"
#include "listener/serve/server_testutil.h"

namespace listener::inbound {
namespace {

using common::structure::ParseYaml;

// Returns null when parsing fails, with the message in `error` if one was given, and also when the
// entry yields an inbound of another kind, because the cast then fails.
std::shared_ptr<ShadowSocks> Parse(const std::string& doc, std::string* error = nullptr) {
  auto v = ParseYaml(doc);
  EXPECT_TRUE(v) << doc;
  auto l = ParseListener(*v);
  if (!l) {
    if (error) *error = l.error().Text();
    return nullptr;
  }
  return std::dynamic_pointer_cast<ShadowSocks>(*l);
}

// Left without its closing brace on purpose: each test appends its own keys and then closes the
// mapping.
constexpr char kEntry[] =
    "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, cipher: aes-128-gcm, password: pw";

TEST(ShadowSocksInbound, SettingsRecordFromTheEntry) {
  // The port range becomes two addresses in one comma-separated listen text. Listen is not called,
  // so these ports need not be free.
  auto plain = Parse(std::string(kEntry) + ", port: 7010-7011}");
  ASSERT_TRUE(plain);
  const auto& ss = plain->Settings();
  EXPECT_TRUE(ss.Enable);
  EXPECT_EQ(ss.Listen, "127.0.0.1:7010,127.0.0.1:7011");
  EXPECT_TRUE(ss.Udp);  // on unless the entry says otherwise
  EXPECT_FALSE(ss.ShadowTLS.Enable);
  EXPECT_FALSE(ss.KcpTun.Enable);

  // A block that is switched off must still carry its settings into the record.
  auto tcp_only = Parse(std::string(kEntry) + ", udp: false, kcp-tun: {enable: false, mtu: 1200}}");
  ASSERT_TRUE(tcp_only);
  EXPECT_FALSE(tcp_only->Settings().Udp);
  EXPECT_FALSE(tcp_only->Settings().KcpTun.Enable);
  EXPECT_EQ(tcp_only->Settings().KcpTun.Config.MTU, 1200);

  // Ends with two mappings still open, the entry and its shadow-tls block, so each variant below
  // can add keys to the block before closing both.
  const std::string tls =
      std::string(kEntry) +
      ", mux-option: {padding: true, brutal: {enabled: true, up: '10 Mbps'}}, "
      "shadow-tls: {enable: true, version: 3, users: [{name: u, password: p}], "
      "handshake: {dest: 'a.test:443', proxy: DIRECT}, strict-mode: true, wildcard-sni: authed";
  auto absent = Parse(tls + "}}");
  auto empty = Parse(tls + ", handshake-for-server-name: {}}}");
  auto named = Parse(tls + ", handshake-for-server-name: {b.test: {dest: 'b.test:443'}}}}");
  ASSERT_TRUE(absent && empty && named);
  const auto& st = absent->Settings().ShadowTLS;
  EXPECT_TRUE(st.Enable && st.StrictMode);
  EXPECT_EQ(st.Version, 3);
  ASSERT_EQ(st.Users.size(), 1u);
  EXPECT_EQ(st.Users[0].Password, "p");
  EXPECT_EQ(st.Handshake.Dest, "a.test:443");
  EXPECT_EQ(st.Handshake.Proxy, "DIRECT");
  EXPECT_EQ(st.WildcardSNI, "authed");
  EXPECT_TRUE(absent->Settings().MuxOption.Padding);
  EXPECT_EQ(absent->Settings().MuxOption.Brutal.Up, "10 Mbps");
  // Leaving out handshake-for-server-name and giving an empty map must produce the same record.
  EXPECT_EQ(absent->Settings().String(), empty->Settings().String());
  EXPECT_EQ(named->Settings().ShadowTLS.HandshakeForServerName.at("b.test").Dest, "b.test:443");
  // A change deep inside the nested block must make the configurations unequal, while parsing the
  // same text twice must give equal ones.
  EXPECT_FALSE(absent->Config()->Equal(*named->Config()));
  EXPECT_TRUE(absent->Config()->Equal(*Parse(tls + "}}")->Config()));
}

// Required keys, inside a present block too.
TEST(ShadowSocksInbound, DecodingErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kEntry) + ", shadow-tls: {version: 3}}", "enable"},
      {std::string(kEntry) + ", kcp-tun: {mtu: 1200}}", "enable"},
      {"{name: ss-in, type: shadowsocks, password: pw}", "cipher"},
  };
  for (const auto& [doc, key] : cases) {
    std::string error;
    EXPECT_FALSE(Parse(doc, &error)) << doc;
    EXPECT_NE(error.find(key), std::string::npos) << doc << ": " << error;
  }
}

// Listen opens what the record asks for; Address lists what was bound, TCP first.
TEST(ShadowSocksInbound, ListenAndClose) {
  testutil::DirectTunnel();
  for (bool udp : {true, false}) {
    // Port 0 lets the system pick a free port, so the checks compare addresses with each other
    // rather than with a fixed number.
    auto l = Parse(std::string(kEntry) + ", port: 0, udp: " + (udp ? "true" : "false") + "}");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Address(), "");
    auto r = testutil::RunTask(l->Listen(testutil::DirectTunnel()));
    ASSERT_TRUE(r) << r.error().Text();
    const std::string address = l->Address();
    const size_t comma = address.find(',');
    if (udp) {
      ASSERT_NE(comma, std::string::npos) << address;
      EXPECT_EQ(address.substr(0, comma), address.substr(comma + 1));  // one port for TCP and UDP
    } else {
      EXPECT_EQ(comma, std::string::npos) << address;
    }
    EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
    EXPECT_TRUE(l->Close());
    EXPECT_EQ(l->Address(), "");
  }
  // The entry parses, since decoding only asks that a cipher be named. The unknown name surfaces
  // when the server is opened.
  auto bad =
      Parse("{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: 0, cipher: bogus, password: pw}");
  ASSERT_TRUE(bad);
  auto r = testutil::RunTask(bad->Listen(testutil::DirectTunnel()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cipher not supported");
}

}  // namespace
}  // namespace listener::inbound
