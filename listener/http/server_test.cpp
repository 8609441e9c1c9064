/*
 * Drives a real listener over loopback sockets, with curl for ordinary client behaviour and raw
 * sockets where exact bytes or timing matter. The fixture starts a proxy with one user and uses a
 * shared nginx as the origin, and its Exchange method sends a request and normally returns
 * everything up to the close. Small threaded origins are used where a test has to see what the
 * proxy sent on or when it closed. Raw socket reads carry time limits, so a hang becomes a failed
 * check.
 */
#include "listener/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "component/ca/config.h"
#include "component/tls/tls_testutil.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/http_server.h"
#include "test/kit/loopback.h"

namespace listener::http {
namespace {

using testutil::Curl;
using testutil::RunTask;

std::unique_ptr<Listener> Start(auth::AuthStorePtr store) {
  config::AuthServer cfg;
  // Port 0 lets the system choose a free port, which PortOf later reads from the bound address.
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = std::move(store);
  auto l = RunTask(NewWithConfig(cfg, testutil::DirectTunnel()));
  EXPECT_TRUE(l) << l.error().Text();
  return std::move(*l);
}

std::string PortOf(const Listener& l) { return l.Address().substr(l.Address().rfind(':') + 1); }

class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx = testutil::SharedNginx();
    ASSERT_TRUE(nginx);
    testutil::DirectTunnel();
    server = Start(auth::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}})));
    proxy = "127.0.0.1:" + PortOf(*server);
  }
  std::string Page(const std::string& path) const { return nginx->Url(path); }

  // Sends `data` on a fresh connection and reads until the server closes (or 5 s pass).
  std::string Exchange(const std::string& data, int* fd_out = nullptr) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(PortOf(*server))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Limits each read: a connection the server fails to close ends the loop after 5 seconds
    // instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // send may take just part of the data. MSG_NOSIGNAL matters when the proxy closes early, as
    // with the endless headers: the call then fails instead of killing the process with SIGPIPE.
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string out;
    // With `fd_out` nothing is read: the caller gets the open socket, an empty string and the duty
    // to close it.
    if (fd_out) {
      *fd_out = fd;
      return out;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  testutil::LoopbackLan lan;
  std::shared_ptr<component::http::testutil::Nginx> nginx;
  std::unique_ptr<Listener> server;
  std::string proxy;
};

TEST_F(HttpServer, CurlPlainConnectAndAuthentication) {
  const std::string creds = "http://user:pass@" + proxy;
  EXPECT_EQ(Curl("-x " + creds + " " + Page("/hello")), "hello from nginx\n");
  // The -p option makes curl use CONNECT even for a plain http address, so the same page goes
  // through the tunnel path.
  EXPECT_EQ(Curl("-p -x " + creds + " " + Page("/hello")), "hello from nginx\n");
  // 300000 bytes are more than the 32 KiB copy buffer, so the body needs several rounds of reading
  // and writing.
  EXPECT_EQ(Curl("-x " + creds + " " + Page("/big")), std::string(300000, 'b'));
  // The origin's redirect reaches the client unchanged.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code} %{redirect_url}' -x " + creds + " " + Page("/redirect")),
            "302 " + Page("/hello"));
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x http://" + proxy + " " + Page("/hello")), "407");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x http://user:nope@" + proxy + " " + Page("/hello")),
            "403");
  // Request bodies reach the origin in both framings (nginx refuses to POST to a file).
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -d hello -x " + creds + " " + Page("/hello")), "405");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' -d hello -x " + creds + " " +
                 Page("/hello")),
            "405");
  // Two requests on one kept-alive connection: only the first one connects.
  EXPECT_EQ(Curl("-w '[%{num_connects}]' -x " + creds + " " + Page("/hello") + " " + Page("/hello")),
            "hello from nginx\n[1]hello from nginx\n[0]");
}

