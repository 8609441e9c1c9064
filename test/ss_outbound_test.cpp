// The Shadowsocks outbound as a user meets it: curl through the mixed port and kdig through a
// port-forward inbound, the dispatcher in global mode and an `ss` proxy entry, with shadowsocks-libev
// (alone and behind simple-obfs) and v2ray as the servers, nginx as the origin and dnsmasq for UDP.
// UDP-over-TCP runs against the engine's own server end of the encoding.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <thread>

#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/util.h"
#include "adapter/parser.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/structure/decoder.h"
#include "common/structure/value.h"
#include "component/tls/tls_testutil.h"
#include "listener/inbound/tunnel.h"
#include "listener/mixed/mixed.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/log_capture.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"
#include "test/kit/temp_dir.h"
#include "test/kit/wire_conn.h"
#include "test/outbound_e2e_testutil.h"
#include "transport/restls/server_testutil.h"
#include "transport/shadowsocks/method/method.h"
#include "transport/shadowtls/server.h"
#include "transport/uot/conn.h"

namespace {

using outbound_e2e::GlobalTunnel;
using outbound_e2e::Installed;

namespace asio = boost::asio;
namespace net = common::net;
using listener::testutil::Curl;
using listener::testutil::RunTask;

// A Shadowsocks server of the engine's own method halves that serves UDP-over-TCP streams only: each
// stream gets a UDP socket of its own toward the destinations its packets name.
class UoTServer {
 public:
  // Builds a working server in one step: the acceptor binds to port 0, so the kernel picks a free
  // port, and it is already listening when the constructor returns, which lets a test use Port()
  // at once. `method` has to be a name CreateMethod accepts, because its result is dereferenced
  // without a check.
  UoTServer(const std::string& method, const std::string& password)
      : method_(*transport::shadowsocks::method::CreateMethod(method, password)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the thread starts, because run() returns as soon as the io_context has no
    // work left. The pending accept is what keeps the loop alive.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UoTServer() {
    // The pending accept would keep run() going for good, so the loop is stopped first and then
    // joined. Coroutines still suspended at that point are destroyed together with io_.
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // `version` indexes a three-element array directly, so it must be 0, 1 or 2. Slot 0 stays at
  // zero because Serve turns such requests away before it counts.
  int Flows(int version) const { return flows_[version].load(); }

 private:
  // Gives each accepted connection a Serve coroutine of its own, so a flow that stays open does
  // not hold up the next accept.
  net::Task<void> Accept() {
    for (;;) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      co_await acceptor_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      // redirect_error puts a failure into `ec` instead of throwing, and the first failed accept
      // ends the loop.
      if (ec) co_return;
      asio::co_spawn(io_, Serve(net::TcpConn::New(std::move(s))), asio::detached);
    }
  }

  // Carries one stream from client to network: the Shadowsocks layer yields the request, the
  // destination named in it selects the encoding version, and then each packet read from the
  // stream is sent to the address it names. Replies handles the opposite direction in its own
  // coroutine.
  net::Task<void> Serve(net::ConnPtr conn) {
    auto req = co_await method_->AcceptConn(conn);
    if (!req) co_return;
    // With UDP-over-TCP the request's destination is a marker name and not a real target, as the
    // SsOutboundRequest table shows. Version 0 means an ordinary destination, which this server
    // closes instead of relaying.
    const int version = transport::uot::VersionOf(req->destination);
    if (version == 0) {
      (void)req->conn->Close();
      co_return;
    }
    auto flow = co_await transport::uot::NewServerConn(req->conn, version);
    if (!flow) co_return;
    // Counted before any packet is relayed, so once a client holds an answer its flow is sure to
    // be in the count. The tests compare counts right after an answer and rely on this order.
    ++flows_[version];
    // Port 0 gives this flow its own ephemeral port, so whatever arrives on the socket belongs to
    // this flow and needs no lookup table.
    auto udp = net::UDPConn::Listen(io_.get_executor(), common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
    if (!udp) co_return;
    // Both pointers are passed as shared ownership, so the socket and the flow stay alive for
    // whichever of the two coroutines ends last.
    asio::co_spawn(io_, Replies(*udp, *flow), asio::detached);
    // UDP's length field has 16 bits, so no datagram is larger than this buffer and none gets cut.
    std::vector<uint8_t> buf(65535);
    for (;;) {
      // On this end the address that comes with a packet is the destination the client asked for,
      // hence `from` is used as the target of the write below.
      auto r = co_await (*flow)->ReadFrom(buf);
      if (!r) break;
      auto to = r->from;
      auto w = co_await (*udp)->WriteTo(std::span<const uint8_t>(buf.data(), r->n), to);
      if (!w) break;
    }
    (void)(*udp)->Close();
    (void)(*flow)->Close();
  }

  // Static, with its arguments by value, so the coroutine frame owns what it uses and does not
  // depend on the server object or on Serve's frame.
  static net::Task<void> Replies(std::shared_ptr<net::UDPConn> udp,
                                 std::shared_ptr<transport::uot::PacketConn> flow) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto r = co_await udp->ReadFrom(buf);
      if (!r) co_return;
      auto from = r->from;
      // The sender's address goes back with the payload. Ask checks it on the client side, so a
      // lost or replaced address shows up as a "from ..." result.
      auto w = co_await flow->WriteTo(std::span<const uint8_t>(buf.data(), r->n), from);
      if (!w) co_return;
    }
  }

  // Declared before io_ and so destroyed after it: coroutine frames that io_ still holds may refer
  // to the method while they are torn down.
  transport::shadowsocks::method::MethodPtr method_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Raised on the loop thread and read from the test's thread, hence atomic.
  std::array<std::atomic<int>, 3> flows_{};
  std::thread thread_;
};

