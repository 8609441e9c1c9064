// The VMess, VLESS and Trojan servers close a client that has not sent its request within the
// handshake time-out, and leave an authenticated stream that idles afterwards alone.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "adapter/outbound/outbound_testutil.h"
#include "common/utils/uuid.h"
#include "component/tls/tls_testutil.h"
#include "listener/serve/server_testutil.h"
#include "listener/trojan/server.h"
#include "listener/vless/server.h"
#include "listener/vmess/server.h"
#include "test/kit/tcp_pair.h"
#include "transport/trojan/client.h"
#include "transport/trojan/codec.h"
#include "transport/vless/codec.h"
#include "transport/vmess/vmess_client.h"

namespace listener::inbound {
namespace {

using adapter::testutil::Await;
using common::Result;
using common::net::ConnPtr;
using common::net::Socksaddr;
using common::net::Task;

// Shared by the server's user entry and the client's request for VMess and VLESS, so the two sides
// match.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Short enough to keep the test quick; the idle phase below waits a multiple of it.
constexpr std::chrono::milliseconds kTimeout{300};

// A server under test: its client streams are served by `serve`; `open` sends a request for `dst` on a
// client stream and returns the stream its payload goes through.
struct Server {
  std::function<Task<void>(ConnPtr)> serve;
  std::function<Task<Result<ConnPtr>>(ConnPtr, Socksaddr)> open;
  std::function<void()> close;
};

// Takes the header by value: the callers are plain lambdas whose local buffer is gone before this
// coroutine finishes, so the coroutine has to own the bytes.
Task<Result<ConnPtr>> SendRaw(ConnPtr c, std::vector<uint8_t> header) {
  auto w = co_await c->Write(header);
  if (!w) co_return common::Fail(w.error());
  co_return c;
}

template <typename L>
Server Wrap(std::unique_ptr<L> l, std::function<Task<Result<ConnPtr>>(ConnPtr, Socksaddr)> open) {
  l->SetHandshakeTimeout(kTimeout);
  // std::function needs copyable captures, which a unique_ptr is not. Sharing the listener also
  // keeps it alive for as long as either serve or close exists.
  std::shared_ptr<L> shared(std::move(l));
  return Server{[shared](ConnPtr c) { return shared->HandleConn(std::move(c), {}); }, std::move(open),
                [shared] { (void)shared->Close(); }};
}

// Builds a server and the matching client opener for one protocol. Names other than "vmess" and
// "vless" get Trojan.
Result<Server> Make(const std::string& type) {
  const auto cert = component::tls::testutil::MakeCert({.common_name = "localhost"});
  auto& tunnel = testutil::DirectTunnel();
  if (type == "vmess") {
    config::VmessServer cfg;
    // Port 0 avoids clashes with other listeners. The test never dials this port; it hands its
    // streams straight to HandleConn.
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = {{"u", kUuid, 0}};
    auto l = testutil::RunTask(vmess::New(cfg, tunnel, {}));
    if (!l) return common::Fail(l.error());
    auto client = transport::vmess::Client::Make(kUuid, "aes-128-gcm", 0, {});
    if (!client) return common::Fail(client.error());
    return Wrap(std::move(*l), [client = *client](ConnPtr c, Socksaddr dst) -> Task<Result<ConnPtr>> {
      return client->DialConn(std::move(c), std::move(dst));
    });
  }
  if (type == "vless") {
    config::VlessServer cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = {{"u", kUuid, ""}};
    // The certificate only goes into the config here: the opener below writes its request header
    // directly, with no TLS handshake, because its stream enters the server at HandleConn.
    cfg.Certificate = cert.cert_pem;
    cfg.PrivateKey = cert.key_pem;
    auto l = testutil::RunTask(vless::New(cfg, tunnel, {}));
    if (!l) return common::Fail(l.error());
    return Wrap(std::move(*l), [](ConnPtr c, Socksaddr dst) -> Task<Result<ConnPtr>> {
      std::vector<uint8_t> header;
      auto addr = transport::vless::DstAddrOf(dst);
      if (!addr) return SendRaw(std::move(c), {});
      transport::vless::EncodeRequest(header, common::utils::UUIDMap(kUuid), {}, *addr, {});
      return SendRaw(std::move(c), std::move(header));
    });
  }
  config::TrojanServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"u", "pw"}};
  cfg.Certificate = cert.cert_pem;
  cfg.PrivateKey = cert.key_pem;
  auto l = testutil::RunTask(trojan::New(cfg, tunnel, {}));
  if (!l) return common::Fail(l.error());
  return Wrap(std::move(*l), [](ConnPtr c, Socksaddr dst) -> Task<Result<ConnPtr>> {
    auto addr = transport::trojan::SocksAddrOf(dst);
    if (!addr) return SendRaw(std::move(c), {});
    auto header =
        transport::trojan::EncodeHeader(transport::trojan::kCommandTCP, *addr, transport::trojan::Key("pw"));
    // Only the header is sent, and the same stream is returned, so the payload follows it
    // unwrapped.
    return SendRaw(std::move(c), std::move(header));
  });
}

