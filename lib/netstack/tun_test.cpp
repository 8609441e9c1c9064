// The stack against the Linux kernel's TCP/IP, through a TUN device in a network namespace of the
// test's own: curl, nginx, socat and iperf3 on the kernel's side, and a gigabyte through a lossy,
// reordering, duplicating wire.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/sim_testutil.h"
#include "lib/netstack/stack.h"
#include "test/kit/netns.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"

namespace lib::netstack {
namespace {

namespace asio = boost::asio;
using common::AddrPort;
using common::net::ConnPtr;
using testing::Impairer;
using testing::Impairment;

// Environment variable that marks the child process. RunInNamespace passes its name along, and
// CHILD_ONLY skips a child test when it is not set.
constexpr char kChild[] = "KORVEX_NETSTACK_NETNS_CHILD";
constexpr char kTun[] = "kvxns0";
// The kernel holds 10.9.0.1 and fd09::1 on the device; the stack's own address is 10.9.0.2.
constexpr char kKernelAddr[] = "10.9.0.1";
// Lies inside the /24 that the kernel's address brings with it, so the kernel sends packets for it
// to the device without a further route.
constexpr char kStackAddr[] = "10.9.0.2";

// Runs the disabled child test `name` in a process of its own inside a fresh network namespace.
void RunInNamespace(const std::string& name) {
  testkit::NetnsOptions options;
  options.user_fallback = true;
  testkit::RunTestInNetns("Tun.DISABLED_" + name, kChild, options);
}

// True only when the shell command exits with 0. A chain joined by && therefore fails as a whole
// if one step does.
bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A stack on a TUN device, its loop on a thread of its own, with impairments both ways.
class TunStack {
 public:
  // Each early return leaves `ok_` false, which MAKE_TUN turns into a skipped test. The impairers
  // sit between device and stack: what `in_` lets through lands in `inbox_` for the stack to read,
  // and what `out_` lets through is written to the device.
  TunStack(Options o, Impairment in = {}, Impairment out = {})
      : in_(in, [this](std::vector<uint8_t> p) { inbox_.push_back(std::move(p)); }),
        out_(out, [this](std::vector<uint8_t> p) { (void)!::write(fd_, p.data(), p.size()); }) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    ifreq ifr{};
    // IFF_NO_PI leaves out the extra header the driver would otherwise put before each packet, so
    // one read or write is exactly one IP packet, as the stack expects.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copies one byte less than the field holds; the structure was zeroed, so the name stays
    // terminated.
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // `nodad` skips duplicate address detection; without it the IPv6 address would stay tentative
    // for a while and early connections could fail. The device gets the same MTU as the stack.
    if (!Sh(fmt::format(
            "ip link set lo up && ip addr add {}/24 dev {} && ip -6 addr add fd09::1/64 dev {} nodad && "
            "ip link set {} mtu {} up",
            kKernelAddr, kTun, kTun, kTun, o.mtu))) {
      return;
    }
    // The stream descriptor closes what it owns, so it is given a duplicate. `fd_` remains for the
    // writes and is closed separately in the destructor.
    sd_ = std::make_unique<asio::posix::stream_descriptor>(io_, ::dup(fd_));
    o.local_prefixes = {*common::Prefix::Parse(std::string(kStackAddr) + "/32"),
                        *common::Prefix::Parse("fd09::2/128")};
    PacketSource src;
    src.read = [this](std::span<uint8_t> buf) -> Task<Result<size_t>> {
      // One packet from the device may leave the impairer as none, one or several, so the loop
      // reads on until the inbox has something, and later calls empty it before they touch the
      // device again.
      while (inbox_.empty()) {
        boost::system::error_code ec;
        size_t n = co_await sd_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return common::Fail(common::Error(ec.message()));
        in_.Send({buf.data(), n});
        // If nothing came out, the packet may be held back for reordering. Flushing releases it
        // now, since waiting for a following packet could stall a connection that has nothing more
        // to send.
        if (inbox_.empty()) in_.Flush();
      }
      auto p = std::move(inbox_.front());
      inbox_.pop_front();
      std::memcpy(buf.data(), p.data(), p.size());
      co_return p.size();
    };
    src.write = [this](std::span<const uint8_t> p) {
      out_.Send(p);
      FlushAfterBurst();
    };
    stack_ = std::make_shared<Stack>(io_.get_executor(), std::move(src), o);
    stack_->Start();
    // The stack is started before the thread exists, so its first work is queued without a race.
    // The work guard keeps run() from returning when the loop is idle for a moment.
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
    ok_ = true;
  }
  ~TunStack() {
    if (stack_) stack_->Close();
    if (sd_) asio::post(io_, [this] { sd_->close(); });
    io_.stop();
    // The thread must have ended before `fd_` is closed, because the loop writes to that
    // descriptor and its number could be reused by another file.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }
  Stack& S() { return *stack_; }
  // Runs the task on the stack's loop and blocks the calling thread until it ends. Calling it from
  // the loop's own thread would deadlock, since the loop could not go on to finish the task.
  template <typename T>
  T Run(Task<T> t) {
    return asio::co_spawn(io_, std::move(t), asio::use_future).get();
  }
  template <typename T>
  std::future<T> Spawn(Task<T> t) {
    return asio::co_spawn(io_, std::move(t), asio::use_future);
  }
  asio::io_context& Io() { return io_; }

  // Accepts every flow and relays it to the same port on the kernel's loopback.
  void RelayToLoopback() {
    asio::co_spawn(
        io_,
        [this]() -> Task<void> {
          for (;;) {
            auto a = co_await stack_->AcceptTCP();
            if (!a) co_return;
            asio::co_spawn(io_, Forward(std::move(*a)), asio::detached);
          }
        },
        asio::detached);
  }

 private:
  Task<void> Forward(AcceptedTCP a) {
    common::net::TcpSocket sock(io_.get_executor());
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), a.destination.Port());
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    // By now the stack has already completed the handshake with the client, so a failed loopback
    // connection can be passed on only by closing the accepted one.
    if (ec) {
      (void)a.conn->Close();
      co_return;
    }
    ConnPtr right = common::net::TcpConn::New(std::move(sock));
    co_await common::net::Relay(a.conn, right);
  }

