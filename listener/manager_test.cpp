/*
 * Runs the manager against real sockets and real clients: curl, kdig and a plain socket go through
 * its listeners to a local nginx or dnsmasq. A test applies settings, then checks three things:
 * the answer the client gets, the metadata the tunnel saw, and which sockets the system reports.
 * Socket inodes tell a kept listener from one that was reopened on the same port. The redirect and
 * transparent-proxy tests need firewall rules, so they run as child processes in a network
 * namespace of their own.
 */
#include "listener/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "component/tls/tls_testutil.h"
#include "listener/inbound/proxy_ports.h"
#include "listener/inbound/tunnel.h"
#include "listener/serve/listen_config.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/netns.h"
#include "test/kit/ports.h"

namespace listener {
namespace {

namespace tt = component::tls::testutil;
using testutil::Curl;
using testutil::RunTask;

int FreePort() { return testkit::FreeLoopbackPort(); }
std::string P(int port) { return std::to_string(port); }

using testutil::Inode;
using testutil::Listening;
using testutil::Local;

// Names the origin by host name instead of by address, so a test can check that the name itself
// reached the tunnel as Host.
std::string ByName(const component::http::testutil::Nginx& n, const std::string& path) {
  return "http://" + std::string(testutil::kOriginName) + ":" + std::to_string(n.port) + path;
}

// Covers the three shapes of an address. With allow-LAN off the bind address is ignored; an IPv6
// bind address has to bring its own brackets, since the port is simply appended.
TEST(ManagerAddress, AllowLanAndBindAddressShapeTheAddress) {
  struct {
    std::string bind;
    bool lan;
    std::string want;
  } cases[] = {
      {"*", false, "127.0.0.1:7890"}, {"192.168.1.2", false, "127.0.0.1:7890"},
      {"*", true, ":7890"},           {"192.168.1.2", true, "192.168.1.2:7890"},
      {"[::1]", true, "[::1]:7890"},
  };
  for (const auto& c : cases) EXPECT_EQ(GenAddr(c.bind, 7890, c.lan), c.want) << c.bind << c.lan;
  // The four ways to have no port: "0" with a host, "0" without one, an empty port, and no colon
  // at all, where the split itself is expected to fail.
  for (const char* zero : {"127.0.0.1:0", ":0", "127.0.0.1:", "127.0.0.1"})
    EXPECT_TRUE(PortIsZero(zero)) << zero;
  EXPECT_FALSE(PortIsZero(":7890"));
}

// Follows the default listeners through a whole life: start, serve, stop, start again, switch off
// by port 0.
TEST(Manager, DefaultListenersServeRealClients) {
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  auto& t = testutil::DirectTunnel();
  testutil::LoopbackLan lan;
  testutil::Seen seen;
  Manager m;
  const int hp = FreePort(), sp = FreePort(), mp = FreePort();
  RunTask(m.ReCreateHTTP(hp, t));
  RunTask(m.ReCreateSocks(sp, t));
  RunTask(m.ReCreateMixed(mp, t));
  auto ports = m.GetPorts();
  EXPECT_EQ(ports.Port, hp);
  EXPECT_EQ(ports.SocksPort, sp);
  EXPECT_EQ(ports.MixedPort, mp);
  // SOCKS and mixed open a UDP relay on the same port number as their TCP server.
  EXPECT_EQ(Local("u", sp), "127.0.0.1:" + P(sp));
  EXPECT_EQ(Local("u", mp), "127.0.0.1:" + P(mp));

  const std::string url = ByName(*nginx, "/hello");
  // The HTTP port is tried with one protocol, SOCKS with two, and mixed with all three. The SOCKS
  // variants chosen send the host name to the proxy instead of resolving it in curl, which the
  // Host check below depends on.
  struct {
    std::string args;
    std::string in_name;
  } cases[] = {
      {"-x http://127.0.0.1:" + P(hp), "DEFAULT-HTTP"},
      {"--socks5-hostname 127.0.0.1:" + P(sp), "DEFAULT-SOCKS"},
      {"--socks4a 127.0.0.1:" + P(sp), "DEFAULT-SOCKS"},
      {"-x http://127.0.0.1:" + P(mp), "DEFAULT-MIXED"},
      {"--socks5-hostname 127.0.0.1:" + P(mp), "DEFAULT-MIXED"},
      {"--socks4a 127.0.0.1:" + P(mp), "DEFAULT-MIXED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Curl(c.args + " " + url), "hello from nginx\n") << c.args;
    // Collected after each request, so exactly one connection must belong to this case and nothing
    // is left over for the next one.
    auto got = seen.Wait();
    ASSERT_EQ(got.size(), 1u) << c.args;
    EXPECT_EQ(got[0].InName, c.in_name) << c.args;
    EXPECT_EQ(got[0].Host, testutil::kOriginName) << c.args;
  }

  // Stopping closes the default listeners only; named ones and forwards keep running.
  const int np = FreePort(), fp = FreePort();
  inbound::HTTPOption named;
  named.NameStr = "named";
  named.Listen = "127.0.0.1";
  named.Port = P(np);
  RunTask(m.PatchInboundListeners({{"named", *inbound::NewHTTP(named)}}, t, true));
  // The fields are networks, local address, target and proxy; the empty proxy names none.
  RunTask(m.PatchTunnel({{{"tcp"}, "127.0.0.1:" + P(fp), "127.0.0.1:" + P(nginx->port), ""}}, t));
  RunTask(m.StopListener());
  ports = m.GetPorts();
  // Ports are never negative, so a sum of 0 means that each of the three is 0.
  EXPECT_EQ(ports.Port + ports.SocksPort + ports.MixedPort, 0);
  for (int p : {hp, sp, mp}) EXPECT_TRUE(Listening("t", p).empty()) << p;
  EXPECT_TRUE(Listening("u", sp).empty());
  EXPECT_FALSE(Listening("t", np).empty());
  EXPECT_FALSE(Listening("t", fp).empty());
  // The address equals the one the slot still remembers from before the stop. The listener must
  // start all the same, because the slot no longer holds a TCP server.
  RunTask(m.ReCreateHTTP(hp, t));
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(hp) + " " + url), "hello from nginx\n");
  RunTask(m.StopListener());
  // Port 0 switches a kind off and opens nothing.
  RunTask(m.ReCreateHTTP(0, t));
  EXPECT_EQ(m.GetPorts().Port, 0);
}

// Shared ground for the named listeners: a table of four kinds with different users and TLS
// settings, plus certificates for a client that the TLS one accepts.
class NamedInbounds : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx = testutil::SharedNginx();
    ASSERT_TRUE(nginx);
    // curl takes the client certificate and key as file paths, so they are written out before the
    // tests.
    dir.Write("good.crt", client.cert_pem);
    dir.Write("good.key", client.key_pem);
  }
  // Sets the fields the options have in common. The port is text because it can hold a list such
  // as "8001,8002".
  template <typename O>
  static O Opt(std::string name, std::string port) {
    O o;
    o.NameStr = std::move(name);
    o.Listen = "127.0.0.1";
    o.Port = std::move(port);
    return o;
  }
  // Builds new listener objects at every call. A second apply with the same arguments therefore
  // has to be recognised by its Config, not by pointer.
  std::map<std::string, InboundListenerPtr> Table(int hp, int sp, std::string mixed_ports, int tp) {
    std::map<std::string, InboundListenerPtr> table;
    auto h = Opt<inbound::HTTPOption>("http-in", P(hp));
    // Credentials for this listener alone; a request without them must be answered with 407.
    h.Users = std::vector<inbound::AuthUser>{{"u", "p"}};
    h.SpecialProxy = "DIRECT";
    table["http-in"] = *inbound::NewHTTP(h);
    auto s = Opt<inbound::SocksOption>("socks-in", P(sp));
    s.Users = std::vector<inbound::AuthUser>{};  // no authentication
    table["socks-in"] = *inbound::NewSocks(s);
    table["mixed-in"] = *inbound::NewMixed(Opt<inbound::MixedOption>("mixed-in", mixed_ports));
    auto tls = Opt<inbound::HTTPOption>("tls-in", P(tp));
    tls.Users = std::vector<inbound::AuthUser>{};
    // The server uses the leaf certificate, and clients are checked against the root that also
    // issued `client`.
    tls.Certificate = chain.leaf.cert_pem;
    tls.PrivateKey = chain.leaf.key_pem;
    tls.ClientAuthCert = chain.root.cert_pem;  // alone it means require-and-verify
    table["tls-in"] = *inbound::NewHTTP(tls);
    return table;
  }

  std::shared_ptr<component::http::testutil::Nginx> nginx;
  testutil::LoopbackLan lan;
  // Must be declared before `client`, whose initialiser takes the address of this chain's root;
  // members are initialised in declaration order.
  tt::Chain chain = tt::MakeChain();
  tt::TestCert client = tt::MakeCert({.common_name = "client", .issuer = &chain.root});
  tt::TempDir dir;
};

