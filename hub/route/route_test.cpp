// The controller against real clients on loopback: curl (HTTP/1.1, HTTP/2 over TLS, the local
// socket), a raw WebSocket client, kdig for DNS over HTTPS and dnsmasq behind the resolver.
#include "hub/route/route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "adapter/outbound/base.h"
#include "adapter/outboundgroup/group_testutil.h"
#include "adapter/outboundgroup/selector.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "component/ech/ech_testutil.h"
#include "component/resolver/resolver.h"
#include "constant/path.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/service.h"
#include "hub/executor/executor.h"
#include "hub/route/router.h"
#include "hub/route/websocket.h"
#include "log/log.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/run.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace hub::route {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Several request texts below spell this value out in ?token= or in a header, so changing it means
// changing them too.
constexpr const char* kSecret = "s3cret";

TEST(SafeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(SafeEqual("abc", "abc"));
  EXPECT_TRUE(SafeEqual("", ""));
  EXPECT_FALSE(SafeEqual("abc", "abd"));
  EXPECT_FALSE(SafeEqual("abc", "abcd"));
  // The difference sits in the first byte and the later bytes match, so this fails if a later
  // match can overwrite an earlier mismatch.
  EXPECT_FALSE(SafeEqual("xbc", "abc"));
}

// Only the lookup is tested: each case checks the status and the number of parameters captured,
// and no handler runs.
TEST(Router, LiteralBeatsParameterAndUnknownPathsAnd405) {
  Router r;
  // A null function pointer is enough to make a non-empty RouteHandler, but invoking it would
  // crash, so this test must stay with Find.
  Task<Response> (*h)(Call&) = nullptr;
  RouteHandler none = [h](Call& c) { return h(c); };
  r.Add("GET", "/providers/proxies/{providerName}/healthcheck", none);
  r.Add("GET", "/providers/proxies/{providerName}/{name}", none);
  r.Add("GET", "/proxies/{name}", none);
  r.Add("PUT", "/proxies/{name}", none);
  // "healthcheck" fits both three-part provider routes, and the single captured parameter proves
  // that the literal one won. "a%2Fb" counts as one segment because the path is split before it is
  // unescaped. A path known under another method gives 405, an unknown path 404.
  struct Case {
    const char* method;
    const char* path;
    int status;
    size_t params;
  } cases[] = {
      {"GET", "/providers/proxies/p/healthcheck", 200, 1},
      {"GET", "/providers/proxies/p/x", 200, 2},
      {"GET", "/proxies/a%2Fb", 200, 1},
      {"DELETE", "/proxies/a", 405, 0},
      {"GET", "/proxies", 404, 0},
      {"GET", "/proxies/a/b", 404, 0},
  };
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path);
    EXPECT_EQ(m.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(m.params.size(), c.params) << c.path;
  }
  auto m = r.Find("GET", "/proxies/a%2Fb");
  Request req;
  Call call{req, "/proxies/a%2Fb", "", m.params, {}};
  EXPECT_EQ(call.EscapeParam("name"), "a/b");
  // "%zz" is not a valid escape, so the parameter comes back as it was, with its plus sign kept
  // too.
  call.params["name"] = "bad%zz+";
  EXPECT_EQ(call.EscapeParam("name"), "bad%zz+");
}