// A DNS query for `name` type A with id `id`.
std::vector<uint8_t> Query(uint16_t id, std::string_view name) {
  // The 12-byte DNS header: the id in big-endian order, flags 0x0100 (recursion desired), a
  // question count of 1 and three zero counts.
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Writes each label after its length. For "peer.test" the first pass writes 4 and "peer" and
  // moves start to 5, the second writes 4 and "test" and moves start to 10, past the size of 9,
  // which ends the loop. A name must come without a trailing dot, since that would add an empty
  // label, and a label may have at most 63 characters.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // The root label ends the name, then type 1 (A) and class 1 (IN) follow. A query for "peer.test"
  // comes to 12 + 10 + 5 = 27 bytes.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Sends a query for `name` through `pc` and reads the answer's last address.
net::Task<std::string> Ask(constant::PacketConnPtr pc, uint16_t dns_port, uint16_t id, std::string name) {
  const auto q = Query(id, name);
  const net::Socksaddr to = net::Socksaddr::From(common::AddrPort(common::IP::V4(127, 0, 0, 1), dns_port));
  auto w = co_await pc->WriteTo(q, to);
  // Failures are returned as text in place of the address, so a caller's EXPECT_EQ against the
  // wanted address prints the step that went wrong.
  if (!w) co_return "write: " + w.error().Text();
  std::vector<uint8_t> buf(2048);
  auto r = co_await pc->ReadFrom(buf);
  if (!r) co_return "read: " + r.error().Text();
  // Sixteen bytes are the header plus one IPv4 address, which keeps the reads below in range. The
  // id comparison is what exposes an answer that was delivered to the wrong flow.
  if (r->n < 16 || (buf[0] << 8 | buf[1]) != id) co_return "a reply to another query";
  // The reply has to carry the address the query was sent to, which shows that the source address
  // survives the way back through the proxy.
  if (!(r->from == to)) co_return "from " + r->from.String();
  // An A record ends with its four address bytes. The query carries no EDNS option, so nothing is
  // expected to follow the answer, and the last four bytes of the message are the address.
  co_return fmt::format("{}.{}.{}.{}", buf[r->n - 4], buf[r->n - 3], buf[r->n - 2], buf[r->n - 1]);
}

// The engine's mixed port and a UDP port forward to dnsmasq, both through the GLOBAL proxy, with
// nginx and dnsmasq behind the proxy servers.
class SsOutbound : public outbound_e2e::MixedPortFixture {
 protected:
  // A skip here also skips the test body, so the tests below only look for the servers they add
  // themselves.
  void SetUp() override {
    for (const char* p : {"curl", "kdig"})
      if (!Installed(p)) GTEST_SKIP() << p << " missing";
    if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq missing";
    StartFront("10.1.2.3 peer.test\n10.4.5.6 other.test\n");
  }

  // The peers started by these tests write to one file, so this returns the output of all of them
  // so far, mixed together.
  std::string Logs() const { return testkit::ReadFile(dir_.Path() / "peer.log"); }

  // Starts a server and waits until `port` is listening, so the first fetch does not race with its
  // start-up. The assertion leaves only this function: a server that does not come up is recorded
  // as a failure with its log, and the calling test goes on.
  void Start(std::vector<std::string> argv, uint16_t port) {
    peers_.push_back(std::make_unique<testkit::Peer>(std::move(argv), dir_.Path() / "peer.log"));
    ASSERT_TRUE(testkit::WaitListening(port)) << Logs();
  }

  // ss-server on a free port with `method`, UDP on.
  uint16_t StartSsServer(const std::string& method) {
    // The one number serves for TCP and UDP alike, as the client entry has a single port field for
    // both.
    const uint16_t port = testkit::FreeLoopbackPort();
    Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m", method, "-u"}, port);
    return port;
  }

  // Parses `entry` and installs the result under the name GLOBAL, so connections made afterwards
  // through the mixed port or the DNS forward go through it. `entry` must be valid YAML, since the
  // parse result is dereferenced. If the proxy cannot be built, the error is returned and GLOBAL
  // stays as it was.
  common::Result<constant::ProxyPtr> Use(const std::string& entry) {
    auto proxy = adapter::ParseProxy(*common::structure::ParseYaml(entry));
    if (proxy) RunTask(GlobalTunnel().UpdateProxies({{"GLOBAL", *proxy}}, {}));
    return proxy;
  }

  // `entry` as the GLOBAL proxy: two HTTP fetches through the mixed port and, with `udp`, a DNS query.
  void Check(const std::string& entry, bool udp) {
    // Adds the entry to each failure message below, which tells apart the many configurations one
    // test runs through.
    SCOPED_TRACE(entry);
    auto proxy = Use(entry);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    EXPECT_EQ(Curl("-x http://127.0.0.1:" + port_ + " " + nginx_->Url("/hello")), "hello from nginx\n")
        << Logs();
    // curl hands over the name "localhost" unresolved here, so the proxy request has to carry a
    // domain. The 300000-byte body covers splitting and reassembly: an AEAD chunk holds at most
    // 16383 bytes, so at least 19 chunks are needed.
    EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + port_ +
                   " http://localhost:" + std::to_string(nginx_->port) + "/big"),
              std::string(300000, 'b'));
    if (udp) CheckDns();
  }

  // kdig talks to the forward inbound at dns_fwd_, which passes the query through GLOBAL to
  // dnsmasq, so a proxy with UDP support must be installed first. With +retry=0 just one query is
  // sent, which keeps the number of flows predictable for tests that count them.
  void CheckDns() {
    EXPECT_EQ(listener::testutil::Run("kdig +short +time=5 +retry=0 @127.0.0.1 -p " +
                                      std::to_string(dns_fwd_) + " peer.test A"),
              "10.1.2.3\n")
        << Logs();
  }

  testkit::TempDir dir_;
  // Declared after dir_ and so destroyed first, while the directory that holds peer.log still
  // exists.
  std::vector<std::unique_ptr<testkit::Peer>> peers_;
};

