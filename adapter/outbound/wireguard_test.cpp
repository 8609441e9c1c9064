/*
 * Checks how a WireGuard outbound is built from YAML, what configuration text it produces and how
 * it reports a configuration its device refuses. Base completes a YAML fragment with fixed keys
 * and a fixed endpoint, and Build parses, decodes and constructs from the result. The two table
 * tests compare error texts and whole configuration texts, with keys in base64 on the input side
 * and in hex on the expected side. The last test dials, so that the refusal has to come out of the
 * connection calls instead of construction.
 */
#include "adapter/outbound/wireguard.h"

#include <gtest/gtest.h>

#include "adapter/outbound/outbound_testutil.h"
#include "common/structure/decoder.h"
#include "common/structure/value.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;
using common::Context;

constexpr char kPriv[] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr char kPub[] = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
constexpr char kPsk[] = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
// The configuration text spells keys in hex, two digits per byte, so 32 rounds of "01" give the 64
// digits expected for kPriv. kHex2 and kHex3 pair with kPub and kPsk in the same way.
const std::string kHex1 = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "01";
  return s;
}();
const std::string kHex2 = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "02";
  return s;
}();
const std::string kHex3 = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "03";
  return s;
}();

// Parsing, decoding and construction all report through this one Result, so a case matches on the
// error text whichever step failed.
Result<std::shared_ptr<WireGuard>> Build(const std::string& yaml) {
  auto v = common::structure::ParseYaml(yaml);
  if (!v) return common::Fail(v.error());
  WireGuardOption opt;
  if (auto r = common::structure::ProxyDecoder().Decode(*v, &opt); !r) return common::Fail(r.error());
  return NewWireGuard(std::move(opt));
}

// The fragment goes in just before the closing brace, so it must consist of valid flow-mapping
// entries. Cases that need a broken top-level key write the whole document themselves, because
// both keys are already set here.
std::string Base(const std::string& extra) {
  return std::string("{name: wg, server: 127.0.0.1, port: 51820, private-key: ") + kPriv +
         ", public-key: " + kPub + ", " + extra + "}";
}

TEST(WireGuardOutbound, ConstructionErrors) {
  struct Case {
    std::string yaml, error;
  };
  // Expected texts are prefixes; those ending in ": " leave the detail after them open. Peer
  // numbers count from zero, so the bad key of the second peer, b, is reported for peer 1. The
  // peer with the bad pre-shared key also lacks allowed-ips, which pins that its key is checked
  // first.
  const Case cases[] = {
      {Base("ip: 10.0.0.2, reserved: [1, 2]"), "invalid reserved value, required 3 bytes, got 2"},
      {Base("ip: 10.0.0.300"), "ip address parse error: "},
      {Base("ipv6: 'fd00::/200'"), "ipv6 address parse error: "},
      {Base("udp: true"), "missing local address"},
      {"{name: wg, server: h, port: 1, ip: 10.0.0.2, private-key: '!!', public-key: x}",
       "decode private key: "},
      {std::string("{name: wg, server: h, port: 1, ip: 10.0.0.2, private-key: ") + kPriv +
           ", public-key: '@'}",
       "decode peer public key: "},
      {Base("ip: 10.0.0.2, pre-shared-key: '#'"), "decode pre shared key: "},
      {Base(std::string("ip: 10.0.0.2, peers: [{server: a, port: 1, public-key: ") + kPub +
            ", allowed-ips: ['0.0.0.0/0']}, {server: b, port: 2, public-key: '*'}]"),
       "decode public key for peer 1: "},
      {Base(std::string("ip: 10.0.0.2, peers: [{server: a, port: 1, public-key: ") + kPub +
            ", pre-shared-key: '%'}]"),
       "decode pre shared key for peer 0: "},
      {Base(std::string("ip: 10.0.0.2, peers: [{server: a, port: 1, public-key: ") + kPub + "}]"),
       "missing allowed_ips for peer 0"},
      {Base(std::string("ip: 10.0.0.2, peers: [{server: a, port: 1, public-key: ") + kPub +
            ", allowed-ips: ['::/0'], reserved: [1]}]"),
       "invalid reserved value for peer 0, required 3 bytes, got 1"},
      {Base("ip: 10.0.0.2, amnezia-wg-option: {jc: 3, j1: '<b 0x01>'}"),
       "amnezia-wg parameter j1 is not supported yet"},
      {Base("ip: 10.0.0.2, amnezia-wg-option: {itime: 60}"),
       "amnezia-wg parameter itime is not supported yet"},
  };
  for (const auto& c : cases) {
    auto w = Build(c.yaml);
    ASSERT_FALSE(w) << c.yaml;
    EXPECT_TRUE(w.error().Text().starts_with(c.error)) << c.yaml << "\n" << w.error().Text();
  }
  WireGuardOption local;
  local.Ip = "10.0.0.2";
  local.Ipv6 = "fd00::2/64";
  auto prefixes = local.Prefixes();
  ASSERT_TRUE(prefixes);
  EXPECT_EQ((*prefixes)[0].String(), "10.0.0.2/32");
  EXPECT_EQ((*prefixes)[1].String(), "fd00::2/64");
}

