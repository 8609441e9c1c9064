// The v2ray-plugin carrier against Debian's ss-v2ray-plugin in server mode in front of ss-server
// (shadowsocks-libev): WebSocket and TLS, each with and without Mux.Cool. The Shadowsocks AEAD
// stream rides the carrier and asks ss-server for an echo server of the test.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <fstream>

#include "component/tls/certificate.h"
#include "component/tls/tls_testutil.h"
#include "lib/crypto/digest.h"
#include "test/kit/echo_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "transport/shadowsocks/shadowaead/stream.h"
#include "transport/socks5/stream.h"
#include "transport/v2rayplugin/plugin.h"

namespace transport::v2rayplugin {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

// Given to ss-server on its command line and used for the client's key, so both ends agree.
constexpr const char* kPassword = "v2ray-plugin-test";

// Fixed test data in which a lost or swapped chunk shows. The i / 7 term keeps it from repeating
// every 256 bytes: byte 0 is 0 and byte 256 is 36. The full period is 896 bytes, which does not
// divide the 7000-byte chunks of WriteAll.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7);
  return s;
}

// The password's key as shadowsocks-libev derives it (MD5 chain).
std::vector<uint8_t> PasswordKey(std::string_view password, size_t n) {
  std::vector<uint8_t> key;
  std::array<uint8_t, lib::crypto::kMd5Size> prev{};
  while (key.size() < n) {
    // The first round hashes the password alone, later rounds the previous digest followed by the
    // password. A 32-byte key takes two rounds of 16 bytes.
    prev = key.empty() ? lib::crypto::Md5(testkit::Bytes(password))
                       : lib::crypto::Md5(prev, testkit::Bytes(password));
    key.insert(key.end(), prev.begin(), prev.end());
  }
  // Cuts the surplus when n is not a multiple of the digest size: 24 bytes come from 32.
  key.resize(n);
  return key;
}

Task<Result<void>> WriteAll(ConnPtr c, std::string_view data) {
  // The last chunk is shorter: 299000 bytes go out as 42 chunks of 7000 and one of 5000.
  for (size_t off = 0; off < data.size(); off += 7000) {
    const size_t n = std::min<size_t>(7000, data.size() - off);
    auto w = co_await c->Write(testkit::Bytes(data.substr(off, n)));
    if (!w) co_return common::Fail(w.error());
  }
  co_return Result<void>{};
}

// Stops at exactly `want` bytes instead of waiting for the end of the stream, so the connection
// can stay open afterwards.
Task<Result<std::string>> ReadAll(ConnPtr c, size_t want) {
  std::string back(want, '\0');
  const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(back.data()), back.size());
  auto r = co_await socks5::ReadFull(*c, into);
  if (!r) co_return common::Fail(r.error());
  co_return back;
}

// ss-server on one port, ss-v2ray-plugin in server mode on another, forwarding to it.
struct Servers {
  // Declared before the peers and so destroyed after them, since their logs are inside it.
  testkit::TempDir dir{"v2ray-plugin"};
  uint16_t ss_port = testkit::FreeLoopbackPort();
  uint16_t port = testkit::FreeLoopbackPort();
  std::unique_ptr<testkit::Peer> ss, plugin;
  component::tls::testutil::TestCert cert = component::tls::testutil::MakeCert(
      {.common_name = "localhost", .dns_names = {"localhost"}, .ips = {"127.0.0.1"}});