TEST_F(SsOutbound, ShadowsocksLibevWithAeadAndStreamMethods) {
  if (!Installed("ss-server")) GTEST_SKIP() << "ss-server missing";
  // The first four methods are AEAD ciphers, the last four stream ciphers. Servers from earlier
  // rounds stay in peers_ until the test ends, so each round takes a new port.
  for (const char* method :
       {"aes-256-gcm", "aes-128-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "aes-256-cfb",
        "aes-128-ctr", "chacha20-ietf", "rc4-md5"}) {
    const uint16_t port = StartSsServer(method);
    // The doubled braces are fmt's escape for the single braces of the YAML mapping.
    Check(fmt::format(
              "{{name: ss, type: ss, server: 127.0.0.1, port: {}, password: pw, cipher: {}, udp: true}}",
              port, method),
          true);
  }
}

// The native UDP socket is connected to the server: a datagram from anyone else never reaches the
// flow, which reads the server's reply first. A wrong password gets nothing through.
TEST_F(SsOutbound, NativeUdpTakesOnlyTheServersDatagrams) {
  if (!Installed("ss-server")) GTEST_SKIP() << "ss-server missing";
  const uint16_t port = StartSsServer("aes-256-gcm");
  // Left open after the comma so that the right and the wrong password can each complete the same
  // entry.
  const std::string entry = fmt::format(
      "{{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, udp: true, ", port);
  auto proxy = Use(entry + "password: pw}");
  ASSERT_TRUE(proxy) << proxy.error().Text();
  // The flow is opened on the proxy itself and not through an inbound, because the test needs the
  // packet conn to find out its local port.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = common::IP::V4(127, 0, 0, 1);
  m->DstPort = dns_->Port();
  auto pc = RunTask((*proxy)->ListenPacketContext(common::Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::optional<common::AddrPort> local;
  // Walks from the outermost wrapper down through Upstream() until it meets the real UDP socket.
  // That socket's local port is where the stray datagram has to be aimed.
  for (net::PacketConn* p = pc->get(); p != nullptr && !local; p = p->Upstream()) {
    if (dynamic_cast<net::UDPConn*>(p) != nullptr) local = p->LocalAddr().ToAddrPort();
  }
  ASSERT_TRUE(local);
  // A plain socket outside the engine. It sends from a port of its own, so its datagram does not
  // have the server's address as its source.
  const int stray = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(local->Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string junk(64, 'j');
  // Sent before the query, so if the socket took it, it would be first in the queue and Ask would
  // read it in place of the answer.
  ASSERT_EQ(::sendto(stray, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 64);
  ::close(stray);
  EXPECT_EQ(RunTask(Ask(*pc, dns_->Port(), 7, "peer.test")), "10.1.2.3");
  (void)(*pc)->Close();

  // Construction succeeds, since nothing compares the password until traffic flows. The fetch gets
  // a time limit because the server may simply leave the connection hanging.
  ASSERT_TRUE(Use(entry + "password: wrong}"));
  EXPECT_NE(Curl("--max-time 3 -x http://127.0.0.1:" + port_ + " " + nginx_->Url("/hello")),
            "hello from nginx\n");
}

TEST_F(SsOutbound, ShadowsocksLibevBehindSimpleObfs) {
  for (const char* p : {"ss-server", "obfs-server"})
    if (!Installed(p)) GTEST_SKIP() << p << " missing";
  const uint16_t ss = StartSsServer("aes-256-gcm");
  // `mode` goes to the server's command line and `opts` to the client's entry, so the two have to
  // name the same mode.
  struct Case {
    const char* mode;
    const char* opts;
  } cases[] = {
      {"http", "{mode: http, host: www.example.com}"},
      {"http", "{mode: http}"},  // the built-in host
      {"tls", "{mode: tls, host: www.example.com}"},
      {"tls", "{mode: tls}"},
  };
  for (const auto& c : cases) {
    const uint16_t port = testkit::FreeLoopbackPort();
    Start({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", c.mode, "-r",
           "127.0.0.1:" + std::to_string(ss)},
          port);
    // UDP goes natively to ss-server beside the obfuscated TCP port: only TCP is checked here.
    Check(fmt::format("{{name: ss, type: ss, server: 127.0.0.1, port: {}, password: pw, cipher: aes-256-gcm, "
                      "plugin: obfs, plugin-opts: {}}}",
                      port, c.opts),
          false);
  }
}

TEST_F(SsOutbound, ShadowsocksLibevBehindV2rayPlugin) {
  for (const char* p : {"ss-server", "ss-v2ray-plugin"})
    if (!Installed(p)) GTEST_SKIP() << p << " missing";
  const uint16_t ss = StartSsServer("aes-256-gcm");
  // Names both the host and the address used in the test. The client entry sets skip-cert-verify,
  // so the certificate does not have to chain to a trusted root.
  const auto cert = component::tls::testutil::MakeCert(
      {.common_name = "localhost", .dns_names = {"localhost"}, .ips = {"127.0.0.1"}});
  // The stream is a temporary that closes at the end of the statement, so the whole file is on
  // disk before the plug-in is started with it.
  std::ofstream(dir_.Path() / "cert.pem") << cert.cert_pem;
  std::ofstream(dir_.Path() / "key.pem") << cert.key_pem;
  // The four combinations of TLS and multiplexing, each with its own plug-in process.
  struct Case {
    bool tls, mux;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    const uint16_t port = testkit::FreeLoopbackPort();
    // The path and the host have to match the client's plugin-opts below. The remote address is
    // where the plug-in passes the decoded stream on to ss-server.
    std::vector<std::string> args = {
        "ss-v2ray-plugin", "-server",   "-localAddr",  "127.0.0.1",        "-localPort", std::to_string(port),
        "-remoteAddr",     "127.0.0.1", "-remotePort", std::to_string(ss), "-path",      "/ws",
        "-host",           "localhost", "-loglevel",   "warning"};
    // The server end decodes Mux.Cool unless told not to: it must match the client.
    if (!c.mux) args.insert(args.end(), {"-mux", "0"});
    if (c.tls)
      args.insert(args.end(), {"-tls", "-cert", (dir_.Path() / "cert.pem").string(), "-key",
                               (dir_.Path() / "key.pem").string()});
    Start(args, port);
    // fmt prints the two booleans as true and false, which YAML reads back as booleans. The four
    // closing braces at the end become two: one for plugin-opts, one for the entry.
    Check(fmt::format("{{name: ss, type: ss, server: 127.0.0.1, port: {}, password: pw, cipher: aes-256-gcm, "
                      "plugin: v2ray-plugin, plugin-opts: {{mode: websocket, host: localhost, path: /ws, "
                      "mux: {}, tls: {}, skip-cert-verify: true}}}}",
                      port, c.mux, c.tls),
          false);
  }
}

// kcptun-server in front of ss-server for TCP; UDP goes over UDP-over-TCP, which ss-server does not
// speak, so it is checked against the test's own server behind kcptun-server.
TEST_F(SsOutbound, ShadowsocksLibevBehindKcptunServer) {
  for (const char* p : {"ss-server", "kcptun-server"})
    if (!Installed(p)) GTEST_SKIP() << p << " missing";
  const uint16_t ss = StartSsServer("aes-256-gcm");
  // The server's flags and the client's options describe the same session in two notations, so a
  // change in one needs the same change in the other: --ds 4 --ps 2 corresponds to datashard: 4,
  // parityshard: 2.
  struct Case {
    std::vector<std::string> flags;
    const char* opts;
  } cases[] = {
      {{}, "{}"},  // both ends on their defaults, the peers' default key included
      {{"--key", "k", "--crypt", "salsa20", "--mode", "fast2", "--nocomp", "--smuxver", "2", "--ds", "4",
        "--ps", "2"},
       "{key: k, crypt: salsa20, mode: fast2, nocomp: true, smuxver: 2, datashard: 4, parityshard: 2, conn: "
       "2}"},
  };
  for (const auto& c : cases) {
    const uint16_t port = testkit::FreeLoopbackPort();
    std::vector<std::string> args = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                     "127.0.0.1:" + std::to_string(ss)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // kcptun-server listens on UDP only; KCP resends until it is up.
    peers_.push_back(std::make_unique<testkit::Peer>(std::move(args), dir_.Path() / "peer.log"));
    Check(fmt::format("{{name: ss, type: ss, server: 127.0.0.1, port: {}, password: pw, cipher: aes-256-gcm, "
                      "plugin: kcptun, plugin-opts: {}}}",
                      port, c.opts),
          false);
  }

  // UDP rides UDP-over-TCP in a kcptun stream: kcptun-server in front of a server that speaks it.
  UoTServer uot("aes-256-gcm", "pw");
  const uint16_t port = testkit::FreeLoopbackPort();
  // Added to peers_ directly and not through Start, whose wait for a listening port does not fit a
  // server that listens on UDP only.
  peers_.push_back(std::make_unique<testkit::Peer>(
      std::vector<std::string>{"kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                               "127.0.0.1:" + std::to_string(uot.Port())},
      dir_.Path() / "peer.log"));
  auto proxy = Use(fmt::format(
      "{{name: ss, type: ss, server: 127.0.0.1, port: {}, password: pw, cipher: aes-256-gcm, udp: true, "
      "plugin: kcptun, plugin-opts: {{conn: 2}}}}",
      port));
  ASSERT_TRUE(proxy) << proxy.error().Text();
  // The entry says nothing of udp-over-tcp, yet the outbound reports support for it: the kcptun
  // plug-in alone switches it on.
  EXPECT_TRUE((*proxy)->SupportUOT());
  CheckDns();
  // With no version in the entry the flow uses version 1. It is one flow although conn is 2, since
  // a flow takes a single stream whatever the number of KCP connections.
  EXPECT_EQ(uot.Flows(1), 1);
}

TEST_F(SsOutbound, V2rayShadowsocksInbound) {
  if (!Installed("v2ray")) GTEST_SKIP() << "v2ray missing";
  for (const char* method : {"aes-128-gcm", "chacha20-poly1305"}) {
    const uint16_t port = testkit::FreeLoopbackPort();
    // The inbound accepts TCP and UDP on the same port, and the freedom outbound connects straight
    // to the requested target, here nginx or dnsmasq.
    const std::string conf = fmt::format(
        R"({{"log": {{"loglevel": "warning"}}, "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "shadowsocks", "settings": {{"method": "{}", "password": "pw", "network": "tcp,udp"}}}}], "outbounds": [{{"protocol": "freedom"}}]}})",
        port, method);
    // Both rounds write the same file. That works because Start has waited for the first v2ray to
    // listen, so its configuration has been read by then.
    const auto path = dir_.Write("v2ray.json", conf);
    Start({"v2ray", "-config", path.string()}, port);
    // v2ray and the engine name this cipher differently, so the engine's name is put in for the
    // client entry.
    const std::string cipher = std::string(method) == "chacha20-poly1305" ? "chacha20-ietf-poly1305" : method;
    Check(fmt::format(
              "{{name: ss, type: ss, server: 127.0.0.1, port: {}, password: pw, cipher: {}, udp: true}}",
              port, cipher),
          true);
  }
}

