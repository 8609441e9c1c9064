// Both ends of the Vision flow around real inner TLS: curl fetches a page over https from nginx
// through a client end (outer TLS client, a minimal VLESS request, Vision) and a server end (outer
// TLS server, the VLESS response, Vision), over loopback TCP. The outer TLS is OpenSSL's or the
// engine's. Taps record the frames each side writes, the bytes on the client's socket and the bytes
// handed to curl.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/net/conn_wrappers.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/utils/uuid.h"
#include "component/http/http_testutil.h"
#include "component/tls/certificate.h"
#include "component/tls/tls_conn.h"
#include "component/tls/uconn.h"
#include "lib/tls/credential.h"
#include "lib/tls/stream.h"
#include "test/kit/peer.h"
#include "transport/vless/vision/conn.h"

namespace transport::vless::vision {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Fail;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

// 1 MiB, far above the 64 KiB limits the test sets, so a download that went raw stands out clearly
// from the handshake around it.
constexpr size_t kBodySize = 1 << 20;

// Records what passes through; opaque to the relay, so nothing bypasses it.
class Tap final : public common::net::ForwardingConn {
 public:
  explicit Tap(ConnPtr conn) : ForwardingStream(std::move(conn)) {}
  // The coroutine gets its own copies of conn_ and of the log pointer, so a read still pending
  // does not depend on the Tap object itself.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return DoRead(conn_, buf, in_); }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return DoWrite(conn_, buf, out_); }
  // Naming Conn's version skips whatever ForwardingConn would do with the buffer. The record is
  // complete only as long as that version comes back through Read and Write above.
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& b) override { return Conn::WriteBuffer(b); }
  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

  // Add runs on the thread that drives the io_context and Get on the test's thread, so both take
  // the lock, and Get returns a copy instead of a reference into the growing string.
  struct Log {
    std::mutex mu;
    std::string bytes;
    void Add(std::span<const uint8_t> b) {
      std::lock_guard lock(mu);
      bytes.append(b.begin(), b.end());
    }
    std::string Get() {
      std::lock_guard lock(mu);
      return bytes;
    }
  };
  std::string In() { return in_->Get(); }
  std::string Out() { return out_->Get(); }

 private:
  static Task<Result<size_t>> DoRead(ConnPtr c, std::span<uint8_t> buf, std::shared_ptr<Log> log) {
    auto n = co_await c->Read(buf);
    // Only the bytes really read are kept; a failed read leaves the log as it was.
    if (n) log->Add(buf.first(*n));
    co_return n;
  }
  static Task<Result<size_t>> DoWrite(ConnPtr c, std::span<const uint8_t> buf, std::shared_ptr<Log> log) {
    // Logged before the write and in full, so the log shows what was offered to the connection
    // even when the write then fails.
    log->Add(buf);
    co_return co_await c->Write(buf);
  }
  std::shared_ptr<Log> in_ = std::make_shared<Log>();
  std::shared_ptr<Log> out_ = std::make_shared<Log>();
};

// One id serves the request, both NewConn calls and ParseFrames. The two ends would not accept
// each other's first frame if these differed.
const common::utils::UUID kUser = common::utils::UUIDMap("vision-test-user");

// The VLESS request for a TCP stream to 127.0.0.1:port with the Vision flow: 44 bytes.
std::vector<uint8_t> Request(uint16_t port) {
  std::vector<uint8_t> h = {0};
  h.insert(h.end(), kUser.bytes.begin(), kUser.bytes.end());
  // 18 counts what follows in this part of the header: the two bytes 0x0A and 0x10, then the 16
  // bytes of kFlow, whose length 0x10 gives.
  h.insert(h.end(), {18, 0x0A, 0x10});
  h.insert(h.end(), kFlow.begin(), kFlow.end());
  // The port is big-endian: 8443 is 0x20FB and goes out as 0x20, 0xFB. It lands at offsets 37 and
  // 38 (1 + 16 + 3 + 16 bytes, then the command), which is where ServerEnd reads it.
  h.insert(h.end(), {1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 1, 127, 0, 0, 1});
  return h;
}

