// The TUN listener end to end in a network namespace of the test's own, for each stack kind: curl
// to nginx in a second namespace behind a veth pair, kdig over UDP and TCP to the TUN's DNS address
// and (hijacked) to any address with dnsmasq as the engine's upstream, ping answered by the stack or
// forwarded, the rules and routes read back with `ip`, and nothing left behind after closing. Then
// the real `core` program with its `tun` section on, seen through curl and the REST controller.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "component/resolver/resolver.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/service.h"
#include "listener/manager.h"
#include "listener/serve/server_testutil.h"
#include "listener/tun/tun.h"
#include "test/kit/control_link.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/netns.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/temp_dir.h"

namespace {

using tunnel::testutil::RunTask;

constexpr char kChild[] = "KORVEX_TUN_NETNS_CHILD";
constexpr char kDevice[] = "kvxtun0";
constexpr char kFar[] = "10.200.0.2";  // nginx's address, in the second namespace

std::string Sh(const std::string& cmd, int* status = nullptr) { return testkit::CommandOutput(cmd, status); }
bool Succeeds(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Root makes the network namespace directly; anyone else is root of a user namespace of their own.
void RunInNamespace(const std::string& child) {
  testkit::NetnsOptions options;
  options.user_fallback = true;
  options.map_root = true;
  testkit::RunTestInNetns("TunNetns.DISABLED_" + child, kChild, options);
}

// A second namespace (held by a sleeping process) reached through a veth pair: 10.200.0.1 here,
// 10.200.0.2 there.
class FarSide {
 public:
  FarSide() {
    std::string pid = Sh("unshare -n sleep 600 >/dev/null 2>&1 & echo $!");
    pid_ = std::atoi(pid.c_str());
    if (pid_ <= 0) return;
    std::string mine = std::filesystem::read_symlink("/proc/self/ns/net").string();
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/ns/net", ec);
      if (!ec && theirs.string() != mine) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok_ = Succeeds(
        fmt::format("ip link add vkvx0 type veth peer name vkvx1 netns {0} && "
                    "ip addr add 10.200.0.1/24 dev vkvx0 && ip link set vkvx0 up && "
                    "nsenter -t {0} -n sh -c 'ip addr add {1}/24 dev vkvx1 && ip link set vkvx1 up && "
                    "ip link set lo up'",
                    pid_, kFar));
  }
  ~FarSide() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return ok_; }
  std::string Enter() const { return fmt::format("nsenter -t {} -n ", pid_); }
  std::vector<std::string> EnterArgs() const { return {"nsenter", "-t", std::to_string(pid_), "-n"}; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// nginx in the far namespace, serving /hello and 4 MiB at /big, and taking uploads by PUT.
struct FarNginx {
  testkit::TempDir dir{"tun-nginx"};
  uint16_t port = testkit::FreeLoopbackPort();
  std::unique_ptr<testkit::Peer> peer;
  explicit FarNginx(const FarSide& far) {
    std::filesystem::create_directories(dir.Path() / "www");
    dir.Write("www/hello", "hello through the tun\n");
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    dir.Write("www/big", big);
    std::string d = dir.Path().string();
    dir.Write("nginx.conf", fmt::format(R"(daemon off; master_process off; worker_processes 1; user root;
pid {0}/nginx.pid; error_log {0}/error.log;
events {{}}
http {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0};
  uwsgi_temp_path {0}; scgi_temp_path {0};
  server {{ listen {1}; root {0}/www; dav_methods PUT; client_max_body_size 64m; }} }}
)",
                                        d, port));
    auto args = far.EnterArgs();
    for (const std::string& a : std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf"}) {
      args.push_back(a);
    }
    peer = std::make_unique<testkit::Peer>(args, dir.Path() / "out.log");
  }
  bool Up(const FarSide& far) {
    for (int i = 0; i < 200; ++i) {
      if (Succeeds(far.Enter() + fmt::format("curl -s -o /dev/null http://127.0.0.1:{}/hello", port)))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

dns::NameServer Udp(const std::string& addr) { return dns::NameServer{"", addr, nullptr, "", {}, false}; }

// The engine's DNS service over dnsmasq, as the configuration applier installs it.
void InstallResolver(const testkit::Dnsmasq& upstream) {
  dns::Config c;
  c.Main = {Udp(upstream.Addr())};
  auto r = dns::NewResolver(c);
  auto e = dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  component::resolver::DefaultResolver.store(r);
  component::resolver::DefaultEnhancer.store(e);
  component::resolver::DefaultService.store(dns::NewService(r, e));
}

std::string Kdig(const std::string& server, bool tcp, const std::string& name) {
  std::string out = Sh(
      fmt::format("kdig @{} {} +timeout=3 +retry=1 +short {} A 2>&1", server, tcp ? "+tcp" : "+notcp", name));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

listener::config::Tun Settings(constant::TUNStack stack) {
  listener::config::Tun t;
  t.Enable = true;
  t.Device = kDevice;
  t.Stack = stack;
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.MTU = 1500;
  t.Inet4Address = {*common::Prefix::Parse("198.18.0.1/30")};
  t.Inet6Address = {*common::Prefix::Parse("fdfe:dcba:9876::1/126")};
  // Filters that become rules; with only uid 0 mapped, the uid range that is captured is 0-0.
  t.IncludeUID = {0};
  t.ExcludeSrcPort = {2222};
  t.ExcludeDstPortRange = {"5300:5310"};
  t.ExcludeInterface = {"kvxnone"};
  return t;
}

void Child(constant::TUNStack stack) {
  if (!std::getenv(kChild)) GTEST_SKIP();
  if (!Succeeds("ip link set lo up")) GTEST_SKIP() << "no loopback in the namespace";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  FarSide far;
  if (!far.Ok()) GTEST_SKIP() << "no veth pair into a second namespace here";
  FarNginx nginx(far);
  ASSERT_TRUE(nginx.Up(far)) << testkit::ReadFile(nginx.dir.Path() / "out.log")
                             << testkit::ReadFile(nginx.dir.Path() / "error.log");
  testkit::Dnsmasq upstream("10.9.9.9 tun.test\n");
  // dnsmasq cannot drop its groups in a user namespace (setgroups is denied there).
  const bool dns = upstream.WaitReady(std::chrono::seconds(3));
  if (dns) {
    InstallResolver(upstream);
  } else {
    std::cout << "dnsmasq does not start in this namespace: the DNS checks are left out\n";
  }
  auto& tunnel = listener::testutil::DirectTunnel();

  auto settings = Settings(stack);
  // The user-space and mixed stacks run over a device with virtio-net headers and segmentation
  // offload, the system stack over a plain one.
  settings.GSO = stack != constant::TUNStack::System;
  auto l = RunTask(listener::tun::New(settings, tunnel));
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(
      (*l)->Address(),
      fmt::format(
          "{}([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 1500, auto route: true, auto redir: false, "
          "ip stack: {}",
          kDevice, constant::String(stack)));

  // The system and mixed stacks take TCP into a kernel listener on the TUN's address.
  const bool kernel_tcp = stack != constant::TUNStack::UserSpace;
  EXPECT_EQ(!Sh("ss -Hltn src 198.18.0.1").empty(), kernel_tcp);
  EXPECT_EQ(!Sh("ss -Hltn src [fdfe:dcba:9876::1]").empty(), kernel_tcp);

  // The rules and the table, as `ip` reads them back.
  std::string rules = Sh("ip rule show");
  EXPECT_NE(rules.find("9000:\tfrom all sport 2222 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("9000:\tfrom all ipproto tcp dport 5300-5310 lookup main"), std::string::npos)
      << rules;
  EXPECT_NE(rules.find("9000:\tfrom all ipproto udp dport 5300-5310 lookup main"), std::string::npos)
      << rules;
  EXPECT_NE(rules.find("9000:\tfrom all oif kvxnone [detached] lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("9000:\tfrom all fwmark 0x2024 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("9001:\tfrom all uidrange 0-0 lookup 2022"), std::string::npos) << rules;
  EXPECT_NE(Sh("ip route show table 2022").find(fmt::format("default dev {}", kDevice)), std::string::npos);
  EXPECT_NE(Sh("ip -6 rule show").find("9001:\tfrom all uidrange 0-0 lookup 2022"), std::string::npos);
  EXPECT_NE(Sh("ip -6 route show table 2022").find(fmt::format("default dev {}", kDevice)),
            std::string::npos);

  // curl through the TUN to nginx: the engine's own dial leaves by the veth it detected.
  int status = 0;
  std::string got =
      Sh(fmt::format("curl -sS --max-time 20 http://{}:{}/hello 2>&1", kFar, nginx.port), &status);
  EXPECT_EQ(got, "hello through the tun\n");
  // Bulk both ways (TCP in super-segments where the device offloads it): what arrives is what was sent.
  const std::string www = (nginx.dir.Path() / "www").string();
  const std::string sum = Sh(fmt::format("sha256sum < {}/big", www));
  EXPECT_EQ(Sh(fmt::format("curl -sS --max-time 60 http://{}:{}/big | sha256sum", kFar, nginx.port)), sum);
  EXPECT_EQ(
      Sh(fmt::format("curl -sS --max-time 60 -o /dev/null -w '%{{http_code}}' -T {}/big http://{}:{}/up", www,
                     kFar, nginx.port)),
      "201");
  EXPECT_EQ(Sh(fmt::format("sha256sum < {}/up 2>&1", www)), sum);

  if (dns) {
    // DNS to the TUN's own address is answered by the engine, over UDP and TCP.
    EXPECT_EQ(Kdig("198.18.0.2", false, "tun.test"), "10.9.9.9");
    EXPECT_EQ(Kdig("198.18.0.2", true, "tun.test"), "10.9.9.9");
    // Not hijacked without an entry: nobody answers DNS at the far address.
    EXPECT_NE(Kdig(kFar, false, "tun.test"), "10.9.9.9");
  }

  // A ping inside the TUN's prefix (not the broadcast .3) is answered by the stack; one to the far side
  // is forwarded.
  EXPECT_TRUE(Succeeds("ping -c 1 -W 5 198.18.0.2 >/dev/null 2>&1"));
  EXPECT_TRUE(Succeeds("ping -6 -c 1 -W 5 fdfe:dcba:9876::2 >/dev/null 2>&1"));
  // IPv6 TCP through the TUN, to the engine's own DNS address (answered when dnsmasq runs).
  if (dns) {
    EXPECT_EQ(Kdig("fdfe:dcba:9876::2", true, "tun.test"), "10.9.9.9");
  }
  EXPECT_TRUE(Succeeds(fmt::format("ping -c 1 -W 5 {} >/dev/null 2>&1", kFar)));

  // A second listener that also follows the default interface is refused; the first keeps it.
  auto second_settings = Settings(stack);
  second_settings.Device = "kvxtun1";
  second_settings.AutoRoute = false;
  auto second = RunTask(listener::tun::New(second_settings, tunnel));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_TRUE(component::dialer::DefaultInterfaceFinder.Load());
  EXPECT_FALSE(Succeeds("ip link show kvxtun1 >/dev/null 2>&1"));

  ASSERT_TRUE((*l)->Close());
  l->reset();
  EXPECT_FALSE(component::dialer::DefaultInterfaceFinder.Load());
  rules = Sh("ip rule show");
  EXPECT_EQ(rules.find("9000:"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("9001:"), std::string::npos) << rules;
  EXPECT_EQ(Sh("ip -6 rule show").find("9001:"), std::string::npos);
  EXPECT_EQ(Sh("ip route show table 2022 2>&1"), "");
  EXPECT_FALSE(Succeeds(fmt::format("ip link show {} >/dev/null 2>&1", kDevice)));

  // Hijacking any address on port 53, and answering every ping locally.
  settings.DNSHijack = {"any:53"};
  settings.DisableICMPForwarding = true;
  l = RunTask(listener::tun::New(settings, tunnel));
  ASSERT_TRUE(l) << l.error().Text();
  if (dns) {
    EXPECT_EQ(Kdig(kFar, false, "tun.test"), "10.9.9.9");
    EXPECT_EQ(Kdig("192.0.2.77", true, "tun.test"), "10.9.9.9");
  }
  // The far side does not answer pings now: a reply can only be the stack's.
  ASSERT_TRUE(Succeeds(far.Enter() + "sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
  EXPECT_TRUE(Succeeds(fmt::format("ping -c 1 -W 5 {} >/dev/null 2>&1", kFar)));
  ASSERT_TRUE((*l)->Close());
  component::resolver::DefaultService.store(nullptr);
  component::resolver::DefaultEnhancer.store(nullptr);
  component::resolver::DefaultResolver.store(nullptr);
}

TEST(TunNetns, UserspaceStack) { RunInNamespace("UserspaceChild"); }
TEST(TunNetns, DISABLED_UserspaceChild) { Child(constant::TUNStack::UserSpace); }
TEST(TunNetns, SystemStack) { RunInNamespace("SystemChild"); }
TEST(TunNetns, DISABLED_SystemChild) { Child(constant::TUNStack::System); }
TEST(TunNetns, MixedStack) { RunInNamespace("MixedChild"); }
TEST(TunNetns, DISABLED_MixedChild) { Child(constant::TUNStack::Mixed); }

// The default TUN listener of the listener manager: started, kept on an equal record, reported with
// its effective settings, and closed by Cleanup.
TEST(TunNetns, ManagerDefaultListener) { RunInNamespace("ManagerChild"); }
TEST(TunNetns, DISABLED_ManagerChild) {
  if (!std::getenv(kChild)) GTEST_SKIP();
  if (!Succeeds("ip link set lo up")) GTEST_SKIP() << "no loopback in the namespace";
  auto& tunnel = listener::testutil::DirectTunnel();
  listener::Manager m;
  listener::config::Tun t;
  t.Enable = true;
  t.Inet4Address = {*common::Prefix::Parse("198.18.0.1/30")};
  t.DNSHijack = {"0.0.0.0:53"};
  RunTask(m.ReCreateTun(t, tunnel));
  ASSERT_TRUE(m.GetTunConf().Enable);
  EXPECT_EQ(m.GetTunConf().Device, "");
  auto running = m.GetRunningTunConf();
  EXPECT_EQ(running.Device, "skelvarin");
  EXPECT_EQ(running.GSOMaxSize, 65536u);
  // The device's index tells a kept device from a new one of the same name.
  std::string index = Sh("ip -o link show skelvarin | cut -d: -f1");
  ASSERT_FALSE(index.empty());
  EXPECT_NE(Sh("ip -o link show skelvarin").find("mtu 9000"), std::string::npos);
  RunTask(m.ReCreateTun(t, tunnel));
  EXPECT_EQ(Sh("ip -o link show skelvarin | cut -d: -f1"), index);
  // A changed MTU rebuilds it.
  t.MTU = 1400;
  RunTask(m.ReCreateTun(t, tunnel));
  EXPECT_NE(Sh("ip -o link show skelvarin | cut -d: -f1"), index);
  EXPECT_NE(Sh("ip -o link show skelvarin").find("mtu 1400"), std::string::npos);
  RunTask(m.Cleanup());
  EXPECT_FALSE(Succeeds("ip link show skelvarin >/dev/null 2>&1"));

  // An inherited descriptor: the device is named by the kernel, and the description shows the fd.
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "kvxfd0", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  listener::config::Tun inherited;
  inherited.Enable = true;
  inherited.FileDescriptor = fd;
  inherited.Inet4Address = {*common::Prefix::Parse("10.77.0.1/30")};
  auto l = RunTask(listener::tun::New(inherited, tunnel));
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Address(), fmt::format("kvxfd0(fd={})([10.77.0.1/30],[]), mtu: 9000, auto route: false, "
                                         "auto redir: false, ip stack: userspace",
                                         fd));
  EXPECT_NE(Sh("ip -o addr show kvxfd0").find("10.77.0.1/30"), std::string::npos);
  EXPECT_TRUE(Succeeds("ping -c 1 -W 5 10.77.0.2 >/dev/null 2>&1"));
  ASSERT_TRUE((*l)->Close());
  EXPECT_FALSE(Succeeds("ip link show kvxfd0 >/dev/null 2>&1"));
  // A failed start is stored with enable off.
  t.ExcludeUIDRange = {"7"};
  RunTask(m.ReCreateTun(t, tunnel));
  EXPECT_FALSE(m.GetTunConf().Enable);
}

// The `core` program in this namespace, with the REST controller on loopback and `yaml` below it.
struct CoreInNamespace {
  testkit::TempDir home{"tun-core"};
  uint16_t api_port = testkit::FreeLoopbackPort();
  std::string api = fmt::format("http://127.0.0.1:{}", api_port);
  testkit::ControlProgram ctl{CORE_BINARY};
  testkit::Session link{ctl};

  // With `tun_up` the TUN link must be there once the listeners have started.
  bool Start(const std::string& yaml, bool tun_up = true) {
    home.Write("config.yaml",
               fmt::format("external-controller: 127.0.0.1:{}\nmode: rule\n", api_port) + yaml);
    if (!ctl.StartCore()) return false;
    if (link.Ask("initZarth", nlohmann::json({{"home-dir", home.Path().string()}}).dump()) != true)
      return false;
    if (link.Ask("setupConfig", "{}") != "") return false;
    // The listener manager brings the TUN up when the listeners start.
    if (link.Ask("startListener") != true) return false;
    return !tun_up || Succeeds(fmt::format("ip link show {} >/dev/null 2>&1", kDevice));
  }
  // A clean stop: the program ends with status 0 and takes its device, rules and routes with it.
  void StopAndCheckNothingLeft() {
    EXPECT_EQ(link.Ask("shutdown"), true);
    ctl.Hangup();
    EXPECT_EQ(ctl.Wait(), 0);
    const std::string rules = Sh("ip rule show") + Sh("ip -6 rule show");
    EXPECT_EQ(rules.find("9000:"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("9001:"), std::string::npos) << rules;
    EXPECT_EQ(Sh("ip route show table 2022 2>&1"), "");
    EXPECT_EQ(Sh("ip -6 route show table 2022 2>/dev/null"), "");
    EXPECT_FALSE(Succeeds(fmt::format("ip link show {} >/dev/null 2>&1", kDevice)));
  }
};

// The `core` program in the namespace with a `tun` section and rules: curl goes through the TUN and
// the rule that sends the far network DIRECT, the REST controller lists a held connection with that
// rule, everything else is rejected, and a shutdown leaves no link, rule or route behind.
TEST(TunNetns, CoreProgram) { RunInNamespace("CoreChild"); }
TEST(TunNetns, DISABLED_CoreChild) {
  if (!std::getenv(kChild)) GTEST_SKIP();
  if (!Succeeds("ip link set lo up")) GTEST_SKIP() << "no loopback in the namespace";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  FarSide far;
  if (!far.Ok()) GTEST_SKIP() << "no veth pair into a second namespace here";
  FarNginx nginx(far);
  ASSERT_TRUE(nginx.Up(far)) << testkit::ReadFile(nginx.dir.Path() / "error.log");

  CoreInNamespace core;
  ASSERT_TRUE(core.Start(R"(tun:
  enable: true
  device: kvxtun0
  stack: system
  auto-route: true
  auto-detect-interface: true
  mtu: 1500
  inet4-address: [198.18.0.1/30]
  inet6-address: [fdfe:dcba:9876::1/126]
  include-uid: [0]
rules:
  - IP-CIDR,10.200.0.0/24,DIRECT
  - MATCH,REJECT
)"));
  const std::string& api_base = core.api;
  EXPECT_NE(Sh("ip rule show").find("9001:\tfrom all uidrange 0-0 lookup 2022"), std::string::npos);

  const std::string origin = fmt::format("http://{}:{}/hello", kFar, nginx.port);
  EXPECT_EQ(Sh("curl -sS --max-time 20 " + origin + " 2>&1"), "hello through the tun\n");
  // The catch-all rule rejects the rest (the TUN takes the address, the rule closes the stream).
  int status = 0;
  Sh("curl -sS --max-time 20 -o /dev/null http://10.201.0.1:80/ 2>&1", &status);
  EXPECT_NE(status, 0);

  // A connection held open (a request nginx waits to see the end of) is listed with its rule.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(nginx.port);
  ::inet_pton(AF_INET, kFar, &to.sin_addr);
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string partial = "GET /hello HTTP/1.1\r\nHost: far\r\n";
  ASSERT_EQ(::write(held, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  nlohmann::json seen;
  for (int i = 0; i < 100 && seen.is_null(); ++i) {
    auto list =
        nlohmann::json::parse(Sh("curl -sS --max-time 10 " + api_base + "/connections"), nullptr, false);
    if (list.is_object() && list["connections"].is_array()) {
      for (const auto& c : list["connections"]) {
        if (c["metadata"]["destinationIP"] == kFar && c["metadata"]["network"] == "tcp") seen = c;
      }
    }
    if (seen.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(seen.is_null()) << Sh("curl -sS --max-time 10 " + api_base + "/connections");
  EXPECT_EQ(seen["metadata"]["type"], "Tun") << seen.dump();
  EXPECT_EQ(seen["metadata"]["inboundName"], "DEFAULT-TUN") << seen.dump();
  EXPECT_EQ(seen["metadata"]["destinationPort"], std::to_string(nginx.port)) << seen.dump();
  EXPECT_EQ(seen["rule"], "IPCIDR") << seen.dump();
  EXPECT_EQ(seen["rulePayload"], "10.200.0.0/24") << seen.dump();
  EXPECT_EQ(seen["chains"], nlohmann::json::array({"DIRECT"})) << seen.dump();
  ::close(held);

  core.StopAndCheckNothingLeft();
}

// Routes from rule-sets in the real program: the table holds the file set's prefixes (and the
// inline set's as a throw route) instead of the default route, so only they enter the TUN, and an
// update of the file set through the REST controller moves the route.
TEST(TunNetns, CoreRuleSetRoutes) { RunInNamespace("CoreRuleSetChild"); }
TEST(TunNetns, DISABLED_CoreRuleSetChild) {
  if (!std::getenv(kChild)) GTEST_SKIP();
  if (!Succeeds("ip link set lo up")) GTEST_SKIP() << "no loopback in the namespace";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  FarSide far;
  if (!far.Ok()) GTEST_SKIP() << "no veth pair into a second namespace here";
  FarNginx nginx(far);
  ASSERT_TRUE(nginx.Up(far)) << testkit::ReadFile(nginx.dir.Path() / "error.log");
  CoreInNamespace core;
  core.home.Write("far.yaml", "payload:\n  - 10.200.0.0/25\n  - 10.200.0.128/25\n");
  // Everything that enters the TUN is rejected: a fetch that works went around it.
  ASSERT_TRUE(core.Start(R"(rule-providers:
  far: {type: file, behavior: ipcidr, path: ./far.yaml}
  kept: {type: inline, behavior: ipcidr, payload: [10.200.0.200/30]}
  words: {type: inline, behavior: domain, payload: [far.test]}
tun:
  enable: true
  device: kvxtun0
  auto-route: true
  auto-detect-interface: true
  mtu: 1500
  inet4-address: [198.18.0.1/30]
  include-uid: [0]
  route-address-set: [far]
  route-exclude-address-set: [kept]
rules:
  - MATCH,REJECT
)"));
  EXPECT_EQ(Sh("ip route show table 2022"),
            "10.200.0.0/24 dev kvxtun0 scope link \nthrow 10.200.0.200/30 \n");
  const std::string origin = fmt::format("http://{}:{}/hello", kFar, nginx.port);
  int status = 0;
  Sh("curl -sS --max-time 20 -o /dev/null " + origin + " 2>&1", &status);
  EXPECT_NE(status, 0) << "through the TUN and rejected";

  core.home.Write("far.yaml", "payload:\n  - 192.0.2.0/24\n");
  EXPECT_EQ(
      Sh(fmt::format("curl -sS --max-time 10 -o /dev/null -w '%{{http_code}}' -X PUT {}/providers/rules/far",
                     core.api)),
      "204");
  EXPECT_EQ(Sh("ip route show table 2022"), "throw 10.200.0.200/30 \n192.0.2.0/24 dev kvxtun0 scope link \n");
  EXPECT_EQ(Sh("curl -sS --max-time 20 " + origin + " 2>&1"), "hello through the tun\n") << "around the TUN";
  core.StopAndCheckNothingLeft();

  // A set that does not exist, or one of another behavior, keeps the TUN from starting.
  for (const char* set : {"nope", "words"}) {
    SCOPED_TRACE(set);
    CoreInNamespace again;
    ASSERT_TRUE(again.Start(fmt::format(R"(rule-providers:
  words: {{type: inline, behavior: domain, payload: [far.test]}}
tun:
  enable: true
  device: kvxtun0
  auto-route: true
  inet4-address: [198.18.0.1/30]
  route-address-set: [{}]
)",
                                        set),
                            false));
    EXPECT_FALSE(Succeeds(fmt::format("ip link show {} >/dev/null 2>&1", kDevice)));
    again.StopAndCheckNothingLeft();
  }
}

}  // namespace
