/*
 * Checks how listener settings are read and written: tunnel entries in text and mapping form, the
 * TUN record through the YAML decoder, its sorting and comparison, and the JSON text of the server
 * records. The JSON tests compare whole strings, so key names, key order and which empty fields
 * are left out are all fixed by them. The tests share small parse helpers and one decoder, and
 * otherwise keep their own data.
 */
#include <gtest/gtest.h>

#include "common/structure/decoder.h"
#include "listener/config/servers.h"
#include "listener/config/tun.h"
#include "listener/config/tunnel.h"

namespace listener::config {
namespace {

using common::structure::Value;

// A text that does not parse is recorded as a failure and replaced by an empty value, so the
// caller still has something to decode.
Value Yaml(std::string_view text) {
  auto v = common::structure::ParseYaml(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Built on first use and shared by the tests; it finds a field by the `yaml` tag given in the
// record's description.
const common::structure::Decoder& YamlDecoder() {
  static const common::structure::Decoder d(common::structure::Option{"yaml", true, {}});
  return d;
}

common::Prefix P(std::string_view s) { return *common::Prefix::Parse(s); }

TEST(TunnelEntry, CompactText) {
  // The rows pin down the text rules: three or four comma-separated parts, spaces trimmed around a
  // part but not around "/", lower-case network names, and a port on both addresses. That is why
  // "tcp / udp" fails with a trailing space in the reported name, and why ":1" passes while
  // "[::1]" does not.
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  } cases[] = {
      {"tcp/udp,127.0.0.1:6553,10.0.0.1:53,relay", ""},
      {" tcp/udp , 127.0.0.1:6553 ,10.0.0.1:53 , relay ", ""},
      {"tcp / udp,127.0.0.1:6553,10.0.0.1:53", "invalid tunnel network tcp "},
      {"TCP,127.0.0.1:1,10.0.0.1:2", "invalid tunnel network TCP"},
      {"tcp,127.0.0.1:1", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"tcp,127.0.0.1,10.0.0.1:53", "invalid tunnel target or address 127.0.0.1"},
      {"tcp,:1,[::1]", "invalid tunnel target or address [::1]"},
  };
  for (const auto& c : cases) {
    auto r = ParseTunnel(Value(c.text));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      // The accepted rows differ just in their spacing, so one set of expected fields serves them
      // both.
      EXPECT_EQ(r->Network, (std::vector<std::string>{"tcp", "udp"}));
      EXPECT_EQ(r->Address, "127.0.0.1:6553");
      EXPECT_EQ(r->Target, "10.0.0.1:53");
      EXPECT_EQ(r->Proxy, "relay");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // With three parts the proxy is missing and stays empty; the space after "tcp" is trimmed as in
  // the longer form.
  auto three = ParseTunnel(Value(std::string("tcp ,127.0.0.1:6553,10.0.0.1:53")));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Network, std::vector<std::string>{"tcp"});
  EXPECT_EQ(three->Proxy, "");
}

TEST(TunnelEntry, MappingTakenUnchecked) {
  common::structure::Map m;
  // "sctp" and an address without a port would be refused in the text form, but a mapping hands
  // its values over as they are.
  m.push_back({Value(std::string("network")), Value(common::structure::List{Value(std::string("sctp"))})});
  m.push_back({Value(std::string("address")), Value(std::string("x"))});
  m.push_back({Value(std::string("target")), Value(std::string("y:1"))});
  auto r = ParseTunnel(Value(std::move(m)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Network, std::vector<std::string>{"sctp"});
  EXPECT_EQ(r->Address, "x");
  EXPECT_EQ(r->Target, "y:1");
}

TEST(TunnelEntry, DecodesThroughRecordDescription) {
  // A list of entries mixes both forms; a text entry's error names its place.
  struct Holder {
    std::vector<Tunnel> Tunnels;
    // Ties the member to its YAML key, so the decoder has to use the entry's own parsing for each
    // element of the list.
    static void Describe(common::structure::Fields<Holder>& f) {
      f.Field("Tunnels", &Holder::Tunnels, R"(yaml:"tunnels")");
    }
  };
  Holder h;
  auto ok = YamlDecoder().Decode(Yaml("tunnels: ['udp,127.0.0.1:53,1.1.1.1:53', {network: [tcp], address: "
                                      "':1', target: 'h:2', proxy: p}]"),
                                 &h);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(h.Tunnels.size(), 2u);
  // The first element came from text and the second from a mapping; both must end up in the same
  // fields.
  EXPECT_EQ(h.Tunnels[0].Network, std::vector<std::string>{"udp"});
  EXPECT_EQ(h.Tunnels[0].Target, "1.1.1.1:53");
  EXPECT_EQ(h.Tunnels[1].Address, ":1");
  EXPECT_EQ(h.Tunnels[1].Proxy, "p");

  // The three failures are a text with too few parts, a single word where the network needs a
  // list, and an entry that is neither text nor a mapping.
  for (std::string_view bad : {"tunnels: ['tcp,a:1']", "tunnels: [{network: tcp}]", "tunnels: [[1]]"}) {
    Holder b;
    EXPECT_FALSE(YamlDecoder().Decode(Yaml(bad), &b)) << bad;
  }
  auto err = YamlDecoder().Decode(Yaml("tunnels: ['tcp,a:1']"), &h);
  ASSERT_FALSE(err);
  // Searches for the message instead of comparing it whole, because the decoder may put the
  // position of the entry around it.
  EXPECT_NE(err.error().Text().find("invalid tunnel config tcp,a:1"), std::string::npos)
      << err.error().Text();
  auto map_err = ParseTunnel(Yaml("{network: tcp}"));
  ASSERT_FALSE(map_err);
  // The error of a mapping has to mention the key whose value has the wrong shape.
  EXPECT_NE(map_err.error().Text().find("network"), std::string::npos) << map_err.error().Text();
}

TEST(TunRecord, DecodesByItsKeys) {
  // The keys cover a flag, an enumeration, numbers, and lists of prefixes, addresses, ports and
  // texts, so the main kinds of conversion are passed through once.
  Tun t;
  auto ok = YamlDecoder().Decode(Yaml(R"(
enable: true
device: utun9
stack: system
dns-hijack: [any:53]
mtu: 1500
inet4-address: [198.18.0.1/16]
loopback-address: [127.0.0.2]
exclude-dst-port: [53, 443]
include-uid-range: ["1000:2000"]
udp-timeout: 60
auto-redirect-iproute2-fallback-rule-index: 7
Send_MsgX: true
)"),
                                 &t);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.Device, "utun9");
  // The stack is written as a word and has to arrive as the enumeration value.
  EXPECT_EQ(t.Stack, constant::TUNStack::System);
  EXPECT_EQ(t.DNSHijack, std::vector<std::string>{"any:53"});
  EXPECT_EQ(t.MTU, 1500u);
  EXPECT_EQ(t.Inet4Address, std::vector<common::Prefix>{P("198.18.0.1/16")});
  EXPECT_EQ(t.LoopbackAddress[0].String(), "127.0.0.2");
  EXPECT_EQ(t.ExcludeDstPort, (std::vector<uint16_t>{53, 443}));
  EXPECT_EQ(t.IncludeUIDRange, std::vector<std::string>{"1000:2000"});
  EXPECT_EQ(t.UDPTimeout, 60);
  EXPECT_EQ(t.AutoRedirectIPRoute2FallbackRuleIndex, 7);
  EXPECT_FALSE(t.SendMsgX);  // "_" is not read as "-" without the key replacer

  // The decoder is weakly typed: numbers wrap into their field as it converts them, so only
  // values of the wrong shape fail.
  for (std::string_view bad : {"stack: quantum", "inet4-address: [10.0.0.1]", "loopback-address: [nohost]",
                               "exclude-src-port: [abc]", "mtu: [1]", "enable: maybe"}) {
    // A fresh record for each text keeps a failed decode from affecting the next.
    Tun b;
    EXPECT_FALSE(YamlDecoder().Decode(Yaml(bad), &b)) << bad;
  }
}

TEST(TunRecord, SortOrdersPrefixesByFamilyLengthAddress) {
  Tun t;
  // Mixes an IPv6 and an invalid prefix into the IPv4 list so that one sort shows the whole
  // ordering.
  t.Inet4Address = {P("::1/128"), P("10.0.0.0/16"), P("10.0.0.0/8"), P("9.0.0.0/16"), common::Prefix()};
  t.DNSHijack = {"udp://b:53", "any:53"};
  t.LoopbackAddress = {*common::IP::Parse("10.0.0.2"), *common::IP::Parse("10.0.0.1")};
  t.ExcludeDstPort = {443, 80};
  t.Sort();
  EXPECT_EQ(t.Inet4Address, (std::vector<common::Prefix>{common::Prefix(), P("10.0.0.0/8"), P("9.0.0.0/16"),
                                                         P("10.0.0.0/16"), P("::1/128")}));
  EXPECT_EQ(t.DNSHijack, (std::vector<std::string>{"any:53", "udp://b:53"}));
  // Loopback addresses and excluded ports keep the order they were given in; Sort leaves these
  // lists alone.
  EXPECT_EQ(t.LoopbackAddress[0].String(), "10.0.0.2");
  EXPECT_EQ(t.ExcludeDstPort, (std::vector<uint16_t>{443, 80}));
}

TEST(TunRecord, EqualComparesEveryListIncludingExcludePorts) {
  Tun a;
  a.Enable = true;
  a.DNSHijack = {"b:53", "a:53"};
  a.RouteAddress = {P("10.0.0.0/8")};
  Tun b = a;
  b.DNSHijack = {"a:53", "b:53"};
  // Equal compares lists position by position, so the same entries in another order count as
  // different until both records have been sorted.
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));