TEST_F(HttpServer, RawRequests) {
  const std::string auth = "Proxy-Authorization: basic dXNlcjpwYXNz\r\n";  // lower-case scheme word
  const std::string origin = "127.0.0.1:" + std::to_string(nginx->port);
  // An empty `starts` means that the proxy must close without sending a byte; an empty `contains`
  // is found in anything and checks nothing.
  struct Case {
    std::string name, request, starts, contains;
  } cases[] = {
      {"connect 1.0 with early data",
       "CONNECT " + origin + " HTTP/1.0\r\n" + auth + "\r\nGET /hello HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 Connection established\r\n\r\nHTTP/1.1 200 OK", "hello from nginx"},
      {"bare path", "GET /hello HTTP/1.1\r\nHost: " + origin + "\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"host header wins",
       "GET http://unknown.invalid/hello HTTP/1.1\r\nHost: " + origin + "\r\n" + auth + "\r\n",
       "HTTP/1.1 200 OK", "hello from nginx"},
      {"no colon in credential",
       "GET " + Page("/hello") + " HTTP/1.1\r\nProxy-Authorization: Basic dXNlcg==\r\n\r\n",
       "HTTP/1.1 403 Forbidden", ""},
      {"refused with a body: answered, then closed",
       "POST " + Page("/hello") +
           " HTTP/1.1\r\nProxy-Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 407", "Connection: close\r\n"},
      {"not http", "\x16\x03\x01 junk\r\n\r\n", "", ""},
      {"endless headers", "GET " + Page("/hello") + " HTTP/1.1\r\n" + std::string(200000, 'x'), "", ""},
      {"many headers",
       "GET " + Page("/hello") + " HTTP/1.1\r\n" +
           [] {
             std::string h;
             // A thousand fields of 8 bytes are just 8000 bytes, far below the case above, so the
             // number of fields is what is being refused.
             for (int i = 0; i < 1000; ++i) h += "X-A: 1\r\n";
             return h;
           }() +
           "\r\n",
       "", ""},
  };
  for (const auto& c : cases) {
    // Each case must end with a close by the proxy, or Exchange would sit out its 5 seconds.
    std::string got = Exchange(c.request);
    if (c.starts.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.starts)) << c.name << ": " << got.substr(0, 200);
    }
    EXPECT_NE(got.find(c.contains), std::string::npos) << c.name;
  }
}

TEST_F(HttpServer, KeepAliveSurvivesA407AndAsksAgain) {
  int fd = -1;
  // Extra spaces and mixed case check that the value is trimmed and lowered before it is compared.
  const std::string keep = "Proxy-Connection:  Keep-ALIVE \r\n";
  Exchange("GET " + Page("/hello") + " HTTP/1.1\r\n" + keep + "\r\n", &fd);
  // One read is expected to hold the 407, whose head is sent in a single write and has no body;
  // the page is collected in a loop because head and body are written separately.
  auto read_some = [fd] {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  std::string first = read_some();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 407")) << first;
  EXPECT_NE(first.find("Proxy-Authenticate: Basic\r\n"), std::string::npos);
  std::string good =
      "GET " + Page("/hello") + " HTTP/1.1\r\n" + keep + "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
  ASSERT_EQ(::write(fd, good.data(), good.size()), static_cast<ssize_t>(good.size()));
  std::string second;
  while (second.find("hello from nginx") == std::string::npos) {
    std::string more = read_some();
    if (more.empty()) break;
    second += more;
  }
  EXPECT_NE(second.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("Proxy-Connection: keep-alive\r\n"), std::string::npos);
  // The same connection without credentials is asked again.
  std::string bare = "GET " + Page("/hello") + " HTTP/1.1\r\n\r\n";
  // This one has no credentials although the last one had them: authentication belongs to the
  // request, not to the connection.
  ASSERT_EQ(::write(fd, bare.data(), bare.size()), static_cast<ssize_t>(bare.size()));
  EXPECT_TRUE(read_some().starts_with("HTTP/1.1 407"));
  ::close(fd);
}

TEST_F(HttpServer, UpgradeRelaysAfter101AndClosesOtherwise) {
  const std::string auth = "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";
  {
    // The origin answers with this fixed head and then sends back what it receives, which lets the
    // test see both directions of the relay.
    testkit::HttpServer origin(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n",
        testkit::HttpServer::After::kEcho);
    int fd = -1;
    Exchange("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                 "/chat HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: test\r\n" + auth + "\r\n",
             &fd);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
    // "ping" travels to the origin and back, which works only if the proxy has switched from HTTP
    // to relaying bytes.
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    ssize_t n = ::read(fd, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "ping");
    ::close(fd);
    const auto requests = origin.Requests(1);
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    EXPECT_TRUE(request.starts_with("GET /chat HTTP/1.1\r\n")) << request;
    // The proxy credentials must stay with the proxy, while the Upgrade field has to go on.
    EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos);
    EXPECT_NE(request.find("Upgrade: test"), std::string::npos);
  }
  {
    // The origin declines the upgrade. The proxy then passes on the 2-byte body and closes, so
    // Exchange gets everything.
    testkit::HttpServer origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno",
                               testkit::HttpServer::After::kEcho);
    std::string got = Exchange("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                               "/ HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: test\r\n" + auth + "\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nno")) << got;  // then closed
  }
}

