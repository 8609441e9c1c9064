// The SOCKS5 client against real servers: dante (with a user) and microsocks, on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "common/net/tcp_conn.h"
#include "test/kit/echo_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "test/kit/temp_dir.h"
#include "transport/socks5/client.h"
#include "transport/socks5/server_handshaker.h"

namespace transport::socks5 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testkit::EchoServer;
using testkit::Peer;
using testkit::RunTask;
using testkit::TempDir;
using testkit::WaitListening;

std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// The tests run on one io_context and one echo server that live as long as the fixture. Each Dial
// replaces conn_, so ExpectRelayed speaks through the connection dialled last and has to run
// before the next Dial.
class Socks5ClientPeer : public ::testing::Test {
 protected:
  // Dials the proxy and negotiates CONNECT to `target`.
  common::Result<Addr> Dial(uint16_t proxy, const std::string& target, const SocksUser* user) {
    tcp::socket s(io_);
    // This connect blocks and throws when nobody listens on the port, so a test must wait for its
    // server with WaitListening before the first Dial.
    s.connect({asio::ip::address_v4::loopback(), proxy});
    conn_ = common::net::TcpConn::New(common::net::TcpSocket(std::move(s)));
    // The parse result is dereferenced unchecked, so `target` has to be a well-formed host:port.
    // Holding it in a local keeps the bytes behind the AddrView alive until RunTask returns.
    auto t = *ParseAddr(target);
    return RunTask(io_, ClientHandshake(*conn_, t, CmdConnect, user));
  }

  // The echo server's greeting and echo, through the negotiated stream.
  void ExpectRelayed() {
    std::array<uint8_t, 6> greeting;
    std::array<uint8_t, 5> echo;
    // One Read may deliver only part of the span, so this goes on at offset `got` until the span
    // is full; an error, end of stream included, ends it early.
    auto read_full = [this](std::span<uint8_t> b) -> common::net::Task<common::Result<void>> {
      size_t got = 0;
      while (got < b.size()) {
        auto r = co_await conn_->Read(b.subspan(got));
        if (!r) co_return common::Fail(r.error());
        got += *r;
      }
      co_return common::Result<void>{};
    };
    // The greeting comes straight after the proxy's reply. Had the handshake read past that reply,
    // the first letters of "ready\n" would be missing here.
    ASSERT_TRUE(RunTask(io_, read_full(greeting)));
    EXPECT_EQ(Text(greeting), "ready\n");
    const std::string ping = "ping!";
    ASSERT_TRUE(RunTask(io_, conn_->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()})));
    ASSERT_TRUE(RunTask(io_, read_full(echo)));
    EXPECT_EQ(Text(echo), ping);
  }

  // A refusal must carry a SOCKS reply code; an error without one stops at the second assertion.
  // The ASSERT macros return only from this helper, so the calling test goes on after a failure.
  void ExpectRefused(const common::Result<Addr>& r) {
    ASSERT_FALSE(r);
    auto code = ReplyCodeOf(r.error());
    ASSERT_TRUE(code) << r.error().Text();
    EXPECT_EQ(*code, 5) << r.error().Text();  // connection refused
  }

  asio::io_context io_;
  EchoServer echo_{"ready\n"};  // the destination: greets, then echoes
  common::net::ConnPtr conn_;
};