// The packets of a flow are read back by the flow that sent them: two flows of one outbound to the
// same destination, each asking its own name.
TEST_F(SsOutbound, UdpOverTcpBothVersionsKeepFlowsApart) {
  // One server takes both versions, as it reads the version from each request. Its counts are kept
  // per version, so the second round does not disturb the first.
  UoTServer server("aes-256-gcm", "pw");
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto proxy =
        Use(fmt::format("{{name: ss, type: ss, server: 127.0.0.1, port: {}, password: pw, "
                        "cipher: aes-256-gcm, udp: true, udp-over-tcp: true, udp-over-tcp-version: {}}}",
                        server.Port(), version));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    EXPECT_TRUE((*proxy)->SupportUOT());
    // The checks below count from here: the DNS query through the forward adds one flow, and `a`
    // and `b` add two more, which gives before + 3 at the end.
    const int before = server.Flows(version);
    CheckDns();
    EXPECT_EQ(server.Flows(version), before + 1);
    // Builds a new Metadata for each flow, so the two do not share one object through the pointer.
    auto meta = [&] {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->DstIP = common::IP::V4(127, 0, 0, 1);
      m->DstPort = dns_->Port();
      return m;
    };
    // Two flows with the same destination, so the address cannot tell them apart: only the stream
    // a packet travels in does.
    auto a = RunTask((*proxy)->ListenPacketContext(common::Context::Background(), meta()));
    auto b = RunTask((*proxy)->ListenPacketContext(common::Context::Background(), meta()));
    ASSERT_TRUE(a && b);
    // Both queries are out before either answer is read.
    EXPECT_EQ(RunTask(Ask(*b, dns_->Port(), 2, "other.test")), "10.4.5.6");
    // `b` is asked before `a`, the reverse of the order they were opened in, and the names and ids
    // differ. An answer on the wrong flow would fail Ask's id check.
    EXPECT_EQ(RunTask(Ask(*a, dns_->Port(), 1, "peer.test")), "10.1.2.3");
    // A second query on `b`, for another name this time, shows that a flow carries more than one
    // exchange. The count below confirms that it opened no further stream.
    EXPECT_EQ(RunTask(Ask(*b, dns_->Port(), 3, "peer.test")), "10.1.2.3");
    EXPECT_EQ(server.Flows(version), before + 3);
    (void)(*a)->Close();
    (void)(*b)->Close();
  }
}

