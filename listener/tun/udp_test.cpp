// The TUN stacks' UDP sessions: the table on its own with chosen times, then raw packets through a
// stack over a socket pair, with the dispatcher dialling real UDP sockets on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "listener/tun/stack_testutil.h"
#include "listener/tun/udp_nat.h"

namespace listener::tun {
namespace {

using testutil::StackOverPair;

using namespace std::chrono_literals;
using Reply = UdpNat::Reply;

common::AddrPort AP(const char* s) { return *common::AddrPort::Parse(s); }

TEST(TunUdpNat, EndpointIndependentTakesEveryRemoteUntilIdle) {
  const UdpNat::Clock::time_point t0{};
  UdpNat nat(true, 60s);
  const auto client = AP("198.18.0.1:40000"), a = AP("10.0.0.1:53"), b = AP("10.0.0.2:9");
  ASSERT_TRUE(nat.Outbound(client, a, t0));
  EXPECT_EQ(nat.Inbound(client, b, t0 + 1s), Reply::Deliver);  // a remote never sent to
  EXPECT_EQ(nat.Inbound(AP("198.18.0.1:40001"), a, t0 + 1s), Reply::Ended);
  // Replies keep the session alive: idle is counted from the last traffic either way.
  EXPECT_EQ(nat.Inbound(client, a, t0 + 59s), Reply::Deliver);
  EXPECT_EQ(nat.Inbound(client, a, t0 + 118s), Reply::Deliver);
  EXPECT_EQ(nat.Inbound(client, a, t0 + 178s), Reply::Ended);
  EXPECT_EQ(nat.Size(), 0u);
  // A new datagram opens the session again.
  ASSERT_TRUE(nat.Outbound(client, b, t0 + 200s));
  EXPECT_EQ(nat.Inbound(client, a, t0 + 200s), Reply::Deliver);
  EXPECT_EQ(nat.Size(), 1u);
}

TEST(TunUdpNat, EndpointDependentTakesOnlyTheRemotesSentTo) {
  const UdpNat::Clock::time_point t0{};
  UdpNat nat(false, 60s);
  const auto client = AP("198.18.0.1:40000"), a = AP("10.0.0.1:53"), b = AP("10.0.0.2:9");
  ASSERT_TRUE(nat.Outbound(client, a, t0));
  EXPECT_EQ(nat.Inbound(client, b, t0), Reply::Filtered);
  EXPECT_EQ(nat.Inbound(client, AP("10.0.0.1:54"), t0), Reply::Filtered);  // same address, other port
  EXPECT_EQ(nat.Inbound(client, a, t0), Reply::Deliver);
  ASSERT_TRUE(nat.Outbound(client, b, t0 + 30s));
  EXPECT_EQ(nat.Size(), 2u);
  // Each remote idles on its own; the client's session lasts while one of them is live.
  EXPECT_EQ(nat.Inbound(client, a, t0 + 61s), Reply::Filtered);
  EXPECT_EQ(nat.Inbound(client, b, t0 + 61s), Reply::Deliver);
  EXPECT_EQ(nat.Inbound(client, b, t0 + 121s), Reply::Ended);
  EXPECT_EQ(nat.Size(), 0u);
}

TEST(TunUdpNat, AFullTableRefusesNewSessionsUntilOnesIdleOut) {
  const UdpNat::Clock::time_point t0{};
  UdpNat nat(true, 60s, 2);
  const auto a = AP("10.0.0.1:53");
  ASSERT_TRUE(nat.Outbound(AP("198.18.0.1:1"), a, t0));
  ASSERT_TRUE(nat.Outbound(AP("198.18.0.1:2"), a, t0 + 10s));
  EXPECT_FALSE(nat.Outbound(AP("198.18.0.1:3"), a, t0 + 20s));
  EXPECT_TRUE(nat.Outbound(AP("198.18.0.1:2"), a, t0 + 20s));  // a live one goes on
  EXPECT_TRUE(nat.Outbound(AP("198.18.0.1:3"), a, t0 + 61s));  // the first has idled out
  EXPECT_EQ(nat.Size(), 2u);
}

// A UDP socket on 127.0.0.1 (a remote the dispatcher dials).
class Remote {
 public:
  Remote() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Remote() { ::close(fd_); }
  common::AddrPort Addr() const { return common::AddrPort(*common::IP::Parse("127.0.0.1"), port_); }
  // The next datagram and its sender's port; 0 when none comes.
  std::pair<std::string, uint16_t> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {"", 0};
    char b[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {"", 0};
    return {std::string(b, static_cast<size_t>(n)), ntohs(from.sin_port)};
  }
  void SendTo(uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // True once `port` refuses datagrams (the kernel's port-unreachable comes back on a connected socket).
  bool Refuses(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool refused = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      for (int i = 0; i < 300 && !refused; ++i) {
        (void)!::send(fd, "?", 1, 0);
        pollfd p{fd, POLLIN, 0};
        char b[16];
        if (::poll(&p, 1, 100) == 1 && ::recv(fd, b, sizeof b, 0) < 0 && errno == ECONNREFUSED)
          refused = true;
      }
    }
    ::close(fd);
    return refused;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(TunUdpStack, RepliesFromARemoteNeverSentToNeedEndpointIndependentNat) {
  struct Case {
    bool independent;
    uint16_t client_port;
  };
  for (const Case c : {Case{true, 41000}, Case{false, 41001}}) {
    SCOPED_TRACE(c.independent);
    StackOptions so;
    so.EndpointIndependentNat = c.independent;
    StackOverPair s(so);
    Remote a, b;
    const auto client = AP(("198.18.0.1:" + std::to_string(c.client_port)).c_str());
    s.Send(client, a.Addr(), "hello");
    auto [got, engine_port] = a.Receive();
    ASSERT_EQ(got, "hello");
    // b, which the client never sent to, answers first; the dispatcher hands both replies over in order.
    b.SendTo(engine_port, "from b");
    a.SendTo(engine_port, "from a");
    const std::string first = s.Next(client);
    if (c.independent) {
      EXPECT_EQ(first, b.Addr().String() + " from b");
      EXPECT_EQ(s.Next(client), a.Addr().String() + " from a");
    } else {
      EXPECT_EQ(first, a.Addr().String() + " from a");
    }
  }
}

TEST(TunUdpStack, AnIdleSessionEndsTheFlowAndDropsItsLateReply) {
  std::atomic<int64_t> elapsed{0};  // seconds on the stack's clock
  const auto base = std::chrono::steady_clock::now();
  StackOptions so;
  so.EndpointIndependentNat = true;
  so.UDPTimeout = 60s;
  so.clock = [&] { return base + std::chrono::seconds(elapsed.load()); };
  StackOverPair s(so);
  Remote a;
  const auto client = AP("198.18.0.1:41002");
  s.Send(client, a.Addr(), "one");
  auto [got, first_port] = a.Receive();
  ASSERT_EQ(got, "one");
  a.SendTo(first_port, "r1");
  EXPECT_EQ(s.Next(client), a.Addr().String() + " r1");
  elapsed = 59;  // still live: a reply refreshes it
  a.SendTo(first_port, "r2");
  EXPECT_EQ(s.Next(client), a.Addr().String() + " r2");
  elapsed = 59 + 60;
  a.SendTo(first_port, "late");
  // The write to the ended session fails, so the dispatcher closes the flow and its socket.
  ASSERT_TRUE(a.Refuses(first_port));
  s.Send(client, a.Addr(), "two");
  auto [again, second_port] = a.Receive();
  ASSERT_EQ(again, "two");
  a.SendTo(second_port, "r3");
  EXPECT_EQ(s.Next(client), a.Addr().String() + " r3");  // never "late"
}

}  // namespace
}  // namespace listener::tun
