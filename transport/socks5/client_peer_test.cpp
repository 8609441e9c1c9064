// The SOCKS5 client against real servers: dante (with a user) and microsocks, on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/net/tcp_conn.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/socks5/client.h"
#include "transport/socks5/server_handshaker.h"

extern char** environ;

namespace transport::socks5 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testkit::RunTask;

// A program in a process group of its own, output to `log`; the group is ended when destroyed.
class Peer {
 public:
  Peer(std::vector<std::string> args, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Peer() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts on the port.
bool WaitListening(asio::io_context& io, uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A fixture directory every user can read, so that a peer in another user namespace sees it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvex-socks-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    fs::permissions(path_ / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  }

 private:
  fs::path path_;
};

// The destination: greets, then echoes one line.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io) : acc_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acc_.get_executor(), Echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(tcp::socket s) {
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(std::string_view("ready\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
    std::array<char, 5> ping;
    co_await asio::async_read(s, asio::buffer(ping), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(ping), asio::redirect_error(asio::use_awaitable, ec));
  }
  tcp::acceptor acc_;
};

std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

class Socks5ClientPeer : public ::testing::Test {
 protected:
  // Dials the proxy and negotiates CONNECT to `target`.
  common::Result<Addr> Dial(uint16_t proxy, const std::string& target, const SocksUser* user) {
    tcp::socket s(io_);
    s.connect({asio::ip::address_v4::loopback(), proxy});
    conn_ = common::net::TcpConn::New(common::net::TcpSocket(std::move(s)));
    auto t = *ParseAddr(target);
    return RunTask(io_, ClientHandshake(*conn_, t, CmdConnect, user));
  }

  // The echo server's greeting and echo, through the negotiated stream.
  void ExpectRelayed() {
    std::array<uint8_t, 6> greeting;
    std::array<uint8_t, 5> echo;
    auto read_full = [this](std::span<uint8_t> b) -> common::net::Task<common::Result<void>> {
      size_t got = 0;
      while (got < b.size()) {
        auto r = co_await conn_->Read(b.subspan(got));
        if (!r) co_return common::Fail(r.error());
        got += *r;
      }
      co_return common::Result<void>{};
    };
    ASSERT_TRUE(RunTask(io_, read_full(greeting)));
    EXPECT_EQ(Text(greeting), "ready\n");
    const std::string ping = "ping!";
    ASSERT_TRUE(RunTask(io_, conn_->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()})));
    ASSERT_TRUE(RunTask(io_, read_full(echo)));
    EXPECT_EQ(Text(echo), ping);
  }

  void ExpectRefused(const common::Result<Addr>& r) {
    ASSERT_FALSE(r);
    auto code = ReplyCodeOf(r.error());
    ASSERT_TRUE(code) << r.error().Text();
    EXPECT_EQ(*code, 5) << r.error().Text();  // connection refused
  }

  asio::io_context io_;
  EchoServer echo_{io_};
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
  Peer dante({"unshare", "-Urm", "sh", "-c",
              fmt::format("mount --bind {0}/passwd /etc/passwd && mount --bind {0}/shadow /etc/shadow && "
                          "exec /usr/sbin/danted -f {0}/danted.conf -p {0}/danted.pid",
                          d)},
             dir.Path() / "danted.log");
  if (!WaitListening(io_, port)) {
    std::ifstream log(dir.Path() / "danted.log");
    FAIL() << "dante did not start: " << std::string(std::istreambuf_iterator<char>(log), {});
  }

  SocksUser user{"socksuser", "secret-pass"};
  auto ok = Dial(port, fmt::format("127.0.0.1:{}", echo_.Port()), &user);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->UDPAddr()) << ok->String();
  ExpectRelayed();

  SocksUser wrong{"socksuser", "secret-pasS"};
  auto bad = Dial(port, fmt::format("127.0.0.1:{}", echo_.Port()), &wrong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrRejectedUserPass)) << bad.error().Text();

  auto anonymous = Dial(port, fmt::format("127.0.0.1:{}", echo_.Port()), nullptr);
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(anonymous.error().Is(ErrNeedAuth)) << anonymous.error().Text();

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
  ASSERT_TRUE(WaitListening(io_, open_port));
  ASSERT_TRUE(WaitListening(io_, auth_port));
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