  // A packet held back for reordering goes out once the stack's current burst has, as it would on a
  // wire that reorders within bursts; it must not wait for the next burst, which may never come.
  void FlushAfterBurst() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(io_, [this] {
      flush_posted_ = false;
      out_.Flush();
    });
  }

  // Declared first and so destroyed last, because the descriptor and the stack below are bound to
  // it.
  asio::io_context io_;
  bool flush_posted_ = false;
  int fd_ = -1;
  // Packets that passed the inbound impairer and wait for the stack's next read, in the order in
  // which it let them through.
  std::deque<std::vector<uint8_t>> inbox_;
  Impairer in_, out_;
  std::unique_ptr<asio::posix::stream_descriptor> sd_;
  std::shared_ptr<Stack> stack_;
  std::thread thread_;
  bool ok_ = false;
};

// Keeps a child test from running its `ip` commands outside a namespace when somebody runs the
// disabled tests directly.
#define CHILD_ONLY()                        \
  do {                                      \
    if (!std::getenv(kChild)) GTEST_SKIP(); \
  } while (0)

// Declares the variable in the caller's scope, so it cannot be wrapped in a block as CHILD_ONLY
// is. GTEST_SKIP returns from the test function, so inside a loop it gives up the remaining cases
// too. The variadic parameter lets braced arguments with commas through.
#define MAKE_TUN(name, ...)   \
  TunStack name(__VA_ARGS__); \
  if (!name.Ok()) GTEST_SKIP() << "no TUN device in the namespace"