// A conn whose lower layer still owes its handshake, as a TLS-like plug-in leaves it.
class PendingHandshakeConn final : public testkit::WireConn {
 public:
  // Reports a pending handshake until something has been written, so the first write plays the
  // part of the handshake flight.
  bool NeedHandshake() const override { return written.empty(); }
};

// Builds the outbound directly from its options, without the parser's proxy wrapper, so a test can
// call StreamConnContext on a conn of its own. `rest` must supply the cipher and the closing
// brace. Port 1 is never dialled here, since only construction takes place.
std::shared_ptr<adapter::outbound::ShadowSocks> Outbound(const std::string& rest) {
  auto v =
      common::structure::ParseYaml("{name: ss, type: ss, server: 127.0.0.1, port: 1, password: pw, " + rest);
  adapter::outbound::ShadowSocksOption o;
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failed
  // construction yields null, which the callers check.
  EXPECT_TRUE(common::structure::ProxyDecoder().Decode(*v, &o));
  auto ss = adapter::outbound::NewShadowSocks(o);
  EXPECT_TRUE(ss) << ss.error().Text();
  return ss ? *ss : nullptr;
}

// What the request names (cipher "none" writes the destination as it is), and when it goes out.
TEST(SsOutboundRequest, DestinationAndTiming) {
  struct Case {
    const char* name;
    std::string rest;
    constant::NetWork network;
    std::string host;
    // The length is passed explicitly because the text contains zero bytes, where a plain C string
    // would end. "peer.test" on port 53 takes 1 type byte, 1 length byte, 9 characters and 2 port
    // bytes, 13 in all. The version 1 marker has 20 characters (0x14) and port 0, which makes 24,
    // and the version 2 marker has 23 (0x17), which makes 27.
    std::string want;  // the SOCKS5 address written, then the payload "p"
  } cases[] = {
      {"tcp", "cipher: none}", constant::NetWork::TCP, "peer.test",
       std::string("\x03\x09peer.test\x00\x35", 13)},
      {"udp without uot names its own destination", "cipher: none}", constant::NetWork::UDP, "",
       std::string("\x01\x7f\x00\x00\x01\x00\x35", 7)},
      {"udp over tcp v1", "cipher: none, udp-over-tcp: true}", constant::NetWork::UDP, "peer.test",
       std::string("\x03\x14sp.udp-over-tcp.arpa\x00\x00", 24)},
      {"udp over tcp v2", "cipher: none, udp-over-tcp: true, udp-over-tcp-version: 2}",
       constant::NetWork::UDP, "", std::string("\x03\x17sp.v2.udp-over-tcp.arpa\x00\x00", 27)},
      {"tcp with uot on", "cipher: none, udp-over-tcp: true}", constant::NetWork::TCP, "peer.test",
       std::string("\x03\x09peer.test\x00\x35", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ss = Outbound(c.rest);
    ASSERT_TRUE(ss);
    constant::Metadata m;
    m.NetWork = c.network;
    // DstIP is set in each case, but a Host that is not empty takes precedence: the "tcp" case
    // expects the name in the request, and the case with an empty Host expects 127.0.0.1.
    m.Host = c.host;
    m.DstIP = common::IP::V4(127, 0, 0, 1);
    m.DstPort = 53;
    // Each case runs over an ordinary conn and over one with a pending handshake. The bytes on the
    // wire must be the same in the end, only the moment they are written differs.
    for (bool early : {false, true}) {
      std::shared_ptr<testkit::WireConn> wire =
          early ? std::make_shared<PendingHandshakeConn>() : std::make_shared<testkit::WireConn>();
      auto s = RunTask(ss->StreamConnContext(common::Context::Background(), wire, m));
      ASSERT_TRUE(s) << s.error().Text();
      // At once, unless a layer below still has its handshake to send.
      EXPECT_EQ(wire->written, early ? "" : c.want);
      const std::vector<uint8_t> p = {'p'};
      ASSERT_TRUE(RunTask((*s)->Write(p)));
      // The payload follows the request with nothing in between, as the cipher "none" adds no
      // framing.
      EXPECT_EQ(wire->written, c.want + "p");
      if (early) {
        // If they left in two writes, the request would go out alone in the first one. The
        // held-back request has to be merged with the first payload.
        EXPECT_EQ(wire->writes.size(), 1u);  // request and payload together
      }
    }
  }
  // A host the address form cannot carry is refused before anything is written.
  auto ss = Outbound("cipher: aes-128-gcm}");
  ASSERT_TRUE(ss);
  constant::Metadata m;
  // The length of a domain is one byte, so 255 characters are the most it can state and 256 is the
  // first length that has to be refused.
  m.Host = std::string(256, 'a');
  m.DstPort = 80;
  auto wire = std::make_shared<testkit::WireConn>();
  auto s = RunTask(ss->StreamConnContext(common::Context::Background(), wire, m));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(adapter::outbound::ErrHostTooLong));
  EXPECT_EQ(wire->written, "");
}

// Each entry with what construction says: exactly `want` as the error text, or success ("").
TEST(SsOutboundErrors, Construction) {
  const std::string head = "{name: ss, type: ss, server: 127.0.0.1, port: 1, password: pw, ";
  const std::string aead = head + "cipher: aes-128-gcm, ";
  // The last character of `want` selects the check: an empty text expects success, a trailing
  // space makes it a prefix, and the rest must match in full. Plug-in names are matched by case,
  // so "Obfs" with a bogus mode builds without an error while "obfs" reports the mode.
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {head + "cipher: AES-128-GCM}",
       "ss 127.0.0.1:1 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {aead + "udp-over-tcp-version: 3}", "ss 127.0.0.1:1 unknown udp over tcp protocol version: 3"},
      {aead + "udp-over-tcp-version: -1}", "ss 127.0.0.1:1 unknown udp over tcp protocol version: -1"},
      {aead + "udp-over-tcp-version: 0}", ""},
      {aead + "udp-over-tcp-version: 2}", ""},
      // The cipher is checked before the plug-in, the plug-in before the version.
      {head + "cipher: bogus, plugin: obfs}",
       "ss 127.0.0.1:1 cipher: bogus initialize error: unknown method: bogus"},
      {aead + "plugin: obfs, udp-over-tcp-version: 9}", "ss 127.0.0.1:1 obfs mode error: "},
      {aead + "plugin: obfs}", "ss 127.0.0.1:1 obfs mode error: "},
      {aead + "plugin: obfs, plugin-opts: {mode: websocket}}", "ss 127.0.0.1:1 obfs mode error: websocket"},
      {aead + "plugin: obfs, plugin-opts: {mode: tls}}", ""},
      {aead + "plugin: v2ray-plugin, plugin-opts: {mode: grpc}}", "ss 127.0.0.1:1 obfs mode error: grpc"},
      {aead + "plugin: v2ray-plugin}",
       "ss 127.0.0.1:1 initialize v2ray-plugin error: '' has unset fields: mode"},
      {aead + "plugin: gost-plugin, plugin-opts: {host: a}}",
       "ss 127.0.0.1:1 initialize gost-plugin error: '' has unset fields: mode"},
      {aead + "plugin: gost-plugin, plugin-opts: {mode: quic}}", "ss 127.0.0.1:1 obfs mode error: quic"},
      // A bad ech-opts configuration only counts with tls on.
      {aead + "plugin: v2ray-plugin, plugin-opts: {mode: websocket, skip-cert-verify: true, "
              "ech-opts: {enable: true, config: '!!'}}}",
       ""},
      {aead + "plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, "
              "ech-opts: {enable: true, config: '!!'}}}",
       "ss 127.0.0.1:1 initialize v2ray-plugin error: "},
      {aead + "plugin: restls, plugin-opts: {host: a, password: b}}",
       "ss 127.0.0.1:1 initialize restls-plugin error: '' has unset fields: version-hint"},
      {aead + "plugin: restls, plugin-opts: {host: a, password: b, version-hint: tls11}}",
       "ss 127.0.0.1:1 initialize restls-plugin error: restls: unknown version-hint tls11 (want tls13 or "
       "tls12)"},
      {aead + "plugin: restls, plugin-opts: {host: a, password: b, version-hint: tls13, restls-script: x}}",
       "ss 127.0.0.1:1 initialize restls-plugin error: restls: bad number x in restls-script"},
      {aead + "plugin: restls, plugin-opts: {host: a, password: b, version-hint: tls13}}", ""},
      {aead + "plugin: shadow-tls, plugin-opts: {password: x}}",
       "ss 127.0.0.1:1 initialize shadow-tls-plugin error: '' has unset fields: host"},
      {aead + "plugin: shadow-tls, plugin-opts: {host: a, version: x}}",
       "ss 127.0.0.1:1 initialize shadow-tls-plugin error: "},
      {aead + "plugin: shadow-tls, plugin-opts: {host: a}}", ""},
      {aead + "plugin: kcptun, plugin-opts: {mtu: x}}", "ss 127.0.0.1:1 initialize kcptun-plugin error: "},
      {aead + "plugin: kcptun, plugin-opts: {crypt: aes-128-gcm}}",
       "ss 127.0.0.1:1 initialize kcptun-plugin error: kcp: crypt not supported: aes-128-gcm"},
      {aead + "plugin: kcptun, plugin-opts: {framesize: 70000}}",
       "ss 127.0.0.1:1 initialize kcptun-plugin error: smux: max frame size must not be larger than 65535"},
      {aead + "plugin: kcptun}", ""},
      {aead + "plugin: Obfs, plugin-opts: {mode: bogus}}", ""},
      {aead + "plugin: simple-obfs}", ""},
      {"{name: ss, type: ss, server: 127.0.0.1, port: 1, cipher: 2022-blake3-aes-128-gcm, "
       "password: 'AAAAAAAAAAAAAAAAAAAAAA=='}",
       ""},
      {head + "cipher: none}", ""},
      {head + "cipher: rc4-md5}", ""},
  };
  for (const auto& c : cases) {
    auto v = common::structure::ParseYaml(c.entry);
    // The entry itself must be valid YAML, so that a typing slip in the table is not mistaken for
    // a construction error.
    ASSERT_TRUE(v) << c.entry;
    auto proxy = adapter::ParseProxy(*v);
    if (c.want.empty()) {
      EXPECT_TRUE(proxy) << c.entry << ": " << proxy.error().Text();
    } else if (c.want.back() == ' ') {  // a prefix: the decoder's own text follows
      ASSERT_FALSE(proxy) << c.entry;
      // rfind with position 0 can match only at the start of the text, which makes this a
      // starts-with test.
      EXPECT_EQ(proxy.error().Text().rfind(c.want, 0), 0u) << c.entry << ": " << proxy.error().Text();
    } else {
      ASSERT_FALSE(proxy) << c.entry;
      EXPECT_EQ(proxy.error().Text(), c.want) << c.entry;
    }
  }
}