TEST(WebSocketFrames, HeaderSizesAndAcceptValue) {
  // 0x81 is the final-fragment bit plus the text opcode, and 125 (0x7d) is the largest length the
  // second byte can hold itself.
  EXPECT_EQ(FrameHeader(kOpText, 125), std::string("\x81\x7d", 2));
  // From 126 on, the second byte is a marker: 0x7e announces a two-byte length and 0x7f an
  // eight-byte one, both big-endian. The explicit string sizes are needed because the literals
  // contain NUL bytes.
  EXPECT_EQ(FrameHeader(kOpText, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(FrameHeader(kOpText, 65535), std::string("\x81\x7e\xff\xff", 4));
  EXPECT_EQ(FrameHeader(kOpText, 65536), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // RFC 6455, section 1.3.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A WebSocket stream's ping is an empty ping frame, and its waits end with its Done context.
TEST(StreamSender, PingFrameAndWaitsThatEndWithTheStream) {
  auto [server, client] = common::net::Pipe();
  auto [done, gone] = common::Context::WithCancel(common::Context::Background());
  StreamSender sender(server, done);
  // The ping runs on the shared loop while this thread reads the other end of the pipe, and its
  // result is collected only afterwards.
  auto ping =
      boost::asio::co_spawn(common::CurrentLoop().get_executor(), sender.Ping(), boost::asio::use_future);
  std::array<uint8_t, 16> buf;
  auto n = testkit::RunTask(client->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_TRUE(ping.get());
  // 0x89 is the final-fragment bit plus the ping opcode; the zero byte means no payload and no
  // mask.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), std::string("\x89\x00", 2));
  EXPECT_TRUE(testkit::RunTask(sender.Sleep(std::chrono::milliseconds(1))));
  gone();
  // The context is already cancelled, so the sleep must return false at once; if it ignored the
  // context, the test would hang for an hour.
  EXPECT_FALSE(testkit::RunTask(sender.Sleep(std::chrono::hours(1))));
}

// A status of 0 means that no complete response head was received.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Runs the command through the shell and returns its standard output. The exit status is dropped
// and a failed popen gives an empty text, so callers judge by the output and must quote their
// arguments themselves.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// curl -i with extra arguments; the last response's head and body.
Reply Curl(const std::string& args) {
  // The time limit turns a server that does not answer into a failed expectation instead of a
  // hanging test.
  auto out = Shell("curl -s -i --max-time 20 " + args);
  Reply r;
  // Skip interim responses (100 Continue).
  for (;;) {
    auto end = out.find("\r\n\r\n");
    // A refused connection ends here with status 0, which lets a test check that an old address no
    // longer answers.
    if (end == std::string::npos) return r;
    r.head = out.substr(0, end);
    out = out.substr(end + 4);
    auto sp = r.head.find(' ');
    // In "HTTP/1.1 200 OK" the number starts behind the first blank and atoi stops at the next
    // one; "HTTP/2 200" works the same way.
    if (sp != std::string::npos) r.status = std::atoi(r.head.c_str() + sp + 1);
    // After an interim head, out already starts with the next head, so the loop simply parses
    // again.
    if (r.status != 100) break;
  }
  r.body = out;
  return r;
}

// A blocking loopback client for the WebSocket tests.
class RawClient {
 public:
  explicit RawClient(const std::string& hostport) {
    auto colon = hostport.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
  // end the whole test program. A partial send counts as a failure.
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  bool Readable(int ms) {
    // Bytes already taken from the socket are invisible to poll, so the buffer has to be asked
    // first.
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    // poll also reports a closed connection, so true means that a read will not block, not that
    // data exists.
    return ::poll(&p, 1, ms) == 1;
  }
  // Exactly n bytes, or fewer when the peer ends or 10 s pass.
  std::string Read(size_t n) {
    // The ten seconds apply to each wait, so a peer that sends slowly can stretch the whole read
    // beyond that.
    while (buf_.size() < n && Readable(10000)) {
      char b[65536];
      auto got = ::recv(fd_, b, sizeof b, 0);
      if (got <= 0) break;
      buf_.append(b, static_cast<size_t>(got));
    }
    auto out = buf_.substr(0, n);
    // Surplus bytes stay buffered for the next call, since one recv may deliver a response head
    // together with the first frames.
    buf_.erase(0, out.size());
    return out;
  }
  std::string ReadHead() {
    std::string head;
    // Taking single bytes from the buffer stops exactly behind the blank line, so a frame that
    // arrived with the head is left for Frame. If the peer ends early, the partial head is
    // returned.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto c = Read(1);
      if (c.empty()) break;
      head += c;
    }
    return head;
  }
  // One server frame: its header bytes and payload.
  std::pair<std::string, std::string> Frame() {
    auto h = Read(2);
    if (h.size() < 2) return {};
    // The top bit of this byte is the mask flag, which a server leaves clear, and the low seven
    // bits are the length or one of the markers 126 and 127.
    uint64_t len = static_cast<uint8_t>(h[1]) & 0x7f;
    if (len == 126) {
      auto ext = Read(2);
      h += ext;
      // Network byte order: the bytes 0x00 0x7e give 0 * 256 + 126 = 126.
      len = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
    } else if (len == 127) {
      auto ext = Read(8);
      h += ext;
      len = 0;
      for (char c : ext) len = (len << 8) | uint8_t(c);
    }
    // The header is returned too, because its size of 2, 4 or 10 bytes shows which length form the
    // server chose.
    return {h, Read(len)};
  }

 private:
  int fd_ = -1;
  // Bytes received but not yet handed out by Read.
  std::string buf_;
};

// The fixed key has a known accept value, which the traffic test compares. Anything passed in
// extra must be whole header lines, each with its own CRLF.
std::string UpgradeRequest(const std::string& target, const std::string& extra = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

// Sets up one controller for the whole suite, together with process-wide state: the home
// directory, the default resolver, the tunnel's proxies and the dashboard path. The tests share
// all of it, so a test that changes a member or the proxy table has to put it back.
class Controller : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs running at the same time out of each other's folder.
    dir_ = new fs::path(fs::temp_directory_path() / fmt::format("korvex-hub-{}", ::getpid()));
    fs::create_directories(*dir_ / "ui" / "css");
    constant::Path().SetHomeDir(dir_->string());
    std::ofstream(*dir_ / "ui" / "index.html") << "<html>dash</html>";
    std::ofstream(*dir_ / "ui" / "css" / "a.css") << "body{}";
    std::ofstream(*dir_ / "secret.txt") << "outside";
    // Leads out of the dashboard folder and must be refused, while the next link stays inside it
    // and must be served.
    fs::create_symlink(*dir_ / "secret.txt", *dir_ / "ui" / "leak");
    fs::create_symlink("css/a.css", *dir_ / "ui" / "inside");
    // FIFOs have no writer: opening one to read would wait for ever.
    ::mkfifo((*dir_ / "ui" / "pipe.html").c_str(), 0600);
    ::mkfifo((*dir_ / "fifo.yaml").c_str(), 0600);
    SetUIPath((*dir_ / "ui").string());

    // An HTTPS record: priority 1, target ".", alpn h2, port 443, ipv4hint 10.0.0.1.
    dnsmasq_ = new testkit::Dnsmasq(
        "10.1.2.3 host.test\n", {"--dns-rr=svc.test,65,000100000100030268320003000201bb000400040a000001"});
    // If dnsmasq does not come up, both resolver globals stay unset and the DNS test skips itself;
    // the other tests still run.
    if (dnsmasq_->Started() && dnsmasq_->WaitReady()) {
      dns::Config c;
      c.Main = {dns::NameServer{"", "127.0.0.1:" + std::to_string(dnsmasq_->Port()), nullptr, "", {}, false}};
      auto resolver = dns::NewResolver(c);
      component::resolver::DefaultResolver.store(resolver);
      auto enhancer = dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
      component::resolver::DefaultService.store(dns::NewService(resolver, enhancer));
    }

    auto a = adapter::grouptest::NewMember("alpha");
    auto b = adapter::grouptest::NewMember("beta");
    auto slash = adapter::grouptest::NewMember("with/slash");
    // The order matters, since tests reach the members by index: 0 is alpha and 2 is with/slash.
    members_ = new std::vector<adapter::grouptest::Member>{a, b, slash};
    auto provider = std::make_shared<adapter::grouptest::ScriptedProvider>("members");
    // with/slash is left out of the provider on purpose: it can be found under /proxies but gives
    // 404 under the provider.
    provider->SetProxies({a.proxy, b.proxy});
    adapter::outboundgroup::GroupCommonOption opt;
    opt.Name = "sel";
    opt.Type = "select";
    // Kept in a static member so that tests can compare what the API reports with the selector's
    // own state.
    selector_ = std::make_shared<adapter::outboundgroup::Selector>(
        opt, std::vector<constant::ProxyProviderPtr>{provider});
    tunnel::ProxyTable proxies{{"alpha", a.proxy},
                               {"beta", b.proxy},
                               {"with/slash", slash.proxy},
                               {"sel", adapter::NewProxy(selector_)}};
    testkit::RunTask(tunnel::Default().UpdateProxies(proxies, {{"members", provider}}));
    provider_ = provider;

    Config cfg;
    // A certificate with a subject: kdig refuses the empty one of a generated pair.
    auto cert = (*dir_ / "cert.pem").string(), key = (*dir_ / "key.pem").string();
    // Standard error is discarded, so a failing openssl shows up later, when the TLS endpoint does
    // not appear in time.
    Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " 2>/dev/null");
    cfg.Certificate = cert;
    cfg.PrivateKey = key;
    // Port 0 lets the kernel pick a free port, and the real address is then read from
    // ServingEndpoints.
    cfg.Addr = "127.0.0.1:0";
    cfg.TLSAddr = "127.0.0.1:0";
    // The "run" folder is not created here, so this endpoint comes up only if the server makes the
    // folder itself.
    cfg.UnixAddr = (*dir_ / "run" / "ctl.sock").string();
    cfg.Secret = kSecret;
    cfg.DohServer = "/dns-query";
    cfg.Cors.AllowOrigins = {"http://dash.test"};
    ReCreateServer(cfg);
    // ReCreateServer returns before anything listens, so the first test must not start until all
    // three addresses are published.
    ASSERT_TRUE(testkit::Eventually([] {
      auto e = ServingEndpoints();
      return !e.tcp.empty() && !e.tls.empty() && !e.unix_socket.empty();
    }));
  }
  static void TearDownTestSuite() {
    // An empty configuration has no addresses and therefore closes every endpoint.
    ReCreateServer({});
    testkit::Eventually([] { return ServingEndpoints().tcp.empty(); });
    component::resolver::DefaultService.store(nullptr);
    component::resolver::DefaultResolver.store(nullptr);
    delete dnsmasq_;
    // With an error code remove_all does not throw, so a leftover file cannot turn the teardown
    // into a failure.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
  }

  // The address is looked up on each call because it is known only once the server listens.
  static std::string Base() { return "http://" + ServingEndpoints().tcp; }
  // Quoted for the shell.
  static std::string Url(const std::string& path) { return "'" + Base() + path + "'"; }
  // The blanks at both ends let callers join this with other arguments without adding their own.
  static std::string Auth() { return std::string(" -H 'Authorization: Bearer ") + kSecret + "' "; }

  static inline fs::path* dir_ = nullptr;
  static inline testkit::Dnsmasq* dnsmasq_ = nullptr;
  static inline std::vector<adapter::grouptest::Member>* members_ = nullptr;
  static inline std::shared_ptr<adapter::outboundgroup::Selector> selector_;
  static inline std::shared_ptr<adapter::grouptest::ScriptedProvider> provider_;
};

TEST_F(Controller, Authentication) {
  // The refused headers each break one rule: a lower-case scheme, a second blank that becomes part
  // of the secret, a secret one byte short, one byte long, and no blank at all. The missing header
  // gives the same answer as the wrong ones.
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"", 401},
      {Auth(), 200},
      {" -H 'Authorization: bearer s3cret' ", 401},
      {" -H 'Authorization: Bearer  s3cret' ", 401},
      {" -H 'Authorization: Bearer s3cre' ", 401},
      {" -H 'Authorization: Bearer s3cretX' ", 401},
      {" -H 'Authorization: Bearers3cret' ", 401},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args + Url("/"));
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.body, c.status == 401 ? "{\"message\":\"Unauthorized\"}\n" : "{\"hello\":\"korvex\"}\n");
  }
  // ?token= counts only on a WebSocket request.
  EXPECT_EQ(Curl(Url("/?token=s3cret")).status, 401);
  // The local socket needs no secret.
  auto local = Curl("--unix-socket " + ServingEndpoints().unix_socket + " http://localhost/version");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "{\"quorv\":true,\"version\":\"1.10.0\"}\n");
}