  // False means that one of the two ports never came up; the caller then prints the logs.
  bool Start(bool tls, bool mux) {
    ss = std::make_unique<testkit::Peer>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k",
                                 kPassword, "-m", "aes-256-gcm"},
        dir.Path() / "ss.log");
    std::vector<std::string> args = {"ss-v2ray-plugin", "-server",
                                     "-localAddr",      "127.0.0.1",
                                     "-localPort",      std::to_string(port),
                                     "-remoteAddr",     "127.0.0.1",
                                     "-remotePort",     std::to_string(ss_port),
                                     "-path",           "/ws",
                                     "-host",           "localhost",
                                     "-loglevel",       "warning"};
    // The server end's multiplexing must match the client's.
    if (!mux) {
      // Only the off case needs the flag; otherwise the plug-in's default stands.
      args.push_back("-mux");
      args.push_back("0");
    }
    if (tls) {
      // Each temporary stream closes at the end of its statement, so both files are complete
      // before the plug-in starts and reads them.
      std::ofstream(dir.Path() / "cert.pem") << cert.cert_pem;
      std::ofstream(dir.Path() / "key.pem") << cert.key_pem;
      for (std::string a : {std::string("-tls"), std::string("-cert"), (dir.Path() / "cert.pem").string(),
                            std::string("-key"), (dir.Path() / "key.pem").string()})
        args.push_back(a);
    }
    plugin = std::make_unique<testkit::Peer>(args, dir.Path() / "plugin.log");
    return testkit::WaitListening(ss_port) && testkit::WaitListening(port);
  }
  std::string Logs() const {
    return testkit::ReadFile(dir.Path() / "plugin.log") + testkit::ReadFile(dir.Path() / "ss.log");
  }
};

TEST(V2rayPluginPeer, ShadowsocksOverTheCarrier) {
  if (std::system("command -v ss-v2ray-plugin >/dev/null 2>&1 && command -v ss-server >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ss-v2ray-plugin or ss-server missing";
  struct Case {
    const char* name;
    bool tls, mux;
  } cases[] = {
      {"websocket", false, false},
      {"websocket with mux", false, true},
      {"tls", true, false},
      {"tls with mux", true, true},
  };
  testkit::EchoServer echo;
  // 32 bytes select AES-256, matching the "aes-256-gcm" method given to ss-server.
  auto cipher = shadowsocks::shadowaead::AESGCM(PasswordKey(kPassword, 32));
  ASSERT_TRUE(cipher);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own processes, ports and certificate, and they go away at the end of the
    // iteration.
    Servers servers;
    ASSERT_TRUE(servers.Start(c.tls, c.mux)) << servers.Logs();
    Option opt;
    opt.Host = "localhost";
    opt.Port = std::to_string(servers.port);
    // Must equal the "-path" argument of the server.
    opt.Path = "/ws";
    opt.Headers = {{"x-test", "v2ray-plugin"}};
    opt.TLS = c.tls;
    opt.Mux = c.mux;
    if (c.tls) {
      // The pin is taken from this case's own certificate, and SkipCertVerify stays false.
      auto pin = component::tls::CalculateFingerprint(servers.cert.der);
      opt.Fingerprint = pin;
    }
    const std::string bulk = Pattern(300000);
    auto got = testkit::RunCo([&]() -> Task<Result<std::string>> {
      auto tcp = co_await component::tls::testutil::Dial(servers.port);
      auto carrier = co_await NewV2rayObfs(common::Context::Background(), tcp, opt);
      if (!carrier) co_return common::Fail(carrier.error());
      auto ss = std::make_shared<shadowsocks::shadowaead::Conn>(*carrier, *cipher);
      const uint16_t port = echo.Port();
      std::string first{
          '\x01', '\x7f', '\0', '\0', '\x01', static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
      // Address and data share the first write, 1007 bytes in all.
      first += bulk.substr(0, 1000);
      auto w = co_await ss->Write(testkit::Bytes(first));
      if (!w) co_return common::Fail(w.error());
      using namespace asio::experimental::awaitable_operators;
      // Writing and reading run together because the echo comes back while data is still going
      // out; sending everything first could stall once the buffers on the way are full.
      auto wt = WriteAll(ss, std::string_view(bulk).substr(1000));
      // The 1000 bytes sent with the address are echoed too, so the whole of `bulk` is expected.
      auto rt = ReadAll(ss, bulk.size());
      auto [wr, rr] = co_await (std::move(wt) && std::move(rt));
      (void)ss->Close();
      if (!wr) co_return common::Fail(wr.error());
      co_return rr;
    });
    ASSERT_TRUE(got) << got.error().Text() << "\n" << servers.Logs();
    // A plain comparison keeps a failure from printing 300000 bytes.
    EXPECT_TRUE(*got == bulk);
  }
}

}  // namespace
}  // namespace transport::v2rayplugin