TEST(SsOutboundErrors, UnknownPluginIsPlainShadowsocksWithAWarning) {
  // Created before the entry is parsed, since the warning is issued during construction.
  testkit::LogCapture log;
  auto v = common::structure::ParseYaml(
      "{name: ss, type: ss, server: 127.0.0.1, port: 1, password: pw, cipher: aes-128-gcm, plugin: "
      "simple-obfs}");
  ASSERT_TRUE(adapter::ParseProxy(*v));
  EXPECT_EQ(log.Count("simple-obfs"), 1);
}

}  // namespace

namespace {

net::Task<common::Result<net::ConnPtr>> DialLoopback(uint16_t port) {
  // The socket runs on the executor of the coroutine that awaits this, so a connection dialled
  // inside a front's handler stays on that front's loop.
  net::TcpSocket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await sock.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::Fail(common::Error("dial: " + ec.message()));
  co_return net::ConnPtr(net::TcpConn::New(std::move(sock)));
}

// A ShadowTLS server in front of ss-server, with a TLS nginx as the handshake server. The size of the
// first frame of each authenticated stream is recorded.
struct ShadowTLSFront {
  // Declared first and so destroyed last, after the acceptor that uses it.
  asio::io_context io;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  // Shared and not a plain member, because the handler keeps its own reference and can then do
  // without a pointer to the front.
  std::shared_ptr<std::vector<size_t>> first_frames = std::make_shared<std::vector<size_t>>();
  std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);
  std::thread loop;
  uint16_t port = 0;

