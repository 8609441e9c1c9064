/*
 * Runs the dispatcher against real loopback sockets, hand-built TLS and QUIC messages, curl, and a
 * server that speaks first. Most TCP tests follow one path: build a Config, open a Conn, send
 * bytes from the client side, run TCPSniff to its end on an io_context, then inspect the metadata
 * and the skip count. The metadata is made by hand and need not match the socket, so tests pick
 * the destination that the rules and the skip list see. The UDP test instead feeds packets to the
 * sender that UDPSniff returns and lets DoSniff finish.
 */
#include "component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <set>
#include <thread>

#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/sniffer_testutil.h"
#include "component/sniffer/tls.h"

namespace component::sniffer {
namespace {

using namespace testutil;
namespace asio = boost::asio;
using testkit::RunTask;

// Matches whole names exactly, including letter case. The lookup builds a string because this
// set's default comparison does not take a string_view.
struct Names final : constant::DomainMatcher {
  std::set<std::string> names;
  explicit Names(std::set<std::string> n) : names(std::move(n)) {}
  bool MatchDomain(std::string_view d) const override { return names.contains(std::string(d)); }
};
// Matches a single address, enough to put one source or destination on a skip list.
struct Addrs final : constant::IpMatcher {
  common::IP ip;
  explicit Addrs(common::IP a) : ip(std::move(a)) {}
  bool MatchIp(const common::IP& a) const override { return a == ip; }
};

const common::IP kLoop = common::IP::V4(127, 0, 0, 1);

// A client socket on loopback and the accepted side as the dispatcher sees it.
struct Conn {
  asio::io_context& io;
  Socket listener{SOCK_STREAM};
  int client = -1;
  common::net::BufferedConnPtr conn;

