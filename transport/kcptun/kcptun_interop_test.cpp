// The engine's kcptun client against Debian's kcptun-server, and Debian's kcptun-client against the
// engine's server, over a table of crypts, modes, compression, smux versions and FEC shards. A
// stream's bytes come back only when the crypt, FEC, KCP, Snappy framing and smux (with version 2's
// windows: more than one window of data goes each way) all agree with the peer's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "common/net/udp_conn.h"
#include "test/kit/conn_contract.h"
#include "test/kit/echo_server.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "transport/kcptun/client.h"
#include "transport/kcptun/server.h"

namespace transport::kcptun {
namespace {

using common::net::ConnPtr;
using common::net::Task;

// One table row, shared by both directions: ConfigOf turns it into the engine's settings and
// PeerFlags into the external program's command line.
struct Case {
  const char* crypt;
  const char* mode;
  bool nocomp;
  int smuxver;
  int ds, ps;
  const char* key;               // "" for the peers' default
  int peer_ds = 0, peer_ps = 0;  // the peer's shard counts when they differ from ours
};

// Builds the test's name from the row's settings, so a failure shows its combination: the second
// row gives aes_128_fast2_nocomp_smux2_fec10_3. Names must differ between rows, as gtest refuses
// duplicates.
std::string Name(const Case& c) {
  std::string n = std::string(c.crypt) + "_" + c.mode + (c.nocomp ? "_nocomp" : "_snappy") + "_smux" +
                  std::to_string(c.smuxver) + "_fec" + std::to_string(c.ds) + "_" + std::to_string(c.ps);
  if (!*c.key) n += "_defaultkey";
  if (c.peer_ds) n += "_peerfec" + std::to_string(c.peer_ds) + "_" + std::to_string(c.peer_ps);
  // Test names in gtest take letters, digits and underscores, and crypt names such as aes-128 hold
  // a dash.
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
}

// Conn and AutoExpire stay zero, so FillDefaults gives one slot and its session does not expire
// during a run. An empty Key likewise becomes the default phrase.
Config ConfigOf(const Case& c) {
  Config cfg;
  cfg.Key = c.key;
  cfg.Crypt = c.crypt;
  cfg.Mode = c.mode;
  cfg.NoComp = c.nocomp;
  cfg.SmuxVer = c.smuxver;
  cfg.DataShard = c.ds;
  cfg.ParityShard = c.ps;
  return cfg;
}

std::vector<std::string> PeerFlags(const Case& c) {
  std::vector<std::string> f = {"--crypt",   c.crypt,
                                "--mode",    c.mode,
                                "--smuxver", std::to_string(c.smuxver),
                                "--ds",      std::to_string(c.ds),
                                "--ps",      std::to_string(c.ps)};
  // Without the flag the peer falls back to its own default phrase, which must equal kDefaultKey
  // for the bytes to come back.
  if (*c.key) {
    f.push_back("--key");
    f.push_back(c.key);
  }
  if (c.nocomp) f.push_back("--nocomp");
  return f;
}

// Bytes that Snappy cannot shrink much, and more than smux version 2's initial window.
std::string Payload() {
  std::string s(600000, '\0');
  uint32_t x = 12345;
  for (auto& ch : s) {
    // Unsigned overflow wraps modulo 2^32, and bits 16 to 23 become the byte: the first step gives
    // 3554416254, so the first byte is 0xDC. The fixed seed makes each run send the same data.
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 16);
  }
  return s;
}

class KcptunInterop : public testing::TestWithParam<Case> {};

TEST_P(KcptunInterop, EngineClientThroughKcptunServer) {
  const Case c = GetParam();
  testkit::EchoServer echo;
  testkit::TempDir dir("kcptun");
  const uint16_t port = testkit::FreeLoopbackPort();
  std::vector<std::string> args = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                   echo.Addr()};
  for (auto& f : PeerFlags(c)) args.push_back(f);
  testkit::Peer peer(args, dir.File("server.log"));
  // A UDP listener cannot be probed by connecting, so only the process start is checked; KCP
  // resends packets that arrive too early.
  ASSERT_TRUE(peer.Started());

  testkit::TaskPool pool;
  auto client = Client::NewClient(ConfigOf(c)).value();
  DialFunc dial = [port](common::Context) -> Task<common::Result<PacketDial>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = common::net::UDPConn::Listen(ex, common::AddrPort::Parse("127.0.0.1:0").value());
    if (!pc) co_return common::Fail(pc.error());
    co_return PacketDial{*pc, common::net::Socksaddr::Parse("127.0.0.1", port)};
  };
  const std::string payload = Payload();
  // Two streams on the one session, both ways at once.
  for (int i = 0; i < 2; ++i) {
    auto s = pool.Run(client->OpenStream(common::Context::Background(), dial));
    ASSERT_TRUE(s) << s.error().Text();
    // Writing runs as its own task while this thread reads. Sent whole before any read, 600000
    // bytes could fill the windows both ways and stall, since the echo needs room to answer.
    auto w = pool.Spawn(testkit::WriteText(*s, payload));
    auto back = pool.Run(testkit::contract::ReadExactly(*s, payload.size()));
    ASSERT_TRUE(back) << back.error().Text() << "\n" << testkit::ReadFile(dir.File("server.log"));
    // Compared as a bool, so a mismatch does not print both 600000-byte strings.
    EXPECT_TRUE(*back == payload);
    EXPECT_TRUE(w.get());
    (void)(*s)->Close();
  }
  client.reset();
}

