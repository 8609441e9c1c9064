/*
 * Feeds small YAML entries to ParseProxy and checks the error text or the properties of the proxy
 * that comes back. Two tables cover refusals and successful builds. A third test follows the
 * provider name and socket options into the JSON form, where outbound kinds differ in what they
 * keep. Nothing is dialed, so a server such as h need not exist.
 */
#include "adapter/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/structure/value.h"

namespace adapter {
namespace {

using common::structure::Value;

// Dereferences the result unchecked, so the text passed in must be valid YAML.
Value Yaml(std::string_view text) { return *common::structure::ParseYaml(text); }

TEST(ParseProxyTest, Errors) {
  // The rows range from a missing type to the smux step, which is reached only after the outbound
  // itself was built. Unset fields are expected in alphabetical order, as in 'alterId, cipher,
  // uuid'.
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"name: a", "missing type"},
      {"{name: a, type: 5}", "missing type"},
      {"{name: a, type: SS}", "unsupport proxy type: SS"},
      {"{name: a, type: nope}", "unsupport proxy type: nope"},
      {"{name: a, type: ss, server: h, port: 1}", "'' has unset fields: cipher, password"},
      {"{type: direct}", "'' has unset fields: name"},
      {"{type: http, name: a}", "'' has unset fields: port, server"},
      {"{name: a, type: snell, server: h, port: 1}", "'' has unset fields: psk"},
      {"{name: a, type: vmess, server: h, port: 1}", "'' has unset fields: alterId, cipher, uuid"},
      {"{type: socks5, name: a, server: h, port: nope}",
       "cannot parse 'port' as int: strconv.ParseInt: parsing \"nope\": invalid syntax"},
      {"{type: http, name: a, server: h, port: 1, headers: {\"X-A\": \"v\\r\\nInjected: 1\"}}",
       "invalid header field \"X-A\""},
      {"{type: http, name: a, server: h, port: 1, smux: {enabled: true, protocol: spdy}}",
       "unknown protocol: spdy"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(Yaml(c.yaml));
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_EQ(p.error().Text(), c.error) << c.yaml;
  }
}

TEST(ParseProxyTest, Builds) {
  // The udp column shows what smux changes: http alone has no UDP, an enabled smux adds it, and
  // only-tcp takes it away again. The socks5 row also gives the port as a string and udp as the
  // number 1, which the decoder accepts.
  struct Case {
    std::string yaml;
    constant::AdapterType type;
    bool udp;
  } cases[] = {
      {"{type: direct, name: d, dialer-proxy: elsewhere}", constant::AdapterType::Direct, true},
      {"{type: reject, name: r, interface-name: eth0, ip-version: ipv6}", constant::AdapterType::Reject,
       true},
      {"{type: dns, name: n}", constant::AdapterType::Dns, true},
      {"{type: http, name: h, server: '::1', port: 3128, smux: true}", constant::AdapterType::Http, false},
      {"{type: socks5, name: s, server: h, port: '1080', udp: 1, smux: {enabled: false, protocol: smux}}",
       constant::AdapterType::Socks5, true},
      {"{type: http, name: m, server: h, port: 1, smux: {enabled: true}}", constant::AdapterType::Http, true},
      {"{type: http, name: m, server: h, port: 1, smux: {enabled: true, protocol: yamux, only-tcp: true}}",
       constant::AdapterType::Http, false},
      {"{type: ssr, name: r, server: h, port: 1, password: p, cipher: none, obfs: plain, protocol: origin}",
       constant::AdapterType::ShadowsocksR, false},
      {"{type: snell, name: s, server: h, port: 1, psk: k, version: 3, udp: true}",
       constant::AdapterType::Snell, true},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(Yaml(c.yaml));
    ASSERT_TRUE(p) << c.yaml << ": " << p.error().Text();
    EXPECT_EQ((*p)->Type(), c.type) << c.yaml;
    EXPECT_EQ((*p)->SupportUDP(), c.udp) << c.yaml;
    // A proxy that has not been tested yet counts as alive.
    EXPECT_TRUE((*p)->AliveForTestUrl("http://x/"));
    // The expected flag is read off the entry's text, so a new row must spell it exactly 'enabled:
    // true'. The row with 'smux: true' lacks that text and expects false.
    EXPECT_EQ((*p)->ProxyInfo().SMUX, c.yaml.find("enabled: true") != std::string::npos) << c.yaml;
  }
  auto h = ParseProxy(Yaml("{type: http, name: h, server: '::1', port: 3128}"));
  // An IPv6 server is bracketed when joined with its port.
  EXPECT_EQ((*h)->Addr(), "[::1]:3128");
}

TEST(ParseProxyTest, ProviderNameAndKeyForms) {
  const auto entry = Yaml("{type: reject, name: r, interface_name: eth0}");
  auto from_provider = ParseProxy(entry, {WithProviderName("sub")});
  auto from_config = ParseProxy(entry);
  ASSERT_TRUE(from_provider && from_config);
  auto j = nlohmann::json::parse(*(*from_provider)->MarshalJSON());
  // A reject outbound drops the socket keys and the provider name...
  EXPECT_EQ(j["interface"], "");
  EXPECT_EQ(j["provider-name"], "");
  EXPECT_EQ(j["name"], "r");

  auto d = ParseProxy(Yaml("{type: direct, name: d, interface_name: eth0, dialer-proxy: p}"),
                      {WithProviderName("sub")});
  ASSERT_TRUE(d);
  auto dj = nlohmann::json::parse(*(*d)->MarshalJSON());
  // ... a direct one keeps them; "_" reads as "-".
  EXPECT_EQ(dj["interface"], "eth0");
  EXPECT_EQ(dj["provider-name"], "sub");
  EXPECT_EQ(dj["dialer-proxy"], "");  // direct dials directly

  auto s = ParseProxy(
      Yaml("{type: socks5, name: s, server: h, port: 1, dialer-proxy: p, skip_cert_verify: true}"));
  ASSERT_TRUE(s);
  // Unlike direct, socks5 keeps its dialer-proxy.
  EXPECT_EQ((*s)->ProxyInfo().DialerProxy, "p");
}

}  // namespace
}  // namespace adapter
