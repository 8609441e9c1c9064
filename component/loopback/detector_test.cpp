#include "component/loopback/detector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/packet.h"
#include "component/iface/iface.h"
#include "test/kit/fake_conn.h"

namespace component::loopback {
namespace {

using common::Result;
using common::net::Task;

using FakeConn = testkit::FakeOutboundConn;
using FakePacketConn = testkit::FakeOutboundPacketConn;

constant::Metadata From(std::string_view src, uint16_t port, std::string host) {
  constant::Metadata m;
  m.SrcIP = *common::IP::Parse(src);
  m.SrcPort = port;
  m.Host = std::move(host);
  m.DstPort = 443;
  return m;
}

// A loop comes from the local end of one of our connections to its remote end, as the address a
// listener took it at or as the destination of a diverted connection; the same source towards another
// address is another client, and so is a proxy client that shares our local port.
TEST(Loopback, OwnTcpConnectionIsRefusedUntilClosed) {
  Detector d;
  auto local = common::net::Addr::Tcp({*common::IP::Parse("::ffff:192.168.1.5"), 50000});
  auto remote = common::net::Addr::Tcp({*common::IP::Parse("127.0.0.1"), 7890});
  auto conn = d.NewConn(std::make_shared<FakeConn>(local, remote));
  auto to = [](std::string_view src, uint16_t port, std::string_view dst, uint16_t dst_port,
               constant::Type type = constant::Type::Tun) {
    auto m = From(src, port, "");
    m.DstIP = *common::IP::Parse(dst);
    m.DstPort = dst_port;
    m.Type = type;
    return m;
  };
  auto via_listener = From("192.168.1.5", 50000, "example.org");
  via_listener.InIP = *common::IP::Parse("::ffff:127.0.0.1");
  via_listener.InPort = 7890;
  struct Case {
    const char* name;
    constant::Metadata m;
    bool refused;
  } cases[] = {
      {"diverted, destination is our remote end", to("192.168.1.5", 50000, "127.0.0.1", 7890), true},
      {"redirected", to("192.168.1.5", 50000, "127.0.0.1", 7890, constant::Type::Redir), true},
      {"transparent proxy", to("192.168.1.5", 50000, "127.0.0.1", 7890, constant::Type::TProxy), true},
      {"proxy client on our local port asking for our remote end",
       to("192.168.1.5", 50000, "127.0.0.1", 7890, constant::Type::Socks5), false},
      {"reached a listener at our remote end", via_listener, true},
      {"same source, other destination", to("192.168.1.5", 50000, "127.0.0.1", 7891), false},
      {"other source port", to("192.168.1.5", 50001, "127.0.0.1", 7890), false},
      {"name only, no listener address", From("192.168.1.5", 50000, "example.org"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(!d.CheckConn(c.m), c.refused) << c.name;
  auto r = d.CheckConn(via_listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reject loopback connection to: example.org:443");
  EXPECT_TRUE(r.error().Is(ErrReject));

  Detector other;  // a second direct outbound keeps its own set
  EXPECT_TRUE(other.CheckConn(via_listener));

  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(d.CheckConn(via_listener));
}

TEST(Loopback, UdpPortsFromLocalAddressesOnly) {
  Detector d;
  auto a = d.NewPacketConn(
      std::make_shared<FakePacketConn>(common::net::Addr::Udp({*common::IP::Parse("0.0.0.0"), 40000})));
  auto b = d.NewPacketConn(
      std::make_shared<FakePacketConn>(common::net::Addr::Udp({*common::IP::Parse("0.0.0.0"), 40000})));
  EXPECT_FALSE(d.CheckPacketConn(From("127.0.0.1", 40000, "x")));
  EXPECT_TRUE(d.CheckPacketConn(From("203.0.113.9", 40000, "x")));  // a remote source passes
  // Ports alone are kept: closing one socket forgets the port for both.
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(d.CheckPacketConn(From("127.0.0.1", 40000, "x")));
  (void)b;
}

// The copy paths may read and write past the guard's wrappers, straight to the connection under them.
TEST(Loopback, WrappersLetCopiesBypassThem) {
  Detector d;
  auto tcp = std::make_shared<FakeConn>(common::net::Addr::Tcp({*common::IP::Parse("192.168.1.5"), 50002}),
                                        common::net::Addr::Tcp({*common::IP::Parse("192.168.1.9"), 80}));
  auto conn = d.NewConn(tcp);
  ASSERT_NE(conn, tcp);
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->WriterReplaceable());
  EXPECT_EQ(conn->Upstream(), tcp.get());

  auto udp =
      std::make_shared<FakePacketConn>(common::net::Addr::Udp({*common::IP::Parse("192.168.1.5"), 40002}));
  auto pc = d.NewPacketConn(udp);
  ASSERT_NE(pc, udp);
  EXPECT_TRUE(common::net::PacketReaderReplaceable(*pc));
  EXPECT_TRUE(common::net::PacketWriterReplaceable(*pc));
  EXPECT_EQ(pc->Upstream(), udp.get());
}

TEST(Loopback, AbsentDetectorPassesEverything) {
  auto conn = std::make_shared<FakeConn>(common::net::Addr::Tcp({*common::IP::Parse("127.0.0.1"), 1}));
  EXPECT_EQ(NewConn(nullptr, conn), conn);
  EXPECT_TRUE(CheckConn(nullptr, From("127.0.0.1", 1, "x")));
}

// Runs only inside the child started by SwitchIsReadFromTheEnvironment: reports by exit code whether
// the detector is on.
TEST(LoopbackChild, ReportSwitch) {
  if (!std::getenv("KORVEX_LOOPBACK_CHILD")) GTEST_SKIP() << "runs only as a child process";
  _exit(NewDetector() ? 10 : 11);
}

TEST(Loopback, SwitchIsReadFromTheEnvironment) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"True", false}, {"1", false}, {"t", false}, {"yes", true}, {"", true}, {"0", true}};
  for (const auto& c : cases) {
    // The child's environment is built here: only exec is safe after fork in a threaded process.
    std::vector<std::string> env = {std::string("DISABLE_LOOPBACK_DETECTOR=") + c.value,
                                    "KORVEX_LOOPBACK_CHILD=1"};
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!kv.starts_with("DISABLE_LOOPBACK_DETECTOR=") && !kv.starts_with("KORVEX_LOOPBACK_CHILD="))
        env.emplace_back(kv);
    }
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    char arg0[] = "detector_child";
    char filter[] = "--gtest_filter=LoopbackChild.ReportSwitch";
    char* argv[] = {arg0, filter, nullptr};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execve("/proc/self/exe", argv, envp.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.on ? 10 : 11) << "DISABLE_LOOPBACK_DETECTOR=\"" << c.value << "\"";
  }
}

}  // namespace
}  // namespace component::loopback
