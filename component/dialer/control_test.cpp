#include "component/dialer/control.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "common/net/packet.h"
#include "common/net/udp_conn.h"
#include "component/dialer/settings.h"
#include "component/iface/iface.h"

namespace component::dialer {
namespace {

iface::RawInterface::Address V4(std::string_view ip, int bits) {
  iface::RawInterface::Address a;
  a.ip = std::string(common::IP::Parse(ip)->Bytes());
  a.mask.assign(4, '\0');
  for (int i = 0; i < bits; ++i) a.mask[i / 8] = static_cast<char>(a.mask[i / 8] | (0x80 >> (i % 8)));
  return a;
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iface::RawInterface eth;
    eth.index = 5;
    eth.name = "eth9";
    eth.flags = iface::FlagUp;
    eth.addrs = {V4("169.254.0.7", 16), V4("192.168.7.2", 24)};
    iface::SetListerForTest([eth]() -> common::Result<std::vector<iface::RawInterface>> {
      return std::vector<iface::RawInterface>{eth};
    });
  }
  void TearDown() override {
    DefaultInterface.Store("");
    iface::SetListerForTest(nullptr);
  }
};

// The binding control on a descriptor that refuses every option: which refusal is reported, and when
// the address makes the control stand aside.
TEST_F(ControlTest, BindingFailuresByFamily) {
  DefaultInterface.Store("eth9");
  const std::string refused = common::FromErrorCode(EBADF).Text();
  struct Case {
    const char* destination;
    const char* network;
    const char* address;
    std::string want;  // empty: no error
  } cases[] = {
      {"10.0.0.1", "tcp4", "10.0.0.1:80", "bind4: " + refused},
      {"2001:db8::1", "tcp6", "[2001:db8::1]:80", "bind6: " + refused},
      {"10.0.0.1", "udp4", "10.0.0.1:53", "bind4: " + refused},
      {"2001:db8::1", "udp6", "[2001:db8::1]:53", "bind6: " + refused},
      // A wildcard dual-stack socket for an IPv4 peer names both refusals.
      {"10.0.0.1", "udp6", "", "bind6: " + refused + " (bind4: " + refused + ")"},
      {"10.0.0.1", "udp6", "[::]:0", ""},  // an unspecified address parses and is not global unicast
      {"2001:db8::1", "udp6", "", "bind6: " + refused},
      {"10.0.0.1", "ip4", "10.0.0.1:0", "bind4: " + refused},
      {"10.0.0.1", "unix", "10.0.0.1:0", ""},
      // Not global unicast: no option is set at all.
      {"127.0.0.1", "tcp4", "127.0.0.1:80", ""},
      {"169.254.1.1", "tcp4", "169.254.1.1:80", ""},
      {"ff02::1", "udp6", "[ff02::1]:53", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto control = ICMPControl(*common::IP::Parse(c.destination));
    auto r = control(common::Context::Background(), c.network, c.address, -1);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  DefaultInterface.Store("missing0");
  auto r =
      ICMPControl(*common::IP::Parse("10.0.0.1"))(common::Context::Background(), "tcp4", "10.0.0.1:80", -1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(iface::ErrIfaceNotFound));
}

TEST_F(ControlTest, BindingByLocalAddress) {
  ListenConfig lc;
  // The DHCP client: the interface's first non-link-local IPv4 address, with the given port.
  auto dhcp = fallbackBindIfaceToListenConfig("eth9", lc, "udp4", "0.0.0.0:68",
                                              *common::AddrPort::Parse("255.255.255.255:67"));
  ASSERT_TRUE(dhcp) << dhcp.error().Text();
  EXPECT_EQ(*dhcp, "192.168.7.2:68");
  EXPECT_FALSE(lc.control);

  SocketDialer d;
  ASSERT_TRUE(fallbackBindIfaceToDialer("eth9", d, "tcp4", *common::IP::Parse("127.0.0.1")));
  EXPECT_FALSE(d.local_addr);  // loopback destination: untouched
  ASSERT_TRUE(fallbackBindIfaceToDialer("eth9", d, "tcp", *common::IP::Parse("10.1.1.1")));
  ASSERT_TRUE(d.local_addr);
  EXPECT_EQ(d.local_addr->String(), "192.168.7.2:0");

  EXPECT_TRUE(LookupLocalAddrFromIfaceName("eth9", "tcp6", {}, 0).error().Is(iface::ErrAddrNotFound));
  EXPECT_TRUE(LookupLocalAddrFromIfaceName("eth9", "ip4", {}, 0).error().Is(iface::ErrAddrNotFound));
  EXPECT_TRUE(LookupLocalAddrFromIfaceName("nope0", "tcp4", {}, 0).error().Is(iface::ErrIfaceNotFound));
}

// Binds a fresh UDP socket that asks for address reuse to 127.0.0.1:port; 0 or the errno.
int BindReusing(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 ? 0 : errno;
  close(fd);
  return err;
}

int ReuseOption(common::net::UDPConn& c) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_REUSEADDR, &v, &len);
  return v;
}

// A listening UDP socket given address reuse lets a later socket bind the same port, as a DNS server
// restarting on its address needs.
TEST(UDPReuseaddrTest, SharesTheBoundPortOfAUdpSocket) {
  boost::asio::io_context io;
  auto udp = common::net::UDPConn::Listen(io.get_executor(), *common::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(udp);
  uint16_t port = (*udp)->LocalAddr().ToAddrPort()->Port();
  EXPECT_EQ(BindReusing(port), EADDRINUSE);

  // A wrapper hands out no raw socket: it is left alone.
  auto wrapped = common::net::NewRefPacketConn(*udp, nullptr);
  EXPECT_TRUE(UDPReuseaddr(*wrapped));
  EXPECT_EQ(ReuseOption(**udp), 0);

  ASSERT_TRUE(UDPReuseaddr(**udp));
  EXPECT_EQ(ReuseOption(**udp), 1);
  EXPECT_EQ(BindReusing(port), 0);

  ASSERT_TRUE((*udp)->Close());
  EXPECT_TRUE(common::IsError(UDPReuseaddr(**udp), common::errors::ErrClosed));
}

}  // namespace
}  // namespace component::dialer