// nginx on every address of the namespace, serving `body` as /file.
struct Nginx {
  testkit::TempDir dir{"netstack-nginx"};
  uint16_t port = testkit::FreeLoopbackPort();
  std::unique_ptr<testkit::Peer> peer;
  explicit Nginx(const std::string& body) {
    std::filesystem::create_directories(dir.Path() / "www");
    dir.Write("www/file", body);
    std::string d = dir.Path().string();
    // `daemon off` and `master_process off` keep nginx in the foreground as the one process that
    // was started. All its paths point into the temporary directory, so it needs no rights to
    // system directories. Doubled braces are literal ones for fmt::format, which fills in {0} as
    // the directory and {1} as the port.
    dir.Write("nginx.conf", fmt::format(R"(daemon off; master_process off; worker_processes 1;
pid {0}/nginx.pid; error_log {0}/error.log;
events {{}}
http {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0};
  uwsgi_temp_path {0}; scgi_temp_path {0};
  server {{ listen {1}; listen [::]:{1}; root {0}/www; }} }}
)",
                                        d, port));
    peer = std::make_unique<testkit::Peer>(
        std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf"}, dir.Path() / "out.log");
  }
  // Being started is not enough: the port has to accept connections before a client may use it.
  bool Up() { return peer->Started() && testkit::WaitListening(port); }
};

// Letters only, so the body passes unchanged through command output and string comparison, and the
// fixed seed makes it the same in each run.
std::string Body(size_t n) {
  std::string s(n, 0);
  std::mt19937 rng(9);
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// The visible test does no more than start its child in a namespace; the checks are in the
// DISABLED_ test, which an ordinary run leaves out.
TEST(Tun, AcceptSideServesCurlSocatAndIperf) { RunInNamespace("AcceptSideChild"); }
TEST(Tun, DISABLED_AcceptSideChild) {
  CHILD_ONLY();
  Options o;
  o.accept_tcp = true;
  MAKE_TUN(tun, o);
  // Sends the whole range to the stack's address as a gateway, so packets for addresses nobody
  // holds enter the TUN device and reach the accepting stack.
  ASSERT_TRUE(Sh(fmt::format("ip route add 198.18.0.0/16 via {}", kStackAddr)));
  tun.RelayToLoopback();
  const std::string body = Body(3 << 20);
  Nginx nginx(body);
  ASSERT_TRUE(nginx.Up());
  // curl reaches nginx through the stack at an address nobody holds.
  int status = 0;
  std::string got = testkit::CommandOutput(
      fmt::format("curl -sS --max-time 60 http://198.18.7.7:{}/file", nginx.port), &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(got == body) << "got " << got.size() << " bytes";

  // socat through the stack to an echo on loopback.
  uint16_t echo = testkit::FreeLoopbackPort();
  testkit::TempDir dir("netstack-socat");
  testkit::Peer server(
      {"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", echo), "EXEC:cat"},
      dir.Path() / "socat.log");
  ASSERT_TRUE(testkit::WaitListening(echo));
  // `-t 5` lets socat wait up to five seconds for the echo after its input has ended. The text
  // returns only if data still flows from server to client while the other direction is closing.
  std::string back = testkit::CommandOutput(
      fmt::format("printf 'hello through the stack' | socat -t 5 - TCP:{}:{}", kStackAddr, echo), &status);
  EXPECT_EQ(back, "hello through the stack");

  // iperf3 both ways through the stack.
  uint16_t ip = testkit::FreeLoopbackPort();
  testkit::Peer iperf({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(ip)},
                      dir.Path() / "iperf.log");
  ASSERT_TRUE(testkit::WaitListening(ip));
  // Without the flag the client sends; with -R the server does, so the stack is loaded in both
  // directions. iperf3 keeps a control connection beside the data one, which means several relayed
  // flows at once.
  for (const char* dir_flag : {"", "-R"}) {
    std::string out = testkit::CommandOutput(
        fmt::format("iperf3 -c 198.18.0.9 -p {} -t 2 -J {} 2>&1", ip, dir_flag), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\"sum_received\""), std::string::npos) << out;
    // The report is searched for an error entry as well, besides the exit status and the summary.
    EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
  }
}

