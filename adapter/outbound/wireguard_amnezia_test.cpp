// The wireguard outbound with AmneziaWG settings against a second engine device over loopback UDP: the
// server is a transport::wireguard::Device with a user-space stack that echoes TCP and UDP, on a loop
// of its own, and its UDP side records every datagram the outbound sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <mutex>
#include <random>
#include <thread>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/wireguard.h"
#include "common/convert/base64.h"
#include "common/net/udp_conn.h"
#include "lib/crypto/ecdh.h"
#include "lib/netstack/stack.h"
#include "transport/wireguard/codec.h"
#include "transport/wireguard/device.h"

namespace adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace wg = transport::wireguard;
using adapter::testutil::Await;
using common::Context;

// These two addresses exist only inside the user-space stacks at the tunnel's ends; the datagrams
// that carry them travel between ports on 127.0.0.1.
constexpr char kServerAddr[] = "10.77.0.1";
constexpr char kEngineAddr[] = "10.77.0.2";

// Both encodings are needed because the server is configured by hex keys in its settings text,
// while the outbound's options take Base64.
struct Keys {
  std::string hex, base64;  // private key
  std::string pub_hex, pub_base64;
};
Keys NewKeys() {
  auto k = lib::crypto::X25519GeneratePrivateKey();
  auto p = lib::crypto::X25519PublicKey(k->Span());
  auto hex = [](std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // Two digits per byte, high half first: 0xc0 gives index 12 and then 0, so "c0".
    for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
    return s;
  };
  auto b64 = [](std::span<const uint8_t> b) {
    return common::convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  return {hex(k->Span()), b64(k->Span()), hex(*p), b64(*p)};
}

// A device's UDP side on a bound loopback socket that keeps every datagram it receives.
class RecordingBind final : public wg::Bind {
 public:
  explicit RecordingBind(std::shared_ptr<common::net::UDPConn> conn) : conn_(std::move(conn)) {}

  Task<Result<Received>> Receive(std::span<uint8_t> buf) override {
    auto r = co_await conn_->ReadFrom(buf);
    if (!r) co_return common::Fail(r.error());
    {
      // The lock covers only the append, never the awaited read, because the test thread calls
      // Datagrams() while the loop thread is still receiving.
      std::lock_guard lock(mu_);
      // Copies just the r->n bytes received, since buf is larger and belongs to the caller.
      // Recording happens before the device sees the datagram, so junk and signature packets are
      // kept as well.
      got_.emplace_back(buf.begin(), buf.begin() + r->n);
    }
    co_return Received{r->n, r->from.ToAddrPort()};
  }
  Task<Result<void>> Send(std::vector<uint8_t> msg, common::AddrPort to) override {
    const auto dst = common::net::Socksaddr::From(to);
    auto n = co_await conn_->WriteTo(msg, dst);
    if (!n) co_return common::Fail(n.error());
    co_return Result<void>{};
  }
  void Close() override { (void)conn_->Close(); }

  std::vector<std::vector<uint8_t>> Datagrams() const {
    // Returns a copy, so the caller can walk it while later datagrams are still being appended.
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::shared_ptr<common::net::UDPConn> conn_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> got_;
};

// The far end on its own loop: an AmneziaWG device at 127.0.0.1:<Port()>, tunnel address 10.77.0.1,
// echoing every TCP stream and UDP datagram that comes through the tunnel.
class EchoServer {
 public:
  // Any early failure leaves ok_ false. If the socket can't be opened, bind_ stays null and no
  // thread starts, so check Ok() before calling Datagrams().
  EchoServer(const Keys& self, const std::string& engine_pub_hex, const std::string& amnezia) {
    auto conn = common::net::UDPConn::Listen(io_.get_executor(), *common::AddrPort::Parse("127.0.0.1:0"));
    if (!conn) return;
    // Listening on port 0 lets the system pick a free port, which has to be read back here for the
    // outbound's options.
    port_ = (*conn)->LocalAddr().ToAddrPort()->Port();
    bind_ = std::make_shared<RecordingBind>(*conn);
    wg::DeviceOptions o;
    o.executor = io_.get_executor();
    o.bind = bind_;
    o.amnezia = true;
    device_ = std::make_shared<wg::Device>(std::move(o));
    lib::netstack::Options so;
    so.local_prefixes = {*common::Prefix::Parse(std::string(kServerAddr) + "/32")};
    so.mtu = 1420;
    so.accept_tcp = true;
    so.accept_udp = true;
    lib::netstack::PacketSource source;
    // Both callbacks hold their own shared_ptr to the device, so it lives at least as long as the
    // stack that pumps packets through it.
    source.read = [d = device_](std::span<uint8_t> buf) { return d->TunRead(buf); };
    source.write = [d = device_](std::span<const uint8_t> p) { d->TunWrite(p); };
    stack_ = std::make_shared<lib::netstack::Stack>(io_.get_executor(), std::move(source), std::move(so));
    // The loop must be running before the setup below is posted, or the get() on its future would
    // wait forever.
    thread_ = std::thread([this] { io_.run(); });
    // The AmneziaWG lines belong to the device, so they stand before public_key, which opens the
    // peer's section; `amnezia` must therefore end with a newline. No endpoint is given: the
    // outbound speaks first and the device answers to where that came from.
    const std::string text = "private_key=" + self.hex + "\n" + amnezia + "public_key=" + engine_pub_hex +
                             "\nallowed_ip=" + kEngineAddr + "/32\n";
    // Runs the setup on the loop's own thread and waits for it. The stack and the echo coroutines
    // start only once the device has accepted the text.
    ok_ = asio::post(io_, asio::use_future([this, text] {
                       if (!device_->IpcSetNow(text)) return false;
                       stack_->Start();
                       asio::co_spawn(io_, AcceptTCP(stack_), asio::detached);
                       asio::co_spawn(io_, EchoUDP(stack_), asio::detached);
                       return true;
                     }))
              .get();
  }
  ~EchoServer() {
    if (thread_.joinable()) {
      // Stack and device are closed on the thread that uses them, and the wait ensures this is
      // done before the loop is stopped. The join must come before the members are destroyed,
      // since the thread runs io_.
      asio::post(io_, asio::use_future([this] {
                   stack_->Close();
                   device_->Close();
                 }))
          .get();
      work_.reset();
      io_.stop();
      thread_.join();
    }
  }
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  std::vector<std::vector<uint8_t>> Datagrams() const { return bind_->Datagrams(); }

 private:
  static Task<void> Echo(common::net::ConnPtr c) {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n || *n == 0) break;
      auto w = co_await c->Write(std::span(buf).first(*n));
      if (!w) break;
    }
    (void)c->Close();
  }
  static Task<void> AcceptTCP(std::shared_ptr<lib::netstack::Stack> stack) {
    for (;;) {
      auto a = co_await stack->AcceptTCP();
      if (!a) co_return;
      auto ex = co_await asio::this_coro::executor;
      // Each connection gets its own coroutine, so a long stream doesn't hold up the next accept.
      asio::co_spawn(ex, Echo(std::move(a->conn)), asio::detached);
    }
  }
  static Task<void> EchoUDP(std::shared_ptr<lib::netstack::Stack> stack) {
    for (;;) {
      auto d = co_await stack->ReceiveUDP();
      if (!d) co_return;
      auto sent = co_await stack->SendUDP(d->destination, d->source, d->payload);
      if (!sent) co_return;
    }
  }

  // Declared first and so destroyed last, after the socket, device and stack that were built on
  // its executor.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<RecordingBind> bind_;
  std::shared_ptr<wg::Device> device_;
  std::shared_ptr<lib::netstack::Stack> stack_;
  std::thread thread_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// `data` sent through a TCP stream to the echo server and read back in full.
Task<Result<std::string>> EchoTCP(std::shared_ptr<WireGuard> w, std::string data) {
  // The limit has to cover more than a TCP connect, because the first dial also configures the
  // tunnel and needs a handshake.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *common::IP::Parse(kServerAddr);
  m->DstPort = 7;
  m->NetWork = constant::NetWork::TCP;
  auto c = co_await w->DialContext(ctx, m);
  if (!c) co_return common::Fail(c.error());
  auto wr = co_await (*c)->Write(adapter::testutil::Bytes(data));
  if (!wr) co_return common::Fail(wr.error());
  // The echo may come back in pieces of other sizes than were written, so the read is for the full
  // length.
  auto back = co_await adapter::testutil::ReadN(*c, data.size());
  (void)(*c)->Close();
  co_return back;
}

// Each payload as one datagram to the echo server; the answers in order.
Task<Result<std::vector<std::string>>> EchoUDP(std::shared_ptr<WireGuard> w,
                                               std::vector<std::string> payloads) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *common::IP::Parse(kServerAddr);
  m->DstPort = 53;
  m->NetWork = constant::NetWork::UDP;
  auto background = Context::Background();
  auto pc = co_await w->ListenPacketContext(std::move(background), m);
  if (!pc) co_return common::Fail(pc.error());
  const auto server = common::net::Socksaddr::From(common::AddrPort(*common::IP::Parse(kServerAddr), 53));
  std::vector<std::string> out;
  std::vector<uint8_t> buf(2048);
  // Strictly one datagram in flight: the next is sent only after the previous answer, which fixes
  // the order of `out`. A lost datagram ends in an error after 10 seconds instead of a hang.
  for (const auto& p : payloads) {
    auto wr = co_await (*pc)->WriteTo(adapter::testutil::Bytes(p), server);
    if (!wr) co_return common::Fail(wr.error());
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return common::Fail(r.error());
    out.emplace_back(reinterpret_cast<const char*>(buf.data()), r->n);
  }
  (void)(*pc)->Close();
  co_return out;
}