  // One thread can do both ends, because the kernel completes a loopback connect on a listening
  // socket before accept is called.
  explicit Conn(asio::io_context& io_) : io(io_) {
    client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Throws because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int fd = accept(listener.fd(), nullptr, nullptr);
    common::net::TcpSocket s(io.get_executor());
    // The accepted descriptor now belongs to the socket object, which is why the destructor closes
    // just the client end.
    s.assign(asio::ip::tcp::v4(), fd);
    conn = common::net::NewBufferedConn(common::net::TcpConn::New(std::move(s)));
  }
  ~Conn() { close(client); }
  void Send(const Bytes& b) { ASSERT_EQ(write(client, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // What the client receives within 10 s: empty for a closed connection.
  std::string Receive() {
    // A marker text keeps a timeout apart from a closed connection, which gives an empty string.
    if (!Readable(client, 10000)) return "<nothing>";
    char buf[256];
    ssize_t n = read(client, buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : "";
  }
};

constant::MetadataPtr Meta(uint16_t port, std::string host = "") {
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = kLoop;
  m->SrcPort = 50000;
  m->DstIP = common::IP::V4(10, 1, 2, 3);
  m->DstPort = port;
  m->Host = std::move(host);
  return m;
}

const Bytes kHttp = Of("GET / HTTP/1.1\r\nHost: sniffed.example\r\n\r\n");

// Turns a construction error into an exception, so a bad Config fails the test at once instead of
// being dereferenced.
DispatcherPtr Make(Config c) {
  auto d = NewDispatcher(c);
  if (!d) throw std::runtime_error(d.error().Text());
  return *d;
}

// The empty port list makes the sniffer fall back to port 80, which is why the tests pair this
// with Meta(80).
Config HttpOn(bool override_dest, bool pure_ip = true) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = pure_ip;
  c.Sniffers[Type::HTTP] = {override_dest, {}};
  return c;
}

// Which connections are sniffed, and what a sniff writes into the record.
TEST(SnifferDispatcher, WhoIsSniffedAndWhatChanges) {
  struct Case {
    std::string name;
    Config config;
    constant::MetadataPtr metadata;
    bool sniffed;
  };
  // This record carries a host, so ParsePureIp does not apply, and FakeIP is not a mode that
  // shouldOverride looks for. It is therefore left alone unless its name is forced.
  auto fake = Meta(80, "fake.example");
  fake->DNSMode = constant::DNSMode::FakeIP;
  auto redir = Meta(80, "mapped.example");
  redir->DNSMode = constant::DNSMode::RedirHost;
  // ParsePureIp is off here, so the forced name is the sole reason for the sniff.
  Config forced = HttpOn(true, false);
  forced.ForceDomain = {std::make_shared<Names>(std::set<std::string>{"fake.example"})};
  Config mapping = HttpOn(true, false);
  mapping.ForceDnsMapping = true;
  Config skip_dst = HttpOn(true);
  // The address equals the one Meta() fills in. ParsePureIp is on, so without the skip rule this
  // row would be sniffed.
  skip_dst.SkipDstAddress = {std::make_shared<Addrs>(common::IP::V4(10, 1, 2, 3))};
  Config skip_src = HttpOn(true);
  skip_src.SkipSrcAddress = {std::make_shared<Addrs>(kLoop)};
  Config tls = HttpOn(true);
  // Leaves TLS as the one sniffer, on its default port 443, so 8443 matches nothing.
  tls.Sniffers.clear();
  tls.Sniffers[Type::TLS] = {};

  const std::vector<Case> cases = {
      {"bare ip, parse-pure-ip off", HttpOn(true, false), Meta(80), false},
      {"bare ip, parse-pure-ip on", HttpOn(true), Meta(80), true},
      {"host from a fake address", HttpOn(true), fake, false},
      {"fake address host forced", forced, Meta(80, "fake.example"), true},
      {"redir-host with force-dns-mapping", mapping, redir, true},
      {"redir-host without it", HttpOn(true, false), Meta(80, "mapped.example"), false},
      {"skipped destination", skip_dst, Meta(80), false},
      {"skipped source", skip_src, Meta(80), false},
      {"port outside the sniffer's ports", HttpOn(true), Meta(8080), false},
      {"tls on 8443 with default ports", tls, Meta(8443), false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    // Each row gets its own dispatcher, so a failure counted in one row cannot make a later one
    // skip.
    auto d = Make(c.config);
    Conn conn(io);
    conn.Send(kHttp);
    // A copy of the record, because TCPSniff writes through the shared pointer that the row holds.
    const auto before = *c.metadata;
    EXPECT_EQ(RunTask(io, d->TCPSniff(conn.conn, c.metadata)), c.sniffed) << c.name;
    if (c.sniffed) {
      EXPECT_EQ(c.metadata->SniffHost, "sniffed.example") << c.name;
      EXPECT_EQ(c.metadata->Host, "sniffed.example") << c.name;
      EXPECT_FALSE(c.metadata->DstIP.IsValid()) << c.name;
      EXPECT_EQ(c.metadata->DNSMode, constant::DNSMode::Normal) << c.name;
    } else {
      EXPECT_EQ(c.metadata->SniffHost, "") << c.name;
      EXPECT_EQ(c.metadata->Host, before.Host) << c.name;
    }
  }

  // Without override the name is only recorded; the DNS mode still becomes normal.
  auto d = Make(HttpOn(false, false));
  Conn conn(io);
  conn.Send(kHttp);
  auto m = Meta(80, "mapped.example");
  m->DNSMode = constant::DNSMode::RedirHost;
  Config keep = HttpOn(false, false);
  // The host is set, so the sniff depends on the RedirHost mode of the record together with this
  // switch.
  keep.ForceDnsMapping = true;
  EXPECT_TRUE(RunTask(io, Make(keep)->TCPSniff(conn.conn, m)));
  EXPECT_EQ(m->SniffHost, "sniffed.example");
  EXPECT_EQ(m->Host, "mapped.example");
  EXPECT_EQ(m->DstIP, common::IP::V4(10, 1, 2, 3));
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
  // The peeked bytes are still there for the relay.
  std::vector<uint8_t> got(kHttp.size());
  // One read must hand over the whole request, which shows that sniffing peeked at the bytes and
  // did not consume them.
  auto n = RunTask(io, conn.conn->Read(got));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kHttp.size());
  EXPECT_EQ(got, kHttp);
}

TEST(SnifferDispatcher, NamesThatAreNotApplied) {
  struct Case {
    std::string request_host;
    bool applied;
  };
  // The refused rows break one rule each: a character outside the allowed set, a hyphen at the
  // start of a label, a skipped name, digits alone, an empty label, and a label of 64 characters
  // where 63 is the limit.
  const std::vector<Case> cases = {
      {"trailing.dot.example.", true},
      {"under_score.example", true},
      {"bad*name.example", false},
      {"-lead.example", false},
      {"skipped.example", false},
      {"1.2.3", false},
      {"a..b", false},
      {std::string(64, 'a') + ".x", false},
  };
  Config c = HttpOn(true);
  c.SkipDomain = {std::make_shared<Names>(std::set<std::string>{"skipped.example"})};
  // The rows can share one dispatcher and one destination, since a name refused by
  // domainCanReplace leaves the skip count alone.
  auto d = Make(c);
  asio::io_context io;
  for (const auto& k : cases) {
    Conn conn(io);
    conn.Send(Of("GET / HTTP/1.1\r\nHost: " + k.request_host + "\r\n\r\n"));
    auto m = Meta(80);
    EXPECT_EQ(RunTask(io, d->TCPSniff(conn.conn, m)), k.applied) << k.request_host;
    // The applied name is compared with its final dot still on: the dot is dropped for checking,
    // not from the stored name.
    EXPECT_EQ(m->SniffHost, k.applied ? k.request_host : "") << k.request_host;
  }
  // Both labels sit exactly on the 63-character limit, and the whole name of 127 characters is
  // well inside 253.
  EXPECT_TRUE(IsDomainName(std::string(63, 'a') + "." + std::string(63, 'b')));
  // Removing the final dot leaves an empty name, which is refused.
  EXPECT_FALSE(IsDomainName("."));
  EXPECT_FALSE(IsDomainName("a b.example"));
}

// A TLS name that is an address goes on to the next sniffer; a record beyond the look-ahead cannot be
// sniffed on TCP and counts as a failure.
TEST(SnifferDispatcher, AddressNamesAndOversizedRecords) {
  Config c = HttpOn(true);
  // Puts TLS on port 80 beside HTTP, so that both sniffers get a turn on the same connection.
  c.Sniffers[Type::TLS] = {true, {{80, 80}}};
  auto d = Make(c);
  asio::io_context io;
  {
    Conn conn(io);
    conn.Send(Record(ClientHello({{0, SniData({{0, "192.0.2.1"}})}})));
    auto m = Meta(80);
    EXPECT_FALSE(RunTask(io, d->TCPSniff(conn.conn, m)));
    EXPECT_EQ(m->SniffHost, "");
    // Counted once, not twice: bytes did arrive, so the first peek succeeded and just the final
    // failure in TCPSniff is recorded.
    EXPECT_EQ(d->SkipCount(m->AddrPort()), 1);
  }
  {
    Conn conn(io);
    // The 5000-byte extension stands before the server name, so the name lies beyond what the
    // connection can look ahead.
    Bytes big = Record(ClientHello({{0x15, Bytes(5000, 0)}, {0, SniData({{0, "big.example"}})}}));
    // Parsing the complete record directly finds the name, so the failure below comes from the
    // peek and not from the message.
    EXPECT_EQ(*SniffTLS(big), "big.example");
    conn.Send(big);
    auto m = Meta(80);
    // A different destination gives this block its own skip-list entry, so the expected count
    // starts from zero.
    m->DstIP = common::IP::V4(10, 9, 9, 9);
    EXPECT_FALSE(RunTask(io, d->TCPSniff(conn.conn, m)));
    EXPECT_EQ(d->SkipCount(m->AddrPort()), 1);
  }
}

TEST(SnifferDispatcher, Construction) {
  Config bad;
  // The cast makes a type that has no sniffer. NewDispatcher must refuse it, and String must still
  // return a text for its log line.
  bad.Sniffers[static_cast<Type>(7)] = {};
  auto d = NewDispatcher(bad);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "unsupported sniffer");
  EXPECT_EQ(String(static_cast<Type>(7)), "Unknown");
  EXPECT_EQ(String(Type::QUIC), "QUIC");
  EXPECT_FALSE(Make(Config{})->Enable());
  EXPECT_TRUE(Make(HttpOn(true))->Enable());

  auto tls = NewSniffer(Type::TLS, {});
  ASSERT_TRUE(tls);
  EXPECT_TRUE((*tls)->SupportPort(443));
  EXPECT_FALSE((*tls)->SupportPort(8443));
  EXPECT_TRUE((*NewSniffer(Type::HTTP, {}))->SupportPort(80));
  EXPECT_FALSE((*NewSniffer(Type::HTTP, {}))->SupportPort(443));
  // Configured ports replace the default instead of adding to it, so 443 is no longer accepted.
  auto quic = NewSniffer(Type::QUIC, {false, {{1000, 2000}}});
  EXPECT_TRUE((*quic)->SupportPort(1500));
  EXPECT_FALSE((*quic)->SupportPort(443));
  EXPECT_EQ((*quic)->SupportNetwork(), constant::NetWork::UDP);
}

// Does nothing in any method. The test needs it for its identity, to see whether UDPSniff returned
// the same sender, and as the inner sender of the wrapper.
class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  constant::Task<common::Result<void>> DoSniff(constant::MetadataPtr) override {
    co_return common::Result<void>{};
  }
  constant::Task<void> Process(constant::PacketConnPtr, std::shared_ptr<constant::WriteBackProxy>) override {
    co_return;
  }
  common::IP RestoreReadFrom(const common::IP& from) const override { return from; }
  void Send(constant::PacketAdapterPtr) override {}
};

// Owns its bytes, so the span from Data() is valid for as long as the packet lives. WriteBack
// claims that everything was written.
class OnePacket final : public constant::UDPPacket {
 public:
  explicit OnePacket(Bytes b) : data_(std::move(b)) {}
  std::span<uint8_t> Data() override { return data_; }
  void Drop() override {}
  common::net::Addr LocalAddr() const override {
    return common::net::Addr::Udp(common::AddrPort(kLoop, 5000));
  }
  constant::Task<common::Result<size_t>> WriteBack(std::span<const uint8_t> d,
                                                   const common::net::Addr&) override {
    co_return d.size();
  }

