// The VMess server service with v2ray as the client: a dokodemo-door inbound of v2ray forwards to its
// VMess outbound, which reaches the service on loopback; the test's server end echoes the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "component/tls/tls_testutil.h"
#include "test/kit/co_assert.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/tcp_listener.h"
#include "test/kit/temp_dir.h"
#include "transport/socks5/stream.h"
#include "transport/vmess/vmess_server.h"

namespace transport {
namespace {

namespace asio = boost::asio;
namespace tu = component::tls::testutil;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Must equal the address and port in V2rayClient's dokodemo-door settings. Nothing connects there,
// since Echo answers in its place.
const auto kTarget = common::net::Socksaddr::Parse("203.0.113.9", 9);

bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Shared by the test body and the Echo coroutines. Those run detached, so they hold it by
// shared_ptr and may outlast the test's own coroutine. There is no lock; the writers run on the
// executor taken from that coroutine.
struct Seen {
  int accepted = 0;
  std::vector<std::string> errors;  // the readiness probe's connection ends with "EOF"
  common::net::Socksaddr last_dst;
  bool legacy = false;
  uint8_t command = 0;
  std::vector<ConnPtr> open;  // accepted streams, for a test to close
};

// Handles one carrier: a refusal is recorded and the carrier closed, while an accepted request has
// its fields noted and its stream echoed until a read or write fails.
Task<void> Echo(std::shared_ptr<vmess::Server> server, ConnPtr carrier, std::shared_ptr<Seen> seen) {
  auto accepted = co_await server->Accept(carrier);
  if (!accepted) {
    // Kept as text because V2rayUnknownUser searches for the exact message.
    seen->errors.push_back(accepted.error().Text());
    (void)carrier->Close();
    co_return;
  }
  ++seen->accepted;
  seen->last_dst = accepted->request.dst;
  seen->legacy = accepted->legacy;
  seen->command = accepted->request.command;
  // Stored before the echo loop starts, so a test can close the stream while Echo is still waiting
  // in Read.
  seen->open.push_back(accepted->conn);
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await accepted->conn->Read(buf);
    if (!n) break;
    // Only the first n bytes belong to this read; the rest of buf may hold data from an earlier
    // one.
    auto w = co_await accepted->conn->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)co_await accepted->conn->CloseWrite();
}

// Runs until Accept fails, which is why the tests close the listener at their end. The shared
// pointers are taken by value so that the detached coroutine owns what it uses.
Task<void> Serve(std::shared_ptr<vmess::Server> server, common::net::ListenerPtr listener,
                 std::shared_ptr<Seen> seen) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return;
    // Spawned rather than awaited, so that a stream that stays open does not hold up the next
    // connection.
    asio::co_spawn(ex, Echo(server, *conn, seen), asio::detached);
  }
}

// A single Read may return less than asked, so this goes through ReadFull. On an error the partial
// data is dropped.
Task<Result<std::string>> ReadExactly(ConnPtr c, size_t n) {
  std::string s(n, '\0');
  const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(s.data()), n);
  auto r = co_await socks5::ReadFull(*c, into);
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

// The port is picked when the object is built. peer is declared last and so is destroyed before
// the directory that holds its config and log.
struct V2rayClient {
  testkit::TempDir dir;
  uint16_t port = testkit::FreeLoopbackPort();
  std::unique_ptr<testkit::Peer> peer;

  // A dokodemo-door inbound needs no handshake: a plain TCP connection to port is forwarded, and
  // the fixed address in the settings becomes the destination of the VMess request. On false the
  // callers print Log().
  bool Start(uint16_t server_port, const std::string& id, int alter_id, const std::string& security,
             bool mux = false) {
    const std::string conf =
        R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
        std::to_string(port) +
        R"(, "protocol": "dokodemo-door", "settings": {"address": "203.0.113.9", "port": 9,
        "network": "tcp"}}],
      "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
        std::to_string(server_port) + R"(, "users": [{"id": ")" + id + R"(", "alterId": )" +
        std::to_string(alter_id) + R"(, "security": ")" + security + R"("}]}]}, "mux": {"enabled": )" +
        (mux ? "true" : "false") + R"(}}]})";
    const auto path = dir.Write("v2ray.json", conf);
    peer = std::make_unique<testkit::Peer>(std::vector<std::string>{"v2ray", "-config", path.string()},
                                           dir.Path() / "v2ray.log");
    return testkit::WaitListening(port);
  }
  std::string Log() const { return testkit::ReadFile(dir.Path() / "v2ray.log"); }
};

