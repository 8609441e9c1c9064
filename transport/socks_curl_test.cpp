// The SOCKS4 and SOCKS5 server handshakes as curl meets them: a small listener built on them relays
// to a local HTTP server.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/net/bufio.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "transport/socks4/server.h"
#include "transport/socks5/server.h"

namespace transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kBody = "hello through socks";

// Answers one request per connection. The request is read up to its blank line and otherwise
// ignored; the socket closes when the coroutine ends, as the Connection header announces.
asio::awaitable<void> ServeHttp(tcp::socket s) {
  asio::streambuf req;
  co_await asio::async_read_until(s, req, "\r\n\r\n", asio::use_awaitable);
  std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 kBody.size(), kBody);
  co_await asio::async_write(s, asio::buffer(resp), asio::use_awaitable);
}

// What the listener saw of each request.
struct Seen {
  // Host and port as text; empty after a failed SOCKS5 handshake, but kept as reported after a
  // failed SOCKS4 one.
  std::string target;
  std::string user;
  // Empty when the handshake succeeded.
  std::string err;
};

// One thread runs all the listeners and relays while the test's own thread blocks in curl.
// Handshake results cross between the two through seen_, under mu_.
class SocksCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves thread_ unstarted, which TearDown recognises by its not being joinable.
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl missing";
    http_port_ = Listen(http_, [](tcp::socket s) { return ServeHttp(std::move(s)); });
    open_port_ = Listen(open_, [this](tcp::socket s) { return ServeSocks(std::move(s), nullptr); });
    auth_port_ = Listen(auth_, [this](tcp::socket s) { return ServeSocks(std::move(s), table_.get()); });
    // Started last, so the acceptors and ports are set up before another thread can use them.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    // The acceptors are in use on the io thread, so they are closed there. Closing ends each
    // pending accept with an error, which stops its loop; once the work guard is gone too, run()
    // returns when the remaining connections finish, and join waits for that.
    asio::post(io_, [this] {
      http_.close();
      open_.close();
      auth_.close();
    });
    work_.reset();
    thread_.join();
  }

  // Port 0 lets the system choose a free one, which is then read back. The socket is already
  // listening on return, so a client may connect before the accept loop first runs.
  template <typename Serve>
  uint16_t Listen(tcp::acceptor& acc, Serve serve) {
    acc.open(tcp::v4());
    acc.bind({asio::ip::address_v4::loopback(), 0});
    acc.listen();
    common::SpawnOn(io_, Accept(acc, std::move(serve)));
    return acc.local_endpoint().port();
  }
  template <typename Serve>
  asio::awaitable<void> Accept(tcp::acceptor& acc, Serve serve) {
    for (;;) {
      boost::system::error_code ec;
      // The error goes into ec instead of being thrown, so closing the acceptor ends the loop
      // quietly.
      tcp::socket s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a long relay does not hold up the next accept.
      common::SpawnOn(io_, serve(std::move(s)));
    }
  }

  void Record(Seen s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    seen_cv_.notify_all();
  }

  // The listener: the first byte picks the protocol; names other than localhost are not served.
  asio::awaitable<void> ServeSocks(tcp::socket s, const socks5::Authenticator* auth) {
    // Buffering allows the peek below: the version byte is examined but stays for the handshake to
    // read.
    auto conn = common::net::NewBufferedConn(common::net::TcpConn::New(common::net::TcpSocket(std::move(s))));
    auto first = co_await conn->Peek(1);
    if (first.err) co_return;
    std::optional<socks5::Addr> target;
    if (first.data[0] == 5) {
      auto r = co_await socks5::ServerHandshake(conn, auth);
      // Recorded before the target is moved out below, and before a failure returns, so refused
      // logins are seen too.
      Record({r.err ? "" : r.target.String(), r.user, r.err ? r.err->Text() : ""});
      if (r.err) co_return;
      target = std::move(r.target);
    } else {
      auto r = co_await socks4::ServerHandshake(conn, auth);
      // Unlike the SOCKS5 branch, the address is recorded even on failure; the refused user id
      // case expects it.
      Record({r.address, r.user_id, r.err ? r.err->Text() : ""});
      if (r.err) co_return;
      target = socks5::ParseAddr(r.address);
      if (!target) co_return;
    }
    // Without an IP address the target is taken as a name.
    auto ap = target->UDPAddr();
    if (!ap) {
      auto host = socks5::AddrString(*target);
      if (!host.starts_with("localhost:")) co_return;
      // The prefix "localhost:" has 10 characters, so "localhost:8080" leaves "8080". The name
      // maps to the IPv4 loopback because the HTTP listener is bound there.
      ap = common::AddrPort(common::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(std::stoi(host.substr(10))));
    }
    tcp::socket up(io_);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint to(asio::ip::make_address(ap->Addr().String()), ap->Port());
    co_await up.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto upstream = common::net::TcpConn::New(common::net::TcpSocket(std::move(up)));
    // The relay uses the buffered connection, since request bytes may have been buffered along
    // with the handshake.
    co_await common::net::Relay(conn, std::move(upstream));
  }

  struct CurlResult {
    // Stays -1 when the command cannot be started or does not exit normally.
    int exit = -1;
    std::string out;
  };
  // Blocks until curl ends, at most about 20 seconds by its -m option. The arguments pass through
  // a shell unquoted, so they must hold no characters special to it.
  CurlResult Curl(const std::string& args) {
    std::string cmd = "curl -s -m 20 " + args + " 2>/dev/null";
    CurlResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  // The listener may record after curl has seen the reply and gone.
  std::vector<Seen> TakeSeen() {
    std::unique_lock lock(mu_);
    // On a timeout the result is empty, and the caller's size check fails instead of the test
    // hanging.
    seen_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !seen_.empty(); });
    // Leaves the list empty, so the next case waits for its own record.
    return std::exchange(seen_, {});
  }

  // Declared before the acceptors, so it is destroyed after them.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  tcp::acceptor http_{io_}, open_{io_}, auth_{io_};
  uint16_t http_port_ = 0, open_port_ = 0, auth_port_ = 0;
  // SOCKS4 carries a user id but no password: the cases expect "idonly", whose password is empty,
  // to pass and "user" to be refused.
  std::shared_ptr<const socks5::Authenticator> table_ =
      socks5::NewAuthenticator({{"user", "pass"}, {"idonly", ""}});
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable seen_cv_;
  std::vector<Seen> seen_;
};