  // Wires up the service, then listens, then starts the loop. The port is known before the thread
  // runs, and Accept is spawned first so that run() finds work to do. `cover` is the TLS port for
  // the handshake, `ss` the port that authenticated streams go on to.
  ShadowTLSFront(int version, uint16_t cover, uint16_t ss) {
    transport::shadowtls::ServiceConfig config;
    config.version = version;
    config.password = "stpw";
    // The dial function ignores the host it is given and goes to loopback on the given port, so
    // the handshake stays on the local nginx.
    config.handshake = {"127.0.0.1", cover,
                        [](common::Context, const std::string&, uint16_t p) { return DialLoopback(p); }};
    auto frames = first_frames;
    config.handler = [frames, ss](common::Context, net::ConnPtr c, std::string) -> net::Task<void> {
      std::vector<uint8_t> buf(65536);
      // Reads once by hand to learn the size of the first frame. These bytes are then gone from
      // the stream, so they have to be written to ss-server before Relay takes over.
      auto n = co_await c->Read(buf);
      auto up = co_await DialLoopback(ss);
      // Without a first read or a connection to ss-server nothing is recorded, so first_frames
      // grows only for streams that delivered data.
      if (!n || !up) {
        (void)c->Close();
        co_return;
      }
      frames->push_back(*n);
      std::span<const uint8_t> first(buf.data(), *n);
      if (co_await (*up)->Write(first)) co_await net::Relay(c, *up);
    };
    auto service = *transport::shadowtls::Service::New(std::move(config));
    acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, Accept(acceptor, service, done), asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  ~ShadowTLSFront() {
    asio::post(io, [this] { acceptor->close(); });
    io.stop();
    // The loop thread uses io, so it has to be finished before the members are destroyed. stop()
    // makes run() return even with accepts and relays still pending.
    loop.join();
  }
  static net::Task<void> Accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                std::shared_ptr<transport::shadowtls::Service> service,
                                std::shared_ptr<std::atomic<int>> done) {
    for (;;) {
      boost::system::error_code ec;
      net::TcpSocket sock(co_await asio::this_coro::executor);
      co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      net::ConnPtr conn = net::TcpConn::New(std::move(sock));
      // A coroutine lambda reads its captures from the lambda object, not from its own frame.
      // co_spawn keeps that object until the coroutine ends, and the captured pointers keep the
      // service and the connection alive with it.
      asio::co_spawn(
          acceptor->get_executor(),
          [service, conn, done]() -> net::Task<void> {
            const common::Context ctx = common::Context::Background();
            (void)co_await service->NewConnection(ctx, conn);
            // Raised when the service is finished with a connection, whatever the outcome, so a
            // test can wait for the server side before it looks at what was recorded.
            ++*done;
          },
          asio::detached);
    }
  }
};

// The test-only Restls server in front of ss-server, with a TLS nginx as the cover server. The
// streams that authenticated are counted, and so are the connections that ended.
struct RestlsFront {
  asio::io_context io;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<int>> authed = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);
  std::thread loop;
  uint16_t port = 0;

  // Same build-up as ShadowTLSFront: configure, listen, spawn Accept, start the thread. The server
  // works with a secret derived from the password, so `password` must be the text the client entry
  // uses.
  RestlsFront(const std::string& password, uint16_t cover, uint16_t ss) {
    transport::restls::testutil::TestServerConfig config;
    config.secret = transport::restls::DeriveSecret(password);
    config.dial_cover = [cover] { return DialLoopback(cover); };
    auto count = authed;
    config.handler = [count, ss](net::ConnPtr c) -> net::Task<void> {
      // Counted before ss-server is dialled, so the number reflects authentication alone and not
      // whether the next hop was reachable.
      ++*count;
      auto up = co_await DialLoopback(ss);
      if (!up) {
        (void)c->Close();
        co_return;
      }
      co_await net::Relay(c, *up);
    };
    acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, Accept(acceptor, config, done), asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  ~RestlsFront() {
    asio::post(io, [this] { acceptor->close(); });
    io.stop();
    loop.join();
  }
  // The configuration is taken by value and copied again for each connection, so the coroutines do
  // not refer to the constructor's local variable.
  static net::Task<void> Accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                transport::restls::testutil::TestServerConfig config,
                                std::shared_ptr<std::atomic<int>> done) {
    for (;;) {
      boost::system::error_code ec;
      net::TcpSocket sock(co_await asio::this_coro::executor);
      co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      net::ConnPtr conn = net::TcpConn::New(std::move(sock));
      asio::co_spawn(
          acceptor->get_executor(),
          [config, conn, done]() -> net::Task<void> {
            co_await transport::restls::testutil::ServeRestls(conn, config);
            ++*done;
          },
          asio::detached);
    }
  }
};

}  // namespace