// Collects bytes until the peer ends the stream or a read fails. The two endings look the same to
// the caller, which therefore has to check the text itself.
Task<std::string> ReadAll(common::net::Conn& c) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

TEST(ProtocolServerHandshake, SilentClientClosedIdleStreamKept) {
  testutil::LoopbackLan lan;
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  for (const char* type : {"vmess", "vless", "trojan"}) {
    SCOPED_TRACE(type);
    // A fresh server per protocol, so one protocol's streams and shutdown do not affect the next.
    auto server = Make(type);
    ASSERT_TRUE(server) << server.error().Text();
    // Silent: the server ends the stream; the client's own guard is far longer than the time-out.
    auto silent = Await([&]() -> Task<Result<size_t>> {
      // The lambda captures by reference and its coroutine uses those captures, so the temporary
      // lambda must last until Await returns, as it does within this one expression.
      auto ex = co_await boost::asio::this_coro::executor;
      auto [client, served] = testkit::ConnPair(ex);
      // Runs the server side on its own, because the client must read at the same time to notice
      // the close.
      common::Spawn(server->serve(served));
      (void)client->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      std::array<uint8_t, 16> buf;
      auto r = co_await client->Read(buf);
      (void)client->Close();
      co_return r;
    }());
    // The read has to fail: receiving bytes, or even a successful read of zero, would stop the
    // test here.
    ASSERT_FALSE(silent) << "read " << *silent << " bytes";
    // Tells the two possible endings apart. If the server never closed, the 30 second read
    // deadline would end the read with a timeout error instead.
    EXPECT_FALSE(silent.error().Timeout()) << silent.error().Text();

    // Authenticated, then idle for several time-outs: the request is still served.
    auto idle = Await([&]() -> Task<Result<std::string>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [client, served] = testkit::ConnPair(ex);
      common::Spawn(server->serve(served));
      const Socksaddr dst = Socksaddr::FromFqdn(testutil::kOriginName, nginx->port);
      auto stream = co_await server->open(client, dst);
      if (!stream) co_return common::Fail(stream.error());
      // Four times 300 ms is 1200 ms, well past the handshake limit, so a timer still armed after
      // the request was accepted would have cut the stream by now.
      boost::asio::steady_timer timer(ex, 4 * kTimeout);
      co_await timer.async_wait(boost::asio::use_awaitable);
      // HTTP/1.0 without keep-alive makes the origin close after its reply, which is what ends
      // ReadAll.
      const std::string get = "GET /hello HTTP/1.0\r\nHost: origin\r\n\r\n";
      auto w = co_await (*stream)->Write(adapter::testutil::Bytes(get));
      if (!w) co_return common::Fail(w.error());
      auto got = co_await ReadAll(**stream);
      (void)(*stream)->Close();
      co_return got;
    }());
    ASSERT_TRUE(idle) << idle.error().Text();
    // The body must come from the origin, which shows that the stream still relays in both
    // directions after the pause.
    EXPECT_NE(idle->find("hello from nginx"), std::string::npos) << *idle;
    server->close();
  }
}

}  // namespace
}  // namespace listener::inbound
