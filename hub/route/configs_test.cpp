// PATCH and PUT /configs through the controller's router, observed through GET /configs and real
// listeners.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "component/geodata/loader/geodat_testutil.h"
#include "hub/route/route.h"
#include "listener/manager.h"
#include "test/kit/loopback.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"

namespace hub::route {
namespace {

using nlohmann::json;

// Calls the router directly, with no socket between, and runs the handler to its end before
// returning. The router is built on the first call and shared by all tests; the settings it
// changes belong to the process, so they carry over from one test to the next.
component::http::Response Send(const std::string& method, const std::string& url,
                               const std::string& body = "") {
  static auto router = NewRouter(false, "", "", {});
  component::http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  return testkit::RunTask(router(req));
}

json General() { return json::parse(Send("GET", "/configs").body); }

// Tells whether something listens on the loopback port: a successful connection is closed at once
// and counts as true.
bool Accepts(int port) {
  int fd = testkit::DialLoopback(static_cast<uint16_t>(port));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(PatchConfigs, BadBodiesChangeNothing) {
  // The full settings are compared before and after, so a partial change by any rejected body
  // would show.
  const json before = General();
  // In the body with "mixed-port":-1 the port decodes without error, and it is the bogus mode that
  // causes the 400. It shows that a readable key is not applied when a later one fails.
  const char* bodies[] = {
      R"({"mode":"bogus"})",
      R"({"port":"7890"})",
      R"({"port":1.5})",
      R"({"mixed-port":-1,"mode":"bogus"})",
      R"({"log-level":"loud"})",
      R"({"find-process-mode":"sometimes"})",
      R"({"allow-lan":"yes"})",
      R"({"lan-allowed-ips":["10.0.0.0/33"]})",
      R"({"skip-auth-prefixes":"10.0.0.0/8"})",
      R"({"tun":5})",
      R"({"tun":{"stack":"bogus"}})",
      R"({"tun":{"mtu":-1}})",
      R"({"tun":{"route-address":["x"]}})",
      R"({"tuic-server":{"users":{"a":1}}})",
      R"({"tcptun-config":5})",
      "[1]",
      "not json",
  };
  for (const char* body : bodies) {
    auto r = Send("PATCH", "/configs", body);
    EXPECT_EQ(r.status, 400) << body;
    // The newline after the object is part of the expected body.
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n") << body;
  }
  EXPECT_EQ(General(), before);
  // Accepted, with no effect.
  EXPECT_EQ(Send("PATCH", "/configs", R"({"tcptun-config":"x","udptun-config":"y","port":null})").status,
            204);
  EXPECT_EQ(General(), before);
}

TEST(PatchConfigs, SwitchesAndListeners) {
  const int socks = testkit::FreeLoopbackPort(), mixed = testkit::FreeLoopbackPort();
  // The port comes from the test kit, so the number is put into the body at run time instead of
  // being written in a literal.
  ASSERT_EQ(
      Send("PATCH", "/configs", json{{"socks-port", socks}, {"lan-allowed-ips", {"127.0.0.0/8"}}}.dump())
          .status,
      204);
  auto g = General();
  EXPECT_EQ(g["socks-port"], socks);
  EXPECT_EQ(g["mixed-port"], 0);
  EXPECT_TRUE(Accepts(socks));

  // Only the mixed listener is made; the SOCKS one keeps running on its port.
  int held = testkit::DialLoopback(static_cast<uint16_t>(socks));
  // Connected before the next PATCH, so this client belongs to the SOCKS listener as it was then.
  // Re-creating that listener would cut it off.
  ASSERT_GE(held, 0);
  ASSERT_EQ(Send("PATCH", "/configs", json{{"mixed-port", mixed}}.dump()).status, 204);
  g = General();
  EXPECT_EQ(g["socks-port"], socks);
  EXPECT_EQ(g["mixed-port"], mixed);
  EXPECT_TRUE(Accepts(mixed));
  // The held client is still served: a SOCKS5 greeting gets its answer.
  const char hello[] = {5, 1, 0};
  // The greeting is version 5, one method offered, method 0 for no authentication. The answer is
  // two bytes: the version, then the chosen method.
  ASSERT_EQ(::write(held, hello, 3), 3);
  char answer[2] = {};
  EXPECT_EQ(::read(held, answer, 2), 2);
  EXPECT_EQ(answer[0], 5);
  ::close(held);

  // Switches.
  ASSERT_EQ(Send("PATCH", "/configs", R"({"mode":"global","log-level":"warning","ipv6":true,"sniffing":true,
      "tcp-concurrent":true,"interface-name":"lo","find-process-mode":"always",
      "lan-allowed-ips":["10.0.0.0/8"],"lan-disallowed-ips":["10.1.0.0/16"],"skip-auth-prefixes":["127.0.0.1/32"]})")
                .status,
            204);
  g = General();
  EXPECT_EQ(g["mode"], "global");
  EXPECT_EQ(g["log-level"], "warning");
  EXPECT_EQ(g["ipv6"], true);
  EXPECT_EQ(g["tcp-concurrent"], true);
  EXPECT_EQ(g["interface-name"], "lo");
  EXPECT_EQ(g["find-process-mode"], "always");
  EXPECT_EQ(g["lan-allowed-ips"], json::array({"10.0.0.0/8"}));
  EXPECT_EQ(g["lan-disallowed-ips"], json::array({"10.1.0.0/16"}));
  EXPECT_EQ(g["skip-auth-prefixes"], json::array({"127.0.0.1/32"}));

  // A TUN patch without "enable" turns the interface off; the keys given replace their settings.
  ASSERT_EQ(
      Send("PATCH", "/configs", R"({"tun":{"stack":"system","mtu":1400,"dns-hijack":["any:53"]}})").status,
      204);
  g = General();
  EXPECT_EQ(g["tun"]["enable"], false);
  // Sent as "system" but reported as "System": the stack is parsed into its enum and printed in
  // that type's own spelling.
  EXPECT_EQ(g["tun"]["stack"], "System");
  EXPECT_EQ(g["tun"]["mtu"], 1400);
  EXPECT_EQ(g["tun"]["dns-hijack"], json::array({"any:53"}));

  // Port 0 closes both listeners. The switches are given plain values again, because they would
  // otherwise stay in force for later tests in this process.
  ASSERT_EQ(Send("PATCH", "/configs", R"({"socks-port":0,"mixed-port":0,"mode":"rule","log-level":"info",
      "ipv6":false,"sniffing":false,"tcp-concurrent":false,"interface-name":"","find-process-mode":"strict",
      "lan-allowed-ips":["0.0.0.0/0","::/0"],"lan-disallowed-ips":[],"skip-auth-prefixes":[]})")
                .status,
            204);
  EXPECT_EQ(General()["socks-port"], 0);
  EXPECT_FALSE(Accepts(socks));
}

TEST(PutConfigs, TheDefaultFileIsTheHomeDirectorys) {
  component::geodata::loader::testutil::TempHome home;
  // The request body below names neither a path nor a payload, so the settings can only come from
  // this file.
  home.Write("config.yaml", "mode: global\n");
  auto r = Send("PUT", "/configs", "{}");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(General()["mode"], "global");
  // The payload wins over the path.
  r = Send("PUT", "/configs", R"({"payload":"mode: direct\n","path":"relative.yaml"})");
  // No relative.yaml was written here, so success shows that the path was not used once a payload
  // was given.
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(General()["mode"], "direct");
  // Moves the shared mode off "direct", so later tests do not start with it.
  EXPECT_EQ(Send("PUT", "/configs", R"({"payload":"mode: rule\n"})").status, 204);
}

}  // namespace
}  // namespace hub::route
