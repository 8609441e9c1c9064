// Each top-level section of config.yaml, applied to the real `core` program over its control link
// (config.yaml in the home directory, then setupConfig) and observed from outside: curl through the
// proxy ports, kdig against the DNS listener, the REST controller, a socket the program talks to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "component/geodata/loader/geodat_testutil.h"
#include "component/http/http_testutil.h"
#include "test/kit/control_link.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"

namespace {

using testkit::ControlProgram;
using testkit::Session;

const std::string kHello = "hello from nginx\n";

// What a shell command prints on standard output and standard error.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  ::pclose(f);
  return out;
}

std::string Port(uint16_t p) { return std::to_string(p); }

// curl of `url` through `proxy` (a curl proxy URL: socks5h:// hands the name to the engine).
std::string Fetch(const std::string& proxy, const std::string& url) {
  return Output("curl -s -S --max-time 10 -x " + proxy + " '" + url + "'");
}

// curl against the REST controller: the status code, a space, the body.
std::string Rest(const std::string& base, const std::string& path, const std::string& extra = "") {
  const std::string out =
      Output("curl -s -S --max-time 10 -o - -w ' %{http_code}' " + extra + " '" + base + path + "'");
  const auto space = out.rfind(' ');
  return space == std::string::npos ? out : out.substr(space + 1) + " " + out.substr(0, space);
}

nlohmann::json RestJson(const std::string& base, const std::string& path) {
  const std::string r = Rest(base, path);
  if (!r.starts_with("200 ")) return nullptr;
  return nlohmann::json::parse(r.substr(4), nullptr, false);
}