// Each named listener must apply its own settings and stamp its own name, with no mixing between
// the four. The second half checks what `drop_old` does.
TEST_F(NamedInbounds, EachServesWithItsOwnUsersTlsAndAdditions) {
  auto& t = testutil::DirectTunnel();
  testutil::Seen seen;
  Manager m;
  const int hp = FreePort(), sp = FreePort(), mp1 = FreePort(), mp2 = FreePort(), tp = FreePort();
  RunTask(m.PatchInboundListeners(Table(hp, sp, P(mp1) + "," + P(mp2), tp), t, true));
  auto addrs = RunTask(m.InboundAddresses());
  ASSERT_EQ(addrs.size(), 4u);
  // A listener on two ports reports both addresses in one text, joined by a comma.
  EXPECT_EQ(addrs["mixed-in"], "127.0.0.1:" + P(mp1) + ",127.0.0.1:" + P(mp2));
  EXPECT_EQ(Local("u", sp), "127.0.0.1:" + P(sp));

  const std::string url = ByName(*nginx, "/hello");
  // Used by the TLS case only; the same request without it is the refused one further down.
  const std::string cert =
      "--proxy-cert " + dir.File("good.crt") + " --proxy-key " + dir.File("good.key") + " ";
  // The two mixed ports are covered in turn: HTTP goes to the first, SOCKS to the second. Only
  // http-in has a special proxy set, so the others must show an empty one.
  struct {
    std::string args;
    std::string in_name;
    std::string special_proxy;
  } cases[] = {
      {"-x http://u:p@127.0.0.1:" + P(hp), "http-in", "DIRECT"},
      {"--socks5-hostname 127.0.0.1:" + P(sp), "socks-in", ""},
      {"--socks4a 127.0.0.1:" + P(sp), "socks-in", ""},
      {"-x http://127.0.0.1:" + P(mp1), "mixed-in", ""},
      {"--socks5-hostname 127.0.0.1:" + P(mp2), "mixed-in", ""},
      {"--socks4a 127.0.0.1:" + P(mp2), "mixed-in", ""},
      {cert + "--proxy-insecure -x https://127.0.0.1:" + P(tp), "tls-in", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Curl(c.args + " " + url), "hello from nginx\n") << c.args;
    auto got = seen.Wait();
    ASSERT_EQ(got.size(), 1u) << c.args;
    EXPECT_EQ(got[0].InName, c.in_name) << c.args;
    EXPECT_EQ(got[0].SpecialProxy, c.special_proxy) << c.args;
  }
  // The inbound's own users, not the global ones; the TLS port wants a client certificate.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + P(hp) + " " + url), "407");
  // Without a client certificate the request must not get the page. Only the missing "hello" is
  // checked, as curl's own output on failure does not matter here.
  EXPECT_EQ(Curl("--proxy-insecure -x https://127.0.0.1:" + P(tp) + " " + url).find("hello"),
            std::string::npos);
  // Neither refused client may have reached the tunnel.
  EXPECT_TRUE(seen.Take().empty());

  // A table without an entry drops it only with drop-old.
  auto smaller = Table(hp, sp, P(mp1) + "," + P(mp2), tp);
  smaller.erase("tls-in");
  // Without `drop_old` the missing name is kept, so the count is still four.
  RunTask(m.PatchInboundListeners(smaller, t, false));
  EXPECT_EQ(RunTask(m.InboundAddresses()).size(), 4u);
  RunTask(m.PatchInboundListeners(Table(hp, sp, P(mp1) + "," + P(mp2), tp), t, false));
  smaller = Table(hp, sp, P(mp1) + "," + P(mp2), tp);
  smaller.erase("tls-in");
  // The same smaller table with `drop_old` now removes tls-in, and its port must be closed as well
  // as its entry.
  RunTask(m.PatchInboundListeners(smaller, t, true));
  EXPECT_EQ(RunTask(m.InboundAddresses()).count("tls-in"), 0u);
  EXPECT_TRUE(Listening("t", tp).empty());
}

