// A proxy's ECH list looked up in the HTTPS record dnsmasq serves, then offered in a handshake the
// engine's server accepts.
#include <gtest/gtest.h>

#include "component/ech/ech.h"
#include "component/resolver/resolver.h"
#include "dns/dns_testutil.h"
#include "dns/resolver.h"
#include "lib/tls/ech_testutil.h"
#include "lib/tls/session.h"
#include "lib/tls/tls_testutil.h"
#include "test/kit/dnsmasq.h"

namespace dns {
namespace {

// HTTPS rdata: priority 1, target ".", the ech parameter (key 5) holding the list.
std::string HttpsRecord(const std::string& name, const std::vector<uint8_t>& list) {
  // Fixed-width hex fields: priority, the root name as a single zero byte, the key, then the
  // length in four digits. A list of 70 bytes gives 0046.
  std::string hex =
      "0001"
      "00"
      "0005" +
      fmt::format("{:04x}", list.size());
  for (uint8_t b : list) hex += fmt::format("{:02x}", b);
  // dnsmasq takes such a record as name, type number and hex data; 65 is the HTTPS type.
  return "--dns-rr=" + name + ",65," + hex;
}

TEST(EchHttpsRecord, ListFromDnsmasqIsAccepted) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  const auto key = lib::tls::testutil::MakeEchKey("public.example");
  // The same list is published under two names, so a look-up can go by the server name or by a
  // separate query name.
  testkit::Dnsmasq dnsmasq("192.0.2.1 secret.example\n", {HttpsRecord("secret.example", key.config_list),
                                                          HttpsRecord("svc.example", key.config_list)});
  ASSERT_TRUE(dnsmasq.Started() && dnsmasq.WaitReady());
  Config c;
  c.Main = {NameServer{"", dnsmasq.Addr(), nullptr, "", {}, false}};
  // The resolver is process-wide; the old one is kept here and stored back after the last case.
  auto previous = component::resolver::ProxyServerHostResolver.exchange(NewResolver(c));
  struct Case {
    std::string query_name, server_name;
    bool found;
  };
  // An empty query name makes the look-up use the server name, a set one replaces it, and
  // none.example has no record to find.
  const std::vector<Case> cases = {
      {"", "secret.example", true},
      {"svc.example", "secret.example", true},
      {"", "none.example", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query_name + " " + k.server_name);
    auto config = component::ech::ECHOptions{.Enable = true, .QueryServerName = k.query_name}.Parse();
    // Two checks: parsing succeeded, and it yielded a config rather than null.
    ASSERT_TRUE(config && *config);
    component::tls::Config settings;
    settings.server_name = k.server_name;
    auto r = testutil::Await(component::ech::ClientHandle(*config, common::Context::Background(), settings));
    ASSERT_EQ(r.has_value(), k.found) << (r ? "" : r.error().Text());
    if (!k.found) {
      EXPECT_TRUE(r.error().Text().starts_with("resolve ECH config error: ")) << r.error().Text();
      // Without a list there is nothing to offer in a handshake.
      continue;
    }
    EXPECT_EQ(settings.encrypted_client_hello_config_list, key.config_list);
    // The list looked up is one the server accepts.
    lib::tls::ClientConfig cc;
    cc.server_name = "secret.example";
    cc.ech_config_list = settings.encrypted_client_hello_config_list;
    // The server's certificate is made on the spot, and only ECH is under test, so the client
    // accepts it unverified.
    cc.verify_certificate = lib::tls::testutil::AcceptAny();
    lib::tls::ServerConfig sc;
    sc.certificate = lib::tls::testutil::MakeCert().credential;
    // The server asks for its keys through a callback; this one returns the private side of the
    // published list.
    sc.ech_keys = [k = key.key]() -> common::Result<std::vector<lib::tls::EchServerKey>> {
      return std::vector<lib::tls::EchServerKey>{k};
    };
    auto client = lib::tls::Session::NewClient(cc);
    auto server = lib::tls::Session::NewServer(sc);
    ASSERT_TRUE(client && server);
    ASSERT_TRUE((*client)->Start());
    // Passes the handshake data between the two sessions directly, without a socket.
    ASSERT_TRUE(lib::tls::testutil::Pump(**client, **server));
    EXPECT_TRUE((*client)->HandshakeDone());
    // A finished handshake alone would not show that the server took the encrypted hello.
    EXPECT_TRUE((*client)->Info().ech_accepted);
  }
  component::resolver::ProxyServerHostResolver.store(previous);
}

}  // namespace
}  // namespace dns
