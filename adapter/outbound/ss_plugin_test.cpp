/*
 * Checks what ParsePluginOptions makes of plug-in names and YAML options, without opening a
 * connection. The Parse helper turns the option text into a Value, expects success and returns the
 * state, which the tests then compare field by field. They cover defaults, the TLS-dependent keys,
 * the settings derived for restls and kcptun, and names that match no plug-in.
 */
#include "adapter/outbound/ss_plugin.h"

#include <gtest/gtest.h>

#include "common/structure/value.h"

namespace adapter::outbound {
namespace {

// Appears just in error and warning texts here; nothing listens on it or dials it.
const std::string kAddr = "127.0.0.1:8388";

// Runs one successful parse. Tests that care about the UDP flag pass uot, and those for shadow-tls
// and restls may pass a client fingerprint.
PluginState Parse(const std::string& name, const std::string& opts, bool* uot = nullptr,
                  const std::string& fingerprint = "") {
  // Empty text becomes a null Value, which is how absent `plugin-opts` look, so the null handling
  // in DecodePluginOpts is exercised as well.
  auto v = opts.empty() ? common::Result<common::structure::Value>(common::structure::Value())
                        : common::structure::ParseYaml(opts);
  EXPECT_TRUE(v) << opts;
  bool udp_over_tcp = false;
  auto s = ParsePluginOptions(name, *v, kAddr, fingerprint, udp_over_tcp);
  EXPECT_TRUE(s) << name << " " << opts << ": " << s.error().Text();
  if (uot != nullptr) *uot = udp_over_tcp;
  // After a failed parse the caller gets an empty state, so its own checks report mismatches and
  // the failed result is not dereferenced.
  return s ? *s : PluginState{};
}

TEST(SsPlugin, SimpleObfsDefaultsToTheBuiltInHost) {
  auto s = Parse("obfs", "{mode: tls}");
  EXPECT_EQ(s.obfsMode, "tls");
  // ASSERT, not EXPECT: the test must stop here if the option is unset, because the next line
  // dereferences it.
  ASSERT_TRUE(s.obfsOption);
  EXPECT_EQ(s.obfsOption->Host, kObfsHost);
  s = Parse("obfs", "{mode: http, host: cdn.example}");
  EXPECT_EQ(s.obfsMode, "http");
  EXPECT_EQ(s.obfsOption->Host, "cdn.example");
}

TEST(SsPlugin, WebsocketPluginsTakeTlsKeysOnlyWithTls) {
  // One row per setup for both plug-ins, with the expected TLS, skip-verify and mux values.
  // Whatever is the same for all rows, such as host and port, is checked directly in the loop.
  struct Case {
    std::string name, opts;
    bool tls, skip, mux;
  } cases[] = {
      {"v2ray-plugin", "{mode: websocket}", false, false, true},
      {"gost-plugin", "{mode: websocket}", false, false, true},
      {"v2ray-plugin", "{mode: websocket, mux: false}", false, false, false},
      {"gost-plugin", "{mode: websocket, mux: false}", false, false, false},
      // TLS off: the TLS keys and a broken ech-opts are ignored.
      {"v2ray-plugin",
       "{mode: websocket, skip-cert-verify: true, fingerprint: ab, ech-opts: {enable: true, config: '!!'}}",
       false, false, true},
      {"v2ray-plugin", "{mode: websocket, tls: true, skip-cert-verify: true}", true, true, true},
      // Plug-in options read "_" as itself.
      {"v2ray-plugin", "{mode: websocket, tls: true, skip_cert_verify: true}", true, false, true},
      {"gost-plugin", "{mode: websocket, tls: true, skip-cert-verify: true}", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.opts);
    auto s = Parse(c.name, c.opts);
    EXPECT_EQ(s.obfsMode, "websocket");
    const auto& w = c.name == "v2ray-plugin" ? s.v2rayOption : s.gostOption;
    // The option of the other plug-in must stay unset, since WrapPluginConn picks the transport by
    // which one is present.
    EXPECT_FALSE(c.name == "v2ray-plugin" ? s.gostOption : s.v2rayOption);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Host, kObfsHost);
    EXPECT_EQ(w->Port, "");
    EXPECT_EQ(w->TLS, c.tls);
    EXPECT_EQ(w->SkipCertVerify, c.skip);
    EXPECT_EQ(w->Mux, c.mux);
    // Holds for the row that gives `fingerprint: ab` too, because TLS is off there. The ECH check
    // below likewise covers that row's enabled block and the TLS rows that have no block.
    EXPECT_EQ(w->Fingerprint, "");
    EXPECT_FALSE(w->ECH);
  }
  auto s =
      Parse("v2ray-plugin",
            "{mode: websocket, host: h.example, path: /ws, headers: {X-A: b}, v2ray-http-upgrade: true}");
  ASSERT_TRUE(s.v2rayOption);
  EXPECT_EQ(s.v2rayOption->Host, "h.example");
  EXPECT_EQ(s.v2rayOption->Path, "/ws");
  EXPECT_EQ(s.v2rayOption->Headers, (std::map<std::string, std::string>{{"X-A", "b"}}));
  EXPECT_TRUE(s.v2rayOption->V2rayHttpUpgrade);
}

TEST(SsPlugin, ShadowTlsDefaults) {
  auto s = Parse("shadow-tls", "{host: cloud.example, password: pw}", nullptr, "chrome");
  EXPECT_EQ(s.obfsMode, "shadow-tls");
  ASSERT_TRUE(s.shadowTLSOption);
  EXPECT_EQ(s.shadowTLSOption->Version, 2);
  EXPECT_EQ(s.shadowTLSOption->ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(s.shadowTLSOption->ClientFingerprint, "chrome");
  EXPECT_EQ(s.shadowTLSOption->Host, "cloud.example");
  // The second parse overrides both defaults. It also leaves out the password, which shadow-tls
  // options allow.
  s = Parse("shadow-tls", "{host: a, version: 3, alpn: [h2]}");
  EXPECT_EQ(s.shadowTLSOption->Version, 3);
  EXPECT_EQ(s.shadowTLSOption->ALPN, (std::vector<std::string>{"h2"}));
}

TEST(SsPlugin, RestlsAndKcptun) {
  auto s = Parse("restls", "{host: a, password: b, version-hint: tls13, restls-script: '300?100'}", nullptr,
                 "ios");
  EXPECT_EQ(s.obfsMode, "restls");
  ASSERT_TRUE(s.restlsConfig);
  EXPECT_EQ(s.restlsConfig->version_hint, "tls13");
  EXPECT_EQ(s.restlsConfig->script, "300?100");
  EXPECT_EQ(s.restlsConfig->client_fingerprint, "ios");
  // The settings carry the named identity, the script drawn once within its range.
  EXPECT_EQ(s.restlsConfig->config.client_id, component::tls::GetFingerprint("ios"));
  ASSERT_EQ(s.restlsConfig->config.script.size(), 1u);
  // The script '300?100' means a base of 300 plus a random part of up to 100, so the drawn value
  // is checked against 300 to 400 and not against one number.
  EXPECT_GE(s.restlsConfig->config.script[0].base, 300u);
  EXPECT_LE(s.restlsConfig->config.script[0].base, 400u);
  // Without a client fingerprint the dial uses the default identity.
  s = Parse("restls", "{host: a, password: b, version-hint: tls13}");
  EXPECT_FALSE(s.restlsConfig->config.client_id);
  bool uot = false;
  s = Parse("kcptun", "", &uot);
  EXPECT_TRUE(uot);  // kcptun carries UDP over its stream
  EXPECT_EQ(s.obfsMode, "kcptun");
  // `nc` is the key behind NoCongestion, so this also pins a name that differs from its member.
  s = Parse("kcptun", "{mtu: 1350, nc: 1, crypt: aes}", &uot);
  ASSERT_TRUE(s.kcptun_option);
  EXPECT_EQ(s.kcptun_option->MTU, 1350);
  EXPECT_EQ(s.kcptun_option->NoCongestion, 1);
  EXPECT_EQ(s.kcptun_option->Crypt, "aes");
}

TEST(SsPlugin, NamesAreExact) {
  // `{mode: tls}` would be valid for "obfs", so the name alone decides the outcome. The empty name
  // means no plug-in, and the others differ from real names by case or prefix.
  for (const char* name : {"", "Obfs", "simple-obfs", "V2ray-plugin"}) {
    bool uot = false;
    auto s = Parse(name, "{mode: tls}", &uot);
    EXPECT_EQ(s.obfsMode, "") << name;
    EXPECT_FALSE(s.obfsOption) << name;
    // A name that picks no plug-in must not switch on UDP over TCP.
    EXPECT_FALSE(uot);
  }
}

}  // namespace
}  // namespace adapter::outbound
