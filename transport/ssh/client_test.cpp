#include "transport/ssh/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>

#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "test/kit/conn_contract.h"
#include "test/kit/sshd.h"
#include "test/kit/temp_dir.h"
#include "transport/ssh/known_hosts.h"

namespace transport::ssh {
namespace {

namespace asio = boost::asio;

TEST(SshKeys, AuthorizedKeyLinesAndPrivateKeyMarkers) {
  testkit::TempDir dir("korvex-ssh-keys");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C me -f " + dir.File("k") + " >/dev/null").c_str()),
            0);
  const std::string pub = testkit::ReadFile(dir.Path() / "k.pub");
  const std::string b64 = pub.substr(12, pub.find(' ', 12) - 12);
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"ssh-ed25519 " + b64, true},
      {"ssh-ed25519 " + b64 + " a comment with spaces", true},
      {"no-pty,command=\"echo a b\" ssh-ed25519 " + b64 + " c", true},
      {"  ssh-ed25519\t" + b64, true},
      {"ssh-ed25519", false},
      {"ssh-ed25519 AAAA", false},
      {"ssh-rsa " + b64, false},  // the blob names another type
      {"unknown-type " + b64, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto k = ParseAuthorizedKey(c.line);
    EXPECT_EQ(k.has_value(), c.ok) << c.line;
    if (k) {
      EXPECT_EQ(k->type, "ssh-ed25519");
      EXPECT_EQ(k->base64, b64);
    } else {
      EXPECT_EQ(k.error().Text(), "parse host key :" + c.line);
    }
  }
  const std::string pem = testkit::ReadFile(dir.Path() / "k");
  EXPECT_TRUE(LooksLikePrivateKey(pem));
  EXPECT_TRUE(LooksLikePrivateKey("-----BEGIN RSA PRIVATE KEY-----\nMII..."));
  EXPECT_FALSE(LooksLikePrivateKey("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_FALSE(LooksLikePrivateKey(dir.File("k")));
  EXPECT_TRUE(ParsePrivateKey(pem, ""));
  EXPECT_FALSE(ParsePrivateKey(
      "-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n-----END OPENSSH PRIVATE KEY-----\n", ""));
}

TEST(SshKnownHosts, FirstKeyIsKeptAndAnotherIsRefused) {
  testkit::TempDir dir("korvex-ssh-known");
  const std::string file = dir.File("known_hosts");
  const HostKey a{"ssh-ed25519", "AAAAkeyA"};
  const HostKey b{"ssh-ed25519", "AAAAkeyB"};
  EXPECT_EQ(KnownHostName("example.org", 22), "example.org");
  EXPECT_EQ(KnownHostName("example.org", 2222), "[example.org]:2222");
  EXPECT_EQ(KnownHostName("::1", 22), "[::1]:22");

  EXPECT_EQ(CheckKnownHost(file, "[h]:1", a).value(), KnownHostResult::Added);
  EXPECT_EQ(CheckKnownHost(file, "[h]:1", a).value(), KnownHostResult::Known);
  auto other = CheckKnownHost(file, "[h]:1", b);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "host key mismatch, server send :ssh-ed25519 AAAAkeyB");
  // Another port is another server; comments and foreign lines are skipped.
  dir.Write("known_hosts", testkit::ReadFile(file) + "# [h]:2 ssh-ed25519 AAAAkeyA\ngarbage\n");
  EXPECT_EQ(CheckKnownHost(file, "[h]:2", b).value(), KnownHostResult::Added);
  EXPECT_EQ(
      testkit::ReadFile(file),
      "[h]:1 ssh-ed25519 AAAAkeyA\n# [h]:2 ssh-ed25519 AAAAkeyA\ngarbage\n[h]:2 ssh-ed25519 AAAAkeyB\n");
  // A file that cannot be written fails the check instead of trusting the key.
  EXPECT_FALSE(CheckKnownHost(dir.File("missing/known_hosts"), "[h]:1", a));
}

// Channels of one shared connection to sshd, each to a listener of the test whose accepted socket is
// the far end. Without an sshd peer the factory falls back to a TCP pair (and says so).
struct ChannelFactory : testkit::SocketTraits {
  struct Shared {
    std::unique_ptr<testkit::Sshd> sshd = std::make_unique<testkit::Sshd>();
    std::shared_ptr<Client> client;
  };
  // The peer stops at the process's exit; the connection is left to the exit.
  struct Holder {
    Holder() = default;
    Holder(Holder&& o) noexcept : shared(std::exchange(o.shared, nullptr)) {}
    Shared* shared = nullptr;
    ~Holder() {
      if (shared != nullptr) shared->sshd.reset();
    }
  };
  static Shared* Get() {
    static Holder holder = [] {
      Holder h;
      if (!testkit::Sshd::Unavailable().empty()) return h;
      h.shared = new Shared;
      testkit::Sshd& sshd = *h.shared->sshd;
      if (!sshd.Ready()) return h;
      auto tcp = asio::co_spawn(common::Loop(0), Dial(sshd.Port()), asio::use_future).get();
      if (!tcp) return h;
      ClientConfig cfg;
      cfg.user = sshd.User();
      cfg.host = "127.0.0.1";
      cfg.port = sshd.Port();
      cfg.password = std::make_shared<const SecretText>(sshd.Password());
      auto c = asio::co_spawn(common::Loop(0), Client::Connect(common::Context::Background(), *tcp, cfg),
                              asio::use_future)
                   .get();
      if (c) h.shared->client = *c;
      return h;
    }();
    return holder.shared != nullptr && holder.shared->client ? holder.shared : nullptr;
  }
  static common::net::Task<common::Result<common::net::ConnPtr>> Dial(uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    common::net::TcpSocket sock(ex);
    boost::system::error_code ec;
    sock.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) co_return common::Fail(common::Error("connect"));
    co_return common::net::ConnPtr(common::net::TcpConn::New(std::move(sock)));
  }

  static testkit::StreamPair Make(const asio::any_io_executor& ex) {
    Shared* shared = Get();
    if (shared == nullptr) {
      std::cerr << "no sshd peer: the contract runs over a TCP pair\n";
      auto [a, b] = testkit::ConnPair(ex);
      return {a, b};
    }
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    auto ch = asio::co_spawn(common::Loop(1 % common::LoopCount()),
                             shared->client->OpenChannel(common::Context::Background(), "127.0.0.1", port),
                             asio::use_future)
                  .get();
    if (!ch) {
      // The case fails with sshd's account of it instead of running on a stream that does not exist.
      ADD_FAILURE() << ch.error().Text() << "\nsshd log:\n" << shared->sshd->Log();
      auto [a, b] = testkit::ConnPair(ex);
      return {a, b};
    }
    common::net::TcpSocket peer(ex);
    acceptor.accept(peer);
    return {*ch, common::net::TcpConn::New(std::move(peer))};
  }
};

}  // namespace
}  // namespace transport::ssh

namespace testkit {
INSTANTIATE_TYPED_TEST_SUITE_P(SshChannel, ConnContract, ::testing::Types<transport::ssh::ChannelFactory>);
}  // namespace testkit
