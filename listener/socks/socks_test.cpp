#include "listener/socks/socks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"

namespace listener::socks {
namespace {

using testutil::Curl;
using testutil::RunTask;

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
  auto users = Start(auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}, {"id4", ""}})));
  testutil::DirectTunnel();
  const std::string by_ip = nginx->Url("/hello");
  const std::string by_name =
      "http://" + std::string(testutil::kOriginName) + ":" + std::to_string(nginx->port) + "/hello";
  struct Case {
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
    bool names =
        c.proxy.find("socks4a") != std::string::npos || c.proxy.find("hostname") != std::string::npos;
    std::string out = Curl(c.proxy + port + " " + (names ? by_name : by_ip));
    if (c.want.empty()) {
      EXPECT_EQ(out.find("hello from nginx"), std::string::npos) << c.proxy;
    } else {
      EXPECT_EQ(out, c.want) << c.proxy;
    }
  }
}

int Connect(const std::string& addr) {
  auto ap = *common::AddrPort::Parse(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(SocksServer, OtherFirstByteClosedWithoutReply) {
  testutil::LoopbackLan lan;
  auto l = Start(auth::NewAuthStore(nullptr));
  int fd = Connect(l->Address());
  const char req[] = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(fd, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
  char b;
  EXPECT_EQ(::read(fd, &b, 1), 0);
  ::close(fd);
}

// A DNS query for a.test, type A.
std::vector<uint8_t> Query(uint16_t id) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const uint8_t name[] = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  q.insert(q.end(), name, name + sizeof name);
  return q;
}

int UdpFrom(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Sends a SOCKS5 UDP datagram for 127.0.0.1:dns_port and returns the reply (empty on time-out).
std::vector<uint8_t> Exchange(int fd, uint16_t relay_port, uint16_t dns_port, uint16_t id, int timeout_ms) {
  std::vector<uint8_t> dgram = {
      0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(dns_port >> 8), static_cast<uint8_t>(dns_port)};
  auto q = Query(id);
  dgram.insert(dgram.end(), q.begin(), q.end());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> buf(2048);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

TEST(SocksServer, UdpRelayOnlyForAssociatedSources) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
  testkit::Dnsmasq dns("10.1.2.3 a.test\n");
  ASSERT_TRUE(dns.WaitReady());
  testutil::LoopbackLan lan;
  auto store = auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}}));
  auto tcp = Start(store);
  auto udp = RunTask(NewUDP(tcp->Address(), testutil::DirectTunnel(), {}, {store, tcp->Assocs()}));
  ASSERT_TRUE(udp) << udp.error().Text();
  uint16_t relay = common::AddrPort::Parse(tcp->Address())->Port();

  int stranger = UdpFrom("127.0.0.2");
  int client = UdpFrom("127.0.0.1");
  // Without any association nothing is relayed.
  EXPECT_TRUE(Exchange(client, relay, dns.Port(), 1, 300).empty());

  int ctl = Connect(tcp->Address());
  const uint8_t hello[] = {5,   1,   2, 1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a',
                           's', 's', 5, 3, 0, 1,   0,   0,   0,   0, 0,   0};
  ASSERT_EQ(::write(ctl, hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
  uint8_t reply[2 + 2 + 10];
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::read(ctl, reply + got, sizeof reply - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(reply[1], 2);  // user/password chosen
  EXPECT_EQ(reply[3], 0);  // login accepted
  EXPECT_EQ(reply[5], 0);  // associate granted

  auto answer = Exchange(client, relay, dns.Port(), 7, 5000);
  ASSERT_GT(answer.size(), 10u + 12u);
  EXPECT_EQ(answer[3], 1);                              // reply framed with an IPv4 source
  EXPECT_EQ((answer[8] << 8) | answer[9], dns.Port());  // ... the DNS server's
  EXPECT_EQ((answer[10] << 8) | answer[11], 7);         // DNS id
  const uint8_t ip[] = {10, 1, 2, 3};
  EXPECT_TRUE(std::search(answer.begin(), answer.end(), ip, ip + 4) != answer.end());

  EXPECT_TRUE(Exchange(stranger, relay, dns.Port(), 8, 300).empty());

  ::close(ctl);
  ::close(client);
  ::close(stranger);
}

}  // namespace
}  // namespace listener::socks