// A listener with several addresses starts with all of them or not at all, and a failed one is
// retried by the next patch.
TEST_F(NamedInbounds, ABusyAddressDropsTheListenerUntilTheNextPatch) {
  auto& t = testutil::DirectTunnel();
  Manager m;
  const int free_port = FreePort();
  // Something else holds the second port.
  auto blocker = RunTask(listener::serve::Listen("tcp", "127.0.0.1:0"));
  ASSERT_TRUE(blocker);
  // The blocker asked for port 0, so the port the system picked has to be read back from it.
  const int busy = (*blocker)->ListenAddr().ToAddrPort()->Port();
  // A function and not a value, so each patch gets a listener object that has not been used
  // before.
  auto table = [&] {
    std::map<std::string, InboundListenerPtr> tb;
    tb["two"] = *inbound::NewHTTP(Opt<inbound::HTTPOption>("two", P(free_port) + "," + P(busy)));
    return tb;
  };
  RunTask(m.PatchInboundListeners(table(), t, true));
  EXPECT_TRUE(RunTask(m.InboundAddresses()).empty());
  // The first address was opened and closed again.
  EXPECT_TRUE(Listening("t", free_port).empty());
  (void)(*blocker)->Close();
  // Closed and released, so the second port can be bound again by the next patch.
  blocker->reset();
  // The configuration is the same as before. It is still tried, because the failed start left no
  // entry to compare with.
  RunTask(m.PatchInboundListeners(table(), t, true));
  EXPECT_EQ(RunTask(m.InboundAddresses())["two"], "127.0.0.1:" + P(free_port) + ",127.0.0.1:" + P(busy));
}

