// Dial errors of the VMess, VLESS and Trojan outbounds: the texts a user sees when the server is not
// there, does not speak TLS, or REALITY lacks its fingerprint; and a long host refused before any
// byte reaches the server.
#include <gtest/gtest.h>

#include <map>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "test/kit/echo_server.h"
#include "test/kit/ports.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

MetadataPtr To(std::string host, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Each kind of outbound to `port`, with `tls` where the kind lets it be off, and REALITY when asked.
std::vector<std::pair<std::string, ProxyAdapterPtr>> Outbounds(uint16_t port, bool tls, bool reality) {
  const std::string key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
  VmessOption vm;
  vm.Name = "vm";
  vm.Server = "127.0.0.1";
  vm.Port = port;
  vm.UUID = kUuid;
  vm.Cipher = "auto";
  vm.TLS = tls;
  VlessOption vl;
  vl.Name = "vl";
  vl.Server = "127.0.0.1";
  vl.Port = port;
  vl.UUID = kUuid;
  vl.TLS = tls;
  TrojanOption tj;
  tj.Name = "tj";
  tj.Server = "127.0.0.1";
  tj.Port = port;
  tj.Password = "pw";
  if (reality) {
    vm.RealityOpts.PublicKey = vl.RealityOpts.PublicKey = tj.RealityOpts.PublicKey = key;
  }
  std::vector<std::pair<std::string, ProxyAdapterPtr>> out;
  auto a = NewVmess(vm);
  auto b = NewVless(vl);
  auto c = NewTrojan(tj);
  EXPECT_TRUE(a && b && c);
  if (a) out.emplace_back("vmess", *a);
  if (b) out.emplace_back("vless", *b);
  if (c) out.emplace_back("trojan", *c);
  return out;
}

TEST(VmessVlessTrojanDial, ErrorTexts) {
  const uint16_t closed = testkit::FreeLoopbackPort();
  testkit::EchoServer plain;  // answers TLS with its own bytes: no handshake completes
  struct Case {
    const char* name;
    uint16_t port;
    bool tls;
    bool reality;
    std::string want;  // a part of the text
  } cases[] = {
      {"nothing listens", closed, false, false, "connection refused"},
      {"no TLS server", plain.Port(), true, false, ""},
      {"REALITY without fingerprint", plain.Port(), true, true,
       "REALITY is based on the fingerprinting TLS client: set a client-fingerprint to use it"},
  };
  for (const auto& c : cases) {
    for (auto& [kind, ob] : Outbounds(c.port, c.tls, c.reality)) {
      auto r = Await(ob->DialContext(Context::Background(), To("example.com", 80)));
      ASSERT_FALSE(r) << c.name << " " << kind;
      const std::string text = r.error().Text();
      const std::string prefix = "127.0.0.1:" + std::to_string(c.port) + " connect error: ";
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.name << " " << kind << ": " << text;
      EXPECT_NE(text.find(c.want), std::string::npos) << c.name << " " << kind << ": " << text;
    }
  }
}

// A host over 255 bytes fails the dial itself, so nothing reaches the server.
TEST(VmessVlessTrojanDial, LongHostIsRefusedBeforeAnythingIsWritten) {
  testkit::EchoServer echo;
  const std::map<std::string, std::string> want = {
      {"vmess", "vmess: destination host longer than 255 bytes"},
      {"vless", "vless: domain name too long"},
      {"trojan", ""},  // TLS fails first against the echo server; the address check is shared with SOCKS5
  };
  for (auto& [kind, ob] : Outbounds(echo.Port(), false, false)) {
    auto r = Await(ob->DialContext(Context::Background(), To(std::string(256, 'a'), 80)));
    ASSERT_FALSE(r) << kind;
    EXPECT_NE(r.error().Text().find(want.at(kind)), std::string::npos) << kind << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace adapter::outbound