std::string RandomText(size_t n) {
  // The fixed seed gives the same bytes on every run, and a shorter text is a prefix of a longer
  // one.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

bool InRange(const std::vector<uint8_t>& d, size_t offset, uint32_t lo, uint32_t hi) {
  // Both bounds are inclusive. A datagram too short for the four bytes doesn't match: offset 15
  // needs at least 19 bytes.
  if (d.size() < offset + 4) return false;
  const uint32_t v = wg::Load32(d.data() + offset);
  return v >= lo && v <= hi;
}

TEST(WireGuardAmnezia, TcpAndUdpEngineToEngine) {
  // These values must equal the AmneziaWGOption fields set below; the two ends get them by
  // different routes, as text here and as options there.
  const std::string settings =
      "jc=3\njmin=40\njmax=70\ns1=15\ns2=18\ns3=9\ns4=7\nh1=100-200\nh2=300\nh3=400-410\nh4=500-600\n"
      "i1=<b 0xc0ffee><r 5><t>\ni2=<b 0x01020304>\ni3=<rd 6>\ni4=<rc 7>\ni5=<r 8>\n";
  const Keys server_keys = NewKeys(), engine_keys = NewKeys();
  EchoServer server(server_keys, engine_keys.pub_hex, settings);
  ASSERT_TRUE(server.Ok());

  WireGuardOption o;
  o.Name = "awg";
  o.Peer.Server = "127.0.0.1";
  o.Peer.Port = server.Port();
  o.Peer.PublicKey = server_keys.pub_base64;
  o.PrivateKey = engine_keys.base64;
  o.Ip = kEngineAddr;
  o.UDP = true;
  o.MTU = 1420;
  AmneziaWGOption a;
  a.JC = 3, a.JMin = 40, a.JMax = 70;
  a.S1 = 15, a.S2 = 18, a.S3 = 9, a.S4 = 7;
  a.H1 = "100-200", a.H2 = "300", a.H3 = "400-410", a.H4 = "500-600";
  a.I1 = "<b 0xc0ffee><r 5><t>", a.I2 = "<b 0x01020304>", a.I3 = "<rd 6>", a.I4 = "<rc 7>", a.I5 = "<r 8>";
  o.AmneziaWG = a;
  // Nothing is sent yet. The first dial, inside EchoTCP, starts the tunnel, so the server's record
  // begins with the opening sequence.
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w) << w.error().Text();

  // A megabyte each way over TCP, then datagrams up to what one tunnel packet holds.
  const std::string data = RandomText(1 << 20);
  auto back = Await(EchoTCP(*w, data));
  ASSERT_TRUE(back) << back.error().Text();
  // Compared as a bool so that a mismatch doesn't print a megabyte of binary data.
  EXPECT_TRUE(*back == data);
  // 1392 is the largest payload that fits: the 1420-byte MTU less 20 bytes of IPv4 header and 8 of
  // UDP.
  const std::vector<std::string> payloads = {"x", RandomText(512), RandomText(1392)};
  auto answers = Await(EchoUDP(*w, payloads));
  ASSERT_TRUE(answers) << answers.error().Text();
  EXPECT_EQ(*answers, payloads);

  // On the wire: i1..i5, three junk packets, the padded initiation under h1, then transport under h4.
  const auto got = server.Datagrams();
  // Five signature packets, three junk packets and the initiation fill indexes 0 to 8; at least
  // one more must follow.
  ASSERT_GT(got.size(), 9u);
  // Three literal bytes, five from <r 5> and four from <t> make 12.
  EXPECT_EQ(got[0].size(), 3u + 5 + 4);
  EXPECT_EQ(got[0][0], 0xc0);
  EXPECT_EQ(got[1], (std::vector<uint8_t>{1, 2, 3, 4}));
  ASSERT_EQ(got[2].size(), 6u);
  EXPECT_TRUE(std::all_of(got[2].begin(), got[2].end(), [](uint8_t c) { return c >= '0' && c <= '9'; }));
  ASSERT_EQ(got[3].size(), 7u);
  EXPECT_TRUE(std::all_of(got[3].begin(), got[3].end(), [](uint8_t c) { return std::isalpha(c); }));
  EXPECT_EQ(got[4].size(), 8u);
  for (int i = 5; i < 8; ++i) {
    EXPECT_GE(got[i].size(), 40u);
    EXPECT_LE(got[i].size(), 70u);
  }
  EXPECT_EQ(got[8].size(), wg::kInitiationSize + 15);
  // s1=15 puts 15 bytes of padding in front of the initiation, so its header word starts at offset
  // 15.
  EXPECT_TRUE(InRange(got[8], 15, 100, 200));
  size_t transport = 0;
  for (size_t i = 9; i < got.size(); ++i) {
    // A plain WireGuard header never appears.
    EXPECT_FALSE(InRange(got[i], 0, 1, 4)) << i;
    // s4=7 moves the transport header to offset 7, and the minimum size grows by the same 7 bytes.
    if (got[i].size() >= wg::kTransportMinSize + 7 && InRange(got[i], 7, 500, 600)) ++transport;
  }
  // 1048576 / 1420 is 738 in whole numbers, and a packet carries at most 1420 bytes, so the upload
  // alone needs more than that. The echoed megabyte isn't counted, as the bind records only what
  // the server receives.
  EXPECT_GT(transport, (1u << 20) / 1420);
  (void)(*w)->Close();
}

}  // namespace
}  // namespace adapter::outbound