TEST(WireGuardOutbound, ConfigurationTexts) {
  struct Case {
    std::string yaml, full;
  };
  const Case cases[] = {
      // An IPv4-only tunnel routes only IPv4 to the top-level peer.
      {Base("ip: 10.0.0.2"), "private_key=" + kHex1 + "\npublic_key=" + kHex2 +
                                 "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {Base(std::string("ip: 10.0.0.2/24, ipv6: 'fd00::2', persistent-keepalive: 25, pre-shared-key: ") +
            kPsk),
       "private_key=" + kHex1 + "\npublic_key=" + kHex2 + "\nendpoint=127.0.0.1:51820\npreshared_key=" +
           kHex3 + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"},
      {Base(std::string("ipv6: 'fd00::2', peers: [{server: '::1', port: 7, public-key: ") + kPub +
            ", pre-shared-key: " + kPsk + ", allowed-ips: ['10.0.0.0/8', '::/0'], reserved: [1, 2, 3]}]"),
       "private_key=" + kHex1 + "\npublic_key=" + kHex2 + "\nendpoint=[::1]:7\npreshared_key=" + kHex3 +
           "\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\n"},
      // AmneziaWG parameters that are zero or empty are left out.
      {Base("ip: 10.0.0.2, amnezia-wg-option: {jc: 4, jmin: 0, jmax: 50, s1: 0, s2: 9, h1: '5-9', h2: '', "
            "i1: '<b "
            "0xff>'}"),
       "private_key=" + kHex1 + "\njc=4\njmax=50\ns2=9\nh1=5-9\ni1=<b 0xff>\npublic_key=" + kHex2 +
           "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n"},
  };
  for (const auto& c : cases) {
    auto w = Build(c.yaml);
    ASSERT_TRUE(w) << c.yaml << ": " << w.error().Text();
    // One outbound serves both calls, full text first, so the empty update is checked after a full
    // text has been produced.
    auto full = Await((*w)->genIpcConf(Context::Background(), false));
    ASSERT_TRUE(full) << full.error().Text();
    EXPECT_EQ(*full, c.full) << c.yaml;
    // The addresses are those kept: an update-only text is empty.
    auto update = Await((*w)->genIpcConf(Context::Background(), true));
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, "") << c.yaml;
    EXPECT_TRUE((*w)->IsL3Protocol(constant::Metadata{}));
  }
}

TEST(WireGuardOutbound, RefusedConfigurationIsRemembered) {
  // A 31-byte peer key decodes but the device refuses it; the first dial reports it, and so does every
  // later one. Nothing is sent: the text is refused before the tunnel starts.
  auto w = Build("{name: wg, server: 127.0.0.1, port: 9, ip: 10.0.0.2, private-key: " + std::string(kPriv) +
                 ", public-key: AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg==}");
  ASSERT_TRUE(w) << w.error().Text();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *common::IP::Parse("10.0.0.1");
  m->DstPort = 80;
  // A 31-byte key makes 62 hex digits, the count quoted in the message.
  const std::string want = "setup wireguard: invalid public_key: key must be 64 hex digits, got 62";
  for (int i = 0; i < 2; ++i) {
    auto c = Await((*w)->DialContext(Context::Background(), m));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), want);
    // Matching text is not enough: the error must also carry a wrapped cause, on the repeated dial
    // as on the first.
    EXPECT_TRUE(c.error().Unwrap().has_value());
  }
  // The packet path runs on the outbound that has already failed and must give the same error as
  // the stream path.
  auto pc = Await((*w)->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Text(), want);
}

}  // namespace
}  // namespace adapter::outbound
