/*
 * Tests the share-link converter and the base64 decoders it is used with, mostly through tables of
 * inputs and expected results. Link tests pass text to ConvertsV2Ray, turn the entries into JSON
 * through Convert and compare them with Contains, which checks only the keys a row names. Separate
 * tests cover what a single link cannot show: numbering of repeated names, whole subscriptions in
 * base64 and oversized input. Convert hides the error of a failed conversion, so tests that care
 * about failure itself call ConvertsV2Ray directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/convert/base64.h"
#include "common/convert/converter.h"
#include "common/convert/entry.h"
#include "common/convert/url.h"

namespace common::convert {
namespace {

using nlohmann::json;

// Every member of `want` is in `got` with the same value; objects are compared the same way, so a
// row names only the keys it is about.
::testing::AssertionResult Contains(const json& got, const json& want, const std::string& at = "") {
  // The subset rule applies to objects only. It recurses through nested objects, so
  // {"plugin-opts": {"mode": "http"}} ignores other members of plugin-opts, and a mismatch there
  // is reported at "/plugin-opts/mode".
  if (want.is_object()) {
    if (!got.is_object()) return ::testing::AssertionFailure() << at << " is not an object: " << got.dump();
    for (const auto& [k, v] : want.items()) {
      // In an expectation null means "must be absent". A row therefore cannot require a key that
      // is present with a null value.
      if (v.is_null()) {
        if (got.contains(k)) return ::testing::AssertionFailure() << at << "/" << k << " should be absent";
        continue;
      }
      // Must come before got[k]: on a const json, operator[] with a missing key is undefined
      // behaviour rather than an insertion.
      if (!got.contains(k))
        return ::testing::AssertionFailure() << at << "/" << k << " missing in " << got.dump();
      if (auto r = Contains(got[k], v, at + "/" + k); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // Arrays and scalars must match in full, so an array of objects inside an entry gets no subset
  // treatment. Types count too: the string "443" does not equal the number 443, which is why rows
  // spell some ports as strings and others as numbers.
  if (got != want) return ::testing::AssertionFailure() << at << ": " << got.dump() << " != " << want.dump();
  return ::testing::AssertionSuccess();
}

// A failed conversion becomes an empty array, so a row expecting json::array() means "no entry"
// without saying why.
json Convert(const std::string& content) {
  auto r = ConvertsV2Ray(content);
  if (!r) return json::array();
  return structure::ToJson(structure::Value(*r));
}

// The 16 bytes become 22 symbols in the unpadded URL-safe form, so no '=', '+' or '/' lands in the
// user-info part of a link. This runs during static initialisation, which works because
// EncodeBase64 reads nothing but constexpr alphabets from its own file.
const std::string kSSUser = EncodeBase64("aes-128-gcm:pass", Base64Alphabet::RawURL);

// A row pairs one input with the entries it must give, in order. The outer json::array is spelled
// out because nlohmann turns a plain brace list of string-keyed pairs into an object; {"path",
// {"/"}} on the other hand is a key with a one-element array. Some rows pin rearrangements: in the
// VMess path "/p?ed=2048&b=2&a=1", ed moves to max-early-data and the rest comes back sorted as
// "/p?a=1&b=2". The mierus rows pair ports with protocols by position, 2000 with TCP and 3000-3010
// with UDP, and two ports with one protocol give nothing.
TEST(ShareLinks, EachSchemeAndItsEdgeCases) {
  struct Row {
    const char* what;
    std::string link;
    json want;  // the converted entries, each as a subset; null members must be absent
  } rows[] = {
      {"ss with base64 user-info and an obfs plugin",
       "ss://" + kSSUser + "@1.2.3.4:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com#SS",
       json::array({{{"name", "SS"},
                     {"type", "ss"},
                     {"server", "1.2.3.4"},
                     {"port", "8388"},
                     {"cipher", "aes-128-gcm"},
                     {"password", "pass"},
                     {"udp", true},
                     {"plugin", "obfs"},
                     {"plugin-opts", {{"mode", "http"}, {"host", "example.com"}}},
                     {"udp-over-tcp", nullptr}}})},
      {"ss plugin without ';' adds no plugin, uot=1 turns udp-over-tcp on",
       "ss://" + kSSUser + "@h.test:1/?plugin=obfs-local&uot=1#n",
       json::array({{{"plugin", nullptr}, {"udp-over-tcp", true}}})},
      {"ss with plain cipher and password", "ss://chacha20-ietf-poly1305:secret@[2001:db8::1]:443#v6",
       json::array({{{"server", "2001:db8::1"},
                     {"port", "443"},
                     {"cipher", "chacha20-ietf-poly1305"},
                     {"password", "secret"}}})},
      {"ss whose whole authority is base64",
       "ss://" + EncodeBase64("aes-256-gcm:pw@5.6.7.8:9000", Base64Alphabet::RawStd) + "#whole",
       json::array({{{"name", "whole"},
                     {"server", "5.6.7.8"},
                     {"port", "9000"},
                     {"cipher", "aes-256-gcm"},
                     {"password", "pw"}}})},
      {"ss v2ray-plugin",
       "ss://" + kSSUser +
           "@h.test:2/?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3Dw.test%3Bpath%3D%2Fp%3Btls#v",
       json::array(
           {{{"plugin", "v2ray-plugin"},
             {"plugin-opts", {{"mode", "websocket"}, {"host", "w.test"}, {"path", "/p"}, {"tls", true}}}}})},
      {"ssr",
       "ssr://" + EncodeBase64("1.1.1.1:8443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" +
                                   EncodeBase64("pw", Base64Alphabet::RawURL) +
                                   "/?remarks=" + EncodeBase64("R", Base64Alphabet::RawURL) +
                                   "&obfsparam=" + EncodeBase64("o.test", Base64Alphabet::RawURL),
                               Base64Alphabet::RawURL),
       json::array({{{"name", "R"},
                     {"type", "ssr"},
                     {"server", "1.1.1.1"},
                     {"port", "8443"},
                     {"protocol", "auth_aes128_md5"},
                     {"cipher", "aes-256-cfb"},
                     {"obfs", "tls1.2_ticket_auth"},
                     {"password", "pw"},
                     {"obfs-param", "o.test"},
                     {"protocol-param", nullptr}}})},
      {"ssr with five parts is skipped",
       "ssr://" + EncodeBase64("1.1.1.1:8443:origin:aes-256-cfb:plain/?remarks=", Base64Alphabet::Std),
       json::array()},
      {"tuic with uuid and password",
       "tuic://"
       "uuid-1:pw@t.test:443?congestion_control=bbr&alpn=h3,h3-29&disable_sni=1&udp_relay_mode=native#T",
       json::array({{{"type", "tuic"},
                     {"uuid", "uuid-1"},
                     {"password", "pw"},
                     {"congestion-controller", "bbr"},
                     {"alpn", {"h3", "h3-29"}},
                     {"disable-sni", true},
                     {"udp-relay-mode", "native"},
                     {"token", nullptr},
                     {"sni", nullptr}}})},
      {"tuic with a token", "tuic://tok@t.test:443#T", json::array({{{"token", "tok"}, {"uuid", nullptr}}})},
      {"trojan over ws", "trojan://pw@tr.test:443?allowInsecure=1&sni=s.test&type=WS&path=%2Fws&pcs=ab#TR",
       json::array({{{"type", "trojan"},
                     {"password", "pw"},
                     {"skip-cert-verify", true},
                     {"sni", "s.test"},
                     {"network", "ws"},
                     {"ws-opts", {{"path", "/ws"}}},
                     {"client-fingerprint", "chrome"},
                     {"fingerprint", "ab"}}})},
      {"trojan over grpc with a fingerprint",
       "trojan://pw@tr.test:443?type=grpc&serviceName=svc&fp=firefox#TR",
       json::array({{{"grpc-opts", {{"grpc-service-name", "svc"}}},
                     {"client-fingerprint", "firefox"},
                     {"skip-cert-verify", false}}})},
      {"anytls without a fragment is named by host and port", "anytls://user:pw@a.test:8443?sni=s&insecure=1",
       json::array({{{"name", "a.test:8443"},
                     {"type", "anytls"},
                     {"username", "user"},
                     {"password", "pw"},
                     {"sni", "s"},
                     {"fingerprint", ""},
                     {"skip-cert-verify", true}}})},
      {"anytls without a port is skipped", "anytls://pw@a.test", json::array()},
      {"mierus gives one entry per port",
       "mierus://"
       "u:p@m.test?port=2000&protocol=TCP&port=3000-3010&protocol=UDP&multiplexing=MULTIPLEXING_LOW#M",
       json::array({{{"name", "M:2000/TCP"},
                     {"type", "mieru"},
                     {"port", 2000},
                     {"transport", "TCP"},
                     {"username", "u"},
                     {"password", "p"},
                     {"multiplexing", "MULTIPLEXING_LOW"}},
                    {{"name", "M:3000-3010/UDP"}, {"port-range", "3000-3010"}, {"port", nullptr}}})},
      {"mierus with unequal ports and protocols gives nothing",
       "mierus://u:p@m.test?port=1&port=2&protocol=TCP", json::array()},
      {"https with plain credentials keeps them, and no udp or skip-cert-verify",
       "https://me:pw@h.test:443#H",
       json::array({{{"type", "http"},
                     {"username", "me"},
                     {"password", "pw"},
                     {"tls", true},
                     {"udp", nullptr},
                     {"skip-cert-verify", nullptr}}})},
      {"https with base64 credentials decodes them",
       "https://" + EncodeBase64("me:pw", Base64Alphabet::Std) + "@h.test:443",
       json::array({{{"name", "h.test:443"}, {"username", "me"}, {"password", "pw"}}})},
      {"socks5h", "socks5h://s.test:1080#S",
       json::array({{{"type", "socks5"}, {"username", ""}, {"password", ""}, {"tls", nullptr}}})},
      {"hysteria", "hysteria://h.test:443?peer=p.test&auth=secret&upmbps=10&down=20&insecure=true&alpn=h3#HY",
       json::array({{{"type", "hysteria"},
                     {"sni", "p.test"},
                     {"auth_str", "secret"},
                     {"up", "10"},
                     {"down", "20"},
                     {"skip-cert-verify", true},
                     {"alpn", {"h3"}}}})},
      {"hy2 without a port", "hy2://pw@h.test?obfs=salamander&obfs-password=o&sni=s&insecure=0#H2",
       json::array({{{"type", "hysteria2"},
                     {"port", "443"},
                     {"password", "pw"},
                     {"obfs", "salamander"},
                     {"obfs-password", "o"},
                     {"skip-cert-verify", false},
                     {"fingerprint", ""},
                     {"up", ""}}})},
      {"vless with reality and no short id",
       "vless://id-1@v.test:443?security=reality&pbk=KEY&sni=s.test&flow=XTLS-RPRX-VISION&encryption=none#V",
       json::array({{{"type", "vless"},
                     {"uuid", "id-1"},
                     {"tls", true},
                     {"client-fingerprint", "chrome"},
                     {"reality-opts", {{"public-key", "KEY"}, {"short-id", ""}}},
                     {"servername", "s.test"},
                     {"flow", "xtls-rprx-vision"},
                     {"encryption", "none"},
                     {"xudp", true},
                     {"network", "tcp"},
                     {"http-opts", {{"path", {"/"}}}}}})},
      {"vless with xtls security, packet encoding none, ws early data",
       "vless://id@v.test:443?security=xtls&packetEncoding=none&type=ws&path=%2Fp&host=w.test&ed=2048#W",
       json::array({{{"tls", true},
                     {"xudp", nullptr},
                     {"packet-addr", nullptr},
                     {"network", "ws"},
                     {"ws-opts",
                      {{"path", "/p"},
                       {"headers", {{"Host", "w.test"}}},
                       {"max-early-data", 2048},
                       {"early-data-header-name", "Sec-WebSocket-Protocol"}}}}})},
      {"vless ws with a non-numeric ed is dropped", "vless://id@v.test:443?type=ws&ed=lots#bad",
       json::array()},
      {"vless without a port is dropped", "vless://id@v.test?type=tcp#noport", json::array()},
      {"vless header type http gives network http with h2-opts",
       "vless://id@v.test:80?type=tcp&headerType=http&host=a.test&packetEncoding=packet#HT",
       json::array({{{"network", "http"},
                     {"h2-opts", {{"path", {"/"}}, {"host", {"a.test"}}}},
                     {"packet-addr", true}}})},
      {"vless type http gives network h2 with no options", "vless://id@v.test:80?type=http#H2",
       json::array({{{"network", "h2"}, {"h2-opts", nullptr}}})},
      {"vless xhttp extra",
       "vless://id@v.test:443?type=xhttp&path=%2Fx&mode=auto&extra=" +
           QueryEscape(
               R"({"xmux":{"maxConnections":4,"cMaxReuseTimes":"16-32"},"downloadSettings":{"port":"x"}})") +
           "#X",
       json::array({{{"network", "xhttp"},
                     {"xhttp-opts",
                      {{"path", "/x"},
                       {"mode", "auto"},
                       {"reuse-settings", {{"max-connections", "4"}, {"c-max-reuse-times", "16-32"}}},
                       {"download-settings", nullptr}}}}})},
      {"vmess in URL form", "vmess://id@vm.test:443?type=grpc&serviceName=g&encryption=aes-128-gcm#VM",
       json::array({{{"type", "vmess"},
                     {"alterId", 0},
                     {"cipher", "aes-128-gcm"},
                     {"grpc-opts", {{"grpc-service-name", "g"}}}}})},
      {"vmess JSON over ws with early data in the path",
       "vmess://" +
           EncodeBase64(R"({"v":"2","ps":"J","add":"j.test","port":"443","id":"u","aid":0,"net":"ws",)"
                        R"("host":"w.test","path":"/p?ed=2048&b=2&a=1","tls":"tls","alpn":"h2,http/1.1"})"),
       json::array(
           {{{"name", "J"},
             {"server", "j.test"},
             {"port", "443"},
             {"uuid", "u"},
             {"tls", true},
             {"alpn", {"h2", "http/1.1"}},
             {"cipher", "auto"},
             {"udp", true},
             {"xudp", true},
             {"ws-opts",
              {{"path", "/p?a=1&b=2"}, {"max-early-data", 2048}, {"headers", {{"Host", "w.test"}}}}}}})},
      {"vmess JSON whose type is http gets http-opts whatever its net",
       "vmess://" +
           EncodeBase64(
               R"({"ps":"T","add":"t.test","port":80,"id":"u","net":"ws","type":"http","path":"/h"})"),
       json::array({{{"network", "http"}, {"http-opts", {{"path", {"/h"}}}}, {"port", 80}, {"alterId", 0}}})},
      {"vmess JSON without ps, or with a numeric ps, is skipped",
       "vmess://" + EncodeBase64(R"({"add":"t.test"})") + "\nvmess://" + EncodeBase64(R"({"ps":5})"),
       json::array()},
      {"a line with a leading space and an unknown scheme are skipped",
       " trojan://pw@a.test:1#x\nfoo://bar\nnot a link", json::array()},
  };
  for (const Row& row : rows) {
    // Adds the row's description to failure messages, which otherwise would all point at the same
    // lines below.
    SCOPED_TRACE(row.what);
    json got = Convert(row.link);
    // Guards the indexing of row.want below. Being fatal, it also ends the whole test, so rows
    // after a wrong count are not tried; a wrong member in the loop lets them continue.
    ASSERT_EQ(got.size(), row.want.size()) << got.dump();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(Contains(got[i], row.want[i]));
  }
}

// Repeated names get a counter of at least two digits from the second use on. The counter advances
// when a link's name is taken, not when its entry is accepted, so rejecting a link leaves a gap in
// the numbers.
TEST(ShareLinks, NamesRepeatWithACountAndSkippedSsLinksStillCount) {
  // Also mixes "\n" with "\r\n" and ends one link in spaces. Those must not reach the name: with
  // them the last link would count as a new name instead of the fourth N.
  std::string links =
      "trojan://a@t.test:1#N\ntrojan://b@t.test:1#N\r\nss://bad@h.test:1#N\ntrojan://c@t.test:1#N  \n";
  json got = Convert(links);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["name"], "N");
  EXPECT_EQ(got[1]["name"], "N-01");
  // The rejected ss link took N-02.
  EXPECT_EQ(got[2]["name"], "N-03");
}

// A subscription may arrive as plain links or as one base64 text broken into lines; both must give
// the same entries.
TEST(ShareLinks, Base64SubscriptionWithLineBreaksEqualsPlainLinks) {
  std::string plain;
  for (int i = 0; i < 5; ++i)
    plain += "trojan://pw@t" + std::to_string(i) + ".test:443?sni=s#name" + std::to_string(i) + "\n";
  std::string encoded = EncodeBase64(plain);
  std::string wrapped;
  // Five links of 36 bytes make 180 bytes, or 240 symbols, so the loop cuts at 0, 76, 152 and 228.
  // The last piece has 12 symbols, as substr stops at the end of the string.
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  json a = Convert(plain), b = Convert(wrapped);
  // Without this check two failed conversions would compare as equal empty arrays and the test
  // would pass.
  ASSERT_EQ(a.size(), 5u);
  // Takes ws-opts out of the comparison on both sides; every other key must still match. Erasing
  // by key does nothing when the key is absent.
  for (auto& e : a) e.erase("ws-opts");
  for (auto& e : b) e.erase("ws-opts");
  EXPECT_EQ(a, b);

  // An anytls link without a port, an unknown scheme and plain text yield no entry. When nothing
  // at all converts, the result is an error, not an empty list.
  auto none = ConvertsV2Ray("anytls://x@h.test\nfoo://bar\nplain text\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kFormatInvalid);
}

// Runs three decoders over the same inputs to pin where they differ. "-_-_" is refused by the
// standard alphabet, then read by the URL-safe one as 62, 63, 62, 63, the bytes FB FF BF. The text
// with a space succeeds only in the two decoders that strip spaces. For "a" and the doubly padded
// text, DecodeBase64 hands the input back while the others report failure.
TEST(Base64, DecodersFollowTheirOrderAndPadding) {
  struct Row {
    std::string in;
    std::string decode;                     // DecodeBase64
    std::optional<std::string> try_decode;  // tryDecodeBase64
    std::optional<std::string> Try_decode;  // TryDecodeBase64
  } rows[] = {
      {"aGVsbG8=", "hello", "hello", "hello"},
      {"aGVsbG8", "hello", "hello", "hello"},
      {"aGVs\nbG8=", "hello", "hello", "hello"},
      {"-_-_", "\xfb\xff\xbf", "\xfb\xff\xbf", "\xfb\xff\xbf"},
      {"aGVsbG8==", "aGVsbG8==", std::nullopt, std::nullopt},
      {"", "", "", ""},
      {"a", "a", std::nullopt, std::nullopt},
      {"aGV sbG8=", "hello", "hello", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(DecodeBase64(r.in), r.decode);
    auto t = tryDecodeBase64(r.in);
    // Mapping to optional keeps failure apart from an empty success: the empty input must give "",
    // not nullopt.
    EXPECT_EQ(t ? std::optional<std::string>(*t) : std::nullopt, r.try_decode);
    auto T = TryDecodeBase64(r.in);
    EXPECT_EQ(T ? std::optional<std::string>(*T) : std::nullopt, r.Try_decode);
  }
  EXPECT_EQ(urlSafe("a+b/c"), "a-b_c");
}

// Checks results only and measures no time, so work that grows too fast shows up as a slow or
// hanging test, and too deep a recursion as a crash.
TEST(ShareLinks, HostileInputStaysBounded) {
  // Deep JSON in a VMess link, a huge line, many links: each is handled or skipped without harm.
  std::string deep(100000, '[');
  // The brackets are never closed, so this is invalid JSON as well as 100000 levels deep. It must
  // end as an ordinary failed conversion.
  EXPECT_FALSE(ConvertsV2Ray("vmess://" + EncodeBase64(deep)));
  // The run of 'A' is itself valid base64: 1048576 symbols decode to 786432 zero bytes. The link
  // has to be refused after or without that decoding, not because of a bad symbol.
  EXPECT_FALSE(ConvertsV2Ray("ss://" + std::string(1 << 20, 'A')));
  std::string many;
  // Stresses the name counter. If the search for a free suffix began again at 01 for every link,
  // 20000 equal names would cost about 200 million tries.
  for (int i = 0; i < 20000; ++i) many += "trojan://p@h.test:1#same\n";
  auto r = ConvertsV2Ray(many);
  // Fatal because the lines below dereference the result.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 20000u);
  // The first link keeps the bare name and the second gets 01, so the last of 20000 gets 19999.
  // The suffix grows past two digits as needed.
  EXPECT_EQ(structure::ToJson(r->back())["name"], "same-19999");
}

}  // namespace
}  // namespace common::convert