// A listener whose REALITY settings are refused fails alone; the others serve.
TEST_F(NamedInbounds, ARealityListenerFailsAlone) {
  auto& t = testutil::DirectTunnel();
  Manager m;
  const int hp = FreePort(), rp = FreePort();
  std::map<std::string, InboundListenerPtr> table;
  table["http-in"] = *inbound::NewHTTP(Opt<inbound::HTTPOption>("http-in", P(hp)));
  auto r = Opt<inbound::MixedOption>("reality-in", P(rp));
  r.RealityConfig = inbound::RealityConfig{};
  r.RealityConfig->Dest = "example.com:443";
  r.RealityConfig->PrivateKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // REALITY short IDs are hexadecimal text, and "zz" is not.
  r.RealityConfig->ShortID = {"zz"};
  r.RealityConfig->ServerNames = {"example.com"};
  // Building the listener has to succeed here; the refusal is expected from Listen, where the
  // manager logs it and goes on with the other entries.
  table["reality-in"] = *inbound::NewMixed(r);
  RunTask(m.PatchInboundListeners(table, t, true));
  auto addrs = RunTask(m.InboundAddresses());
  EXPECT_EQ(addrs.count("reality-in"), 0u);
  EXPECT_EQ(addrs["http-in"], "127.0.0.1:" + P(hp));
  EXPECT_TRUE(Listening("t", rp).empty());
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(hp) + " " + ByName(*nginx, "/hello")), "hello from nginx\n");
  // An empty table with `drop_old` closes whatever is still running.
  RunTask(m.PatchInboundListeners({}, t, true));
}