  // Each function changes one field, so a comparison that forgot that field would be caught under
  // its index. The route entry changes from /8 to /9, which keeps the address and alters the
  // length alone.
  std::vector<std::function<void(Tun&)>> changes = {
      [](Tun& t) { t.LoopbackAddress = {*common::IP::Parse("127.0.0.2")}; },
      [](Tun& t) { t.ExcludeSrcPort = {53}; },
      [](Tun& t) { t.ExcludeSrcPortRange = {"1:2"}; },
      [](Tun& t) { t.ExcludeDstPort = {53}; },
      [](Tun& t) { t.ExcludeDstPortRange = {"1:2"}; },
      [](Tun& t) { t.RouteAddress = {P("10.0.0.0/9")}; },
      [](Tun& t) { t.Device = "Tun0"; },
      [](Tun& t) { t.SendMsgX = true; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Starts again from `a`, so the changes do not pile up and each is tested alone.
    Tun c = a;
    changes[i](c);
    EXPECT_FALSE(a.Equal(c)) << i;
    // The comparison is repeated with the sides swapped, because a difference has to be seen from
    // both.
    EXPECT_FALSE(c.Equal(a)) << i;
  }
}

TEST(ServerRecords, JsonText) {
  MuxOption mux;
  mux.Brutal.Up = "10";
  reality::Config rc;
  rc.ShortID = {"ab"};
  // The upload limit alone is set, so a mix-up of the upload and download keys would show in the
  // text.
  rc.LimitFallbackUpload.AfterBytes = 5;
  // Just the upload rate is set, and the expected text has no key for an empty download rate.
  const std::string kMux = R"({"padding":false,"brutal":{"enabled":false,"up":"10"}})";
  // The neighbouring literals join into one string. It is used for the vmess record, whose
  // settings include a short ID; vless and trojan spell out the text of an empty configuration
  // instead.
  const std::string kReality =
      R"({"Dest":"","PrivateKey":"","ShortID":["ab"],"ServerNames":[],"MaxTimeDifference":0,"Proxy":"",)"
      R"("LimitFallbackUpload":{"AfterBytes":5,"BytesPerSec":0,"BurstBytesPerSec":0},)"
      R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}})";

  ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "a:1,b:2";
  ss.Password = "p";
  ss.Cipher = "aes-128-gcm";
  ss.MuxOption = mux;
  ss.ShadowTLS.Users = {{"u", "pw"}};
  // The names are given with z first, while the expected JSON lists a.example first: the object is
  // written in name order.
  ss.ShadowTLS.HandshakeForServerName = {{"z.example", {"z:443", ""}}, {"a.example", {"a:443", "relay"}}};
  // Appears in the JSON as `"nc":1`, among kcp-tun numbers that are written even when they are
  // zero.
  ss.KcpTun.Config.NoCongestion = 1;
  VmessServer vmess;
  vmess.Enable = true;
  vmess.Listen = "x:1";
  vmess.Users = {{"u", "id", 1}};
  vmess.WsPath = "/ws";
  vmess.RealityConfig = rc;
  VlessServer vless;
  vless.Listen = "x:1";
  vless.Users = {{"u", "id", "xtls-rprx-vision"}};
  vless.XHTTPConfig.Mode = "auto";
  TrojanServer trojan;
  trojan.Listen = "x:1";
  trojan.Users = {{"u", "pw"}};
  trojan.TrojanSSOption = {true, "aes-128-gcm", "s"};
  // This record stays nearly empty to show what is left out: token, users and client-auth-type
  // vanish, while an empty ech-key and the mux options are still written.
  TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "x:1";
  tuic.Certificate = "c";
  tuic.PrivateKey = "k";
  // Copied from the short record before more fields are set, so the two expected texts differ just
  // by what is added below.
  TuicServer tuic_full = tuic;
  tuic_full.Token = {"t"};
  // Given as b then a, but written as an object from name to password with a first.
  tuic_full.Users = {{"b", "2"}, {"a", "1"}};
  tuic_full.ClientAuthType = "request";
  tuic_full.CongestionController = "bbr";
  tuic_full.ALPN = {"h3"};
  tuic_full.MaxIdleTime = 15000;
  Hysteria2Server hy;
  hy.Listen = "x:1";
  hy.Users = {{"u", "p"}};
  hy.Up = "100 Mbps";
  // A window of 1 has to show up at the end of the text, after the mux options.
  hy.MaxConnectionReceiveWindow = 1;
  AnyTLSServer anytls;
  // No users are set, and the expected text has no users key, unlike the vmess record's layout,
  // where users form an array of objects.
  anytls.Listen = "x:1";
  anytls.EchKey = "e";
  anytls.PaddingScheme = "stop=8";
  TrustTunnelServer tt;
  tt.Listen = "x:1";
  tt.Network = {"tcp", "udp"};
  tt.CWND = 32;
  SudokuServer sudoku;
  sudoku.Listen = "x:1";
  sudoku.Key = "k";
  // Zero and false are assigned on purpose: both must be written, so the record has to tell a
  // value set to zero from one that was not set.
  sudoku.PaddingMin = 0;
  sudoku.EnablePureDownlink = false;
  sudoku.CustomTables = {"a"};

  // The texts are produced while this array is being filled, so the records above must be complete
  // before this point.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"shadowsocks", ss.String(),
       R"({"Enable":true,"Listen":"a:1,b:2","Password":"p","Cipher":"aes-128-gcm","Udp":false,"mux-option":)" +
           kMux +
           R"(,"shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":[{"Name":"u","Password":"pw"}],)"
           R"("Handshake":{"Dest":"","Proxy":""},"HandshakeForServerName":{"a.example":{"Dest":"a:443",)"
           R"("Proxy":"relay"},"z.example":{"Dest":"z:443","Proxy":""}},"StrictMode":false,"WildcardSNI":""},)"
           R"("kcp-tun":{"enable":false,"key":"","crypt":"","mode":"","conn":0,"autoexpire":0,"scavengettl":0,)"
           R"("mtu":0,"ratelimit":0,"sndwnd":0,"rcvwnd":0,"datashard":0,"parityshard":0,"dscp":0,)"
           R"("nocomp":false,"acknodelay":false,"nodelay":0,"interval":0,"resend":0,"nc":1,"sockbuf":0,)"
           R"("smuxver":0,"smuxbuf":0,"framesize":0,"streambuf":0,"keepalive":0}})"},
      {"vmess", vmess.String(),
       R"({"Enable":true,"Listen":"x:1","Users":[{"Username":"u","UUID":"id","AlterID":1}],"WsPath":"/ws",)"
       R"("GrpcServiceName":"","Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"",)"
       R"("EchKey":"","RealityConfig":)" +
           kReality + R"(,"mux-option":{"padding":false,"brutal":{"enabled":false}}})"},
      {"vless", vless.String(),
       R"({"Enable":false,"Listen":"x:1","Users":[{"Username":"u","UUID":"id","Flow":"xtls-rprx-vision"}],)"
       R"("Decryption":"","WsPath":"","XHTTPConfig":{"Path":"","Host":"","Mode":"auto","NoSSEHeader":false,)"
       R"("ScStreamUpServerSecs":"","ScMaxEachPostBytes":""},"GrpcServiceName":"","Certificate":"",)"
       R"("PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"","RealityConfig":)" +
           std::string(
               R"({"Dest":"","PrivateKey":"","ShortID":[],"ServerNames":[],"MaxTimeDifference":0,)"
               R"("Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},)"
               R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}})") +
           R"(,"mux-option":{"padding":false,"brutal":{"enabled":false}}})"},
      {"trojan keeps MuxOption under its field name", trojan.String(),
       R"({"Enable":false,"Listen":"x:1","Users":[{"Username":"u","Password":"pw"}],"WsPath":"",)"
       R"("GrpcServiceName":"","Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"",)"
       R"("EchKey":"","RealityConfig":{"Dest":"","PrivateKey":"","ShortID":[],"ServerNames":[],)"
       R"("MaxTimeDifference":0,"Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,)"
       R"("BurstBytesPerSec":0},"LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}},)"
       R"("MuxOption":{"padding":false,"brutal":{"enabled":false}},)"
       R"("TrojanSSOption":{"Enabled":true,"Method":"aes-128-gcm","Password":"s"}})"},
      {"tuic without users or tokens", tuic.String(),
       R"({"enable":true,"listen":"x:1","certificate":"c","private-key":"k","ech-key":"",)"
       R"("mux-option":{"padding":false,"brutal":{"enabled":false}}})"},
      {"tuic with users sorted by name", tuic_full.String(),
       R"({"enable":true,"listen":"x:1","token":["t"],"users":{"a":"1","b":"2"},"certificate":"c",)"
       R"("private-key":"k","client-auth-type":"request","ech-key":"","congestion-controller":"bbr",)"
       R"("max-idle-time":15000,"alpn":["h3"],"mux-option":{"padding":false,"brutal":{"enabled":false}}})"},
      {"hysteria2", hy.String(),
       R"({"enable":false,"listen":"x:1","users":{"u":"p"},"certificate":"","private-key":"","up":"100 Mbps",)"
       R"("mux-option":{"padding":false,"brutal":{"enabled":false}},"max-connection-receive-window":1})"},
      {"anytls", anytls.String(),
       R"({"enable":false,"listen":"x:1","certificate":"","private-key":"","ech-key":"e",)"
       R"("padding-scheme":"stop=8"})"},
      {"trusttunnel", tt.String(),
       R"({"enable":false,"listen":"x:1","certificate":"","private-key":"","ech-key":"",)"
       R"("network":["tcp","udp"],"cwnd":32})"},
      {"sudoku keeps a present zero", sudoku.String(),
       R"({"enable":false,"listen":"x:1","key":"k","padding-min":0,"enable-pure-downlink":false,)"
       R"("custom-tables":["a"],"mux-option":{"padding":false,"brutal":{"enabled":false}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ServerRecords, TextsKeepEveryByte) {
  // Bytes outside UTF-8 are escaped, so two passwords that differ only there still differ in the text.
  AnyTLSServer a, b, c;
  a.Users = {{"u", "\xff"}};
  b.Users = {{"u", "\xfe"}};
  // The same escape in an ordinary literal is the character U+00FF, stored as two bytes in UTF-8,
  // so this password differs from the single byte and needs a different text.
  c.Users = {{"u", "\u00ff"}};
  EXPECT_NE(a.String(), b.String());
  EXPECT_NE(a.String(), c.String());
  // In a raw literal the escape is not translated, so the search is for a backslash followed by
  // u00ff.
  EXPECT_NE(a.String().find(R"("u":"\u00ff")"), std::string::npos) << a.String();
  a.Users = {{"q\"\n", "\x01"}};
  EXPECT_NE(a.String().find(R"("q\"\u000a":"\u0001")"), std::string::npos) << a.String();
}

}  // namespace
}  // namespace listener::config