// Every security v2ray offers, with the AEAD header (alterId 0) and the legacy one (alterId 4).
TEST(VmessServerPeer, V2rayClientEverySecurity) {
  if (!Installed("v2ray")) GTEST_SKIP() << "v2ray missing";
  struct Case {
    const char* security;
    int alter_id;
  } cases[] = {
      {"aes-128-gcm", 0}, {"chacha20-poly1305", 0}, {"none", 0}, {"zero", 0}, {"auto", 0},
      {"aes-128-gcm", 4}, {"chacha20-poly1305", 4}, {"none", 4}, {"zero", 4},
  };
  // Larger than Echo's buffer of 16384 bytes, so the echo takes at least 13 reads.
  std::string big(200000, 'v');
  // Sets every 13th byte to 'a' or 'n' in turn (0 % 26 = 0, 13 % 26 = 13, 26 % 26 = 0), so data
  // shifted by anything but a multiple of 26 no longer compares equal.
  for (size_t i = 0; i < big.size(); i += 13) big[i] = static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    // Adds the case to each failure reported on this thread within the loop body, the coroutine's
    // included.
    SCOPED_TRACE(std::string(c.security) + " alterId " + std::to_string(c.alter_id));
    // A new server, Seen and v2ray for each case, so the count of accepted requests starts at
    // zero.
    auto server = std::make_shared<vmess::Server>(vmess::ServerOptions{});
    ASSERT_TRUE(server->SetUsers({"u"}, {kUuid}, {c.alter_id}));
    auto seen = std::make_shared<Seen>();
    V2rayClient v2ray;
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // Opened before v2ray starts because its port goes into the config. A connection made for
      // the readiness probe can wait in the listen backlog until Serve runs.
      auto listener = testkit::ListenLoopback();
      const uint16_t server_port = listener->ListenAddr().Endpoint().port;
      if (!v2ray.Start(server_port, kUuid, c.alter_id, c.security)) {
        ADD_FAILURE() << v2ray.Log();
        co_return;
      }
      asio::co_spawn(ex, Serve(server, listener, seen), asio::detached);
      ConnPtr conn = co_await tu::Dial(v2ray.port);
      auto w = co_await conn->Write(testkit::Bytes(big));
      CO_ASSERT_TRUE(w);
      auto back = co_await ReadExactly(conn, big.size());
      // Reported before the assertion, which ends the coroutine, so that v2ray's log is shown as
      // well.
      if (!back) ADD_FAILURE() << back.error().Text() << "\n" << v2ray.Log();
      CO_ASSERT_TRUE(back);
      // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 200000 bytes.
      EXPECT_TRUE(*back == big);
      // The readiness probe's connection ends in seen->errors and is not counted here.
      EXPECT_EQ(seen->accepted, 1);
      EXPECT_EQ(seen->last_dst, kTarget);
      EXPECT_EQ(seen->legacy, c.alter_id > 0);
      EXPECT_EQ(seen->command, vmess::kCommandTCP);
      (void)conn->Close();
      (void)listener->Close();
    });
  }
}

// With mux on, v2ray's streams arrive as one request of the mux command (no destination), for the
// handler to demultiplex.
TEST(VmessServerPeer, V2rayMuxRequest) {
  if (!Installed("v2ray")) GTEST_SKIP() << "v2ray missing";
  for (int alter_id : {0, 4}) {
    auto server = std::make_shared<vmess::Server>(vmess::ServerOptions{});
    ASSERT_TRUE(server->SetUsers({"u"}, {kUuid}, {alter_id}));
    auto seen = std::make_shared<Seen>();
    V2rayClient v2ray;
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = testkit::ListenLoopback();
      if (!v2ray.Start(listener->ListenAddr().Endpoint().port, kUuid, alter_id, "aes-128-gcm", true)) {
        ADD_FAILURE() << v2ray.Log();
        co_return;
      }
      asio::co_spawn(ex, Serve(server, listener, seen), asio::detached);
      ConnPtr conn = co_await tu::Dial(v2ray.port);
      // No answer is read: Echo returns the mux bytes unchanged, and the test looks only at the
      // fields of the request.
      auto w = co_await conn->Write(testkit::Bytes("hello"));
      CO_ASSERT_TRUE(w);
      // A finished write shows only that the bytes left for v2ray, not that the request arrived,
      // so this polls for up to 2000 x 5 ms = 10 seconds.
      for (int i = 0; i < 2000 && seen->accepted == 0; ++i)
        co_await testkit::Sleep(std::chrono::milliseconds(5));
      (void)conn->Close();
      // The mux connection can outlive the stream it carried, so closing conn alone need not end
      // the Read in Echo.
      for (auto& c : seen->open) (void)c->Close();
      (void)listener->Close();
    });
    EXPECT_GE(seen->accepted, 1) << alter_id;
    EXPECT_EQ(seen->command, vmess::kCommandMux) << alter_id;
    EXPECT_FALSE(seen->last_dst.IsValid()) << alter_id;
  }
}

// A client with an id the service does not know is refused before any byte comes back.
TEST(VmessServerPeer, V2rayUnknownUser) {
  if (!Installed("v2ray")) GTEST_SKIP() << "v2ray missing";
  // Server and Seen serve both rounds, so the final check that nothing was accepted covers both
  // header forms.
  auto server = std::make_shared<vmess::Server>(vmess::ServerOptions{});
  ASSERT_TRUE(server->SetUsers({"u"}, {kUuid}, {4}));
  auto seen = std::make_shared<Seen>();
  for (int alter_id : {0, 4}) {
    V2rayClient v2ray;
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = testkit::ListenLoopback();
      if (!v2ray.Start(listener->ListenAddr().Endpoint().port, "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                       alter_id, "aes-128-gcm")) {
        ADD_FAILURE() << v2ray.Log();
        co_return;
      }
      asio::co_spawn(ex, Serve(server, listener, seen), asio::detached);
      ConnPtr conn = co_await tu::Dial(v2ray.port);
      auto w = co_await conn->Write(testkit::Bytes("hello"));
      CO_ASSERT_TRUE(w);
      uint8_t one[1];
      // Echo closes the carrier after the refusal, and v2ray must pass that on as an end of this
      // connection with no data.
      auto rd = co_await conn->Read(one);
      EXPECT_FALSE(rd) << alter_id;
      // Searched for rather than expected at a fixed place, because the readiness probe's
      // connection can add an entry of its own.
      EXPECT_NE(std::find(seen->errors.begin(), seen->errors.end(), "vmess: invalid user"),
                seen->errors.end())
          << alter_id;
      // Emptied so that the second round has to produce its own refusal.
      seen->errors.clear();
      (void)listener->Close();
    });
  }
  EXPECT_EQ(seen->accepted, 0);
}

}  // namespace
}  // namespace transport