// Applies one configuration twice with a download in progress, then changes single entries.
// Untouched listeners must keep the same socket, seen by its inode, and the open connection must
// not notice the second apply.
TEST_F(NamedInbounds, ReapplyKeepsWhatIsUnchangedAndMovesOnlyWhatChanged) {
  auto& t = testutil::DirectTunnel();
  Manager m;
  const int hp = FreePort(), mp = FreePort(), fp = FreePort();
  const int nh = FreePort(), ns = FreePort(), nm = FreePort(), nt = FreePort();
  const std::vector<config::Tunnel> forwards = {
      {{"tcp"}, "127.0.0.1:" + P(fp), "127.0.0.1:" + P(nginx->port), ""}};
  // Does what a configuration reload does to these groups. Only two ports are parameters; the
  // others stay fixed, so they must never move.
  auto apply = [&](int http_port, int named_http_port) {
    RunTask(m.ReCreateHTTP(http_port, t));
    RunTask(m.ReCreateMixed(mp, t));
    RunTask(m.PatchTunnel(forwards, t));
    RunTask(m.PatchInboundListeners(Table(named_http_port, ns, P(nm), nt), t, true));
  };
  apply(hp, nh);
  // One inode per port. The same port with another inode would mean that the listener was closed
  // and opened again.
  const std::map<int, std::string> before = {{hp, Inode("t", hp)}, {mp, Inode("t", mp)}, {fp, Inode("t", fp)},
                                             {nh, Inode("t", nh)}, {ns, Inode("t", ns)}, {nm, Inode("t", nm)},
                                             {nt, Inode("t", nt)}};
  // An empty inode would make the later comparisons pass for a listener that never ran.
  for (const auto& [port, inode] : before) ASSERT_FALSE(inode.empty()) << port;

  // A download through the mixed port that the client reads slowly, so it is mid-way at the re-apply.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A small receive buffer, set before connecting, keeps the kernel from taking in much of the
  // body while the test is not reading.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Reads give up after 10 seconds, so a stalled transfer fails the size check below instead of
  // hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(mp));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The request line carries the whole URL, as HTTP proxies expect. "Connection: close" makes the
  // end of the body the end of the stream, so the last read loop stops.
  const std::string request = "GET " + nginx->Url("/big") + " HTTP/1.1\r\nHost: 127.0.0.1:" + P(nginx->port) +
                              "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string received;
  // Reads until `received` holds `limit` bytes in total, not `limit` more. The request size is
  // capped, so it stops exactly there; end of stream, an error or the timeout ends it early.
  auto read_some = [&](size_t limit) {
    char buf[4096];
    while (received.size() < limit) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - received.size()));
      if (n <= 0) return;
      received.append(buf, static_cast<size_t>(n));
    }
  };
  read_some(8192);
  // Proves that the transfer has begun. With a body of 300000 bytes the greater part is still to
  // come when the settings are applied again.
  ASSERT_EQ(received.size(), 8192u);
  apply(hp, nh);
  for (const auto& [port, inode] : before) EXPECT_EQ(Inode("t", port), inode) << port;
  // The largest possible limit means reading to the end of the stream.
  read_some(std::numeric_limits<size_t>::max());
  ::close(fd);
  const size_t head = received.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  // The body is what follows the blank line, whose 4 bytes are taken off along with the header.
  // With a 200-byte header the total would be 300204. A shorter body would mean that the apply cut
  // the connection.
  EXPECT_EQ(received.size() - head - 4, 300000u);

  // A new HTTP port and a new named HTTP port move those two listeners only.
  const int hp2 = FreePort(), nh2 = FreePort();
  // Moves two listeners from different groups in one apply: a default one and a named one.
  apply(hp2, nh2);
  EXPECT_TRUE(Listening("t", hp).empty());
  EXPECT_TRUE(Listening("t", nh).empty());
  EXPECT_FALSE(Inode("t", hp2).empty());
  EXPECT_FALSE(Inode("t", nh2).empty());
  EXPECT_EQ(m.GetPorts().Port, hp2);
  // The five listeners not touched must still have the inodes from the very first apply.
  for (int port : {mp, fp, ns, nm, nt}) EXPECT_EQ(Inode("t", port), before.at(port)) << port;
  EXPECT_EQ(Curl("-x http://u:p@127.0.0.1:" + P(nh2) + " " + nginx->Url("/hello")), "hello from nginx\n");

  // A changed entry that keeps its port: the old one is closed before the new one listens.
  auto changed = Table(nh2, ns, P(nm), nt);
  auto s = Opt<inbound::SocksOption>("socks-in", P(ns));
  s.UDP = false;
  changed["socks-in"] = *inbound::NewSocks(s);
  RunTask(m.PatchInboundListeners(changed, t, true));
  // The port is the same but the socket is new. That works only if the old listener released the
  // port before the new one asked for it.
  EXPECT_NE(Inode("t", ns), before.at(ns));
  EXPECT_FALSE(Inode("t", ns).empty());
  // UDP was switched off in the new entry, so the relay of the old listener must be gone too.
  EXPECT_TRUE(Listening("u", ns).empty());
}