// Loops because one Read may return less than asked. It needs Read to give either an error or at
// least one byte, since a zero count would make no progress. An empty buf succeeds without
// reading, which VlessClient relies on when the response has no addons.
Task<Result<void>> ReadFull(common::net::Conn& c, std::span<uint8_t> buf) {
  for (size_t got = 0; got < buf.size();) {
    auto n = co_await c.Read(buf.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

// The client's VLESS stream: the request goes with the first write, the response is checked before
// the first read. Writes after the request are recorded (Vision's frames).
class VlessClient final : public common::net::ForwardingConn {
 public:
  VlessClient(ConnPtr carrier, std::vector<uint8_t> request, std::shared_ptr<Tap::Log> frames)
      : ForwardingStream(std::move(carrier)), request_(std::move(request)), frames_(std::move(frames)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return DoRead(this, buf); }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return DoWrite(this, buf); }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& b) override { return Conn::WriteBuffer(b); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // Takes a raw pointer, so unlike Tap's coroutines this one does not keep its stream alive: the
  // owner must hold the VlessClient until the read has finished.
  static Task<Result<size_t>> DoRead(VlessClient* self, std::span<uint8_t> buf) {
    if (!self->received_) {
      // The head is the version and the length of the addons. Exactly those bytes and the addons
      // are taken from the carrier, so the next Read starts at the first byte of Vision's data.
      // VlessServer sends {0, 0}, which makes the second read empty.
      uint8_t head[2];
      if (auto r = co_await ReadFull(*self->conn_, head); !r) co_return Fail(r.error());
      if (head[0] != 0) co_return Fail("unexpected response version");
      std::vector<uint8_t> addons(head[1]);
      if (auto r = co_await ReadFull(*self->conn_, addons); !r) co_return Fail(r.error());
      // Set only once the whole response has been read. Reads must not overlap, or a second one
      // would take part of the response for itself.
      self->received_ = true;
    }
    co_return co_await self->conn_->Read(buf);
  }
  static Task<Result<size_t>> DoWrite(VlessClient* self, std::span<const uint8_t> buf) {
    // Recorded before the request is put in front, so the log starts with the user id of the first
    // frame, where ParseFrames looks for it.
    self->frames_->Add(buf);
    if (self->sent_) co_return co_await self->conn_->Write(buf);
    // Request and first payload leave in a single write of 44 + buf.size() bytes to the outer TLS.
    std::vector<uint8_t> first = self->request_;
    first.insert(first.end(), buf.begin(), buf.end());
    auto w = co_await self->conn_->Write(first);
    if (!w) co_return Fail(w.error());
    self->sent_ = true;
    // The count from the carrier includes the 44 request bytes. The caller must hear only about
    // its own, so a 1000-byte buf reports 1000 and not 1044.
    co_return buf.size();
  }
  std::vector<uint8_t> request_;
  std::shared_ptr<Tap::Log> frames_;
  bool sent_ = false;
  bool received_ = false;
};

// The server's VLESS stream after the request: the response goes with the first write.
class VlessServer final : public common::net::ForwardingConn {
 public:
  VlessServer(ConnPtr carrier, std::shared_ptr<Tap::Log> frames)
      : ForwardingStream(std::move(carrier)), frames_(std::move(frames)) {}
  // Only the write side is changed. ServerEnd has already read the request off the carrier, so
  // reads can pass straight through.
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return DoWrite(this, buf); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& b) override { return Conn::WriteBuffer(b); }
  bool WriterReplaceable() const override { return false; }

 private:
  static Task<Result<size_t>> DoWrite(VlessServer* self, std::span<const uint8_t> buf) {
    self->frames_->Add(buf);
    if (self->sent_) co_return co_await self->conn_->Write(buf);
    // Version 0 and no addons, the two bytes VlessClient::DoRead checks before it hands out data.
    std::vector<uint8_t> first = {0, 0};
    first.insert(first.end(), buf.begin(), buf.end());
    auto w = co_await self->conn_->Write(first);
    if (!w) co_return Fail(w.error());
    self->sent_ = true;
    // As on the client, the two response bytes are left out of the count given to the caller.
    co_return buf.size();
  }
  std::shared_ptr<Tap::Log> frames_;
  bool sent_ = false;
};

enum class Tls { kOpenSsl, kEngine };

struct Certs {
  component::tls::testutil::Chain chain = component::tls::testutil::MakeChain();
  // Must stay below chain: members are initialised in the order they are declared, and this one is
  // built from it. The outer servers and nginx present this leaf and intermediate; the root is
  // left to the verifying side.
  std::string chain_pem = chain.leaf.cert_pem + chain.intermediate.cert_pem;
  component::tls::Config Client() const {
    component::tls::Config c;
    c.server_name = "localhost";
    c.root_cas = std::make_shared<component::tls::CertPool>();
    c.root_cas->AppendCertsFromPEM(chain.root.cert_pem);
    return c;
  }
};

// Returns only after the handshake, so a certificate or protocol failure is reported here and not
// by the first read. certs is a reference and must outlive the coroutine.
Task<Result<ConnPtr>> OuterClient(Tls kind, ConnPtr tcp, const Certs& certs) {
  if (kind == Tls::kOpenSsl) {
    auto c = component::tls::TlsConn::Client(std::move(tcp), certs.Client());
    if (!c) co_return Fail(c.error());
    auto background = common::Context::Background();
    if (auto h = co_await (*c)->Handshake(std::move(background)); !h) co_return Fail(h.error());
    co_return ConnPtr(*c);
  }
  // The engine's settings are derived from the same Config, so both kinds check for the same name
  // against the same root.
  auto config = component::tls::UConfig(certs.Client());
  if (!config) co_return Fail(config.error());
  auto s = lib::tls::Stream::Client(std::move(tcp), std::move(*config));
  if (!s) co_return Fail(s.error());
  if (auto h = co_await (*s)->Handshake(); !h) co_return Fail(h.error());
  co_return ConnPtr(*s);
}

Task<Result<ConnPtr>> OuterServer(Tls kind, ConnPtr tcp, const Certs& certs) {
  if (kind == Tls::kOpenSsl) {
    component::tls::Config config;
    // Both branches load the same chain and key, so a case that changes the server's TLS changes
    // nothing about its identity.
    auto cert = component::tls::Certificate::FromPEM(certs.chain_pem, certs.chain.leaf.key_pem);
    if (!cert) co_return Fail(cert.error());
    config.certificates = {*cert};
    auto c = component::tls::TlsConn::Server(std::move(tcp), config);
    if (!c) co_return Fail(c.error());
    auto background = common::Context::Background();
    if (auto h = co_await (*c)->Handshake(std::move(background)); !h) co_return Fail(h.error());
    co_return ConnPtr(*c);
  }
  auto cred = lib::tls::Credential::FromPem(certs.chain_pem, certs.chain.leaf.key_pem);
  if (!cred) co_return Fail(cred.error());
  lib::tls::ServerConfig config;
  config.certificate = std::make_shared<const lib::tls::Credential>(std::move(*cred));
  auto s = lib::tls::Stream::Server(std::move(tcp), std::move(config));
  if (!s) co_return Fail(s.error());
  if (auto h = co_await (*s)->Handshake(); !h) co_return Fail(h.error());
  co_return ConnPtr(*s);
}

// What one fetch left behind at both ends. The context the ends ran on is destroyed last: the streams
// kept here still hold its timers.
struct Fetched {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  // The pointers here are filled in by ClientEnd and ServerEnd on the loop's thread. The test may
  // read them once Fetch has joined that thread; they stay null when an end stopped early.
  std::shared_ptr<Conn> client, server;
  std::shared_ptr<Tap> client_socket;  // the client's TCP stream to the server
  std::shared_ptr<Tap> curl;           // the client's stream to curl
  std::shared_ptr<Tap::Log> client_frames = std::make_shared<Tap::Log>();
  std::shared_ptr<Tap::Log> server_frames = std::make_shared<Tap::Log>();
};

// Takes one connection from curl, opens one to the server end and stacks the layers from the
// bottom up: TCP, Tap, outer TLS, VLESS, Vision. The reference arguments must outlive the
// coroutine.
Task<Result<void>> ClientEnd(tcp::acceptor& inbound, uint16_t server_port, uint16_t origin_port, Tls kind,
                             const Certs& certs, Fetched& run) {
  auto ex = co_await asio::this_coro::executor;
  // With use_awaitable a failed accept or connect throws instead of returning a Result; the
  // exception comes out of the future's get() in Fetch.
  auto accepted = co_await inbound.async_accept(asio::use_awaitable);
  run.curl = std::make_shared<Tap>(common::net::TcpConn::New(std::move(accepted)));
  tcp::socket s(ex);
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), server_port);
  co_await s.async_connect(server, asio::use_awaitable);
  // This Tap sits below the outer TLS, so it sees outer records first and, after a switch to
  // direct copy, the inner bytes as they are.
  run.client_socket = std::make_shared<Tap>(common::net::TcpConn::New(std::move(s)));
  auto outer = co_await OuterClient(kind, run.client_socket, certs);
  if (!outer) co_return Fail(outer.error());
  auto vless = std::make_shared<VlessClient>(*outer, Request(origin_port), run.client_frames);
  // Vision gets the VLESS stream and also the outer TLS connection beneath it.
  auto v = NewConn(vless, *outer, kUser.bytes);
  if (!v) co_return Fail(v.error());
  run.client = *v;
  // What the relay returns is not looked at here. Curl's exit status and the comparison of the
  // page in Fetch decide whether the transfer worked.
  co_await common::net::Relay(run.curl, run.client);
  co_return Result<void>{};
}