 private:
  Bytes data_;
};

TEST(SnifferDispatcher, UDPSniffWrapsQuicFlows) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Type::QUIC] = {true, {}};
  c.SkipDomain = {std::make_shared<Names>(std::set<std::string>{"example.com"})};
  auto d = Make(c);
  auto sender = std::make_shared<NullSender>();
  // The payload can be empty because UDPSniff wraps a QUIC flow by its port, without reading the
  // packet.
  auto packet = [](uint16_t port) {
    auto m = Meta(port);
    m->NetWork = constant::NetWork::UDP;
    return constant::NewPacketAdapter(std::make_shared<OnePacket>(Bytes{}), m);
  };
  EXPECT_EQ(d->UDPSniff(*packet(53), sender), sender);  // not a QUIC port
  auto p = packet(443);
  auto wrapped = d->UDPSniff(*p, sender);
  ASSERT_NE(wrapped, sender);
  // The wrapper applies names through the dispatcher's acceptance: example.com is a skipped domain.
  wrapped->Send(constant::NewPacketAdapter(
      std::make_shared<OnePacket>(SealInitial(
          Hex("0102030405060708"), 0, CryptoFrame(0, ClientHello({{0, SniData({{0, "example.com"}})}})))),
      p->Metadata()));
  asio::io_context io;
  // A skipped name is not an error: DoSniff succeeds and the record simply stays without a sniffed
  // host.
  ASSERT_TRUE(RunTask(io, wrapped->DoSniff(p->Metadata())));
  EXPECT_EQ(p->Metadata()->SniffHost, "");
  auto q = packet(443);
  // The second flow needs its own wrapper and record, so nothing learnt from the first one carries
  // over.
  auto w2 = d->UDPSniff(*q, sender);
  w2->Send(constant::NewPacketAdapter(
      std::make_shared<OnePacket>(SealInitial(
          Hex("0102030405060708"), 0, CryptoFrame(0, ClientHello({{0, SniData({{0, "Quic.Example"}})}})))),
      q->Metadata()));
  ASSERT_TRUE(RunTask(io, w2->DoSniff(q->Metadata())));
  // The host keeps the letter case the client sent.
  EXPECT_EQ(q->Metadata()->Host, "Quic.Example");
  EXPECT_FALSE(q->Metadata()->DstIP.IsValid());
}

// Real clients: curl's plain request and its ClientHello to an address target with a name.
TEST(SnifferDispatcher, RealCurl) {
  for (bool tls : {false, true}) {
    asio::io_context io;
    Socket listener(SOCK_STREAM);
    const std::string port = std::to_string(listener.port());
    const std::string name = tls ? "tls.curl.example" : "http.curl.example";
    // The --connect-to option sends curl to the local listener while the Host header and the TLS
    // server name keep the invented name. Nobody answers the request, so --max-time bounds curl's
    // life.
    Child curl({"curl", "-sk", "--max-time", "20", "--connect-to", name + ":" + port + ":127.0.0.1:" + port,
                std::string(tls ? "https://" : "http://") + name + ":" + port + "/"});
    ASSERT_TRUE(Readable(listener.fd(), 10000));
    int fd = accept(listener.fd(), nullptr, nullptr);
    common::net::TcpSocket s(io.get_executor());
    s.assign(asio::ip::tcp::v4(), fd);
    auto conn = common::net::NewBufferedConn(common::net::TcpConn::New(std::move(s)));
    Config c;
    // Enable stays false and the sniff still runs, because TCPSniff does not consult it; that
    // check is left to the caller.
    c.ParsePureIp = true;
    // Both sniffers watch the same port, so whichever runs first must decline the other protocol
    // for the right name to come out.
    c.Sniffers[Type::TLS] = {true, {{listener.port(), listener.port()}}};
    c.Sniffers[Type::HTTP] = {true, {{listener.port(), listener.port()}}};
    auto m = Meta(listener.port());
    m->DstIP = kLoop;
    EXPECT_TRUE(RunTask(io, Make(c)->TCPSniff(conn, m))) << tls;
    EXPECT_EQ(m->Host, name);
    EXPECT_EQ(m->SniffHost, name);
    (void)conn->Close();
  }
}

// A speak-first server: sshd on a free loopback port with a temporary host key, or, where sshd cannot
// run here, a banner server of the test.
class SpeakFirstServer {
 public:
  // Tries sshd first and falls back to a small thread. Either way port_ ends up naming a server
  // that sends its banner on connect.
  SpeakFirstServer() {
    char tmpl[] = "/tmp/sniffer_sshd_XXXXXX";
    dir_ = mkdtemp(tmpl);
    {
      // Borrows a free port number. The inner scope closes the probe, so that sshd can bind the
      // port itself.
      Socket probe(SOCK_STREAM);
      port_ = probe.port();
    }
    const std::string key = dir_ + "/host_key";
    const std::string config = dir_ + "/sshd_config";
    std::error_code ignored;
    std::filesystem::create_directories("/run/sshd", ignored);  // sshd's privilege separation directory
    bool ok = std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key).c_str()) == 0;
    if (FILE* f = fopen(config.c_str(), "w")) {
      fprintf(f, "Port %u\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s/pid\nUsePAM no\n", port_,
              key.c_str(), dir_.c_str());
      fclose(f);
    }
    // The -t run checks the configuration and the key without starting a server, so an unusable
    // setup goes straight to the fallback.
    ok = ok && std::system(("/usr/sbin/sshd -t -f " + config + " 2>/dev/null").c_str()) == 0;
    if (ok) {
      sshd_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config});
      // Polls up to 100 times with 100 ms between tries, because sshd needs a moment before it
      // listens.
      for (int i = 0; i < 100 && !Banner().starts_with("SSH-"); ++i) usleep(100000);
    }
    // Also covers the case where sshd was not started: nothing answers on the port, so Banner() is
    // empty.
    if (!Banner().starts_with("SSH-")) {
      sshd_.reset();
      fallback_ = std::make_unique<Socket>(SOCK_STREAM);
      port_ = fallback_->port();
      banner_thread_ = std::thread([fd = fallback_->fd(), this] {
        while (!stop_) {
          // The 100 ms limit lets the loop look at stop_ again even when no client comes, so the
          // destructor's join does not hang.
          if (!Readable(fd, 100)) continue;
          int c = accept(fd, nullptr, nullptr);
          (void)!write(c, "SSH-2.0-test\r\n", 14);
          close(c);
        }
      });
    }
  }
  // The thread is joined before fallback_ goes away, because it uses that descriptor, and because
  // destroying a joinable std::thread ends the program. The directory is removed after sshd_ is
  // reset, since it holds the server's key and configuration.
  ~SpeakFirstServer() {
    stop_ = true;
    if (banner_thread_.joinable()) banner_thread_.join();
    sshd_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  uint16_t port() const { return port_; }
  bool real_sshd() const { return sshd_ != nullptr; }
  // Connects as a client and reads what the server says first.
  std::string Banner() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // A refused connect or five silent seconds leaves the result empty, which callers treat as no
    // server.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && Readable(fd, 5000)) {
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) out.assign(buf, n);
    }
    close(fd);
    return out;
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> sshd_;
  std::unique_ptr<Socket> fallback_;
  std::thread banner_thread_;
  // Atomic because the destructor sets it while the banner thread reads it.
  std::atomic<bool> stop_{false};
};