TEST_F(Socks5ClientPeer, DanteWithUser) {
  if (access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "dante-server missing";
  // dante checks logins against the system's user database: it runs in namespaces of its own where a
  // fixture user database stands in for it.
  if (system("unshare -Urm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespaces";
  TempDir dir;
  const uint16_t port = testkit::FreeLoopbackPort();
  // The hash of "secret-pass" (SHA-512 crypt, fixed salt).
  dir.Write("passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "socksuser:x:0:0::/nonexistent:/usr/sbin/nologin\n");
  dir.Write(
      "shadow",
      "root:*:19000:0:99999:7:::\n"
      "socksuser:$6$korvexsalt$Y4kCftCsEhOp9gc8XvZ2J.Cz1L0M6KyGdHSmZXf8kSs6zADiBVa2FeuAvyK2YuSNkrk1osjR3AiSmu"
      "uywLWRY/:19000:0:99999:7:::\n");
  // Doubled braces are fmt's escape for literal ones; only the lone pair takes the port.
  // `socksmethod: username` makes the login mandatory, which the anonymous dial below relies on.
  dir.Write("danted.conf", fmt::format("logoutput: stderr\n"
                                       "internal: 127.0.0.1 port = {}\n"
                                       "external: 127.0.0.1\n"
                                       "clientmethod: none\n"
                                       "socksmethod: username\n"
                                       "user.privileged: root\n"
                                       "user.unprivileged: root\n"
                                       "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
                                       "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}\n",
                                       port));
  const std::string d = dir.Path().string();
  // unshare maps the caller to root in a new user namespace and gives it a private mount
  // namespace, so the bind mounts over /etc/passwd and /etc/shadow are not seen by the rest of the
  // system. exec replaces the shell, so the process started here becomes dante itself.
  Peer dante({"unshare", "-Urm", "sh", "-c",
              fmt::format("mount --bind {0}/passwd /etc/passwd && mount --bind {0}/shadow /etc/shadow && "
                          "exec /usr/sbin/danted -f {0}/danted.conf -p {0}/danted.pid",
                          d)},
             dir.Path() / "danted.log");
  if (!WaitListening(port)) {
    std::ifstream log(dir.Path() / "danted.log");
    FAIL() << "dante did not start: " << std::string(std::istreambuf_iterator<char>(log), {});
  }

  SocksUser user{"socksuser", "secret-pass"};
  auto ok = Dial(port, fmt::format("127.0.0.1:{}", echo_.Port()), &user);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->UDPAddr()) << ok->String();
  ExpectRelayed();

  // Differs from the right password only in the case of its last letter.
  SocksUser wrong{"socksuser", "secret-pasS"};
  auto bad = Dial(port, fmt::format("127.0.0.1:{}", echo_.Port()), &wrong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrRejectedUserPass)) << bad.error().Text();

  // Without a user the client offers only the no-login method, which dante turns down; hence
  // ErrNeedAuth and not ErrAuthFailed, which stands for a server that picks the login method
  // anyway.
  auto anonymous = Dial(port, fmt::format("127.0.0.1:{}", echo_.Port()), nullptr);
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(anonymous.error().Is(ErrNeedAuth)) << anonymous.error().Text();

  // The login is right here, so the failure comes from the destination: nothing is expected to
  // listen on a freshly picked port.
  ExpectRefused(Dial(port, fmt::format("127.0.0.1:{}", testkit::FreeLoopbackPort()), &user));
}

TEST_F(Socks5ClientPeer, Microsocks) {
  if (access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks missing";
  TempDir dir;
  const uint16_t open_port = testkit::FreeLoopbackPort();
  Peer open({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)},
            dir.Path() / "open.log");
  const uint16_t auth_port = testkit::FreeLoopbackPort();
  Peer authed(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "u1", "-P", "p1"},
      dir.Path() / "auth.log");
  ASSERT_TRUE(WaitListening(open_port));
  ASSERT_TRUE(WaitListening(auth_port));
  const std::string target = fmt::format("127.0.0.1:{}", echo_.Port());

  auto ok = Dial(open_port, target, nullptr);
  ASSERT_TRUE(ok) << ok.error().Text();
  ExpectRelayed();
  ExpectRefused(Dial(open_port, fmt::format("127.0.0.1:{}", testkit::FreeLoopbackPort()), nullptr));

  SocksUser user{"u1", "p1"};
  auto login = Dial(auth_port, target, &user);
  ASSERT_TRUE(login) << login.error().Text();
  ExpectRelayed();
  SocksUser wrong{"u1", "p2"};
  auto bad = Dial(auth_port, target, &wrong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrRejectedUserPass)) << bad.error().Text();
  auto anonymous = Dial(auth_port, target, nullptr);
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(anonymous.error().Is(ErrNeedAuth)) << anonymous.error().Text();
}

}  // namespace
}  // namespace transport::socks5