TEST_F(SocksCurl, CurlThroughTheHandshakes) {
  const std::string ip_url = fmt::format(" http://127.0.0.1:{}/", http_port_);
  const std::string name_url = fmt::format(" http://localhost:{}/", http_port_);
  const std::string ip_target = fmt::format("127.0.0.1:{}", http_port_);
  const std::string name_target = fmt::format("localhost:{}", http_port_);
  struct Case {
    std::string name;
    std::string args;
    bool ok;
    Seen seen;
  };
  auto open = [&](std::string opt) { return fmt::format("{} 127.0.0.1:{}", opt, open_port_); };
  auto authed = [&](std::string opt) { return fmt::format("{} 127.0.0.1:{}", opt, auth_port_); };
  // With --socks5 and --socks4 curl is given an IP address, while --socks5-hostname and --socks4a
  // hand the name to the proxy, so the expected target differs.
  const std::vector<Case> cases = {
      {"socks5", open("--socks5") + ip_url, true, {ip_target, "", ""}},
      {"socks5 hostname", open("--socks5-hostname") + name_url, true, {name_target, "", ""}},
      {"socks4", open("--socks4") + ip_url, true, {ip_target, "", ""}},
      {"socks4a", open("--socks4a") + name_url, true, {name_target, "", ""}},
      {"socks5 login",
       authed("--socks5-hostname") + " -U user:pass" + name_url,
       true,
       {name_target, "user", ""}},
      {"socks5 wrong password",
       authed("--socks5") + " -U user:passX" + ip_url,
       false,
       {"", "user", "auth failed"}},
      {"socks5 unknown user",
       authed("--socks5") + " -U nobody:pass" + ip_url,
       false,
       {"", "nobody", "auth failed"}},
      // curl offers no authentication beside its login; a server without users takes that.
      {"socks5 login, no users", open("--socks5") + " -U any:thing" + ip_url, true, {ip_target, "", ""}},
      {"socks4 user id", authed("--socks4") + " -U idonly:" + ip_url, true, {ip_target, "idonly", ""}},
      {"socks4a refused user id",
       authed("--socks4a") + " -U user:pass" + name_url,
       false,
       {name_target, "user",
        "request rejected because the client program and identd report different user-ids"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Curl(c.args);
    if (c.ok) {
      EXPECT_EQ(r.exit, 0);
      EXPECT_EQ(r.out, kBody);
    } else {
      EXPECT_NE(r.exit, 0);
      EXPECT_EQ(r.out, "");
    }
    auto seen = TakeSeen();
    // One connection is expected per case. A missing record stops the whole test, so a late one
    // cannot be mistaken for the next case's.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.seen.target);
    EXPECT_EQ(seen[0].user, c.seen.user);
    EXPECT_EQ(seen[0].err, c.seen.err);
  }
}

}  // namespace
}  // namespace transport