TEST(Manager, TogglingAllowLanRebindsEveryListener) {
  auto& t = testutil::DirectTunnel();
  Manager m;
  const int hp = FreePort(), sp = FreePort(), mp = FreePort(), rp = FreePort(), tp = FreePort();
  // The setters alone do not touch running listeners, so this must follow each change of a
  // setting.
  auto recreate = [&] {
    RunTask(m.ReCreateHTTP(hp, t));
    RunTask(m.ReCreateSocks(sp, t));
    RunTask(m.ReCreateMixed(mp, t));
    RunTask(m.ReCreateRedir(rp, t));
    RunTask(m.ReCreateTProxy(tp, t));
  };
  recreate();
  std::map<int, std::string> loopback;
  for (int p : {hp, sp, mp, rp, tp}) {
    EXPECT_EQ(Local("t", p), "127.0.0.1:" + P(p)) << p;
    // Kept to show later that the sockets were replaced and did not merely report another address.
    loopback[p] = Inode("t", p);
  }
  auto ports = m.GetPorts();
  EXPECT_EQ(ports.RedirPort, rp);  // the redirect port runs without its UDP side
  if (ports.TProxyPort == 0) GTEST_LOG_(INFO) << "transparent sockets are refused here";

  m.SetAllowLan(true);
  recreate();
  for (int p : {hp, sp, mp, rp}) {
    // rfind with position 0 looks only at the start of the text, so a result other than 0 means
    // that the address does not begin with the loopback host.
    EXPECT_NE(Local("t", p).rfind("127.0.0.1:", 0), 0u) << p << " " << Local("t", p);
    EXPECT_NE(Inode("t", p), loopback[p]) << p;
  }
  EXPECT_NE(Local("u", sp).rfind("127.0.0.1:", 0), 0u);

  m.SetBindAddress("127.0.0.2");
  recreate();
  for (int p : {hp, sp, mp, rp}) EXPECT_EQ(Local("t", p), "127.0.0.2:" + P(p)) << p;

  m.SetAllowLan(false);
  recreate();
  for (int p : {hp, sp, mp, rp}) EXPECT_EQ(Local("t", p), "127.0.0.1:" + P(p)) << p;
  RunTask(m.StopListener());
}