// An origin that takes one request and never answers; it reports when the proxy closes its side.
struct SilentOrigin {
  SilentOrigin() {
    // Listening starts before the thread does, so a client can connect even if accept has not been
    // reached.
    fd = testkit::ListenLoopback(port);
    thread = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[4096];
      ssize_t n = 0;
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0)
        head.append(buf, static_cast<size_t>(n));
      // Tells the test that the request is in flight, the moment from which a leaving client
      // should matter.
      got_request.set_value();
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
      }
      // read gives 0 for an orderly close and -1 for a timeout or a reset, so only the first
      // counts as closed.
      closed.set_value(n == 0);
      ::close(c);
    });
  }
  // shutdown wakes a thread still waiting in accept when no client ever came; without it join
  // would block.
  ~SilentOrigin() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  int fd;
  uint16_t port = 0;
  std::promise<void> got_request;
  std::promise<bool> closed;  // true: closed by the peer; false: the read timed out
  std::thread thread;
};

TEST_F(HttpServer, ClientGoneAwayAbortsTheUpstreamRequest) {
  SilentOrigin origin;
  auto closed = origin.closed.get_future();
  int fd = -1;
  Exchange("GET http://127.0.0.1:" + std::to_string(origin.port) +
               "/wait HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
           &fd);
  ASSERT_EQ(origin.got_request.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::close(fd);
  // The origin never sends a byte, so the proxy can learn of the client's departure only from its
  // watch on the client side.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

// An origin that answers the first head it reads with an empty 200 and records every byte it got
// until the proxy closes.
struct RecordingOrigin {
  RecordingOrigin() {
    fd = testkit::ListenLoopback(port);
    thread = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string got;
      char buf[4096];
      ssize_t n;
      bool answered = false;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        // Answers as soon as the head is complete, perhaps before the body is in; the loop goes on
        // so that later bytes are recorded too. `answered` keeps it to one answer.
        if (!answered && got.find("\r\n\r\n") != std::string::npos) {
          answered = true;
          const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          (void)::write(c, ok.data(), ok.size());
        }
      }
      // Fulfilled only after the proxy closes or a read fails, so the future holds all that was
      // received until then.
      received_p.set_value(got);
      ::close(c);
    });
  }
  ~RecordingOrigin() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  int fd;
  uint16_t port = 0;
  std::promise<std::string> received_p;
  // Must stay below `received_p`, as members are initialised in order of declaration.
  std::future<std::string> received = received_p.get_future();
  std::thread thread;
};