Task<Result<void>> ServerEnd(tcp::acceptor& listener, Tls kind, const Certs& certs, Fetched& run) {
  auto ex = co_await asio::this_coro::executor;
  auto accepted = co_await listener.async_accept(asio::use_awaitable);
  ConnPtr tcp_conn = common::net::TcpConn::New(std::move(accepted));
  auto outer = co_await OuterServer(kind, std::move(tcp_conn), certs);
  if (!outer) co_return Fail(outer.error());
  // The request has a fixed size because its address is IPv4. Reading exactly 44 bytes leaves the
  // first Vision frame in the stream for VlessServer.
  std::vector<uint8_t> request(Request(0).size());
  if (auto r = co_await ReadFull(**outer, request); !r) co_return Fail(r.error());
  // The first 37 bytes, up to and including the command, do not depend on the port, so a request
  // built for port 0 can serve as the pattern.
  if (!std::equal(request.begin(), request.begin() + 37, Request(0).begin())) co_return Fail("bad request");
  const uint16_t port = static_cast<uint16_t>(request[37] << 8 | request[38]);
  auto vless = std::make_shared<VlessServer>(*outer, run.server_frames);
  auto v = NewConn(vless, *outer, kUser.bytes);
  if (!v) co_return Fail(v.error());
  run.server = *v;
  tcp::socket origin(ex);
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_await origin.async_connect(to, asio::use_awaitable);
  ConnPtr origin_conn = common::net::TcpConn::New(std::move(origin));
  co_await common::net::Relay(run.server, std::move(origin_conn));
  co_return Result<void>{};
}

