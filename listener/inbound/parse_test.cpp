/*
 * Checks how listener entries are parsed, without starting any listener. Opt fills a base record
 * by hand and Yaml turns a text into a value tree; the tests pass these to NewBase,
 * DecodeListenerOption or ParseListener and compare addresses, exact error texts and decoded
 * options. Most inputs sit in tables, and a failing case prints the input it came from.
 */
#include "listener/inbound/parse.h"

#include <gtest/gtest.h>

#include "constant/metadata.h"
#include "listener/inbound/proxy_ports.h"

namespace listener::inbound {
namespace {

// Nothing is checked here, so bad addresses and ports can be handed to NewBase.
std::shared_ptr<BaseOption> Opt(std::string name, std::string listen, std::string port,
                                std::string rules = "", std::string proxy = "") {
  auto o = std::make_shared<BaseOption>();
  o->NameStr = std::move(name);
  o->Listen = std::move(listen);
  o->Port = std::move(port);
  o->SpecialRules = std::move(rules);
  o->SpecialProxy = std::move(proxy);
  return o;
}

using common::structure::ParseYaml;
using common::structure::Value;

// ASSERT cannot be used in a function that returns a value, so a text that fails to parse marks
// the test as failed and yields a default Value.
Value Yaml(const char* text) {
  auto v = ParseYaml(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(ListenerParseTest, BaseAddresses) {
  struct Case {
    const char* listen;
    const char* port;
    const char* raw;
  };
  // A range expands to one address per port, in order. "80/80-81" gives port 80 twice, so
  // overlapping entries are not merged. An empty port and "*" both come out as port 0.
  const Case cases[] = {
      {"", "", "0.0.0.0:0"},
      {"::", "80", "[::]:80"},
      {"127.0.0.1", "7890-7892", "127.0.0.1:7890,127.0.0.1:7891,127.0.0.1:7892"},
      {"127.0.0.1", "80/80-81", "127.0.0.1:80,127.0.0.1:80,127.0.0.1:81"},
      {"127.0.0.1", "*", "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    auto b = NewBase(Opt("n", c.listen, c.port));
    ASSERT_TRUE(b) << c.listen << " " << b.error().Text();
    EXPECT_EQ(b->RawAddress(), c.raw);
    // Nothing is listening yet, so both addresses are the configured one.
    EXPECT_EQ(b->Address(), c.raw);
  }
  auto empty = Opt("n", "", "");
  ASSERT_TRUE(NewBase(empty));
  EXPECT_EQ(empty->Listen, "0.0.0.0");  // written into the record itself

  // The address has to be an IP literal; a host name is refused rather than resolved.
  EXPECT_FALSE(NewBase(Opt("n", "localhost", "80")));
  EXPECT_FALSE(NewBase(Opt("n", "127.0.0.1", "80-x")));
}

TEST(ListenerParseTest, TypeAndDecoding) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // The cases follow the order of the checks: the type, then the address, then the kind's own
  // keys. The quoted path in a decoding error is empty for the entry itself and carries the index
  // for a list element, as in 'users[0]'.
  const Case cases[] = {
      {"{name: a}", "missing type"},
      {"{name: a, type: 5}", "missing type"},
      {"{name: a, type: HTTP}", "unsupport proxy type: HTTP"},
      {"{name: a, type: http, listen: localhost}", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"{name: a, type: vmess}", "'' has unset fields: users"},
      {"{name: a, type: vless, users: [{flow: x}]}", "'users[0]' has unset fields: uuid"},
      {"{name: a, type: trojan, users: [{username: u}]}", "'users[0]' has unset fields: password"},
      {"{name: a, type: socks, udp: [1]}",
       "'udp' expected type 'bool', got unconvertible type '[]interface {}'"},
  };
  for (const auto& c : cases) {
    auto l = ParseListener(Yaml(c.doc));
    ASSERT_FALSE(l) << c.doc;
    EXPECT_EQ(l.error().Text(), c.error) << c.doc;
  }
}

// The kinds with a server are built from their own records, every key decoded.
TEST(ListenerParseTest, BuildsTheKindsThatHaveAServer) {
  const std::pair<const char*, const char*> cases[] = {
      {"{name: h, type: http, listen: 127.0.0.1, port: 7001, users: [{username: u, password: p}]}",
       "127.0.0.1:7001"},
      {"{name: s, type: socks, listen: 127.0.0.1, port: 7002, udp: false}", "127.0.0.1:7002"},
      {"{name: m, type: mixed, listen: 127.0.0.1, port: 7003-7004}", "127.0.0.1:7003,127.0.0.1:7004"},
      {"{name: r, type: redir, listen: 127.0.0.1, port: 7005}", "127.0.0.1:7005"},
      {"{name: t, type: tproxy, listen: 127.0.0.1, port: 7006, udp: false}", "127.0.0.1:7006"},
      {"{name: f, type: tunnel, listen: 127.0.0.1, port: 7007, network: [tcp, udp], target: 127.0.0.1:53}",
       "127.0.0.1:7007"},
  };
  for (const auto& [doc, raw] : cases) {
    auto l = ParseListener(Yaml(doc));
    ASSERT_TRUE(l) << doc << ": " << l.error().Text();
    EXPECT_EQ((*l)->RawAddress(), raw) << doc;
  }
  // An address alone would not show that the kind's own keys were decoded, so the record is
  // fetched back through Config and its nested user list is read.
  auto http = ParseListener(Yaml("{name: h, type: http, users: [{username: u, password: p}]}"));
  ASSERT_TRUE(http);
  auto option = std::dynamic_pointer_cast<const HTTPOption>((*http)->Config());
  // The cast gives null if the listener holds another kind's record, so this has to stop the test
  // before the record is used.
  ASSERT_NE(option, nullptr);
  ASSERT_TRUE(option->Users.has_value());
  EXPECT_EQ(option->Users->at(0).Password, "p");
  // The table's default for this key is true, so false can only have come from the entry.
  auto socks = ParseListener(Yaml("{name: s, type: socks, udp: false}"));
  ASSERT_TRUE(socks);
  EXPECT_FALSE(std::dynamic_pointer_cast<const SocksOption>((*socks)->Config())->UDP);
}

TEST(ListenerParseTest, KindDefaultsAndEqual) {
  // The key is spelled with underscores but is found below under its "-" form, with the entry's 5
  // in place of the default 15000, while the keys not given keep their defaults.
  auto tuic = DecodeListenerOption(Yaml("{name: t, type: tuic, max_idle_time: 5}"));
  ASSERT_TRUE(tuic) << tuic.error().Text();
  const Value& rest = (*tuic)->Rest;
  EXPECT_EQ(*rest.Find("alpn"), Value(common::structure::List{Value("h3")}));
  EXPECT_EQ(*rest.Find("max-idle-time"), Value(5));
  EXPECT_EQ(*rest.Find("congestion-controller"), Value("bbr"));
  // A list from the entry replaces the default list as a whole: the result is h2 alone, not h3 and
  // h2.
  auto own_alpn = DecodeListenerOption(Yaml("{name: t, type: tuic, alpn: [h2]}"));
  ASSERT_TRUE(own_alpn);
  EXPECT_EQ(*(*own_alpn)->Rest.Find("alpn"), Value(common::structure::List{Value("h2")}));

  auto socks = DecodeListenerOption(Yaml("{name: s, type: socks}"));
  auto socks_off = DecodeListenerOption(Yaml("{name: s, type: socks, udp: false}"));
  ASSERT_TRUE(socks && socks_off);
  EXPECT_EQ(*(*socks)->Rest.Find("udp"), Value(true));
  EXPECT_EQ(*(*socks_off)->Rest.Find("udp"), Value(false));

  // The first two entries differ only in the order of map keys, at the top level and in the nested
  // map, and must be equal. The third swaps two list elements, which counts as a change.
  auto a = DecodeListenerOption(
      Yaml("{name: x, type: mixed, users: [{username: a}, {username: b}], m: {p: 1, q: 2}}"));
  auto b = DecodeListenerOption(
      Yaml("{name: x, type: mixed, m: {q: 2, p: 1}, users: [{username: a}, {username: b}]}"));
  auto c = DecodeListenerOption(
      Yaml("{name: x, type: mixed, users: [{username: b}, {username: a}], m: {p: 1, q: 2}}"));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE((*a)->Equal(**b));
  EXPECT_FALSE((*a)->Equal(**c));
}

// An absent user list and an empty one are different cases: the first takes the default store, the
// second the nil store. A filled list gets a store of its own.
TEST(ListenerParseTest, AuthStores) {
  EXPECT_EQ(GetAuthStore(std::nullopt), auth::DefaultAuthStore());
  EXPECT_EQ(GetAuthStore(std::vector<AuthUser>{}), auth::NilAuthStore());
  auto own = GetAuthStore(std::vector<AuthUser>{{"u", "p"}});
  ASSERT_NE(own, nullptr);
  ASSERT_NE(own->Authenticator(), nullptr);
  EXPECT_TRUE(own->Authenticator()->Verify("u", "p"));
  EXPECT_FALSE(own->Authenticator()->Verify("u", "x"));
  // The same users still give a new store on each call; `own` is alive here, so its address cannot
  // have been reused.
  EXPECT_NE(GetAuthStore(std::vector<AuthUser>{{"u", "p"}}), own);
}

TEST(ListenerParseTest, Additions) {
  auto o = Opt("in", "", "", "sub", "px");
  constant::Metadata m;
  // Additions are functions that write into the metadata, so their effect shows only once each has
  // been applied.
  for (const auto& add : o->Additions()) add(m);
  EXPECT_EQ(m.InName, "in");
  EXPECT_EQ(m.SpecialRules, "sub");
  EXPECT_EQ(m.SpecialProxy, "px");
}

}  // namespace
}  // namespace listener::inbound