// A connection through the HTTP CONNECT of 127.0.0.1:proxy to 127.0.0.1:port, left open; -1 when
// the tunnel is refused.
int OpenTunnel(uint16_t proxy, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy);
  const std::string target = "127.0.0.1:" + Port(port);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      char b[4096];
      if (::poll(&p, 1, 10000) != 1) break;
      const ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
  }
  if (!got.starts_with("HTTP/1.1 200")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Eventually(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A UDP socket on 127.0.0.1:port; Received waits for one datagram.
class UdpSink {
 public:
  explicit UdpSink(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpSink() { ::close(fd_); }
  std::string Received(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "";
    char b[2048];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
};

// The peers every section shares: nginx serving www/ on two ports (the second for the engine's own
// downloads), a SOCKS5 upstream, and the engine's home directory.
struct Peers {
  Peers()
      : socks_port(testkit::FreeLoopbackPort()),
        socks({"microsocks", "-i", "127.0.0.1", "-p", Port(socks_port)}, home.Path() / "socks.log") {
    nginx.Write("www/hello", kHello);
    started = nginx.Start("server { listen 127.0.0.1:PORT; listen 127.0.0.1:TLSPORT; root DIR/www; }\n");
  }
  bool Ready() const { return started && testkit::WaitListening(socks_port); }
  // The origin as curl asks for it under `host`.
  std::string Origin(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + Port(nginx.port) + "/hello";
  }
  std::string Downloads() const { return "http://127.0.0.1:" + Port(nginx.tls_port); }

  testkit::TempDir home{"korvex-sections"};
  component::http::testutil::Nginx nginx;
  uint16_t socks_port;
  testkit::Peer socks;
  bool started = false;
};

// One `core` with its home; Apply writes config.yaml and sends setupConfig.
class Engine {
 public:
  explicit Engine(const std::filesystem::path& home) : home_(home), ctl_(CORE_BINARY), s_(ctl_) {}
  bool Start() {
    if (!ctl_.StartCore()) return false;
    return s_.Ask("initZarth", nlohmann::json({{"home-dir", home_.string()}}).dump()) == true;
  }
  // The setupConfig answer ("" when the configuration was taken).
  nlohmann::json Apply(const std::string& yaml) {
    std::ofstream(home_ / "config.yaml") << yaml;
    return s_.Ask("setupConfig", "{}");
  }
  Session& Link() { return s_; }
  void Stop() {
    s_.Ask("shutdown");
    ctl_.Hangup();
    ctl_.Wait();
  }

 private:
  std::filesystem::path home_;
  ControlProgram ctl_;
  Session s_;
};

// The settings under every section: a mixed port on loopback and the REST controller.
struct Base {
  uint16_t mixed = testkit::FreeLoopbackPort();
  uint16_t api = testkit::FreeLoopbackPort();
  std::string Yaml() const {
    return "mixed-port: " + Port(mixed) +
           "\nbind-address: 127.0.0.1\nexternal-controller: 127.0.0.1:" + Port(api) + "\n";
  }
  std::string Mixed(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + Port(mixed);
  }
  std::string Api() const { return "http://127.0.0.1:" + Port(api); }
};

const std::string kHostsForNames =
    "hosts:\n  open.test: 127.0.0.1\n  blocked.test: 127.0.0.1\n  a.ruleset.test: 127.0.0.1\n"
    "  http-set.test: 127.0.0.1\n  sub-blocked.test: 127.0.0.1\n  geo.test: 127.0.0.1\n";

// A section: its YAML below the base and what a client sees once it is applied.
struct Section {
  std::string name;
  std::function<std::string()> yaml;
  std::function<void()> observe;
};

// Every section that can share one engine, applied one after another.
TEST(ConfigSections, EachSectionTakesEffect) {
  Peers peers;
  ASSERT_TRUE(peers.Ready());
  const Base base;
  const std::string up = "{name: up, type: socks5, server: 127.0.0.1, port: " + Port(peers.socks_port) + "}";
  const std::string dead =
      "{name: dead, type: socks5, server: 127.0.0.1, port: " + Port(testkit::FreeLoopbackPort()) + "}";
  auto through = [&](const std::string& host, const std::string& scheme = "socks5h") {
    return Fetch(base.Mixed(scheme), peers.Origin(host));
  };

  const uint16_t socks_port = testkit::FreeLoopbackPort();
  const uint16_t http_port = testkit::FreeLoopbackPort();
  const uint16_t dns_port = testkit::FreeLoopbackPort();
  const uint16_t forward_port = testkit::FreeLoopbackPort();
  testkit::Dnsmasq dnsmasq("10.1.2.3 real.test\n");
  ASSERT_TRUE(dnsmasq.WaitReady());
  const uint16_t in_socks = testkit::FreeLoopbackPort();
  const uint16_t in_http = testkit::FreeLoopbackPort();
  const uint16_t in_mixed = testkit::FreeLoopbackPort();
  const uint16_t ntp_port = testkit::FreeLoopbackPort();
  UdpSink ntp_server(ntp_port);
  peers.nginx.Write("www/pp.yaml", "proxies:\n  - " + up + "\n");
  peers.nginx.Write("www/web.yaml", "payload:\n  - DOMAIN,http-set.test\n");
  peers.home.Write("blk.yaml", "payload:\n  - '+.ruleset.test'\n");
  {
    namespace gt = component::geodata::loader::testutil;
    using component::geodata::loader::Domain;
    Domain geo{Domain::Type::Domain, "geo.test", {}};
    Domain cn{Domain::Type::Domain, "example.cn", {}};
    // The engine checks a list file by its CN list before it takes it.
    gt::WriteFile((peers.home.Path() / "GeoSite.dat").string(),
                  gt::EncodeGeoSiteList({{"CN", {cn}}, {"blocked-list", {geo}}}));
  }
  // 127.0.0.1 and the origin's port in the IPv6 form that IP4P reads: 2001:0:0:0:0:PORT:7f00:1.
  char ip4p[64];
  std::snprintf(ip4p, sizeof ip4p, "[2001::%x:7f00:1]", peers.nginx.port);

  const std::vector<Section> sections = {
      {"general keys: more proxy ports, and the direct mode beats the rules",
       [&] {
         return "socks-port: " + Port(socks_port) + "\nport: " + Port(http_port) +
                "\nmode: direct\nrules:\n  - MATCH,REJECT\n";
       },
       [&] {
         EXPECT_EQ(Fetch("socks5h://127.0.0.1:" + Port(socks_port), peers.Origin()), kHello);
         EXPECT_EQ(Fetch("http://127.0.0.1:" + Port(http_port), peers.Origin()), kHello);
         const auto cfg = RestJson(base.Api(), "/configs");
         EXPECT_EQ(cfg["mode"], "direct") << cfg.dump();
         EXPECT_EQ(cfg["socks-port"], socks_port) << cfg.dump();
       }},
      {"general keys: users on the proxy ports, and a port forward",
       [&] {
         return "authentication: ['alice:s3cret']\ntunnels:\n  - tcp,127.0.0.1:" + Port(forward_port) +
                ",127.0.0.1:" + Port(peers.nginx.port) + "\n";
       },
       [&] {
         EXPECT_NE(Fetch(base.Mixed(), peers.Origin()), kHello) << "no credentials";
         EXPECT_EQ(Fetch("http://alice:s3cret@127.0.0.1:" + Port(base.mixed), peers.Origin()), kHello);
         EXPECT_EQ(Fetch("socks5h://alice:s3cret@127.0.0.1:" + Port(base.mixed), peers.Origin()), kHello);
         EXPECT_EQ(Output("curl -s -S --max-time 10 http://127.0.0.1:" + Port(forward_port) + "/hello"),
                   kHello);
       }},
      {"dns: a listener answering fake addresses and, for filtered names, the upstream's",
       [&] {
         return "dns:\n  enable: true\n  listen: 127.0.0.1:" + Port(dns_port) +
                "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n  fake-ip-filter: "
                "['real.test']\n"
                "  nameserver: ['127.0.0.1:" +
                Port(dnsmasq.Port()) + "']\n";
       },
       [&] {
         const std::string dig = "kdig +short +time=5 +retry=1 -p " + Port(dns_port) + " @127.0.0.1 ";
         EXPECT_TRUE(Output(dig + "fake.test A").starts_with("198.18.")) << Output(dig + "fake.test A");
         EXPECT_EQ(Output(dig + "real.test A"), "10.1.2.3\n");
       }},
      {"hosts: a name the engine resolves itself", [&] { return "hosts:\n  named.test: 127.0.0.1\n"; },
       [&] {
         EXPECT_EQ(through("named.test"), kHello);
         EXPECT_NE(through("unnamed.test"), kHello);
       }},
      {"listeners: named SOCKS, HTTP and mixed inbounds",
       [&] {
         return "listeners:\n  - {name: in-socks, type: socks, port: " + Port(in_socks) +
                ", listen: 127.0.0.1}\n  - {name: in-http, type: http, port: " + Port(in_http) +
                ", listen: 127.0.0.1}\n  - {name: in-mixed, type: mixed, port: " + Port(in_mixed) +
                ", listen: 127.0.0.1}\n";
       },
       [&] {
         EXPECT_EQ(Fetch("socks5h://127.0.0.1:" + Port(in_socks), peers.Origin()), kHello);
         EXPECT_EQ(Fetch("http://127.0.0.1:" + Port(in_http), peers.Origin()), kHello);
         EXPECT_EQ(Fetch("socks5h://127.0.0.1:" + Port(in_mixed), peers.Origin()), kHello);
         EXPECT_EQ(Fetch("http://127.0.0.1:" + Port(in_mixed), peers.Origin()), kHello);
       }},
      {"proxies: the rules' target carries the connection",
       [&] {
         return "proxies:\n  - " + up + "\n  - " + dead +
                "\nrules:\n  - DOMAIN,blocked.test,dead\n  - MATCH,up\n" + kHostsForNames;
       },
       [&] {
         EXPECT_EQ(through("127.0.0.1"), kHello);
         EXPECT_NE(through("blocked.test"), kHello);
         // A held connection is listed with the chain it took.
         const int held = OpenTunnel(base.mixed, peers.nginx.port);
         ASSERT_GE(held, 0);
         nlohmann::json listed;
         const bool one = Eventually([&] {
           listed = RestJson(base.Api(), "/connections")["connections"];
           return listed.is_array() && listed.size() == 1;
         });
         ::close(held);
         ASSERT_TRUE(one) << listed.dump();
         EXPECT_EQ(listed[0]["chains"], nlohmann::json::array({"up"})) << listed.dump();
       }},
      {"proxy-groups: a fallback group moves past a dead member",
       [&] {
         return "proxies:\n  - " + dead + "\n  - " + up +
                "\nproxy-groups:\n  - {name: fb, type: fallback, proxies: [dead, up], url: '" +
                peers.Origin() + "', interval: 300}\nrules:\n  - MATCH,fb\n";
       },
       [&] {
         EXPECT_TRUE(Eventually([&] { return RestJson(base.Api(), "/proxies/fb")["now"] == "up"; }))
             << Rest(base.Api(), "/proxies/fb");
         EXPECT_EQ(through("127.0.0.1"), kHello);
       }},
      {"proxy-providers: members downloaded over HTTP",
       [&] {
         return "proxy-providers:\n  pp: {type: http, url: '" + peers.Downloads() +
                "/pp.yaml', path: ./pp.yaml, interval: 3600}\nproxy-groups:\n  - {name: g, type: select, "
                "use: "
                "[pp]}\nrules:\n  - DST-PORT," +
                Port(peers.nginx.tls_port) + ",DIRECT\n  - MATCH,g\n";
       },
       [&] {
         EXPECT_TRUE(Eventually([&] { return RestJson(base.Api(), "/proxies/g")["now"] == "up"; }))
             << Rest(base.Api(), "/providers/proxies/pp");
         EXPECT_EQ(through("127.0.0.1"), kHello);
       }},
      {"rules: first match wins, the last catches the rest",
       [&] {
         return "rules:\n  - DOMAIN-SUFFIX,blocked.test,REJECT\n  - DOMAIN,open.test,DIRECT\n  - "
                "MATCH,REJECT\n" +
                kHostsForNames;
       },
       [&] {
         EXPECT_EQ(through("open.test"), kHello);
         EXPECT_NE(through("blocked.test"), kHello);
         EXPECT_NE(through("127.0.0.1"), kHello);
       }},
      {"rule-providers: a file set and a downloaded one",
       [&] {
         return "rule-providers:\n  blk: {type: file, behavior: domain, path: ./blk.yaml}\n  web: {type: "
                "http, "
                "behavior: classical, url: '" +
                peers.Downloads() +
                "/web.yaml', path: ./web.yaml, interval: 3600}\nrules:\n  - RULE-SET,blk,REJECT\n  - "
                "RULE-SET,web,REJECT\n  - MATCH,DIRECT\n" +
                kHostsForNames;
       },
       [&] {
         EXPECT_EQ(through("open.test"), kHello);
         EXPECT_NE(through("a.ruleset.test"), kHello);
         EXPECT_TRUE(Eventually([&] { return through("http-set.test") != kHello; }));
       }},
      {"sub-rules: a SUB-RULE hands the decision to its list",
       [&] {
         return "sub-rules:\n  guard:\n    - DOMAIN,sub-blocked.test,REJECT\n    - MATCH,DIRECT\nrules:\n  - "
                "SUB-RULE,(NETWORK,tcp),guard\n  - MATCH,REJECT\n" +
                kHostsForNames;
       },
       [&] {
         EXPECT_EQ(through("open.test"), kHello);
         EXPECT_NE(through("sub-blocked.test"), kHello);
       }},
      {"ntp: the time service asks the configured server",
       [&] {
         return "ntp:\n  enable: true\n  server: 127.0.0.1\n  port: " + Port(ntp_port) + "\n  interval: 30\n";
       },
       [&] {
         const std::string request = ntp_server.Received(15000);
         ASSERT_EQ(request.size(), 48u) << "no NTP request";
         EXPECT_EQ(request[0] & 0x07, 3) << "not a client request";
       }},
      {"geodata: a GEOSITE rule reads GeoSite.dat of the home directory",
       [&] {
         return "geodata-mode: true\nrules:\n  - GEOSITE,blocked-list,REJECT\n  - MATCH,DIRECT\n" +
                kHostsForNames;
       },
       [&] {
         EXPECT_EQ(through("open.test"), kHello);
         EXPECT_NE(through("geo.test"), kHello);
       }},
      {"experimental: an IP4P address dials the IPv4 address and port it carries",
       [&] { return "experimental:\n  dialer-ip4p-convert: true\n"; },
       [&] { EXPECT_EQ(Fetch(base.Mixed("socks5"), std::string("http://") + ip4p + ":9/hello"), kHello); }},
      {"sniffer: the HTTP Host of a connection to an address decides its rule",
       [&] {
         return "sniffer:\n  enable: true\n  override-destination: false\n  sniff:\n    HTTP: {ports: [" +
                Port(peers.nginx.port) + "]}\nrules:\n  - DOMAIN,sniffed.test,DIRECT\n  - MATCH,REJECT\n";
       },
       [&] {
         // socks5:// hands curl's address, not a name, to the engine: the name comes from the request.
         EXPECT_EQ(Output("curl -s -S --max-time 10 -x " + base.Mixed("socks5") +
                          " -H 'Host: sniffed.test' '" + peers.Origin() + "'"),
                   kHello);
         EXPECT_NE(Fetch(base.Mixed("socks5"), peers.Origin()), kHello) << "no name: MATCH,REJECT";
       }},
      {"tun: the settings are reported while the TUN inbound is off",
       [&] {
         return "tun:\n  enable: false\n  device: utun-test\n  stack: system\n  dns-hijack: ['any:53']\n  "
                "auto-route: false\n";
       },
       [&] {
         const auto tun = RestJson(base.Api(), "/configs")["tun"];
         EXPECT_EQ(tun["device"], "utun-test") << tun.dump();
         EXPECT_EQ(tun["stack"], "System") << tun.dump();
         EXPECT_EQ(tun["dns-hijack"], nlohmann::json::array({"any:53"})) << tun.dump();
         EXPECT_EQ(tun["auto-route"], false) << tun.dump();
       }},
  };

  Engine engine(peers.home.Path());
  ASSERT_TRUE(engine.Start());
  ASSERT_EQ(engine.Apply(base.Yaml()), "");
  ASSERT_EQ(engine.Link().Ask("startListener"), true);
  ASSERT_TRUE(testkit::WaitListening(base.mixed));
  ASSERT_TRUE(testkit::WaitListening(base.api));
  for (const auto& section : sections) {
    SCOPED_TRACE(section.name);
    ASSERT_EQ(engine.Apply(base.Yaml() + section.yaml()), "");
    section.observe();
  }
  engine.Stop();
}

// The controllers: TCP with the secret, the local socket, TLS, and the dashboard folder.
TEST(ConfigSections, ControllersServeTheApi) {
  testkit::TempDir home("korvex-controllers");
  std::filesystem::create_directories(home.Path() / "ui");
  home.Write("ui/index.html", "dashboard\n");
  const std::string keys = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                           (home.Path() / "key.pem").string() + "' -out '" +
                           (home.Path() / "cert.pem").string() + "'";
  ASSERT_EQ(std::system((keys + " >/dev/null 2>&1").c_str()), 0);
  const uint16_t api = testkit::FreeLoopbackPort();
  const uint16_t tls_api = testkit::FreeLoopbackPort();
  const std::string sock = (home.Path() / "api.sock").string();
  Engine engine(home.Path());
  ASSERT_TRUE(engine.Start());
  ASSERT_EQ(engine.Apply(
                "external-controller: 127.0.0.1:" + Port(api) + "\nexternal-controller-tls: 127.0.0.1:" +
                Port(tls_api) + "\nexternal-controller-unix: " + sock +
                "\nexternal-ui: ui\nsecret: s3cret\ntls:\n  certificate: cert.pem\n  private-key: key.pem\n"),
            "");
  ASSERT_TRUE(testkit::WaitListening(api));
  const std::string bearer = "-H 'Authorization: Bearer s3cret'";
  struct Case {
    std::string name, base, path, extra, want_status, want_body;
  };
  const Case cases[] = {
      {"tcp without the secret", "http://127.0.0.1:" + Port(api), "/version", "", "401", ""},
      {"tcp with the secret", "http://127.0.0.1:" + Port(api), "/version", bearer, "200", "version"},
      {"tls with the secret", "https://127.0.0.1:" + Port(tls_api), "/version", "-k " + bearer, "200",
       "version"},
      {"local socket, no secret asked", "http://localhost", "/version", "--unix-socket '" + sock + "'", "200",
       "version"},
      {"dashboard folder", "http://127.0.0.1:" + Port(api), "/ui/index.html", "", "200", "dashboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    EXPECT_TRUE(Eventually([&] {
      got = Rest(c.base, c.path, c.extra);
      return got.starts_with(c.want_status + " ");
    })) << got;
    EXPECT_NE(got.find(c.want_body), std::string::npos) << got;
  }
  engine.Stop();
}

// profile.store-selected: a group's choice survives a restart of the program on the same home.
TEST(ConfigSections, ProfileKeepsTheChoiceAcrossRestarts) {
  Peers peers;
  ASSERT_TRUE(peers.Ready());
  const Base base;
  const std::string yaml =
      base.Yaml() +
      "profile:\n  store-selected: true\nproxies:\n  - {name: dead, type: socks5, "
      "server: 127.0.0.1, port: " +
      Port(testkit::FreeLoopbackPort()) +
      "}\n  - {name: up, type: socks5, server: 127.0.0.1, port: " + Port(peers.socks_port) +
      "}\nproxy-groups:\n  - {name: sel, type: select, proxies: [dead, up]}\nrules:\n  - MATCH,sel\n";
  {
    Engine first(peers.home.Path());
    ASSERT_TRUE(first.Start());
    ASSERT_EQ(first.Apply(yaml), "");
    ASSERT_EQ(first.Link().Ask("startListener"), true);
    ASSERT_TRUE(testkit::WaitListening(base.mixed));
    EXPECT_NE(Fetch(base.Mixed(), peers.Origin()), kHello);
    // A choice made through the REST controller is the one the cache file keeps.
    ASSERT_TRUE(testkit::WaitListening(base.api));
    ASSERT_EQ(
        Rest(base.Api(), "/proxies/sel", "-X PUT -H 'Content-Type: application/json' -d '{\"name\":\"up\"}'"),
        "204 ");
    EXPECT_EQ(Fetch(base.Mixed(), peers.Origin()), kHello);
    first.Stop();
  }
  Engine second(peers.home.Path());
  ASSERT_TRUE(second.Start());
  ASSERT_EQ(second.Apply(yaml), "");
  EXPECT_EQ(second.Link().Ask("getProxies")["proxies"]["sel"]["now"], "up");
  ASSERT_EQ(second.Link().Ask("startListener"), true);
  ASSERT_TRUE(testkit::WaitListening(base.mixed));
  EXPECT_EQ(Fetch(base.Mixed(), peers.Origin()), kHello);
  second.Stop();
}

// sniffer: GET /configs reports the dispatcher's switch.
TEST(ConfigSections, ConfigsReportSniffing) {
  testkit::TempDir home("korvex-sniffing");
  const Base base;
  Engine engine(home.Path());
  ASSERT_TRUE(engine.Start());
  ASSERT_EQ(engine.Apply(base.Yaml() + "sniffer:\n  enable: true\n  sniff:\n    HTTP: {ports: [80]}\n"), "");
  ASSERT_TRUE(testkit::WaitListening(base.api));
  EXPECT_EQ(RestJson(base.Api(), "/configs")["sniffing"], true);
  engine.Stop();
}

// tun: every key of the section comes back from GET /configs once the listeners have started.
TEST(ConfigSections, TunReportsEveryKey) {
  testkit::TempDir home("korvex-tun");
  const Base base;
  Engine engine(home.Path());
  ASSERT_TRUE(engine.Start());
  ASSERT_EQ(
      engine.Apply(base.Yaml() + "tun:\n  enable: false\n  mtu: 1400\n  inet4-address: ['198.19.0.1/30']\n"
                                 "  include-uid: [1000]\n  route-address: ['10.0.0.0/8']\n"),
      "");
  // The listener manager takes the TUN record when the listeners start.
  ASSERT_EQ(engine.Link().Ask("startListener"), true);
  ASSERT_TRUE(testkit::WaitListening(base.api));
  const auto tun = RestJson(base.Api(), "/configs")["tun"];
  EXPECT_EQ(tun["mtu"], 1400) << tun.dump();
  EXPECT_EQ(tun["include-uid"], nlohmann::json::array({1000})) << tun.dump();
  EXPECT_EQ(tun["route-address"], nlohmann::json::array({"10.0.0.0/8"})) << tun.dump();
  engine.Stop();
}

}  // namespace
