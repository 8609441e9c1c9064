/*
 * Runs the request code against real loopback servers: nginx echoes what it received, a scripted
 * server sends an oversized length, and a real tunnel shows how connections are routed. Get blocks
 * on the coroutine so that each test reads as plain sequential code. The User-Agent and the
 * installed tunnel are process-wide, so the tests that set them put back the empty and null values
 * at their end.
 */
#include "inner/http/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "component/http/http_testutil.h"
#include "inner/tcp.h"
#include "test/kit/http_server.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace inner::http {
namespace {

using tunnel::testutil::RunTask;

common::Result<component::http::Response> Get(std::string url, HeaderMap header = {},
                                              std::string method = "GET", std::vector<Option> options = {}) {
  // The lambda captures nothing and takes its data as parameters: those are kept in the coroutine
  // frame, while captures would go away with the closure.
  return RunTask(
      [](std::string url, HeaderMap header, std::string method,
         std::vector<Option> options) -> common::net::Task<common::Result<component::http::Response>> {
        auto background = common::Context::Background();
        co_return co_await HttpRequest(std::move(background), url, method, header, "", options);
      }(std::move(url), std::move(header), std::move(method), std::move(options)));
}

TEST(CanonicalHeaderKey, Forms) {
  // "a--b" shows that a second dash keeps the next letter upper case; the name with a space must
  // come back as it was.
  const std::pair<std::string, std::string> cases[] = {
      {"user-agent", "User-Agent"},
      {"IF-NONE-MATCH", "If-None-Match"},
      {"x", "X"},
      {"a--b", "A--B"},
      {"bad key", "bad key"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HttpRequest, HeadersMethodAndCredentials) {
  component::http::testutil::Nginx nginx;
  ASSERT_TRUE(nginx.Start(R"(
server {
  listen 127.0.0.1:PORT;
  location = /echo { return 200 "$request_method|$http_user_agent|$http_authorization|$http_x_one"; }
})")) << nginx.peer->Output();
  const std::string base = "127.0.0.1:" + std::to_string(nginx.port);
  // `want` is the echoed line: method, User-Agent, Authorization and X-One joined by '|'.
  // "GET|mine||1" therefore means that no credentials were sent.
  struct Case {
    std::string ua;
    HeaderMap header;
    std::string url;
    std::string method;
    std::string want;
  } cases[] = {
      {"", {}, "http://" + base + "/echo", "get", "GET|||"},
      {"proc/1", {}, "http://" + base + "/echo", "GET", "GET|proc/1||"},
      {"proc/1",
       {{"user-agent", {"mine"}}, {"x-one", {"1"}}},
       "http://" + base + "/echo",
       "GET",
       "GET|mine||1"},
      {"proc/1", {{"User-Agent", {""}}}, "http://" + base + "/echo", "GET", "GET|proc/1||"},
      {"", {}, "http://u:p%40ss@" + base + "/echo", "head", ""},
      {"", {}, "http://u:p%40ss@" + base + "/echo", "GET", "GET||Basic dTpwQHNz|"},
  };
  // The HEAD case expects an empty body because a HEAD answer carries none. In the credential case
  // "p%40ss" is decoded first, so "u:p@ss" is what becomes dTpwQHNz in Base64.
  for (const auto& c : cases) {
    SetUA(c.ua);
    auto r = Get(c.url, c.header, c.method);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want) << c.url << " " << c.method;
  }
  SetUA("");
  // A scheme the client does not speak must give an error, even though a server listens at that
  // address.
  auto bad = Get("ftp://" + base + "/echo");
  EXPECT_FALSE(bad);
}

TEST(HttpRequest, BodiesAreBounded) {
  // The claimed length is far beyond memory; 100 bytes follow before the server closes.
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n" + std::string(100, 'z');
  {
    // Ten of the 100 bytes are kept, and the request succeeds although the claimed length never
    // arrives.
    testkit::HttpServer server(reply);
    auto r = Get(server.Url(), {}, "GET", {WithBodyCut(10)});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, std::string(10, 'z'));
  }
  {
    testkit::HttpServer server(reply);
    // Only 100 bytes are sent, far below the 16 MiB default, so this error has to come from the
    // claimed length.
    auto r = Get(server.Url());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("body too large"), std::string::npos) << r.error().Text();
  }
}

// What the tunnel's manager showed for one request; `listed` stays false when no connection
// matched.
struct Seen {
  bool listed = false;
  constant::Type type{};
  std::string process, special;
  constant::Chain chain;
};

TEST(HttpRequest, GoesThroughTheDispatcherAsInternalConnection) {
  // The manager and the tunnel are never deleted, so the pointers kept in the options and passed
  // to SetTunnel cannot dangle.
  static auto* manager = new tunnel::statistic::Manager;
  tunnel::Options o;
  o.manager = manager;
  static auto* t = new tunnel::Tunnel(o);
  RunTask(t->UpdateProxies({{"DIRECT", tunnel::testutil::NewDirect("DIRECT")},
                            {"GLOBAL", tunnel::testutil::NewDirect("GLOBAL")},
                            {"pinned", tunnel::testutil::NewDirect("pinned")}},
                           {}));
  t->SetStatus(tunnel::TunnelStatus::Inner);

  auto request = [](std::vector<Option> options) {
    Seen seen;
    // Looked up once the request has arrived, before the answer ends the connection.
    testkit::HttpServer server(testkit::HttpServer::Ok("ok"), testkit::HttpServer::After::kClose,
                               [&](const std::string&) {
                                 // The callback names the server that is still being constructed.
                                 // That works because it runs only when a request arrives, which
                                 // Get sends afterwards.
                                 const uint16_t port = server.Port();
                                 for (const auto& c : manager->Snapshot().Connections) {
                                   const auto& info = c->Info();
                                   // The server's port singles out this request's connection among
                                   // those listed.
                                   if (info.Metadata->DstPort != port) continue;
                                   seen = {true, info.Metadata->Type, info.Metadata->Process,
                                           info.Metadata->SpecialProxy, info.Chain};
                                 }
                               });
    auto r = Get(server.Url(), {}, "GET", std::move(options));
    EXPECT_TRUE(r && r->body == "ok") << (r ? r->body : r.error().Text());
    return seen;
  };

  inner::SetTunnel(t);
  Seen pinned = request({WithSpecialProxy("pinned")});
  EXPECT_TRUE(pinned.listed);
  EXPECT_EQ(pinned.type, constant::Type::Inner);
  EXPECT_EQ(pinned.process, "korvex");
  EXPECT_EQ(pinned.special, "pinned");
  EXPECT_EQ(pinned.chain, constant::Chain{"pinned"});
  // With no outbound named and no rules loaded, the connection ends up at DIRECT.
  Seen ruled = request({});
  EXPECT_TRUE(ruled.listed);
  EXPECT_EQ(ruled.chain, constant::Chain{"DIRECT"});

  // Without a dispatcher the target is dialled directly, untracked.
  inner::SetTunnel(nullptr);
  // The outbound name is passed again, yet the request still succeeds and the manager lists no
  // connection to its port.
  Seen direct = request({WithSpecialProxy("pinned")});
  EXPECT_FALSE(direct.listed);
}

}  // namespace
}  // namespace inner::http