// A body is forwarded exactly as far as the proxy frames it, with a head that frames it the same way;
// what cannot be framed for certain is refused with 400 before it reaches the origin.
TEST_F(HttpServer, RequestBodiesAreFramedOrRefused) {
  const std::string auth = "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";
  // Placed behind a body as a would-be second request; it must not be forwarded or answered.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, fields, body;
    std::string want_status;     // the answer's status line
    // Not checked for refused cases, as the loop moves on after the status.
    std::string want_forwarded;  // what the origin gets after the head of a request sent on
    std::vector<std::string> head_has = {}, head_lacks = {};
  } cases[] = {
      {"length and chunked at once", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request", ""},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       ""},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"unknown coding", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello",
       "HTTP/1.1 400 Bad Request", ""},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", "HTTP/1.1 400 Bad Request", ""},
      {"connection names the framing and the host",
       "Connection: Host, Content-Length\r\nContent-Length: 5\r\n",
       "hello" + smuggled,
       "HTTP/1.1 200 OK",
       "hello",
       {"Content-Length: 5\r\n", "Host: 127.0.0.1:"},
       {"Connection:"}},
      {"connection names the coding",
       "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 200 OK",
       "5\r\nhello\r\n0\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n"}},
      {"chunked with extension and trailer",
       "Transfer-Encoding: gzip, chunked\r\n",
       "5;ext=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
       "HTTP/1.1 200 OK",
       "5;ext=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
       {"Transfer-Encoding: gzip, chunked\r\n"}},
      {"chunk data without its CRLF", "Transfer-Encoding: chunked\r\n", "5\r\nhelloXX0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"bare LF in a chunk line", "Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"control byte in a chunk extension", "Transfer-Encoding: chunked\r\n", "5;a\rb\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"trailer that is no field", "Transfer-Encoding: chunked\r\n", "0\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOrigin origin;
    // Without Proxy-Connection the session ends after the answer. That closes the upstream as
    // well, which in turn lets the origin hand over its recording.
    std::string got = Exchange("POST http://127.0.0.1:" + std::to_string(origin.port) + "/in HTTP/1.1\r\n" +
                               auth + c.fields + "\r\n" + c.body);
    EXPECT_TRUE(got.starts_with(c.want_status + "\r\n")) << got.substr(0, 200);
    EXPECT_EQ(got.find("/smuggled"), std::string::npos);
    if (c.want_status.find(" 400 ") != std::string::npos) continue;
    ASSERT_EQ(origin.received.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    std::string forwarded = origin.received.get();
    size_t head_end = forwarded.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << forwarded;
    // Keeps the line ending of the last field, so an expected field with its CRLF matches there
    // too. The body starts at +4, past the blank line.
    std::string head = forwarded.substr(0, head_end + 2);
    for (const auto& f : c.head_has) EXPECT_NE(head.find(f), std::string::npos) << f << " in " << head;
    for (const auto& f : c.head_lacks) EXPECT_EQ(head.find(f), std::string::npos) << f << " in " << head;
    EXPECT_EQ(forwarded.substr(head_end + 4), c.want_forwarded);
  }
}

// https absolute URIs are forwarded over TLS to the origin, whose certificate must be trusted.
TEST_F(HttpServer, HttpsAbsoluteUriReachesTheOriginOverTLS) {
  auto chain = component::tls::testutil::MakeChain();
  component::http::testutil::Nginx tls_origin;
  // The intermediate is served along with the leaf, so the root is the one certificate the client
  // side has to add.
  tls_origin.Write("leaf.pem", chain.leaf.cert_pem + chain.intermediate.cert_pem);
  tls_origin.Write("leaf.key", chain.leaf.key_pem);
  tls_origin.Write("www/hello", "hello over tls\n");
  ASSERT_TRUE(tls_origin.Start(R"(
server {
  listen 127.0.0.1:PORT;
  listen 127.0.0.1:TLSPORT ssl;
  ssl_certificate DIR/leaf.pem;
  ssl_certificate_key DIR/leaf.key;
  root DIR/www;
})")) << tls_origin.peer->Output();
  // No Host field is sent, so the address and the name checked in the certificate both come from
  // the URI.
  const std::string request = "GET https://127.0.0.1:" + std::to_string(tls_origin.tls_port) +
                              "/hello HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
  // Not trusted yet: the origin is refused.
  EXPECT_TRUE(Exchange(request).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
  // The same request succeeds once the root is added, which shows that the 502 was about trust
  // alone.
  ASSERT_TRUE(component::ca::AddCertificate(chain.root.cert_pem));
  const std::string got = Exchange(request);
  // Restores the shared roots before the checks, so that the test's certificate does not leak into
  // later tests.
  component::ca::ResetCertificate();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello over tls\n")) << got;
}

// Only port 80 is dropped; "a.test:8080" has to keep its port, and brackets stay around an IPv6
// address.
TEST(HttpHost, Normalize) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"[::1]:80", "[::1]"}, {"a.test:80", "a.test"}, {"a.test:8080", "a.test:8080"}, {"a.test", "a.test"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeHost(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace listener::http