// Forwards are checked with a DNS server that answers over UDP and TCP and with an HTTP server,
// then the list is patched to see which forwards stay.
TEST(Manager, PortForwardsCarryUdpAndTcp) {
  if (!testkit::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq is not installed";
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  testkit::Dnsmasq dns("10.1.2.3 fwd.test\n");
  ASSERT_TRUE(dns.Started() && dns.WaitReady());
  auto& t = testutil::DirectTunnel();
  testutil::Seen seen;
  Manager m;
  const int dp = FreePort(), np = FreePort(), bad = FreePort();
  const std::string dns_target = "127.0.0.1:" + P(dns.Port());
  // Seven network entries come down to five keys, as the second "udp" and the repeated HTTP
  // forward are duplicates. The two keys without a target port must fail, which leaves three
  // running forwards.
  std::vector<config::Tunnel> list = {
      {{"tcp", "udp", "udp"}, "127.0.0.1:" + P(dp), dns_target, ""},
      {{"tcp"}, "127.0.0.1:" + P(np), "127.0.0.1:" + P(nginx->port), "DIRECT"},
      {{"tcp"}, "127.0.0.1:" + P(np), "127.0.0.1:" + P(nginx->port), "DIRECT"},  // counted once
      {{"tcp", "udp"}, "127.0.0.1:" + P(bad), "127.0.0.1", ""},                  // no port
  };
  RunTask(m.PatchTunnel(list, t));
  auto running = RunTask(m.TunnelAddresses());
  EXPECT_EQ(running.size(), 3u);
  // The key is network, local address, target and proxy joined by slashes. It ends in a slash
  // because this entry has no proxy.
  EXPECT_EQ(running["udp/127.0.0.1:" + P(dp) + "/" + dns_target + "/"], "127.0.0.1:" + P(dp));
  EXPECT_TRUE(Listening("t", bad).empty());
  EXPECT_TRUE(Listening("u", bad).empty());

  // No retries, so one query gives one UDP session and the count of three below holds.
  const std::string kdig = "kdig +short +time=2 +retry=0 @127.0.0.1 -p " + P(dp) + " fwd.test A";
  EXPECT_EQ(testutil::Run(kdig), "10.1.2.3\n");
  EXPECT_EQ(testutil::Run(kdig + " +tcp"), "10.1.2.3\n");
  EXPECT_EQ(Curl("http://127.0.0.1:" + P(np) + "/hello"), "hello from nginx\n");
  std::vector<constant::Metadata> all;
  // Polls for up to 200 times 5 ms, about a second, and gathers what has come in so far, since the
  // three records need not arrive together.
  for (int i = 0; i < 200 && all.size() < 3; ++i) {
    auto got = seen.Take();
    all.insert(all.end(), got.begin(), got.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One each for the UDP query, the TCP query and the HTTP request.
  ASSERT_EQ(all.size(), 3u);
  int udp = 0;
  for (const auto& md : all) {
    EXPECT_EQ(md.Type, constant::Type::Tunnel);
    EXPECT_EQ(md.InName, "");  // forwards of the list carry no inbound name
    if (md.NetWork == constant::NetWork::UDP) ++udp;
    // The target port tells the forwards apart: only the one to nginx was given a proxy, and that
    // name must arrive as SpecialProxy.
    if (md.DstPort == nginx->port) {
      EXPECT_EQ(md.SpecialProxy, "DIRECT");
    } else {
      EXPECT_EQ(md.DstPort, dns.Port());
      EXPECT_EQ(md.SpecialProxy, "");
    }
  }
  EXPECT_EQ(udp, 1);

  // The same list keeps every forward; dropping udp closes only the UDP one.
  const std::string tcp_inode = Inode("t", dp);
  RunTask(m.PatchTunnel(list, t));
  EXPECT_EQ(Inode("t", dp), tcp_inode);
  // TCP and UDP are separate keys, so taking away the network removes one key and leaves the other
  // unchanged.
  list[0].Network = {"tcp"};
  RunTask(m.PatchTunnel(list, t));
  EXPECT_TRUE(Listening("u", dp).empty());
  EXPECT_EQ(Inode("t", dp), tcp_inode);
  EXPECT_EQ(testutil::Run(kdig + " +tcp"), "10.1.2.3\n");
  RunTask(m.PatchTunnel({}, t));
  EXPECT_TRUE(RunTask(m.TunnelAddresses()).empty());
  EXPECT_TRUE(Listening("t", dp).empty());
}

// The redirect port inside a network namespace of its own, behind a NAT REDIRECT rule for the
// connections of one user: curl run as that user reaches nginx through the engine, which dials
// the original destination.
constexpr const char* kNetnsChild = "KORVEX_REDIRECT_NETNS_CHILD";

// GoogleTest leaves out tests with the DISABLED_ prefix unless told otherwise. The environment
// variable is a second guard: run by hand without it, the test skips before it changes any
// firewall rule.
TEST(Manager, DISABLED_RedirectInNamespaceChild) {
  if (!std::getenv(kNetnsChild)) GTEST_SKIP();
  // A new network namespace starts with its loopback interface down.
  if (std::system("ip link set lo up") != 0) GTEST_SKIP() << "no loopback in the namespace";
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  auto& t = testutil::DirectTunnel();
  testutil::LoopbackLan lan;
  testutil::Seen seen;
  Manager m;
  const int rp = FreePort();
  RunTask(m.ReCreateRedir(rp, t));
  ASSERT_EQ(m.GetPorts().RedirPort, rp);
  // The owner match keeps the set-up from looping. Only connections of user 65534 are redirected,
  // so the engine's own connection to nginx, made under another user, goes straight through.
  const std::string rule = fmt::format(
      "iptables -t nat -A OUTPUT -p tcp -d 127.0.0.1 --dport {} -m owner --uid-owner 65534 -j REDIRECT "
      "--to-ports {}",
      nginx->port, rp);
  // Missing kernel support or rights are a property of the machine, so the test skips instead of
  // failing.
  if (std::system(rule.c_str()) != 0) GTEST_SKIP() << "iptables cannot add a REDIRECT rule here";
  // curl runs as the user named in the rule. Its URL is nginx's own and no proxy is set, so the
  // client knows nothing of the redirection.
  EXPECT_EQ(testutil::Run("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -S --max-time 10 " +
                          nginx->Url("/hello") + " 2>&1"),
            "hello from nginx\n");
  auto got = seen.Wait();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, constant::Type::Redir);
  EXPECT_EQ(got[0].InName, "DEFAULT-REDIR");
  EXPECT_EQ(got[0].DstIP.String(), "127.0.0.1");
  // The original port must be recovered; the port the connection really arrived on is `rp`.
  EXPECT_EQ(got[0].DstPort, nginx->port);
  // A client that reaches the port itself, unredirected, is closed and never dispatched.
  EXPECT_NE(Curl("http://127.0.0.1:" + P(rp) + "/"), "hello from nginx\n");
  // A direct connection has no other destination to recover, so nothing may have been dispatched
  // for it.
  EXPECT_TRUE(seen.Take().empty());
  RunTask(m.StopListener());
}

// Runs one of the disabled child tests in a process of its own inside a fresh network namespace.
void RunInNamespace(const std::string& child_test) {
  // The skip returns from this helper only, which is enough because the calling tests do nothing
  // after it.
  if (std::system("command -v iptables >/dev/null") != 0) GTEST_SKIP() << "iptables is not installed";
  // The child is chosen by its full test name, and the variable is what its guard looks for.
  testkit::RunTestInNetns("Manager." + child_test, kNetnsChild);
}

TEST(Manager, RedirectInNamespace) { RunInNamespace("DISABLED_RedirectInNamespaceChild"); }

// The transparent-proxy port behind a TPROXY rule: the connections of one user to nginx are marked,
// routed back in through loopback and taken by the transparent socket, whose local end is nginx's
// address.
TEST(Manager, DISABLED_TransparentProxyInNamespaceChild) {
  // The same guard as in the redirect child: outside the namespace these rules would change the
  // machine's own routing.
  if (!std::getenv(kNetnsChild)) GTEST_SKIP();
  if (std::system("ip link set lo up") != 0) GTEST_SKIP() << "no loopback in the namespace";
  auto nginx = testutil::SharedNginx();
  ASSERT_TRUE(nginx);
  auto& t = testutil::DirectTunnel();
  testutil::Seen seen;
  Manager m;
  const int tp = FreePort();
  RunTask(m.ReCreateTProxy(tp, t));
  // The manager only logs a failed start, so the published port is what shows whether the
  // transparent socket could be opened.
  if (m.GetPorts().TProxyPort != tp) GTEST_SKIP() << "transparent sockets are refused here";
  // The steps depend on each other. OUTPUT marks the packets of user 65534 to nginx; the rule
  // sends marked packets to table 100, whose local route brings them back in through loopback;
  // PREROUTING then hands them to the listener's port. {0} is nginx's port, used twice, and {1} is
  // the listener's. The engine's own connection carries no mark and takes the normal route.
  const std::string setup = fmt::format(
      "ip rule add fwmark 1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100 && "
      "iptables -t mangle -A OUTPUT -p tcp -d 127.0.0.1 --dport {0} -m owner --uid-owner 65534 "
      "-j MARK --set-mark 1 && "
      "iptables -t mangle -A PREROUTING -p tcp -d 127.0.0.1 --dport {0} -m mark --mark 1 "
      "-j TPROXY --on-ip 127.0.0.1 --on-port {1} --tproxy-mark 1",
      nginx->port, tp);
  if (std::system(setup.c_str()) != 0) GTEST_SKIP() << "the TPROXY rules cannot be set up here";
  EXPECT_EQ(testutil::Run("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -S --max-time 10 " +
                          nginx->Url("/hello") + " 2>&1"),
            "hello from nginx\n");
  auto got = seen.Wait();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, constant::Type::TProxy);
  EXPECT_EQ(got[0].InName, "DEFAULT-TPROXY");
  EXPECT_EQ(got[0].DstIP.String(), "127.0.0.1");
  // With TPROXY the destination is not rewritten, so the port seen is nginx's and not `tp`.
  EXPECT_EQ(got[0].DstPort, nginx->port);
  RunTask(m.StopListener());
}

TEST(Manager, TransparentProxyInNamespace) { RunInNamespace("DISABLED_TransparentProxyInNamespaceChild"); }

}  // namespace
}  // namespace listener
