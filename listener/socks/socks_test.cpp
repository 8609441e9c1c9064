/*
 * Runs a SOCKS listener on loopback against real clients: curl for TCP, and raw sockets for UDP
 * and for bytes curl would not send. Each test gets a listener from Start, reads back the port the
 * kernel chose, and compares what the client receives with what the user store and the address
 * lists permit. The UDP tests add a relay on the TCP listener's own port number and give it the
 * same store and that listener's associations, so a login over TCP decides whose datagrams are
 * relayed.
 */
#include "listener/socks/socks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "listener/serve/server_testutil.h"
#include "listener/socks/socks_testutil.h"
#include "test/kit/dnsmasq.h"

namespace listener::socks {
namespace {

using testutil::Curl;
using testutil::RunTask;
using namespace socks_testutil;

// Port 0 lets the kernel pick a free port, so callers must take the real one from Address(). The
// store decides who gets in: one built from a null authenticator admits clients without a login.
std::unique_ptr<Listener> Start(auth::AuthStorePtr store) {
  config::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = std::move(store);
  auto l = RunTask(NewWithConfig(cfg, testutil::DirectTunnel()));
  EXPECT_TRUE(l) << l.error().Text();
  return std::move(*l);
}

TEST(SocksServer, CurlThroughEveryVersion) {
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  testutil::LoopbackLan lan;
  auto open = Start(auth::NewAuthStore(nullptr));
  // SOCKS4 carries a user id but has no password field. An empty password therefore lets id4 in
  // over SOCKS4a, while user, who has a password, is refused there.
  auto users = Start(auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}, {"id4", ""}})));
  testutil::DirectTunnel();
  const std::string by_ip = nginx->Url("/hello");
  const std::string by_name =
      "http://" + std::string(testutil::kOriginName) + ":" + std::to_string(nginx->port) + "/hello";
  struct Case {
    // The curl option and the proxy address up to its colon; the loop appends the port. An empty
    // `want` marks a login that has to be refused.
    std::string proxy;
    const Listener* l;
    std::string want;
  } cases[] = {
      {"--socks4 127.0.0.1:", open.get(), "hello from nginx\n"},
      {"--socks4a 127.0.0.1:", open.get(), "hello from nginx\n"},
      {"--socks5 127.0.0.1:", open.get(), "hello from nginx\n"},
      {"--socks5-hostname 127.0.0.1:", open.get(), "hello from nginx\n"},
      {"--socks5 user:pass@127.0.0.1:", users.get(), "hello from nginx\n"},
      {"--socks5-hostname user:pass@127.0.0.1:", users.get(), "hello from nginx\n"},
      {"--socks4a id4@127.0.0.1:", users.get(), "hello from nginx\n"},
      {"--socks5 user:bad@127.0.0.1:", users.get(), ""},
      {"--socks5 127.0.0.1:", users.get(), ""},       // no credentials offered
      {"--socks4 user@127.0.0.1:", users.get(), ""},  // password-protected user over SOCKS4
  };
  for (const auto& c : cases) {
    std::string port = c.l->Address().substr(c.l->Address().rfind(':') + 1);
    // With socks4a and socks5-hostname the proxy resolves the name. With plain socks4 and socks5
    // curl resolves it itself, so those cases get the URL by address and need no local lookup of
    // the origin name.
    bool names =
        c.proxy.find("socks4a") != std::string::npos || c.proxy.find("hostname") != std::string::npos;
    std::string out = Curl(c.proxy + port + " " + (names ? by_name : by_ip));
    // What curl prints for a refused login is left open; only the page itself must be absent.
    if (c.want.empty()) {
      EXPECT_EQ(out.find("hello from nginx"), std::string::npos) << c.proxy;
    } else {
      EXPECT_EQ(out, c.want) << c.proxy;
    }
  }
}

// The LAN lists and the skip-authentication prefixes apply to every client of a default listener.
TEST(SocksServer, CurlFromListedAddresses) {
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  testutil::LoopbackLan lan;
  // A /32 prefix covers one address, so the loopback address that curl binds to decides which rule
  // a case meets.
  listener::auth::SetDisAllowedIPs({*common::Prefix::Parse("127.0.0.9/32")});
  listener::auth::SetSkipAuthPrefixes({*common::Prefix::Parse("127.0.0.2/32")});
  auto users = Start(auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}})));
  const std::string port = users->Address().substr(users->Address().rfind(':') + 1);
  struct Case {
    const char* from;
    const char* credentials;
    bool served;
  } cases[] = {
      {"127.0.0.1", "", false},            // the listener has users
      {"127.0.0.1", "user:pass@", true},   // ... who may come in
      {"127.0.0.2", "", true},             // skip-auth prefix
      {"127.0.0.9", "user:pass@", false},  // disallowed, whatever it offers
  };
  for (const auto& c : cases) {
    // The --interface option binds curl's source address, which is the client address the listener
    // judges.
    std::string out = Curl(std::string("--interface ") + c.from + " --socks5 " + c.credentials +
                           "127.0.0.1:" + port + " " + nginx->Url("/hello"));
    EXPECT_EQ(out.find("hello from nginx") != std::string::npos, c.served) << c.from << ": " << out;
  }
}

