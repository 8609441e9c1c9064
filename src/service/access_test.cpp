/*
 * Checks caller lookup on real loopback connections, and the access policy on a table of users and
 * groups. The lookups use the kernel's live tables, so each test holds the client socket open
 * until the owner has been read. A socket of another user is made in a forked child, which needs
 * root.
 */
#include "src/service/access.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

namespace service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback listener; each lookup is made from the server's side of an accepted connection.
struct Listener {
  asio::io_context io;
  // Port 0 lets the system pick a free one, which the tests read back from the acceptor.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  std::optional<uid_t> LookUp(tcp::socket& accepted) { return CallerUid(accepted); }
};

TEST(PeerUid, FindsTheOwnerOfIpv4AndMappedIpv6Clients) {
  Listener listener;
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6 socket" : "IPv4 socket");
    tcp::socket client(listener.io);
    if (v6) {
      client.open(tcp::v6());
      // An IPv6-only socket could not connect to an IPv4-mapped address.
      client.set_option(asio::ip::v6_only(false));
      client.connect(tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"),
                                   listener.acceptor.local_endpoint().port()));
    } else {
      client.connect(listener.acceptor.local_endpoint());
    }
    // The connect above has already finished through the listen queue, so one thread can play both
    // sides.
    tcp::socket accepted = listener.acceptor.accept();
    EXPECT_EQ(listener.LookUp(accepted), ::geteuid());

    // Once the caller has closed its socket the entry tells nothing (time-wait entries show uid 0).
    client.close();
    EXPECT_EQ(listener.LookUp(accepted), std::nullopt);
  }
}

TEST(PeerUid, FindsAnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  Listener listener;
  auto port = listener.acceptor.local_endpoint().port();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[1]);
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    char byte = 0;
    // Keeps the socket open until the parent has looked.
    (void)!::read(ready[0], &byte, 1);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  tcp::socket accepted = listener.acceptor.accept();
  EXPECT_EQ(listener.LookUp(accepted), 65534u);
  ::close(ready[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Zero means a normal exit with code 0, so the child did switch user and connect.
  EXPECT_EQ(status, 0);
}

TEST(AccessPolicy, AllowsRootOwnUserAndTheNamedOnes) {
  struct Case {
    std::string users, group;
    uid_t uid;
    bool allowed;
  };
  // The rows expect a system where `nobody` and `nogroup` have id 65534 and `daemon` has another,
  // and a test run under a different user than 65534.
  const std::vector<Case> cases = {
      {"", "", 0, true},
      {"", "", ::geteuid(), true},
      {"", "", 65534, false},
      {"nobody", "", 65534, true},
      {"daemon, 65534", "", 65534, true},
      {"daemon", "", 65534, false},
      {"", "nogroup", 65534, true},
      {"", "65534", 65534, true},
      {"", "daemon", 65534, false},
      {"", "nogroup", 1, false},
      {"", "no-such-group", 65534, false},
      {"no-such-user", "", 65534, false},
  };
  for (const auto& c : cases) {
    AccessPolicy policy(c.users, c.group);
    EXPECT_EQ(policy.Allows(c.uid), c.allowed)
        << "users=" << c.users << " group=" << c.group << " uid=" << c.uid;
  }
}

}  // namespace
}  // namespace service