// The header fields of one frame. The lengths are the ones the header claims, and the bytes
// themselves are not kept.
struct Frame {
  uint8_t command;
  size_t content;
  size_t padding;
};

// The frames at the start of one side's writes, up to the final one.
std::vector<Frame> ParseFrames(const std::string& s) {
  std::vector<Frame> frames;
  if (s.size() < kUUIDLen ||
      s.compare(0, kUUIDLen, reinterpret_cast<const char*>(kUser.bytes.data()), kUUIDLen) != 0) {
    return frames;
  }
  size_t pos = kUUIDLen;
  // Stops after the first command other than continue, because what follows is no longer framed. A
  // first frame with 300 content and 700 padding bytes starts at 16, so the next header is at 16 +
  // 5 + 300 + 700 = 1021.
  while (pos + kHeaderLen <= s.size()) {
    const auto* h = reinterpret_cast<const uint8_t*>(s.data() + pos);
    Frame f{h[0], size_t{h[1]} << 8 | h[2], size_t{h[3]} << 8 | h[4]};
    frames.push_back(f);
    pos += kHeaderLen + f.content + f.padding;
    if (f.command != kCommandPaddingContinue) break;
  }
  return frames;
}

// The inner TLS handshake goes in padded frames: each one brought to 900..1399 bytes unless its
// content alone is 900 or more. Returns the frames.
std::vector<Frame> ExpectPadded(const std::string& written) {
  auto frames = ParseFrames(written);
  EXPECT_FALSE(frames.empty()) << "the first frame carries the user id";
  for (const Frame& f : frames) {
    if (f.content < 900) {
      EXPECT_GE(f.content + f.padding, 900u);
      EXPECT_LT(f.content + f.padding, 1400u);
    } else {
      EXPECT_EQ(f.padding, 0u);
    }
  }
  return frames;
}