// A client of a speak-first server sends nothing: each attempt waits its second, counts two failures
// and closes; from the fourth connection on the destination is not sniffed and the connection goes
// through at once, until the entry expires.
TEST(SnifferDispatcher, SkipListAfterSilentAttempts) {
  SpeakFirstServer server;
  std::cerr << "speak-first server: " << (server.real_sshd() ? "sshd" : "test banner server") << "\n";
  // The clock is a plain variable in seconds, so ten minutes can pass without sleeping.
  int64_t now = 1'000'000;
  Config c;
  c.ParsePureIp = true;
  c.Sniffers[Type::TLS] = {true, {{server.port(), server.port()}}};
  auto made = NewDispatcher(c, [&now] { return now; });
  ASSERT_TRUE(made);
  auto d = *made;
  asio::io_context io;
  // Builds a fresh record for each connection, because a successful sniff rewrites the host and
  // the address and so would change the next key.
  auto meta = [&] {
    auto m = Meta(server.port());
    m->DstIP = kLoop;
    return m;
  };
  const common::AddrPort key(kLoop, server.port());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Conn client(io);
    EXPECT_FALSE(RunTask(io, d->TCPSniff(client.conn, meta())));
    // sniffDomain and TCPSniff each add 1. The third attempt starts at 4, which is not above 5, so
    // it still waits and brings the count to 6.
    EXPECT_EQ(d->SkipCount(key), 2 * attempt);
    EXPECT_EQ(client.Receive(), "") << "the silent connection is closed";
  }
  // Writing the banner to the client shows that the skipped connection was left open and usable.
  auto relay_banner = [&](Conn& client) {
    std::string banner = server.Banner();
    ASSERT_TRUE(banner.starts_with("SSH-2.0-")) << banner;
    auto w = RunTask(io, client.conn->Write(Bytes(banner.begin(), banner.end())));
    ASSERT_TRUE(w);
    EXPECT_EQ(client.Receive(), banner);
  };
  {
    Conn client(io);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunTask(io, d->TCPSniff(client.conn, meta())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSniffPeekWait) << "skipped without waiting";
    // A skipped connection is not a new failure, so the count stays put.
    EXPECT_EQ(d->SkipCount(key), 6);
    relay_banner(client);
  }
  // A forced name is sniffed whatever the count; its success clears the entry.
  {
    Config forced = c;
    forced.ForceDomain = {std::make_shared<Names>(std::set<std::string>{"forced.example"})};
    // A second dispatcher with its own empty skip list; the count of 6 held by the first does not
    // affect it.
    auto fd = *NewDispatcher(forced, [&now] { return now; });
    Conn a(io), b(io);
    auto m = meta();
    // The host has to be set: an empty one would be sniffed through ParsePureIp and counted as an
    // unforced attempt.
    m->Host = "forced.example";
    EXPECT_FALSE(RunTask(io, fd->TCPSniff(a.conn, m)));  // silent: counted once (peek), not twice
    EXPECT_EQ(fd->SkipCount(key), 1);
    b.Send(Record(ClientHello({{0, SniData({{0, "ok.example"}})}})));
    m = meta();
    m->Host = "forced.example";
    EXPECT_TRUE(RunTask(io, fd->TCPSniff(b.conn, m)));
    EXPECT_EQ(fd->SkipCount(key), 0);
  }
  // 600 seconds after the last failure the destination is tried again.
  now += kSkipListAge;
  EXPECT_EQ(d->SkipCount(key), 0);
  Conn client(io);
  client.Send(Record(ClientHello({{0, SniData({{0, "after.example"}})}})));
  auto m = meta();
  // The same destination that was skipped above is sniffed again, and this time the client speaks,
  // so the name is applied.
  EXPECT_TRUE(RunTask(io, d->TCPSniff(client.conn, m)));
  EXPECT_EQ(m->Host, "after.example");
}

}  // namespace
}  // namespace component::sniffer