Task<void> Echo(ConnPtr c) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    auto w = co_await c->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) break;
  }
  (void)c->Close();
}

// The by-value parameters live in the coroutine's frame, which keeps the server alive until
// serving ends.
Task<common::Result<void>> Serve(std::unique_ptr<Server> s, common::net::PacketConnPtr pc) {
  co_return co_await s->Serve(std::move(pc), Echo);
}

// Sends `payload` over a TCP connection to 127.0.0.1:port from one thread and reads the echo on
// another; what came back.
std::string EchoOverTcp(uint16_t port, const std::string& payload) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  // A receive that stays silent for 30 seconds fails, so a stalled tunnel ends the read loop with
  // a short result.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread writer([&] {
    size_t off = 0;
    while (off < payload.size()) {
      // A call may take just part of the data, hence the offset. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error instead of a SIGPIPE that would end the process.
      ssize_t n = send(fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  std::string got;
  std::vector<char> buf(65536);
  while (got.size() < payload.size()) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  // The thread borrows fd and payload, so it must finish before the descriptor is closed.
  writer.join();
  close(fd);
  return got;
}

// The reverse direction: TCP into kcptun-client, KCP to the engine's server, whose handler echoes
// without a further connection.
TEST_P(KcptunInterop, KcptunClientToEngineServer) {
  const Case c = GetParam();
  testkit::TaskPool pool;
  auto pc =
      common::net::UDPConn::Listen(pool.Executor(), common::AddrPort::Parse("127.0.0.1:0").value()).value();
  auto served = pool.Spawn(Serve(Server::NewServer(ConfigOf(c)).value(), pc));
  // The socket was bound to port 0, so the real port is known only now; the peer needs it below.
  const uint16_t udp_port = pc->LocalAddr().Endpoint().port;

  testkit::TempDir dir("kcptun");
  const uint16_t port = testkit::FreeLoopbackPort();
  std::vector<std::string> args = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(port), "-r",
                                   "127.0.0.1:" + std::to_string(udp_port)};
  for (auto& f : PeerFlags(c)) args.push_back(f);
  {
    // The inner block ends this object's life before the server's socket is closed.
    testkit::Peer peer(args, dir.File("client.log"));
    // The peer's TCP port can be probed, and connecting before it listens would be refused.
    ASSERT_TRUE(testkit::WaitListening(port)) << testkit::ReadFile(dir.File("client.log"));
    const std::string payload = Payload();
    for (int i = 0; i < 2; ++i) {
      const std::string got = EchoOverTcp(port, payload);
      EXPECT_EQ(got.size(), payload.size()) << testkit::ReadFile(dir.File("client.log"));
      EXPECT_TRUE(got == payload);
    }
  }
  (void)pc->Close();
  // Closing the socket makes Serve return with an error; get() waits for that before the pool goes
  // away.
  EXPECT_FALSE(served.get());
}

// Fourteen rows under two tests give 28 runs. The lambda hands each row to Name for its label.
INSTANTIATE_TEST_SUITE_P(Table, KcptunInterop,
                         testing::Values(Case{"aes", "fast", false, 1, 10, 3, "interop key"},
                                         Case{"aes-128", "fast2", true, 2, 10, 3, "interop key"},
                                         Case{"aes-192", "normal", false, 2, 5, 1, "interop key"},
                                         Case{"salsa20", "fast3", true, 1, 4, 2, "interop key"},
                                         Case{"xor", "fast", false, 2, 10, 3, "interop key"},
                                         Case{"none", "fast3", false, 1, 2, 2, "interop key"},
                                         Case{"tea", "fast", true, 1, 10, 3, "interop key"},
                                         Case{"xtea", "fast2", false, 2, 4, 2, "interop key"},
                                         Case{"3des", "normal", false, 1, 10, 3, "interop key"},
                                         Case{"cast5", "fast3", true, 2, 5, 1, "interop key"},
                                         Case{"twofish", "fast", false, 2, 10, 3, "interop key"},
                                         Case{"blowfish", "fast2", true, 1, 2, 2, "interop key"},
                                         Case{"aes", "fast", false, 2, 10, 3, ""},
                                         Case{"aes", "fast", false, 1, 4, 2, "interop key", 10, 3}),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace transport::kcptun