// Where the outer records on the socket end and the inner bytes continue raw: the first record
// boundary from which the socket carries exactly the last bytes handed to curl. npos when none.
size_t DirectStart(const std::string& socket, const std::string& inner) {
  size_t b = 0;
  // Steps from record to record using the length in bytes 3 and 4 of each header: a length of 304
  // moves b by 309. The bound leaves at least 5 bytes to compare, so an empty tail never counts as
  // a match.
  while (b + 5 <= socket.size()) {
    const size_t rest = socket.size() - b;
    // The size check comes first because inner.size() - rest would wrap around if the socket had
    // more left than curl was given.
    if (rest <= inner.size() && socket.compare(b, rest, inner, inner.size() - rest, rest) == 0) return b;
    b += 5 + (size_t{static_cast<uint8_t>(socket[b + 3])} << 8 | static_cast<uint8_t>(socket[b + 4]));
  }
  return std::string::npos;
}

// Length of the longest common suffix.
size_t CommonSuffix(const std::string& a, const std::string& b) {
  // The test for runs without direct copy uses this: ciphertext may agree with the page's records
  // in a few last bytes by chance, but not in a long run.
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

class VisionCurl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx = new component::http::testutil::Nginx();
    certs = new Certs();
    std::string body(kBodySize, '\0');
    // A fixed pattern that starts "ape", since 7919 leaves 15 when divided by 26. Lost or shifted
    // bytes therefore break the comparison unless the shift is a multiple of 26, where the length
    // still tells.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919 % 26));
    nginx->Write("www/big", body);
    // The files must be in place before Start, as nginx loads certificate and key when it starts.
    nginx->Write("origin.crt", certs->chain_pem);
    nginx->Write("origin.key", certs->chain.leaf.key_pem);
    // The suite list names TLS_AES_128_CCM_8_SHA256 because OpenSSL does not enable it by default
    // and one case asks for it. The result is stored and asserted in Fetch, where it fails the
    // test that needs nginx.
    nginx_started = nginx->Start(
        "server { listen 127.0.0.1:PORT; root DIR/www; }\n"
        "server { listen 127.0.0.1:TLSPORT ssl; root DIR/www;\n"
        "  ssl_certificate DIR/origin.crt; ssl_certificate_key DIR/origin.key;\n"
        "  ssl_protocols TLSv1.2 TLSv1.3;\n"
        "  ssl_conf_command Ciphersuites "
        "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_8_SHA256;"
        " }\n");
    page = new std::string(std::move(body));
  }

  struct Case {
    const char* name;
    Tls client_tls, server_tls;
    std::string curl_tls;  // curl's TLS options
    // Whether the run should leave the outer TLS. It is false for TLS 1.2 and for
    // TLS_AES_128_CCM_8_SHA256, the cases in which FilterTLS does not set enable_xtls.
    bool direct;
  };

  // Fetches the big page through both ends; the run's records stay in `run`.
  void Fetch(const Case& c, Fetched& run) {
    ASSERT_TRUE(nginx_started);
    asio::io_context& io = *run.io;
    // Port 0 lets the system choose a free port. The acceptor listens as soon as it is
    // constructed, so the port is known below and curl can connect before the coroutine reaches
    // its accept.
    tcp::acceptor inbound(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::acceptor server(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto client_done = asio::co_spawn(
        io, ClientEnd(inbound, server.local_endpoint().port(), nginx->tls_port, c.client_tls, *certs, run),
        asio::use_future);
    auto server_done = asio::co_spawn(io, ServerEnd(server, c.server_tls, *certs, run), asio::use_future);
    // Started after both ends are spawned, since run() returns at once when the context has no
    // work.
    std::thread loop([&io] { io.run(); });
    testkit::TempDir dir;
    const std::string out = dir.File("big");
    int status = 0;
    // --resolve sends localhost and the chosen port to the client end while the name in the TLS
    // handshake stays localhost. 2>&1 puts curl's error text into the failure message.
    std::string said = testkit::CommandOutput(
        "curl -sS --max-time 30 --cacert " + nginx->dir.File("origin.crt") + " " + c.curl_tls +
            " --resolve localhost:" + std::to_string(inbound.local_endpoint().port()) + ":127.0.0.1 -o " +
            out + " https://localhost:" + std::to_string(inbound.local_endpoint().port()) + "/big 2>&1",
        &status);
    // curl's own roots do not know the test root: the leaf's chain alone is not enough for it, so
    // the root goes in the CA file too.
    EXPECT_EQ(status, 0) << said;
    // A stuck end must not hang the suite.
    const bool ended = client_done.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                       server_done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Without this the join below would wait for as long as the stuck end does.
    if (!ended) io.stop();
    loop.join();
    // Comes after the join, because leaving the function with a joinable std::thread ends the
    // process, and before get(), which would block on a future that never becomes ready.
    ASSERT_TRUE(ended) << "an end did not finish";
    auto client_result = client_done.get();
    auto server_result = server_done.get();
    EXPECT_TRUE(client_result) << client_result.error().Text();
    EXPECT_TRUE(server_result) << server_result.error().Text();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 1 MiB.
    EXPECT_TRUE(testkit::ReadFile(out) == *page) << "the page did not arrive whole";
  }

  static inline component::http::testutil::Nginx* nginx = nullptr;
  static inline Certs* certs = nullptr;
  static inline std::string* page = nullptr;
  static inline bool nginx_started = false;
};

TEST_F(VisionCurl, InnerTlsThroughBothEnds) {
  const std::string tls13 = "--tlsv1.3";
  // --tlsv1.2 sets only the lowest version. Without --tls-max curl and nginx would agree on TLS
  // 1.3.
  const std::string tls12 = "--tlsv1.2 --tls-max 1.2";
  const std::string ccm8 = "--tlsv1.3 --tls13-ciphers TLS_AES_128_CCM_8_SHA256";
  for (const Case& c : {
           Case{"TLS 1.3 inner, OpenSSL outer", Tls::kOpenSsl, Tls::kOpenSsl, tls13, true},
           Case{"TLS 1.3 inner, engine client", Tls::kEngine, Tls::kOpenSsl, tls13, true},
           Case{"TLS 1.3 inner, engine server", Tls::kOpenSsl, Tls::kEngine, tls13, true},
           Case{"TLS 1.2 inner ends padding plainly", Tls::kOpenSsl, Tls::kOpenSsl, tls12, false},
           Case{"TLS 1.2 inner, engine client", Tls::kEngine, Tls::kOpenSsl, tls12, false},
           Case{"TLS_AES_128_CCM_8_SHA256 keeps the copy off", Tls::kOpenSsl, Tls::kOpenSsl, ccm8, false},
       }) {
    SCOPED_TRACE(c.name);
    Fetched run;
    Fetch(c, run);
    // A fatal failure in Fetch returns only from Fetch, so the pointers are checked before they
    // are used.
    ASSERT_TRUE(run.client && run.server && run.client_socket && run.curl);
    const uint8_t final_command = c.direct ? kCommandPaddingDirect : kCommandPaddingEnd;
    {
      SCOPED_TRACE("frames from the server");
      auto frames = ExpectPadded(run.server_frames->Get());
      ASSERT_GE(frames.size(), 2u);
      EXPECT_EQ(frames.back().command, final_command);
    }
    {
      SCOPED_TRACE("frames from the client");
      auto frames = ExpectPadded(run.client_frames->Get());
      ASSERT_FALSE(frames.empty());
      EXPECT_LT(frames.front().content, 900u) << "the ClientHello goes padded";
    }
    // Both read sides have left the frames.
    EXPECT_FALSE(run.client->ReaderPossiblyReplaceable());
    EXPECT_FALSE(run.server->ReaderPossiblyReplaceable());
    const std::string socket = run.client_socket->In();
    const std::string inner = run.curl->Out();
    if (c.direct) {
      // The server's writer and the client's reader are the two ends of the download, the
      // direction that must have gone over to direct copy.
      EXPECT_TRUE(run.server->WriterReplaceable());
      EXPECT_TRUE(run.client->ReaderReplaceable());
      const size_t start = DirectStart(socket, inner);
      ASSERT_NE(start, std::string::npos) << "the socket never carries the inner bytes raw";
      const size_t raw = socket.size() - start;
      // inner holds the page and its TLS records, so it is over 1048576 bytes and the subtraction
      // cannot wrap: at least 983040 bytes have to be raw.
      EXPECT_GT(raw, inner.size() - 64 * 1024) << "nearly the whole download goes raw";
      EXPECT_LT(start, 64u * 1024) << "only the handshake goes through the outer TLS";
    } else {
      EXPECT_FALSE(run.server->WriterReplaceable());
      EXPECT_FALSE(run.client->WriterReplaceable());
      EXPECT_FALSE(run.client->ReaderReplaceable());
      EXPECT_LT(CommonSuffix(socket, inner), 64u) << "inner bytes went raw on the socket";
    }
  }
}

}  // namespace
}  // namespace transport::vless::vision
