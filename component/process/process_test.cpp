/*
 * Tests the mode's text form, the socket-table search on fixed text, and the whole lookup on a
 * live connection. The table cases pass rows straight to the search, so they can cover TIME_WAIT,
 * listening and malformed rows without the kernel. The live case needs /usr/bin/curl and a
 * readable /proc, and keeps the connection open until the lookup is done.
 */
#include "component/process/process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "component/process/socket_table.h"

namespace component::process {
namespace {

TEST(FindProcessMode, Text) {
  for (const char* t : {"ALWAYS", "Always", "always"})
    EXPECT_EQ(*ParseFindProcessMode(t), FindProcessMode::Always);
  EXPECT_EQ(*ParseFindProcessMode("Off"), FindProcessMode::Off);
  EXPECT_EQ(*ParseFindProcessMode("strict"), FindProcessMode::Strict);
  EXPECT_EQ(ParseFindProcessMode("never").error().Text(), "invalid find process mode");
  EXPECT_EQ(String(static_cast<FindProcessMode>(9)), "strict");
  EXPECT_EQ(String(FindProcessMode::Off), "off");
}

// Rows as the kernel prints them: addresses are 32-bit words in host order, ports big-endian hex.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
    "   1: 0100007F:C350 0100007F:1F90 06 00000000:00000000 03:00000000 00000000     0        0 0 3\n"
    "   2: 0100007F:C351 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
    "   3: garbage\n";
constexpr std::string_view kUdp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  10: 00000000000000000000000000000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000   101        0 333 2 0000000000000000 0\n"
    "  11: 0000000000000000FFFF00000100007F:1388 00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000     0        0 444 2 0000000000000000 0\n";

// Ports appear in hex as in the rows: C351 is 50001, C350 is 50000 and 1F90 is 8080. A missing row
// is folded into inode 0, so one comparison serves hits and misses.
TEST(SocketTable, Search) {
  const auto lo = common::IP::V4(127, 0, 0, 1);
  struct Case {
    std::string_view table;
    bool tcp;
    common::IP ip;
    uint16_t port;
    uint64_t inode;  // 0: not found
  };
  for (const Case& c : {
           Case{kTcp, true, lo, 0xC351, 222},                            // established
           Case{kTcp, true, lo, 0xC350, 0},                              // TIME_WAIT is not found
           Case{kTcp, true, lo, 0x1F90, 0},                              // listening is not found
           Case{kTcp, true, common::IP::V4(10, 0, 0, 1), 0xC351, 0},     // other address
           Case{kUdp6, false, common::IP::V4(192, 168, 1, 9), 53, 333},  // bound to ::, any address
           Case{kUdp6, false, lo, 5000, 444},                            // mapped address read as IPv4
           Case{kUdp6, false, common::IP::V4(10, 0, 0, 1), 5000, 0},
       }) {
    auto row = SearchSocketTable(c.table, c.tcp, c.ip, c.port);
    EXPECT_EQ(row ? row->Inode : 0, c.inode) << c.port;
  }
  EXPECT_EQ(SearchSocketTable(kTcp, true, lo, 0xC351)->Uid, 1000u);
}

TEST(FindProcessName, Errors) {
  EXPECT_TRUE(FindProcessName("icmp", common::IP::V4(127, 0, 0, 1), 1).error().Is(ErrInvalidNetwork));
  EXPECT_TRUE(FindProcessName("tcp", common::IP::V4(127, 0, 0, 1), 1).error().Is(ErrNotFound));
  EXPECT_TRUE(FindPackageName(constant::Metadata{}).error().Is(ErrPlatformNotSupport));
}

// A real curl connects to a listener of the test; its endpoint leads to its program.
TEST(FindProcessName, FindsCurl) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  // The bind used port 0, so the kernel chose one; getsockname reads it back for the URL.
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  // The child becomes curl; if exec fails it leaves through _exit, which skips the test process's
  // exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/curl", "curl", "-s", "--noproxy", "*", "-m", "10", url.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  sockaddr_in peer{};
  len = sizeof peer;
  // Returns once curl's connection is established. Nothing answers the request, so curl keeps
  // waiting and its row stays in the table.
  int c = ::accept(ls, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(c, 0);
  // The peer's port is curl's local port, so this finds curl's end of the connection and not the
  // accepted end held by the test. It must run before the sockets are closed.
  auto owner = FindProcessName("tcp", common::IP::V4(127, 0, 0, 1), ntohs(peer.sin_port));
  ::close(c);
  ::close(ls);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(std::filesystem::path(owner->Path).filename(), "curl");
  // The exe link names the resolved file, so symbolic links in the path are resolved for the
  // comparison.
  EXPECT_EQ(owner->Path, std::filesystem::canonical("/usr/bin/curl").string());
  EXPECT_EQ(owner->Uid, ::geteuid());
}

}  // namespace
}  // namespace component::process
