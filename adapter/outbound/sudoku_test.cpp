/*
 * Takes the sudoku outbound from YAML text to a refused dial, with no server involved. Build
 * decodes a mapping and passes the options to NewSudoku. The tests follow the order in which
 * options are judged: those refused at construction, the protocol settings derived from accepted
 * ones, and the mistakes that surface only in DialContext.
 */
#include "adapter/outbound/sudoku.h"

#include <gtest/gtest.h>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/parser.h"
#include "common/structure/decoder.h"
#include "common/structure/value.h"

namespace adapter::outbound {
namespace {

// Decoding errors and constructor errors come back through the same Result. The YAML parse is
// dereferenced unchecked, so the text must be well formed.
common::Result<std::shared_ptr<Sudoku>> Build(const std::string& yaml) {
  SudokuOption o;
  auto v = *common::structure::ParseYaml(yaml);
  if (auto r = common::structure::ProxyDecoder().Decode(v, &o); !r) return common::Fail(r.error());
  return NewSudoku(o);
}

TEST(SudokuOutbound, ConstructionErrors) {
  struct Case {
    std::string yaml;
    const char* error;
  };
  // Ports 0 and 65536 sit just outside the valid range of 1 to 65535. The table error is matched
  // by its prefix, so the cause after the colon is free to change.
  const Case cases[] = {
      {"{name: a, server: '', port: 1, key: k}", "server is required"},
      {"{name: a, server: h, port: 0, key: k}", "invalid port: 0"},
      {"{name: a, server: h, port: 65536, key: k}", "invalid port: 65536"},
      {"{name: a, server: h, port: 1, key: ''}", "key is required"},
      {"{name: a, server: h, port: 1, key: k, table-type: foo}",
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"},
      {"{name: a, server: h, port: 1, key: k, custom-table: zz}", "build table(s) failed: "},
  };
  for (const Case& c : cases) {
    auto s = Build(c.yaml);
    ASSERT_FALSE(s) << c.yaml;
    EXPECT_TRUE(s.error().Text().starts_with(c.error)) << c.yaml << ": " << s.error().Text();
  }
  // The parser knows the kind.
  auto p = adapter::ParseProxy(
      *common::structure::ParseYaml("{name: a, type: sudoku, server: h, port: 1, key: k}"));
  EXPECT_TRUE(p) << p.error().Text();
}

TEST(SudokuOutbound, ProtocolConfigDefaults) {
  struct Case {
    std::string extra;
    int min, max;
    bool mask_off;
    std::string mode, root, multiplex, method;
    bool pure;
  };
  // A single padding bound pulls the default for the other one along: a maximum of 5 lowers the
  // minimum from 10 to 5, and a minimum of 50 raises the maximum from 30 to 50. Two explicit
  // bounds are kept even when reversed. The nested httpmask block overrides the flat keys, but its
  // blank path-root leaves the flat "a" in place, and a disabled mask forces multiplex to "off".
  const Case cases[] = {
      {"", 10, 30, false, "legacy", "", "off", "chacha20-poly1305", true},
      {", padding-max: 5", 5, 5, false, "legacy", "", "off", "chacha20-poly1305", true},
      {", padding-min: 50", 50, 50, false, "legacy", "", "off", "chacha20-poly1305", true},
      {", padding-min: 40, padding-max: 20", 40, 20, false, "legacy", "", "off", "chacha20-poly1305", true},
      {", http-mask: false, aead-method: none, enable-pure-downlink: false, path-root: ' r '", 10, 30, true,
       "legacy", "r", "off", "none", false},
      {", http-mask: false, http-mask-mode: Stream, http-mask-multiplex: auto, httpmask: {mode: ws, "
       "multiplex: "
       "' on '}",
       10, 30, false, "ws", "", "on", "chacha20-poly1305", true},
      {", http-mask-multiplex: auto, path-root: a, httpmask: {disable: true, path-root: ' '}", 10, 30, true,
       "legacy", "a", "off", "chacha20-poly1305", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // The bare IPv6 server must come out bracketed, or its colons would run into the port.
    auto s = Build("{name: a, server: '::1', port: 443, key: k" + c.extra + "}");
    ASSERT_TRUE(s) << s.error().Text();
    const auto& conf = (*s)->BaseConf();
    EXPECT_EQ(conf.ServerAddress, "[::1]:443");
    EXPECT_EQ(conf.PaddingMin, c.min);
    EXPECT_EQ(conf.PaddingMax, c.max);
    EXPECT_EQ(conf.DisableHTTPMask, c.mask_off);
    EXPECT_EQ(conf.HTTPMaskMode, c.mode);
    EXPECT_EQ(conf.HTTPMaskPathRoot, c.root);
    EXPECT_EQ(conf.HTTPMaskMultiplex, c.multiplex);
    EXPECT_EQ(conf.AEADMethod, c.method);
    EXPECT_EQ(conf.EnablePureDownlink, c.pure);
    EXPECT_EQ(conf.HandshakeTimeoutSeconds, 5);
  }
}

TEST(SudokuOutbound, DialTimeChecks) {
  struct Case {
    std::string extra;
    uint16_t port;
    const char* error;
  };
  // Construction accepts each of these, as the ASSERT_TRUE below requires, so the errors can only
  // come from the dial.
  const Case cases[] = {
      {"", 0, "invalid metadata for sudoku outbound"},
      {", aead-method: rc4", 80,
       "invalid aead-method: rc4, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {", padding-min: 40, padding-max: 20", 80, "padding-max (20) must be >= padding-min (40)"},
  };
  for (const Case& c : cases) {
    auto s = Build("{name: a, server: 127.0.0.1, port: 9, key: k" + c.extra + "}");
    ASSERT_TRUE(s) << s.error().Text();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "example.com";
    m->DstPort = c.port;
    auto r = testutil::Await((*s)->DialContext(common::Context::Background(), m));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace adapter::outbound