TEST_F(Controller, CorsPreflightNeedsNoSecret) {
  // The requested header names are in lower case, so this also covers the comparison without
  // regard to case.
  auto r = Curl(
      "-X OPTIONS -H 'Origin: http://dash.test' -H 'Access-Control-Request-Method: PUT' "
      "-H 'Access-Control-Request-Headers: authorization, content-type' " +
      Url("/proxies/sel"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Access-Control-Allow-Origin: http://dash.test"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("Access-Control-Max-Age: 300"), std::string::npos) << r.head;
  auto other =
      Curl("-X OPTIONS -H 'Origin: http://evil.test' -H 'Access-Control-Request-Method: PUT' " + Url("/"));
  // Refusal shows only in the missing allow header; the status is the same as for an accepted
  // origin.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.head.find("Access-Control-Allow-Origin"), std::string::npos) << other.head;
  auto simple = Curl("-H 'Origin: http://dash.test' " + Auth() + Url("/"));
  EXPECT_NE(simple.head.find("Access-Control-Allow-Origin: http://dash.test"), std::string::npos);
}

TEST_F(Controller, Http2OverTLSByALPN) {
  // The certificate is self-signed, hence -k. The -w format adds a line feed and the protocol
  // version after the body, so the expected text ends in the body's own line feed, the added one
  // and "2".
  auto out = Shell("curl -s -k --http2 --max-time 20 -w '\\n%{http_version}' " + Auth() + "https://" +
                   ServingEndpoints().tls + "/version");
  EXPECT_EQ(out, "{\"quorv\":true,\"version\":\"1.10.0\"}\n\n2");
}

TEST_F(Controller, WebSocketHandshakeFailures) {
  // Each handshake case gets past the checks before it and fails the next one: protocol version,
  // Connection, key, then WebSocket version. The last case has no key at all but a wrong token,
  // and its 401 shows that the secret is checked before the handshake.
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /traffic?token=s3cret HTTP/1.0\r\nHost: h\r\nUpgrade: websocket\r\n\r\n", 505,
       "handshake error: bad HTTP protocol version"},
      {"GET /traffic?token=s3cret HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: "
       "keep-alive\r\n\r\n",
       400, "handshake error: bad Connection header"},
      {"GET /traffic?token=s3cret HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: short\r\n\r\n",
       400, "handshake error: bad Sec-WebSocket-Key header"},
      {"GET /traffic?token=s3cret HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       426, "handshake error: bad Sec-WebSocket-Version header"},
      {"GET /traffic?token=wrong HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       401, "{\"message\":\"Unauthorized\"}\n"},
  };
  for (const auto& c : cases) {
    RawClient client(ServingEndpoints().tcp);
    ASSERT_TRUE(client.Send(c.request));
    auto head = client.ReadHead();
    // "HTTP/1.1 " is nine characters long, so the status starts at index 9.
    EXPECT_EQ(std::atoi(head.c_str() + 9), c.status) << head;
    auto cl = head.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos) << head;
    // "Content-Length: " has sixteen characters, and stoul stops at the carriage return behind the
    // number. Reading exactly that many bytes avoids waiting for the server to close.
    EXPECT_EQ(client.Read(std::stoul(head.substr(cl + 16))), c.body);
    // A version mismatch must also tell the client which version the server speaks.
    if (c.status == 426) {
      EXPECT_NE(head.find("Sec-WebSocket-Version: 13"), std::string::npos) << head;
    }
  }
}

TEST_F(Controller, TrafficStreamWaitsASecondThenSendsFrames) {
  RawClient client(ServingEndpoints().tcp);
  // The clock starts before the request is sent, so connection time can only lengthen the measured
  // wait, not make a correct server look too fast.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Send(UpgradeRequest("/traffic?token=s3cret")));
  auto head = client.ReadHead();
  // rfind with position 0 tests for a prefix only, without searching the rest of the text.
  ASSERT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  auto [h, payload] = client.Frame();
  // The first frame follows a one-second wait; ten milliseconds are allowed for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(uint8_t(h[0]), 0x81);
  auto doc = json::parse(payload);
  for (auto key : {"up", "down", "upTotal", "downTotal"}) EXPECT_TRUE(doc.contains(key)) << payload;
  // The line feed is part of the frame's payload, as it is in the chunked form.
  EXPECT_EQ(payload.back(), '\n');
  // The same stream as a chunked JSON body when Upgrade is not exactly "websocket".
  auto chunked = Shell("curl -s -i --max-time 3 -H 'Upgrade: WebSocket' " + Auth() + Url("/memory"));
  // The stream has no end, so curl is stopped by its time limit and whatever arrived in those
  // three seconds is examined.
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked"), std::string::npos) << chunked;
  EXPECT_NE(chunked.find("{\"inuse\":0,\"oslimit\":0}\n"), std::string::npos) << chunked;
}

// The chunked forms of the streams are DATA frames on an HTTP/2 stream; curl reads a few and leaves.
TEST_F(Controller, StreamsOverHttp2) {
  // -N turns off curl's output buffering, so that head and grep see each line as it arrives. The
  // single quote opened before the address is closed by the text each caller appends.
  auto curl = "curl -s -N -k --http2 --max-time 20 -i " + Auth() + "'https://" + ServingEndpoints().tls;
  // head leaves after five lines, and curl ends when it next writes into the closed pipe.
  auto memory = Shell(curl + "/memory' | head -n 5");
  EXPECT_EQ(memory.rfind("HTTP/2 200", 0), 0u) << memory;
  EXPECT_NE(memory.find("content-type: application/json\r\n"), std::string::npos) << memory;
  // The second document's opening proves that the stream goes on after its first one.
  EXPECT_NE(memory.find("\r\n\r\n{\"inuse\":0,\"oslimit\":0}\n{\"inuse\":"), std::string::npos) << memory;
  // Log events reach the stream; publish until the reader has its line.
  std::atomic<bool> done{false};
  // Written by the reader thread and read here only after join, so it needs no lock of its own.
  std::string logs;
  std::thread reader([&] {
    // grep leaves at the first match, but curl notices only when the next event arrives, so
    // publishing has to continue until done is set.
    logs = Shell(curl + "/logs?level=warning' | grep -m 1 payload");
    done = true;
  });
  // At 5 ms a round the loop gives up after about ten seconds, even if no line gets through.
  for (int i = 0; i < 2000 && !done; ++i) {
    // Lies below the requested level. If the filter failed, this line would come first and the
    // prefix check at the end would catch it.
    logging::Infoln("h2 skipped");
    logging::Warnln("h2 stream <{}>", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  // The streams escape "<" in the same way as the ordinary replies do.
  EXPECT_EQ(logs.rfind("{\"type\":\"warning\",\"payload\":\"h2 stream \\u003c", 0), 0u) << logs;
}

TEST_F(Controller, LogStreamLevelsAndFrameSizes) {
  // The level name in capitals is refused with the shared bad-request body.
  EXPECT_EQ(Curl(Auth() + Url("/logs?level=INFO")).body, "{\"message\":\"Body invalid\"}\n");
  // Whole frames of 125, 126 and 65536 bytes: {"type":"warning","payload":"..."} and a line feed.
  const size_t overhead = std::string("{\"type\":\"warning\",\"payload\":\"\"}\n").size();
  // The sizes sit on the borders of the length forms: 125 is the last with a two-byte header, 126
  // the first with four bytes, and 65536 the first with ten.
  for (size_t total : {size_t{125}, size_t{126}, size_t{65536}}) {
    RawClient client(ServingEndpoints().tcp);
    ASSERT_TRUE(client.Send(UpgradeRequest("/logs?level=warning&token=s3cret")));
    ASSERT_EQ(client.ReadHead().rfind("HTTP/1.1 101", 0), 0u);
    // The surrounding JSON and the line feed take 32 bytes, so a frame of 125 needs a message of
    // 93 letters. The letter must be one that JSON does not escape, or the frame would grow.
    std::string payload(total - overhead, 'w');
    // The subscription starts after the handshake; publish until the stream delivers.
    for (int i = 0; i < 200 && !client.Readable(50); ++i) {
      // An event below the level goes out in each round ahead of the warning, so a missing filter
      // would show in the first frame.
      logging::Infoln("skipped {}", i);
      logging::Warnln("{}", payload);
    }
    auto [h, body] = client.Frame();
    size_t want_header = total <= 125 ? 2 : total <= 65535 ? 4 : 10;
    EXPECT_EQ(h.size(), want_header) << total;
    EXPECT_EQ(body.size(), total);
    // Only the first frame is compared; repeats published before delivery stay unread and go away
    // with the client.
    EXPECT_EQ(body, "{\"type\":\"warning\",\"payload\":\"" + payload + "\"}\n");
  }
  // The structured form.
  RawClient client(ServingEndpoints().tcp);
  ASSERT_TRUE(client.Send(UpgradeRequest("/logs?format=structured&token=s3cret")));
  ASSERT_EQ(client.ReadHead().rfind("HTTP/1.1 101", 0), 0u);
  for (int i = 0; i < 200 && !client.Readable(50); ++i) logging::Warnln("structured <&>");
  auto doc = json::parse(client.Frame().second);
  // The structured form says "warn" where the plain form says "warning", so clients cannot treat
  // the two names as one.
  EXPECT_EQ(doc["level"], "warn");
  EXPECT_EQ(doc["message"], "structured <&>");
  EXPECT_EQ(doc["fields"], json::array());
  EXPECT_EQ(doc["time"].get<std::string>().size(), 8u);
}

// The socket inodes of the established server-side TCP connections on local `port`.
std::set<unsigned long> ServerSockets(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  std::set<unsigned long> out;
  while (std::getline(in, line)) {
    unsigned local_port = 0, st = 0;
    unsigned long inode = 0;
    char local[64];
    // The starred conversions skip columns and are not counted, so a complete row yields 3: local
    // address, state and inode.
    if (std::sscanf(line.c_str(), " %*d: %63s %*s %x %*s %*s %*s %*d %*d %lu", local, &st, &inode) != 3)
      continue;
    const char* colon = std::strchr(local, ':');
    // The port is hexadecimal behind the colon: "0100007F:1F90" is port 0x1F90, which is 8080.
    if (!colon || std::sscanf(colon + 1, "%x", &local_port) != 1) continue;
    // State 1 is an established connection; the listening socket has another state and is left
    // out.
    if (local_port == port && st == 0x01) out.insert(inode);
  }
  return out;
}

// Those of `inodes` that a descriptor of this process still holds.
size_t Held(const std::set<unsigned long>& inodes) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // Other threads may close a descriptor while the folder is being walked; such an entry gives
    // an error and is skipped.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    unsigned long inode = 0;
    if (!ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) n += inodes.count(inode);
  }
  return n;
}

// Streams that send nothing (level silent) end when their clients go, over a WebSocket and as a
// chunked body: the server closes its side of each connection.
TEST_F(Controller, SilentStreamsEndWithTheirClients) {
  const auto tcp = ServingEndpoints().tcp;
  const auto port = static_cast<uint16_t>(std::stoi(tcp.substr(tcp.rfind(':') + 1)));
  // Connections left over from other tests are recorded first, so that they are not counted as
  // this test's own.
  const auto earlier = ServerSockets(port);
  constexpr size_t kEach = 10;
  std::set<unsigned long> ours;
  {
    // The inner block owns the clients: leaving it closes all their sockets at once, and that is
    // the event under test.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < kEach; ++i) {
      auto ws = std::make_unique<RawClient>(tcp);
      ASSERT_TRUE(ws->Send(UpgradeRequest("/logs?level=silent&token=s3cret")));
      ASSERT_EQ(ws->ReadHead().rfind("HTTP/1.1 101", 0), 0u);
      clients.push_back(std::move(ws));
      auto chunked = std::make_unique<RawClient>(tcp);
      // This client does not read the response head, so it also covers leaving with unread data.
      ASSERT_TRUE(chunked->Send(std::string("GET /logs?level=silent HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                "Authorization: Bearer " + kSecret + "\r\n\r\n"));
      clients.push_back(std::move(chunked));
    }
    ASSERT_TRUE(testkit::Eventually([&] {
      // The set is rebuilt on every attempt and must reach 2 * 10 = 20 sockets before the clients
      // go; otherwise an unfinished connection would be missing from the final check.
      ours.clear();
      for (auto inode : ServerSockets(port)) {
        if (!earlier.contains(inode)) ours.insert(inode);
      }
      return ours.size() == 2 * kEach;
    }));
  }
  // The streams have nothing to send, so the server cannot learn of the departure from a failed
  // write and has to watch the connection itself.
  EXPECT_TRUE(testkit::Eventually([&] { return Held(ours) == 0; })) << Held(ours) << " still held";
}

TEST_F(Controller, ProxiesAndGroupSelection) {
  auto list = Curl(Auth() + Url("/proxies"));
  ASSERT_EQ(list.status, 200);
  auto doc = json::parse(list.body);
  for (auto name : {"alpha", "beta", "sel", "with/slash"}) EXPECT_TRUE(doc["proxies"].contains(name)) << name;
  EXPECT_EQ(Curl(Auth() + Url("/proxies/with%2Fslash")).status, 200);
  EXPECT_EQ(Curl(Auth() + Url("/proxies/nothing")).body, "{\"message\":\"Resource not found\"}\n");
  auto groups = json::parse(Curl(Auth() + Url("/group")).body);
  // Of the four entries in the proxy table only sel is a group, which is also why /group/alpha
  // gives 404.
  ASSERT_EQ(groups["proxies"].size(), 1u) << groups;
  EXPECT_EQ(Curl(Auth() + Url("/group/alpha")).status, 404);

  // The order counts. The first body shows that extra keys and trailing text are accepted, the
  // second selects beta, and the three failures after it must leave beta selected, which is
  // checked behind the loop.
  struct Case {
    std::string target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"/proxies/sel", "{\"name\":\"alpha\",\"extra\":1} trailing", 204, ""},
      {"/proxies/sel", "{\"name\":\"beta\"}", 204, ""},
      {"/proxies/sel", "{\"name\":\"gamma\"}", 400,
       "{\"message\":\"Selector update error: proxy not exist\"}\n"},
      {"/proxies/sel", "{not json", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/proxies/alpha", "{\"name\":\"beta\"}", 400, "{\"message\":\"Must be a Selector\"}\n"},
  };
  for (const auto& c : cases) {
    // The body is placed between single quotes for the shell, so a case must not contain one.
    auto r = Curl("-X PUT -d '" + c.body + "' " + Auth() + Url(c.target));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(selector_->Now(), "beta");
  // The next connection through the group uses the new choice.
  auto m = std::make_shared<constant::Metadata>();
  auto via = selector_->Unwrap(*m, false);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->Name(), "beta");
  // A selector cannot be unfixed.
  EXPECT_EQ(Curl("-X DELETE " + Auth() + Url("/proxies/sel")).status, 400);
  // Delay parameters.
  EXPECT_EQ(Curl(Auth() + Url("/proxies/alpha/delay?url=http://x.test/&timeout=40000")).status, 400);
  // The timeout is acceptable here, so the refusal comes from the expected value, which is not a
  // valid status range.
  EXPECT_EQ(Curl(Auth() + Url("/proxies/alpha/delay?url=http://x.test/&timeout=100&expected=x")).status, 400);
  // Delay tests through the members' scripted HTTP answers.
  auto delay = Curl(Auth() + Url("/proxies/alpha/delay?url=http://x.test/&timeout=5000"));
  ASSERT_EQ(delay.status, 200) << delay.body;
  // A successful test reports at least 1, even when the scripted answer comes faster than a
  // millisecond.
  EXPECT_GE(json::parse(delay.body)["delay"].get<int>(), 1);
  auto group = Curl(Auth() + Url("/group/sel/delay?url=http://x.test/&timeout=5000"));
  ASSERT_EQ(group.status, 200) << group.body;
  auto delays = json::parse(group.body);
  // The group's reply maps each member's name to its delay.
  EXPECT_TRUE(delays.contains("alpha") && delays.contains("beta")) << group.body;
  EXPECT_EQ(Curl(Auth() + Url("/group/sel/delay?url=http://x.test/&timeout=abc")).status, 400);
  // The scripted three seconds far exceed the 50 ms limit, which forces the timeout. The delay is
  // set back afterwards because the other tests share the member.
  members_->at(2).out->delay = std::chrono::seconds(3);
  EXPECT_EQ(Curl(Auth() + Url("/proxies/with%2Fslash/delay?url=http://x.test/&timeout=50")).body,
            "{\"message\":\"Timeout\"}\n");
  members_->at(2).out->delay = std::chrono::milliseconds(0);
  // Providers.
  EXPECT_EQ(Curl(Auth() + Url("/providers/proxies/members/healthcheck")).status, 204);
  EXPECT_EQ(Curl(Auth() + Url("/providers/proxies/members/alpha")).status, 200);
  // The proxy exists in the table but is not one of this provider's, and the lookup must not fall
  // back to the table.
  EXPECT_EQ(Curl(Auth() + Url("/providers/proxies/members/with%2Fslash")).status, 404);
  EXPECT_EQ(Curl(Auth() + Url("/providers/proxies/none")).status, 404);
}

// A choice made while an apply runs waits for it and lands on the group the apply installed, not on
// the replaced one the request found.
TEST_F(Controller, ChoiceMadeDuringAnApplyLandsOnTheGroupItInstalls) {
  auto& applying = hub::executor::ExecutorLock();
  // The test plays the part of a running apply by holding the lock that the request will have to
  // wait for.
  ASSERT_TRUE(applying.TryAcquire());
  // Released on every way out, so that a failure here cannot block the later applies.
  struct Held {
    common::sync::Semaphore& lock;
    ~Held() { lock.Release(); }
  };
  // An optional lets the lock be released in the middle of the test, while its destructor still
  // covers an early exit.
  auto held = std::make_optional<Held>(applying);
  // The request blocks until the lock is free, so it needs a thread of its own; made on this one
  // it would deadlock the test.
  auto put = std::async(std::launch::async, [] {
    return Curl("-X PUT -d '{\"name\":\"beta\"}' " + Auth() + Url("/proxies/sel"));
  });
  // The group may be replaced only once the request is queued. Otherwise the request could find
  // the new group from the start and the test would prove nothing.
  ASSERT_TRUE(testkit::Eventually([&] { return applying.Waiters() == 1; }));
  adapter::outboundgroup::GroupCommonOption opt;
  opt.Name = "sel";
  opt.Type = "select";
  // Same name and same provider as the installed selector, but a separate object, so the choice
  // can be traced to one of the two.
  auto fresh = std::make_shared<adapter::outboundgroup::Selector>(
      opt, std::vector<constant::ProxyProviderPtr>{provider_});
  tunnel::ProxyTable table = *tunnel::Default().Proxies();
  // A copy of the original table, kept for restoring it at the end.
  const tunnel::ProxyTable before = table;
  table["sel"] = adapter::NewProxy(fresh);
  testkit::RunTask(tunnel::Default().UpdateProxies(table, {{"members", provider_}}));
  // Ends the simulated apply; the waiting request takes the lock and continues.
  held.reset();
  EXPECT_EQ(put.get().status, 204);
  EXPECT_EQ(fresh->Now(), "beta");
  // Later tests look at selector_, so the table that contains it has to be installed again.
  testkit::RunTask(tunnel::Default().UpdateProxies(before, {{"members", provider_}}));
}

TEST_F(Controller, ConnectionsListedAndClosed) {
  // The far end is kept in scope so that the tracked connection stays open until the API closes
  // it.
  auto [near, far] = common::net::Pipe();
  auto conn = adapter::outbound::NewConn(near, *members_->at(0).out);
  auto meta = std::make_shared<constant::Metadata>();
  auto& manager = tunnel::Default().Manager();
  // Creating the tracker registers it with the manager, which is how the connection appears in the
  // list below.
  auto tracker = tunnel::statistic::NewTCPTracker(conn, &manager, meta, nullptr, 0, 0, false);
  auto id = tracker->ID();
  auto snapshot = json::parse(Curl(Auth() + Url("/connections")).body);
  bool listed = false;
  for (const auto& c : snapshot["connections"]) listed = listed || c["id"] == id;
  EXPECT_TRUE(listed) << snapshot;
  // Deleting an unknown id is no error and gives the same 204 as a real one.
  EXPECT_EQ(Curl("-X DELETE " + Auth() + Url("/connections/not-tracked")).status, 204);
  EXPECT_EQ(Curl("-X DELETE " + Auth() + Url("/connections/" + id)).status, 204);
  // The entry has to be gone by the time the reply arrives, without a further wait.
  EXPECT_EQ(manager.Get(id), nullptr);
  // A bad interval is refused before the handshake.
  RawClient client(ServingEndpoints().tcp);
  ASSERT_TRUE(client.Send(UpgradeRequest("/connections?interval=abc&token=s3cret")));
  // The client gets an ordinary HTTP error instead of a 101 followed by a closed stream.
  EXPECT_EQ(client.ReadHead().rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(Controller, DnsQueryAndDoh) {
  if (!component::resolver::DefaultResolver.load()) GTEST_SKIP() << "dnsmasq did not start";
  auto r = Curl(Auth() + Url("/dns/query?name=host.test"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = json::parse(r.body);
  // The name comes back fully qualified, with the root dot that the request left out.
  EXPECT_EQ(doc["Question"][0]["Name"], "host.test.");
  EXPECT_EQ(doc["Question"][0]["Qtype"], 1);
  EXPECT_EQ(doc["Answer"][0]["data"], "10.1.2.3");
  // Index 1 is directly behind the opening brace, so this key must come first.
  EXPECT_EQ(r.body.find("\"AD\""), 1u) << "keys sorted";
  // The type is given in lower case and refused, so the name is matched with its letter case.
  EXPECT_EQ(Curl(Auth() + Url("/dns/query?name=host.test&type=aaaa")).body,
            "{\"message\":\"invalid query type\"}\n");
  auto https = Curl(Auth() + Url("/dns/query?name=svc.test&type=HTTPS"));
  ASSERT_EQ(https.status, 200) << https.body;
  auto answer = json::parse(https.body)["Answer"];
  ASSERT_EQ(answer.size(), 1u) << https.body;
  EXPECT_EQ(answer[0]["type"], 65);
  // The server was given this record as raw bytes in the suite's setup, so the text shows that
  // each parameter was decoded and put in presentation form.
  EXPECT_EQ(answer[0]["data"], "1 . alpn=\"h2\" port=443 ipv4hint=10.0.0.1");
  auto tls = ServingEndpoints().tls;
  auto port = tls.substr(tls.rfind(':') + 1);
  // kdig sends a POST for the first option and a GET for the second, so both ways of carrying a
  // query are covered. Neither passes a secret, because the DNS path is answered ahead of that
  // check.
  for (std::string method : {"+https", "+https-get"}) {
    auto out =
        Shell("kdig +short +https=/dns-query " + method + " @127.0.0.1 -p " + port + " host.test A 2>&1");
    EXPECT_NE(out.find("10.1.2.3"), std::string::npos) << method << ": " << out;
  }
  auto padded =
      Curl("-k https://" + tls + "/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQABAA%3D%3D");
  // The dns parameter with its padding kept is refused with 500 instead of being resolved.
  EXPECT_EQ(padded.status, 500);
  auto type =
      Curl("-k -X POST -H 'Content-Type: application/dns-message; charset=x' --data-binary x https://" + tls +
           "/dns-query");
  EXPECT_EQ(type.status, 500);
  // The content type is compared whole, so a charset parameter is enough to have the request
  // refused.
  EXPECT_EQ(type.body, "invalid content-type");
  EXPECT_EQ(Curl("-k -X PUT https://" + tls + "/dns-query").status, 405);
}

TEST_F(Controller, DashboardStaysInsideItsFolder) {
  // No secret is sent in this test, since the dashboard is served ahead of the secret check.
  auto index = Curl(Url("/ui/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>dash</html>");
  auto redirect = Curl(Url("/ui"));
  EXPECT_EQ(redirect.status, 307);
  EXPECT_NE(redirect.head.find("Location: /ui/"), std::string::npos);
  EXPECT_EQ(Curl(Url("/ui/css/a.css")).body, "body{}");
  EXPECT_EQ(Curl(Url("/ui/inside")).body, "body{}");
  // Parent steps are refused with 400 whether plain, escaped or joined by an escaped slash, and so
  // is an escaped NUL. A link that leads outside gives 403. The FIFO is reported as missing, and
  // trying to open it would block the test.
  struct Case {
    const char* path;
    int status;
  } refused[] = {
      {"/ui/../secret.txt", 400},   {"/ui/%2e%2e/secret.txt", 400}, {"/ui/css/%2E%2E/%2E%2E/secret.txt", 400},
      {"/ui/..%2fsecret.txt", 400}, {"/ui/index.html%00.css", 400}, {"/ui/leak", 403},
      {"/ui/missing.html", 404},    {"/ui/pipe.html", 404},
  };
  for (const auto& c : refused) {
    // Without --path-as-is curl would resolve "/../" itself, and the server would not see the path
    // being tested.
    auto r = Curl("--path-as-is " + Url(c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    // "outside" is the content of secret.txt, so this also catches a refusal that leaks the file
    // in its body.
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.path;
  }
}

TEST_F(Controller, RulesRoutesAndConfigRoutes) {
  auto rules = Curl(Auth() + Url("/rules"));
  EXPECT_EQ(rules.status, 200);
  // The keys are rule indexes: "x" is not a number and gives 400, while the number 99 in the next
  // request is accepted.
  EXPECT_EQ(Curl("-X PATCH -d '{\"x\":true}' " + Auth() + Url("/rules/disable")).status, 400);
  EXPECT_EQ(Curl("-X PATCH -d '{\"99\":true}' " + Auth() + Url("/rules/disable")).status, 204);
  EXPECT_EQ(Curl("-X PATCH -d '{}' " + Auth() + Url("/configs")).status, 204);
  auto general = Curl(Auth() + Url("/configs"));
  EXPECT_EQ(general.status, 200);
  // With exceptions turned off, a malformed reply gives a discarded value and fails the
  // expectation with its body shown, instead of throwing.
  EXPECT_TRUE(json::parse(general.body, nullptr, false).contains("mode")) << general.body;
  // A load that cannot be parsed or read is refused before anything is applied.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"path":"relative.yaml"})", "path is not a absolute path"},
      {R"({"path":"/etc/passwd"})", "path is not subpath of home directory"},
      {R"({"payload":"port: [1]"})", "port"},
      {R"({"path":5})", "Body invalid"},
      {"[1]", "Body invalid"},
  };
  for (const auto& [body, message] : refused) {
    auto r = Curl(std::string("-X PUT -d '") + body + "' " + Auth() + Url("/configs"));
    EXPECT_EQ(r.status, 400) << body;
    // Only a part of the message is compared, because the parser's text for the bad port contains
    // more than the key's name.
    EXPECT_NE(r.body.find(message), std::string::npos) << body << " " << r.body;
  }
  auto fifo =
      Curl("-X PUT -d '{\"path\":\"" + (*dir_ / "fifo.yaml").string() + "\"}' " + Auth() + Url("/configs"));
  EXPECT_EQ(fifo.status, 400);
  // The kind of file is checked before opening; with no writer on the FIFO, an open for reading
  // would not return.
  EXPECT_NE(fifo.body.find("not a regular file"), std::string::npos) << fifo.body;
  // The suite's controller was made without the debug flag, so this route was not added. The debug
  // test further down gets 200 for the same request.
  EXPECT_EQ(Curl("-X PUT " + Auth() + Url("/debug/gc")).status, 404);
  EXPECT_EQ(Curl("-X POST " + Auth() + Url("/cache/dns/flush")).status, 204);
}

// Calls a router directly, without a server or a socket. The request lives in this frame and
// RunTask waits for the result, so the reference the router keeps stays valid. From here on, the
// name Call means this function and hides the type used in the router test.
Response Call(const component::http::Handler& router, std::string method, std::string url, bool auth = true) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (auth) req.header.Set("Authorization", std::string("Bearer ") + kSecret);
  return testkit::RunTask(router(req));
}

TEST(DebugPages, ReportWhatTheProcessKnowsAndRefuseTheRest) {
  auto router = NewRouter(true, kSecret, "", {});
  // The debug pages lie behind the secret like the rest of the API.
  EXPECT_EQ(Call(router, "GET", "/debug/profiles/", false).status, 401);
  auto moved = Call(router, "GET", "/debug/");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header.Get("Location"), "/debug/profiles/");
  EXPECT_EQ(Call(router, "PUT", "/debug/gc").status, 200);
  // The table separates profiles that are known but not offered (501) from unknown names (404).
  // Each answer, errors included, must forbid caching. "hub_test" is expected in the command line,
  // so the test program has to be built under that name.
  struct Case {
    const char* url;
    int status;
    std::string contains;
  } cases[] = {
      {"/debug/profiles/", 200, "<a href=\"heap\">heap</a>"},
      {"/debug/profiles/cmdline", 200, "hub_test"},
      {"/debug/profiles/heap", 200, "in use: "},
      {"/debug/profiles/threads", 200, "threads: "},
      {"/debug/profiles/vars", 200, "\"descriptors\":"},
      {"/debug/profiles/cpu?seconds=0", 400, "seconds must be"},
      {"/debug/profiles/cpu?seconds=x", 400, "seconds must be"},
      {"/debug/profiles/symbol", 200, "?addr="},
      {"/debug/profiles/trace", 501, "not available"},
      {"/debug/profiles/allocs", 501, "not available"},
      {"/debug/profiles/block", 501, "not available"},
      {"/debug/profiles/mutex", 501, "not available"},
      {"/debug/profiles/tasks", 501, "cannot be listed"},
      {"/debug/profiles/nothing", 404, "unknown profile"},
  };
  for (const auto& c : cases) {
    auto r = Call(router, "GET", c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    // Only the first 300 characters are printed on failure, since a profile can be long.
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.url << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store") << c.url;
  }
  auto vars = json::parse(Call(router, "GET", "/debug/profiles/vars").body);
  EXPECT_GE(vars["threads"].get<int>(), 1);
  EXPECT_GT(vars["memory"]["resident"].get<uint64_t>(), 0u);
  // A libc function has a dynamic symbol; address 1 has none.
  auto addr = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&::getpid));
  // The plus signs separate three lookups in one request: a real function, an address without a
  // symbol, and a text that is no number.
  auto sym = Call(router, "GET", "/debug/profiles/symbol?addr=" + addr + "+0x1+zz").body;
  // The name may be an alias of the same address ("__getpid").
  EXPECT_EQ(sym.rfind(addr + " ", 0), 0u) << sym;
  // The offset is zero because the address is the function's first byte.
  EXPECT_NE(sym.find("getpid+0x0 ("), std::string::npos) << sym;
  EXPECT_NE(sym.find("0x1 ?\n"), std::string::npos) << sym;
  EXPECT_NE(sym.find("zz ?\n"), std::string::npos) << sym;
  // Uses the shortest whole-second duration, since zero is refused above.
  auto cpu = Call(router, "GET", "/debug/profiles/cpu?seconds=1");
  EXPECT_EQ(cpu.status, 200);
  EXPECT_NE(cpu.body.find("total: user "), std::string::npos) << cpu.body;
  // Without the debug flag the pages do not exist.
  EXPECT_EQ(Call(NewRouter(false, kSecret, "", {}), "GET", "/debug/profiles/heap").status, 404);
}

// Re-creating with fewer addresses closes the other endpoints; a bad pipe address stops only its own.
TEST(ControllerLifecycle, ReCreationReplacesEveryEndpoint) {
  auto dir = fs::temp_directory_path() / fmt::format("korvex-hub-life-{}", ::getpid());
  fs::create_directories(dir);
  Config all;
  all.Addr = "127.0.0.1:0";
  all.TLSAddr = "127.0.0.1:0";
  all.UnixAddr = (dir / "ctl.sock").string();
  all.Secret = kSecret;
  ReCreateServer(all);
  ASSERT_TRUE(testkit::Eventually([] {
    auto e = ServingEndpoints();
    return !e.tcp.empty() && !e.tls.empty() && !e.unix_socket.empty();
  }));
  // The old address is remembered because a non-empty TCP address alone would already hold before
  // the replacement; the wait below needs a different one.
  auto old_tcp = ServingEndpoints().tcp;
  Config tcp_only;
  tcp_only.Addr = "127.0.0.1:0";
  // Not a valid pipe address. The TCP endpoint of the same configuration must still come up, and
  // the pipe's address must stay empty.
  tcp_only.PipeAddr = "not-a-pipe";
  ReCreateServer(tcp_only);
  ASSERT_TRUE(testkit::Eventually([&] {
    auto e = ServingEndpoints();
    return !e.tcp.empty() && e.tcp != old_tcp && e.tls.empty() && e.unix_socket.empty() && e.pipe.empty();
  }));
  // The new configuration has no secret, and the 200 without a header shows that the old secret
  // went with the old server.
  EXPECT_EQ(Curl("'http://" + ServingEndpoints().tcp + "/'").status, 200);
  // A refused connection leaves the status at 0, which satisfies this check.
  EXPECT_NE(Curl("'http://" + old_tcp + "/'").status, 200);
  // Closing the local endpoint must also remove its socket file from the folder.
  EXPECT_FALSE(fs::exists(dir / "ctl.sock"));
  ReCreateServer({});
  EXPECT_TRUE(testkit::Eventually([] { return ServingEndpoints().tcp.empty(); }));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// With ECH keys the TLS controller is served by the engine's TLS: a client offering ECH gets the
// inner hello served and its request answered.
TEST(ControllerLifecycle, TlsWithAnEchKeyServesTheInnerHello) {
  auto dir = fs::temp_directory_path() / fmt::format("korvex-hub-ech-{}", ::getpid());
  fs::create_directories(dir);
  // The home directory is process-wide, so it is saved here and put back at the end for the tests
  // that follow.
  const std::string home = constant::Path().HomeDir();
  constant::Path().SetHomeDir(dir.string());  // the key files must lie under the home directory
  // The result has two halves: pem goes into the server's configuration and list to the client.
  const auto ech_key = component::ech::testutil::RunScript(dir, "ech");
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The exit status is asserted because the server and the client below both depend on this
  // certificate.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                         "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                         key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  // Returns a file's text without its trailing line feeds, so that the caller can add exactly one.
  auto read = [](const std::string& p) {
    std::stringstream in;
    in << std::ifstream(p).rdbuf();
    std::string t = in.str();
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Certificate = cert;
  cfg.PrivateKey = key;
  cfg.EchKey = ech_key.pem;
  cfg.Secret = kSecret;
  ReCreateServer(cfg);
  ASSERT_TRUE(testkit::Eventually([] { return !ServingEndpoints().tls.empty(); }));
  const auto port = common::AddrPort::Parse(ServingEndpoints().tls)->Port();
  // "Connection: close" makes the server end the connection after its reply, which marks the end
  // of the answer without parsing its length.
  const std::string request =
      std::string("GET /version HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ") + kSecret +
      "\r\nConnection: close\r\n\r\n";
  auto got = testkit::RunTask(
      component::ech::testutil::ExchangeOverEch(port, ech_key.list, read(cert) + "\n", request));
  // Stops here when the exchange failed, because the lines below read the answer out of the
  // result.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200 ")) << *got;
  EXPECT_NE(got->find("\"version\""), std::string::npos) << *got;
  // The server is closed before the home directory is restored and its key files are deleted.
  ReCreateServer({});
  EXPECT_TRUE(testkit::Eventually([] { return ServingEndpoints().tls.empty(); }));
  constant::Path().SetHomeDir(home);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace hub::route