// The request starts with G, byte 0x47, which is neither SOCKS version 4 nor 5.
TEST(SocksServer, OtherFirstByteClosedWithoutReply) {
  testutil::LoopbackLan lan;
  auto l = Start(auth::NewAuthStore(nullptr));
  int fd = Connect(l->Address());
  const char req[] = "GET / HTTP/1.1\r\n\r\n";
  // The array ends in a NUL that is no part of the request, hence the minus one.
  ASSERT_EQ(::write(fd, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
  char b;
  // Zero means the server ended the stream in order. A reply byte would give 1, and a reset or the
  // receive time-out set by Connect would give -1, so both fail here.
  EXPECT_EQ(::read(fd, &b, 1), 0);
  ::close(fd);
}

TEST(SocksServer, UdpRelayOnlyForAssociatedSources) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  testkit::Dnsmasq dns("10.1.2.3 a.test\n");
  ASSERT_TRUE(dns.WaitReady());
  testutil::LoopbackLan lan;
  auto store = auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}}));
  auto tcp = Start(store);
  // The relay needs the associations of this very listener: they are how the login made by
  // Associate below opens the relay to a client's address.
  auto udp = RunTask(NewUDP(tcp->Address(), testutil::DirectTunnel(), {}, {store, tcp->Assocs()}));
  ASSERT_TRUE(udp) << udp.error().Text();
  uint16_t relay = common::AddrPort::Parse(tcp->Address())->Port();

  int stranger = UdpFrom("127.0.0.2");
  int client = UdpFrom("127.0.0.1");
  // Without any association nothing is relayed.
  EXPECT_TRUE(Exchange(client, relay, dns.Port(), 1, 300).empty());

  int ctl = Associate(tcp->Address());

  auto answer = Exchange(client, relay, dns.Port(), 7, 5000);
  // Ten bytes of SOCKS5 header with an IPv4 address, then the twelve-byte DNS header. A longer
  // reply has a DNS body and keeps the indexes below in range.
  ASSERT_GT(answer.size(), 10u + 12u);
  EXPECT_EQ(answer[3], 1);                              // reply framed with an IPv4 source
  // Ports travel high byte first: bytes 20 and 233 give (20 << 8) | 233 = 5353.
  EXPECT_EQ((answer[8] << 8) | answer[9], dns.Port());  // ... the DNS server's
  EXPECT_EQ((answer[10] << 8) | answer[11], 7);         // DNS id
  const uint8_t ip[] = {10, 1, 2, 3};
  EXPECT_TRUE(std::search(answer.begin(), answer.end(), ip, ip + 4) != answer.end());

  EXPECT_TRUE(Exchange(stranger, relay, dns.Port(), 8, 300).empty());

  // Once the control connection ends, the client's datagrams are dropped again.
  ::close(ctl);
  // Answers come back fast while the server has not yet seen the close: the wait is bounded in time,
  // not in tries.
  bool dropped = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dropped && std::chrono::steady_clock::now() < until) {
    // An unanswered try takes its 200 ms and ends the loop; an answered one leads straight to the
    // next try.
    dropped = Exchange(client, relay, dns.Port(), 9, 200).empty();
  }
  EXPECT_TRUE(dropped);
  ::close(client);
  ::close(stranger);
}

// No control connection is opened here, so admission rests on the source address and on whether
// the store has users.
TEST(SocksServer, UdpRelayAdmitsSourcesByTheLanLists) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  testkit::Dnsmasq dns("10.1.2.3 a.test\n");
  ASSERT_TRUE(dns.WaitReady());
  testutil::LoopbackLan lan;
  listener::auth::SetDisAllowedIPs({*common::Prefix::Parse("127.0.0.9/32")});
  listener::auth::SetSkipAuthPrefixes({*common::Prefix::Parse("127.0.0.2/32")});
  auto users = auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}}));
  struct Case {
    const char* name;
    auth::AuthStorePtr store;
    const char* from;
    bool answered;
  } cases[] = {
      {"skip-auth source needs no association", users, "127.0.0.2", true},
      {"disallowed source", users, "127.0.0.9", false},
      {"no users: any allowed source", auth::NilAuthStore(), "127.0.0.1", true},
      {"no users: disallowed source", auth::NilAuthStore(), "127.0.0.9", false},
  };
  // Incremented before use, so the cases send the DNS ids 21 to 24.
  uint16_t id = 20;
  for (const auto& c : cases) {
    auto tcp = Start(c.store);
    auto udp = RunTask(NewUDP(tcp->Address(), testutil::DirectTunnel(), {}, {c.store, tcp->Assocs()}));
    ASSERT_TRUE(udp) << udp.error().Text();
    uint16_t relay = common::AddrPort::Parse(tcp->Address())->Port();
    int fd = UdpFrom(c.from);
    // The five seconds are only an upper limit, as an answer ends the wait at once; a case that
    // expects silence waits its whole 300 ms.
    auto answer = Exchange(fd, relay, dns.Port(), ++id, c.answered ? 5000 : 300);
    EXPECT_EQ(!answer.empty(), c.answered) << c.name;
    ::close(fd);
  }
}

}  // namespace
}  // namespace listener::socks