TEST_F(SsOutbound, ShadowsocksLibevBehindShadowTLS) {
  if (!Installed("ss-server")) GTEST_SKIP() << "ss-server missing";
  const uint16_t ss = StartSsServer("aes-256-gcm");
  auto chain = component::tls::testutil::MakeChain();
  component::http::testutil::Nginx cover;
  // The leaf comes first and the intermediate after it, the order in which nginx expects a
  // certificate chain.
  cover.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
  cover.Write("leaf.key", chain.leaf.key_pem);
  ASSERT_TRUE(
      cover.Start("server { listen 127.0.0.1:PORT; }\nserver { listen 127.0.0.1:TLSPORT ssl; "
                  "ssl_certificate DIR/leaf.pem; ssl_certificate_key DIR/leaf.key; }"));
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    // A new front for each version with an io_context and counters of its own, torn down at the
    // end of the round. The nginx cover and ss-server are shared by all three.
    ShadowTLSFront front(version, cover.tls_port, ss);
    const std::string entry = fmt::format(
        "{{name: ss, type: ss, server: 127.0.0.1, port: {}, password: pw, cipher: aes-256-gcm, "
        "client-fingerprint: chrome, plugin: shadow-tls, plugin-opts: {{host: localhost, password: stpw, "
        "version: {}, skip-cert-verify: true}}}}",
        front.port, version);
    Check(entry, false);

    // The request waits for the first payload: a connection closed before writing anything never
    // reaches the server's handler with data.
    auto proxy = Use(entry);
    ASSERT_TRUE(proxy);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = common::IP::V4(127, 0, 0, 1);
    m->DstPort = nginx_->port;
    // Taken after Check, whose fetches have already recorded frames, so only changes from here on
    // matter.
    const size_t frames = front.first_frames->size();
    const int done = front.done->load();
    // The dial succeeds although no payload was written, so success here says nothing about the
    // Shadowsocks request, which is still being held back.
    auto c = RunTask((*proxy)->DialContext(common::Context::Background(), m));
    ASSERT_TRUE(c) << c.error().Text();
    (void)(*c)->Close();
    // The server works on its own thread. Without waiting for a connection to end there, the
    // comparison below could pass before the handler had a chance to record anything.
    ASSERT_TRUE(testkit::Eventually([&] { return front.done->load() > done; }));
    EXPECT_EQ(front.first_frames->size(), frames);
  }
}

TEST_F(SsOutbound, ShadowsocksLibevBehindRestls) {
  if (!Installed("ss-server")) GTEST_SKIP() << "ss-server missing";
  const uint16_t ss = StartSsServer("aes-256-gcm");
  auto chain = component::tls::testutil::MakeChain();
  // The version hint with the only version its cover server speaks.
  for (const auto& [hint, protocols] : {std::pair{"tls13", "TLSv1.3"}, std::pair{"tls12", "TLSv1.2"}}) {
    SCOPED_TRACE(hint);
    // Started anew in each round, because the permitted TLS version is part of the nginx
    // configuration. The certificate chain is made once and reused.
    component::http::testutil::Nginx cover;
    cover.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
    cover.Write("leaf.key", chain.leaf.key_pem);
    ASSERT_TRUE(cover.Start(
        fmt::format("server {{ listen 127.0.0.1:PORT; }}\nserver {{ listen 127.0.0.1:TLSPORT ssl; "
                    "ssl_protocols {}; ssl_certificate DIR/leaf.pem; ssl_certificate_key DIR/leaf.key; }}",
                    protocols)));
    RestlsFront front("rpw", cover.tls_port, ss);
    // Port and password are parameters so that the same entry can also be pointed at the wrong
    // server or given the wrong password further down.
    auto entry = [hint](uint16_t port, const std::string& password) {
      return fmt::format(
          "{{name: ss, type: ss, server: 127.0.0.1, port: {}, password: pw, cipher: aes-256-gcm, "
          "plugin: restls, plugin-opts: {{host: localhost, password: {}, version-hint: {}, "
          "restls-script: '300?100,200~50<1'}}}}",
          port, password, hint);
    };
    Check(entry(front.port, "rpw"), false);

    // Describes the nginx target once. The dial that is closed early and the two failing dials all
    // use it.
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = common::IP::V4(127, 0, 0, 1);
    m->DstPort = nginx_->port;
    // The request waits for the first payload: a connection closed before writing anything never
    // authenticates at the server.
    auto proxy = Use(entry(front.port, "rpw"));
    ASSERT_TRUE(proxy);
    // Check has already authenticated streams, so the test compares with this number instead of
    // zero.
    const int authed = front.authed->load();
    const int done = front.done->load();
    auto c = RunTask((*proxy)->DialContext(common::Context::Background(), m));
    ASSERT_TRUE(c) << c.error().Text();
    (void)(*c)->Close();
    ASSERT_TRUE(testkit::Eventually([&] { return front.done->load() > done; }));
    EXPECT_EQ(front.authed->load(), authed);

    // Plain nginx, and the Restls server with the wrong password, fail the dial with the plug-in's text.
    for (const auto& [port, password] :
         {std::pair{cover.tls_port, std::string("rpw")}, std::pair{front.port, std::string("wrong")}}) {
      // Building the proxy works in both cases, because the peer is not contacted until the dial.
      auto p = Use(entry(port, password));
      ASSERT_TRUE(p);
      auto failed = RunTask((*p)->DialContext(common::Context::Background(), m));
      ASSERT_FALSE(failed);
      // Only the start of the text is compared: the address and the plug-in's name are fixed,
      // while the cause after them differs between the two cases.
      EXPECT_EQ(failed.error().Text().rfind(fmt::format("127.0.0.1:{} (restls) connect error: ", port), 0),
                0u)
          << failed.error().Text();
    }
  }
}