// Sends one request and reads until at least `until_bytes` have come or a read fails. A read error
// ends the loop like an end of stream and is not returned, so the caller has to judge the text it
// gets. Dial and write errors are returned.
Task<Result<std::string>> Exchange(Stack& s, AddrPort to, std::string request, size_t until_bytes) {
  auto c = co_await s.DialTCP(to);
  if (!c) co_return common::Fail(c.error());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  auto w = co_await (*c)->Write(bytes);
  if (!w) co_return common::Fail(w.error());
  std::string out;
  std::vector<uint8_t> buf(65536);
  while (out.size() < until_bytes) {
    auto r = co_await (*c)->Read(buf);
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  (void)(*c)->Close();
  co_return out;
}

TEST(Tun, DialSideReachesNginxAndSocat) { RunInNamespace("DialSideChild"); }
TEST(Tun, DISABLED_DialSideChild) {
  CHILD_ONLY();
  MAKE_TUN(tun, Options{});
  const std::string body = Body(2 << 20);
  Nginx nginx(body);
  ASSERT_TRUE(nginx.Up());
  for (const char* host : {kKernelAddr, "fd09::1"}) {
    SCOPED_TRACE(host);
    auto to = AddrPort(*common::IP::Parse(host), nginx.port);
    // An HTTP/1.0 request without keep-alive makes the server close after its response. That close
    // ends the read loop, as SIZE_MAX bytes will not be reached.
    auto r = tun.Run(Exchange(tun.S(), to, "GET /file HTTP/1.0\r\n\r\n", SIZE_MAX));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_NE(r->find("200 OK"), std::string::npos);
    // The length of the response headers is not known, so the body is compared with the tail of
    // the response. The size check comes first because the subtraction would wrap on a shorter
    // one.
    EXPECT_TRUE(r->size() >= body.size() && r->substr(r->size() - body.size()) == body) << r->size();
  }
  uint16_t echo = testkit::FreeLoopbackPort();
  testkit::TempDir dir("netstack-socat");
  testkit::Peer server(
      {"socat", fmt::format("TCP-LISTEN:{},bind={},reuseaddr,fork", echo, kKernelAddr), "EXEC:cat"},
      dir.Path() / "socat.log");
  // This listener is bound to the device's address and not to loopback, so it is probed there: up
  // to 100 tries with 0.05 s between them, about five seconds. Each try connects, sends nothing
  // and ends.
  ASSERT_TRUE(Sh(fmt::format(
      "for i in $(seq 100); do socat -u /dev/null TCP:{}:{} 2>/dev/null && exit 0; sleep 0.05; done; exit 1",
      kKernelAddr, echo)));
  // The request does not close its side, so the echo keeps the connection open; reading stops at 7
  // bytes, the length of "echo me".
  auto r = tun.Run(Exchange(tun.S(), AddrPort(*common::IP::Parse(kKernelAddr), echo), "echo me", 7));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "echo me");
  // A port nobody listens on is refused by the kernel's RST.
  uint16_t closed = testkit::FreeLoopbackPort();
  auto refused = tun.Run(tun.S().DialTCP(AddrPort(*common::IP::Parse(kKernelAddr), closed)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos) << refused.error().Text();
}

TEST(Tun, KernelPingsTheStack) { RunInNamespace("PingChild"); }
TEST(Tun, DISABLED_PingChild) {
  CHILD_ONLY();
  // Default options are enough, since `icmp_echo` is on unless it is switched off.
  MAKE_TUN(tun, Options{});
  EXPECT_TRUE(Sh(fmt::format("ping -c 2 -W 5 -i 0.2 {} >/dev/null", kStackAddr)));
  EXPECT_TRUE(Sh("ping -6 -c 2 -W 5 -i 0.2 fd09::2 >/dev/null"));
}

// A gigabyte from a kernel socket to the stack, and back, with loss, reordering and duplication on
// the wire both ways; both ends hash what they saw.
TEST(Tun, GigabyteArrivesIntactThroughImpairments) { RunInNamespace("GigabyteChild"); }
TEST(Tun, DISABLED_GigabyteChild) {
  CHILD_ONLY();
  // Per thousand packets each way: one lost, one duplicated, five reordered.
  MAKE_TUN(tun, Options{}, Impairment{1, 1, 5, 21}, Impairment{1, 1, 5, 22});
  constexpr size_t kTotal = size_t{1} << 30;
  // Supplies plain blocking sockets for the kernel's side and is not run. The acceptor is
  // listening before the dial starts, and port 0 lets the kernel choose one.
  asio::io_context kio;
  asio::ip::tcp::acceptor acc(kio, {asio::ip::make_address(kKernelAddr), 0});
  uint16_t port = acc.local_endpoint().port();
  std::string sent_hash;
  std::thread sender([&] {
    auto s = acc.accept();
    std::vector<uint8_t> chunk(1 << 20);
    std::mt19937 rng(77);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // 1 GiB is exactly 1024 chunks of 1 MiB, so the loop ends on the total without a partial
    // chunk. Data is hashed as it is produced, and the stream is not kept in memory.
    for (size_t done = 0; done < kTotal; done += chunk.size()) {
      for (auto& b : chunk) b = static_cast<uint8_t>(rng());
      EVP_DigestUpdate(md, chunk.data(), chunk.size());
      asio::write(s, asio::buffer(chunk));
    }
    unsigned char out[32];
    EVP_DigestFinal_ex(md, out, nullptr);
    EVP_MD_CTX_free(md);
    sent_hash.assign(reinterpret_cast<char*>(out), 32);
    // Sends the FIN that the stack's reader sees as ErrEOF; without it the read loop would wait
    // until its deadline.
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    boost::system::error_code ec;
    timeval tv{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> sink(4096);
    s.read_some(asio::buffer(sink), ec);  // waits for the stack's end
  });
  auto task = [&]() -> Task<Result<std::pair<size_t, std::string>>> {
    const AddrPort kernel(*common::IP::Parse(kKernelAddr), port);
    auto c = co_await tun.S().DialTCP(kernel);
    if (!c) co_return common::Fail(c.error());
    // A stall fails the test instead of hanging it.
    (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::vector<uint8_t> buf(1 << 18);
    size_t total = 0;
    // The deadline is renewed after each successful read, so 60 seconds limit a pause, not the
    // whole transfer. An error other than the end of the stream is recorded with the stack's
    // counters, and the short total then fails the check below as well.
    for (;;) {
      auto r = co_await (*c)->Read(buf);
      if (!r) {
        if (!r.error().Is(common::errors::ErrEOF)) {
          auto st = tun.S().Stats();
          ADD_FAILURE() << r.error().Text() << " after " << total << " bytes; in " << st.packets_in << " out "
                        << st.packets_out << " malformed " << st.malformed << " refused " << st.refused;
        }
        break;
      }
      (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
      EVP_DigestUpdate(md, buf.data(), *r);
      total += *r;
    }
    unsigned char out[32];
    EVP_DigestFinal_ex(md, out, nullptr);
    EVP_MD_CTX_free(md);
    (void)(*c)->Close();
    co_return std::pair{total, std::string(reinterpret_cast<char*>(out), 32)};
  };
  auto r = tun.Run(task());
  // The join must come before `sent_hash` is read, because the other thread writes it.
  sender.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->first, kTotal);
  EXPECT_TRUE(r->second == sent_hash) << "SHA-256 differs";
}

// Hashes a stream from a seeded generator into `md`, a chunk at a time.
struct Hasher {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Hasher() { EVP_DigestInit_ex(md, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(md); }
  void Add(std::span<const uint8_t> b) { EVP_DigestUpdate(md, b.data(), b.size()); }
  std::string Sum() {
    unsigned char out[32];
    EVP_DigestFinal_ex(md, out, nullptr);
    return std::string(reinterpret_cast<char*>(out), 32);
  }
};

// Lossy transfers each way between a kernel socket and the stack: the stack's sender must recover
// from the kernel's losses as the kernel recovers from its own.
TEST(Tun, LossyTransfersArriveBothWays) { RunInNamespace("LossyChild"); }
TEST(Tun, DISABLED_LossyChild) {
  CHILD_ONLY();
  struct Case {
    const char* name;
    // Chooses the direction of the data; the receiving side reads until the end of the stream and
    // counts what came.
    bool stack_sends;
    Impairment in, out;  // towards the stack, from the stack
  } cases[] = {
      {"stack sends, 1% loss both ways", true, {10, 0, 0, 31}, {10, 0, 0, 32}},
      {"stack sends, 2% loss, reordering and duplication", true, {20, 5, 20, 33}, {20, 5, 20, 34}},
      {"kernel sends, 1% loss both ways", false, {10, 0, 0, 35}, {10, 0, 0, 36}},
  };
  // A multiple of both chunk sizes, 64 chunks of 1 MiB from the kernel or 256 of 256 KiB from the
  // stack, so either sender stops exactly on it.
  constexpr size_t kTotal = size_t{64} << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device and stack for each case. The earlier ones are destroyed at the end of their
    // iteration, and a TUN device that is not persistent disappears with its last descriptor,
    // which frees the fixed name.
    MAKE_TUN(tun, Options{}, c.in, c.out);
    asio::io_context kio;
    asio::ip::tcp::acceptor acc(kio, {asio::ip::make_address(kKernelAddr), 0});
    uint16_t port = acc.local_endpoint().port();
    std::string kernel_hash;
    size_t kernel_bytes = 0;
    // The kernel's end: sends or receives the whole stream, then ends its side.
    std::thread kernel([&] {
      auto s = acc.accept();
      timeval tv{60, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Hasher h;
      std::vector<uint8_t> chunk(1 << 20);
      boost::system::error_code ec;
      if (c.stack_sends) {
        for (;;) {
          size_t n = s.read_some(asio::buffer(chunk), ec);
          // Leaves on the end of the stream or on an error alike; a stream cut short is caught by
          // the byte count and the hash.
          if (ec) break;
          h.Add({chunk.data(), n});
          kernel_bytes += n;
        }
      } else {
        std::mt19937 rng(77);
        for (; kernel_bytes < kTotal; kernel_bytes += chunk.size()) {
          for (auto& b : chunk) b = static_cast<uint8_t>(rng());
          h.Add(chunk);
          asio::write(s, asio::buffer(chunk), ec);
          // Breaking here skips the loop's increment, so a chunk whose write failed is not counted
          // in `kernel_bytes`.
          if (ec) break;
        }
      }
      kernel_hash = h.Sum();
      // When the stack is the sender, this FIN is what its final read loop waits for.
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      if (!c.stack_sends) s.read_some(asio::buffer(chunk), ec);  // waits for the stack's end
    });
    auto task = [&]() -> Task<Result<std::pair<size_t, std::string>>> {
      const AddrPort to(*common::IP::Parse(kKernelAddr), port);
      auto dialed = co_await tun.S().DialTCP(to);
      if (!dialed) co_return common::Fail(dialed.error());
      ConnPtr conn = *dialed;
      Hasher h;
      size_t total = 0;
      std::vector<uint8_t> buf(1 << 18);
      auto until = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
      if (c.stack_sends) {
        std::mt19937 rng(78);
        for (; total < kTotal; total += buf.size()) {
          for (auto& b : buf) b = static_cast<uint8_t>(rng());
          h.Add(buf);
          (void)conn->SetWriteDeadline(until());
          auto w = co_await conn->Write(buf);
          if (!w)
            co_return common::Fail(
                common::Wrapf(w.error(), "write after {} bytes: {}", total, w.error().Text()));
        }
        // Ends the stack's direction so that the kernel's read loop finishes, while the stack can
        // still read the kernel's end.
        auto cw = co_await conn->CloseWrite();
        if (!cw) co_return common::Fail(cw.error());
      }
      // Serves both directions: as receiver it hashes and counts the data, as sender it just waits
      // for the kernel's FIN. `total` therefore means bytes sent in one case and bytes received in
      // the other.
      for (;;) {
        (void)conn->SetReadDeadline(until());
        auto r = co_await conn->Read(buf);
        if (!r) {
          if (r.error().Is(common::errors::ErrEOF)) break;
          co_return common::Fail(
              common::Wrapf(r.error(), "read after {} bytes: {}", total, r.error().Text()));
        }
        if (!c.stack_sends) {
          h.Add({buf.data(), *r});
          total += *r;
        }
      }
      (void)conn->Close();
      co_return std::pair{total, h.Sum()};
    };
    auto r = tun.Run(task());
    // `kernel_hash` and `kernel_bytes` belong to the other thread until it has been joined, so the
    // comparisons come after this.
    kernel.join();
    ASSERT_TRUE(r) << r.error().Text() << "; retransmits " << tun.S().Stats().retransmits;
    EXPECT_EQ(r->first, kTotal);
    // Both counts are checked besides the hashes, so a stream that ended early on both sides with
    // matching digests would still fail.
    EXPECT_EQ(kernel_bytes, kTotal);
    EXPECT_TRUE(r->second == kernel_hash) << "SHA-256 differs";
  }
}

}  // namespace
}  // namespace lib::netstack
