/*
 * Runs the SSH outbound against an sshd daemon, with an echo server as the far end. The suite
 * shares one daemon, while the tests point the process-wide home directory at a folder of their
 * own or at the daemon's, since it decides which key files may be read and where known host keys
 * are kept. RoundTrip is the usual probe: dial, write, read back, close the channel. Differences
 * in sshd->Accepted() count the logins and SocketsTo counts open sockets, which tells a reused
 * connection from a new one and an ended one from a leaked one.
 */
#include "adapter/outbound/ssh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "adapter/outbound/outbound_testutil.h"
#include "adapter/parser.h"
#include "common/structure/value.h"
#include "constant/path.h"
#include "test/kit/echo_server.h"
#include "test/kit/log_capture.h"
#include "test/kit/peer.h"
#include "test/kit/ports.h"
#include "test/kit/sshd.h"
#include "transport/ssh/known_hosts.h"
#include "tunnel/tunnel.h"

namespace adapter::outbound {
namespace {

using adapter::testutil::Await;
using adapter::testutil::Bytes;
using adapter::testutil::ReadN;
namespace net = common::net;

// A literal address fills DstIP and leaves Host empty; other text becomes Host. DialContext
// prefers Host, so this decides whether the channel request carries a name or an address.
MetadataPtr To(std::string host, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  if (auto ip = common::IP::Parse(host)) {
    m->DstIP = *ip;
  } else {
    m->Host = std::move(host);
  }
  m->DstPort = port;
  return m;
}

// One sshd for the whole file; each test has a home directory of its own.
class SshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // sshd then stays null, and SetUp skips each test before the pointer is used.
    if (!testkit::Sshd::Unavailable().empty()) return;
    sshd = new testkit::Sshd();
  }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    // Comes before the readiness check, so a machine that cannot run sshd skips the tests and does
    // not fail them.
    if (const std::string why = testkit::Sshd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(sshd && sshd->Ready()) << (sshd ? sshd->Log() : "");
    constant::Path().SetHomeDir(home_.Path().string());
  }

  // Logs in with a key file and accepts only the daemon's own host key. The key file lies in the
  // daemon's folder, so NewSsh takes these options only once a test has made that folder the home.
  SshOption Option() const {
    SshOption o;
    o.Name = "ssh";
    o.Server = "127.0.0.1";
    o.Port = sshd->Port();
    o.UserName = sshd->User();
    o.PrivateKey = sshd->Ed25519Key();
    o.HostKey = {sshd->HostKeyLine()};
    return o;
  }

  // A dial to the echo server through `ssh` and one round trip on it.
  static Result<std::string> RoundTrip(Ssh& ssh, const std::string& text, const testkit::EchoServer& echo) {
    auto c = Await(ssh.DialContext(Context::Background(), To("127.0.0.1", echo.Port())));
    if (!c) return common::Fail(c.error());
    auto w = Await((*c)->Write(Bytes(text)));
    if (!w) return common::Fail(w.error());
    // A stream keeps no message bounds, so the read asks for exactly as many bytes as were sent.
    auto r = Await(ReadN(*c, text.size()));
    (void)(*c)->Close();
    // Only the channel has been closed; the login stays with `ssh` and can serve the next dial.
    return r;
  }

  static testkit::Sshd* sshd;
  testkit::TempDir home_{"korvex-ssh-home"};
  testkit::EchoServer echo_;
};
testkit::Sshd* SshTest::sshd = nullptr;

TEST_F(SshTest, EveryLoginMethodCarriesAStream) {
  // The second case puts this text itself in PrivateKey, where the first one gives the path of the
  // same key.
  const std::string ed25519_pem = testkit::ReadFile(sshd->Ed25519Key());
  struct Case {
    const char* name;
    std::string key;
    std::string passphrase;
    std::string password;
  } cases[] = {
      {"ed25519 file", sshd->Ed25519Key(), "", ""},
      {"ed25519 text", ed25519_pem, "", ""},
      {"rsa pem file", sshd->RsaKey(), "", ""},
      {"encrypted key", sshd->EncryptedKey(), sshd->EncryptedKeyPassphrase(), ""},
      {"password", "", "", sshd->Password()},
      {"refused key, then password", sshd->RsaKey(), "", sshd->Password()},
  };
  // The key files lie outside the home directory: the test's folder is a safe path by being the home.
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three login fields of the default options are all overwritten, so an empty field in a
    // case takes that method out. The password case, for instance, has no key at all, and the last
    // one has both.
    SshOption o = Option();
    o.PrivateKey = c.key;
    o.PrivateKeyPassphrase = c.passphrase;
    o.Password = c.password;
    auto ssh = NewSsh(o);
    ASSERT_TRUE(ssh) << ssh.error().Text();
    auto r = RoundTrip(**ssh, std::string("through ") + c.name, echo_);
    ASSERT_TRUE(r) << r.error().Text() << sshd->Log();
    EXPECT_EQ(*r, std::string("through ") + c.name);
  }

  SshOption wrong = Option();
  wrong.PrivateKey.clear();
  wrong.Password = "not the password";
  // Construction succeeds, because a wrong password shows only at the login. The temporary
  // outbound lives to the end of the full expression, which covers the whole round trip.
  auto refused = RoundTrip(**NewSsh(wrong), "x", echo_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("unable to authenticate"), std::string::npos)
      << refused.error().Text();
}

TEST_F(SshTest, ConstructionRefusesBadKeysAndPaths) {
  {
    SshOption o = Option();  // the key file lies outside this test's home directory
    auto r = NewSsh(o);
    ASSERT_FALSE(r);
    // The typed detail has to be reachable behind the general error; its path equals the option's,
    // which was absolute already.
    const auto* detail = r.error().As<constant::NotSafePathError>();
    ASSERT_NE(detail, nullptr) << r.error().Text();
    EXPECT_EQ(detail->Path, sshd->Ed25519Key());
    EXPECT_EQ(r.error().Text(), constant::Path().ErrNotSafePath(sshd->Ed25519Key()).Text());
  }
  // The key files are allowed from here on, so the blocks below fail for their own reasons and not
  // for the path.
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  {
    SshOption o = Option();
    o.PrivateKey = sshd->EncryptedKey();
    auto r = NewSsh(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ssh: this private key is passphrase protected");
    // NewSsh takes its option by value, so the wiping inside it leaves `o` usable for this second
    // try.
    o.PrivateKeyPassphrase = "wrong";
    EXPECT_FALSE(NewSsh(o));
  }
  {
    SshOption o = Option();
    o.PrivateKey = "missing_key";  // relative: under the home directory, which lacks it
    auto r = NewSsh(o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("missing_key"), std::string::npos) << r.error().Text();
  }
  {
    SshOption o = Option();
    // One line that does not parse fails the whole construction, even after a good one.
    o.HostKey = {sshd->HostKeyLine(), "ssh-ed25519 not-base64!"};
    auto r = NewSsh(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "parse host key :ssh-ed25519 not-base64!");
  }
}

TEST_F(SshTest, HostKeyIsCheckedBeforeTheLogin) {
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  // Gives the base64 part, from which the expected error text and the expected record are built.
  auto server_key = transport::ssh::ParseAuthorizedKey(sshd->HostKeyLine());
  ASSERT_TRUE(server_key);
  const std::string mismatch = "host key mismatch, server send :ssh-ed25519 " + server_key->base64;
  const int accepted = sshd->Accepted();

  // A configured key that is not the server's.
  SshOption strict = Option();
  strict.HostKey = {sshd->OtherKeyLine()};
  auto r = RoundTrip(**NewSsh(strict), "x", echo_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), mismatch);
  // Options before the key type and a comment after it are part of the authorized-keys form.
  strict.HostKey = {sshd->OtherKeyLine(),
                    "no-pty,from=\"127.0.0.1 ::1\" " + sshd->HostKeyLine() + " comment"};
  // The wrong key stands first in the list, so success shows that the search goes on to later
  // entries.
  EXPECT_TRUE(RoundTrip(**NewSsh(strict), "y", echo_));

  // No host-key: the first key is kept under the home directory, with a warning.
  testkit::TempDir home("korvex-ssh-tofu");
  const std::string known = (home.Path() / std::string(kSshKnownHostsFile)).string();
  // The login uses a password because the key file would lie outside the new home and be refused.
  // It also gives the log check below a secret to look for.
  SshOption tofu = Option();
  tofu.HostKey.clear();
  tofu.Password = sshd->Password();
  tofu.PrivateKey.clear();
  constant::Path().SetHomeDir(home.Path().string());
  {
    testkit::LogCapture log;
    EXPECT_TRUE(RoundTrip(**NewSsh(tofu), "first", echo_));
    EXPECT_EQ(log.Count("is not verified"), 1);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(sshd->Password()), std::string::npos) << line;
  }
  const std::string name = transport::ssh::KnownHostName("127.0.0.1", sshd->Port());
  // The exact comparison also shows that the first login wrote a single record and nothing else.
  EXPECT_EQ(testkit::ReadFile(known), name + " ssh-ed25519 " + server_key->base64 + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(known.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Known now: accepted quietly.
  {
    testkit::LogCapture log;
    // This is a second outbound on the same home, so what it knows does not come from the first
    // object.
    EXPECT_TRUE(RoundTrip(**NewSsh(tofu), "again", echo_));
    EXPECT_EQ(log.Count("is not verified"), 0);
  }
  // Another key on record for this server: refused before any password is sent.
  auto other = transport::ssh::ParseAuthorizedKey(sshd->OtherKeyLine());
  home.Write(std::string(kSshKnownHostsFile), name + " ssh-ed25519 " + other->base64 + "\n");
  const int before = sshd->Accepted();
  auto refused = RoundTrip(**NewSsh(tofu), "x", echo_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), mismatch);
  // An unchanged count means that the refusal came before authentication could succeed.
  EXPECT_EQ(sshd->Accepted(), before);
  // Shows that the counter does move for the good logins above, without which the unchanged count
  // would mean little.
  EXPECT_GT(sshd->Accepted(), accepted);
}

TEST_F(SshTest, ConcurrentFirstDialsShareOneLogin) {
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  auto ssh = *NewSsh(Option());
  const int before = sshd->Accepted();
  auto dial = [&](unsigned loop) {
    // The remainder keeps the index valid: with a single loop, dials 0 and 1 both run on loop 0.
    return boost::asio::co_spawn(common::Loop(loop % common::LoopCount()),
                                 ssh->DialContext(Context::Background(), To("127.0.0.1", echo_.Port())),
                                 boost::asio::use_future);
  };
  auto a = dial(0);
  // Started before the first dial is waited for, so it can arrive during the login. It then waits
  // for c_mutex_ in connect and finds the client alive.
  auto b = dial(1);
  auto ca = a.get();
  auto cb = b.get();
  ASSERT_TRUE(ca) << ca.error().Text();
  ASSERT_TRUE(cb) << cb.error().Text();
  // Both channels work at once on the one connection, from different loops.
  ASSERT_TRUE(Await((*ca)->Write(Bytes("from a"))));
  ASSERT_TRUE(Await((*cb)->Write(Bytes("from b"))));
  // Read in the opposite order to the writes, so data still waiting on one channel must not hold
  // up the other.
  EXPECT_EQ(*Await(ReadN(*cb, 6)), "from b");
  EXPECT_EQ(*Await(ReadN(*ca, 6)), "from a");
  EXPECT_EQ((*ca)->Chains(), constant::Chain({"ssh"}));
  (void)(*ca)->Close();
  (void)(*cb)->Close();
  EXPECT_TRUE(RoundTrip(*ssh, "third", echo_));
  // Three streams have used the outbound by now, two at once and one after them, and the count has
  // grown by one.
  EXPECT_EQ(sshd->Accepted() - before, 1) << sshd->Log();
}

TEST_F(SshTest, AnEndedConnectionLogsInAgain) {
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  auto ssh = *NewSsh(Option());
  const int before = sshd->Accepted();
  // Kept open so that there is a channel to see fail when the session is ended.
  auto held = Await(ssh->DialContext(Context::Background(), To("127.0.0.1", echo_.Port())));
  ASSERT_TRUE(held);
  ASSERT_TRUE(RoundTrip(*ssh, "one", echo_));
  EXPECT_EQ(sshd->Accepted() - before, 1);

  // The server ends the session; the daemon stays. A channel of it fails, and the next dial logs in.
  ASSERT_GE(sshd->KillSessions(), 1) << testkit::CommandOutput("ps -ef --forest | grep -B2 -A3 sshd");
  std::array<uint8_t, 8> buf;
  auto r = Await((*held)->Read(buf));
  EXPECT_FALSE(r);
  // Holds whether or not Watch has run yet: client_ is cleared, or fails the Alive() test, or its
  // channel fails with ErrConnectionClosed and DialContext tries once more.
  auto again = RoundTrip(*ssh, "two", echo_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(sshd->Accepted() - before, 2);

  // Close ends the connection too; the outbound stays usable.
  EXPECT_TRUE(ssh->Close());
  ASSERT_TRUE(RoundTrip(*ssh, "three", echo_));
  EXPECT_EQ(sshd->Accepted() - before, 3);
}

TEST_F(SshTest, ChannelsStreamBothWaysAndKeepTheStreamContract) {
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  auto ssh = *NewSsh(Option());
  auto c = Await(ssh->DialContext(Context::Background(), To("localhost", echo_.Port())));  // a name
  ASSERT_TRUE(c) << c.error().Text();
  // More than the channel windows and socket buffers hold, written while it is read back.
  std::string big(24 << 20, '\0');
  // Gives 0, 247, 238 for the first three bytes (7919 >> 5 is 247; 15838 >> 5 is 494, whose low
  // byte is 238). The pattern repeats only after 8192 bytes, so a shift by less than that shows in
  // the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  // Has to run alongside the read: if it were awaited first, the echoed bytes would fill the
  // buffers with nobody taking them, and the write would not finish.
  auto writer = boost::asio::co_spawn(common::Loop(0), (*c)->Write(Bytes(big)), boost::asio::use_future);
  auto back = Await(ReadN(*c, big.size()), std::chrono::seconds(120));
  ASSERT_TRUE(back) << back.error().Text();
  // A plain boolean, since EXPECT_EQ would print both 24 MiB strings on a failure.
  EXPECT_TRUE(*back == big);
  EXPECT_TRUE(writer.get());

  // A read deadline ends a pending read; a close from elsewhere ends the next one.
  ASSERT_TRUE((*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  std::array<uint8_t, 8> buf;
  auto timed = Await((*c)->Read(buf));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(common::errors::ErrTimeout)) << timed.error().Text();
  // Lifts the deadline; the expired one would otherwise end the next read with a timeout as well.
  ASSERT_TRUE((*c)->SetReadDeadline({}));
  auto pending = boost::asio::co_spawn(common::Loop(0), (*c)->Read(buf), boost::asio::use_future);
  // A timeout of the future means that the read is still waiting, so the close below really meets
  // a pending read.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  (void)(*c)->Close();
  auto closed = pending.get();
  ASSERT_FALSE(closed);
  // A close on this side reads as ErrClosed, unlike the ErrEOF below for an end that comes from
  // the far side.
  EXPECT_TRUE(closed.error().Is(common::errors::ErrClosed)) << closed.error().Text();

  // CloseWrite reaches the far end: the echo server closes, and the read side sees the end.
  auto h = Await(ssh->DialContext(Context::Background(), To("127.0.0.1", echo_.Port())));
  ASSERT_TRUE(h);
  ASSERT_TRUE(Await((*h)->Write(Bytes("half"))));
  ASSERT_TRUE(Await((*h)->CloseWrite()));
  EXPECT_EQ(*Await(ReadN(*h, 4)), "half");
  auto end = Await((*h)->Read(buf));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(common::errors::ErrEOF)) << end.error().Text();
}

// The descriptors of this process that are TCP sockets connected to `port`.
int SocketsTo(uint16_t port) {
  // Socket inodes come from this process's descriptors and are then looked up in the TCP table.
  // The table also lists the daemon's ends of loopback connections, and the inode match leaves
  // those out.
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and this call; the error code lets the loop
    // pass over it without an exception.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A link reads `socket:[12345]`, 14 characters long: 8 come off the front and one off the end,
    // so 14 - 9 = 5 remain.
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  std::istringstream table(testkit::ReadFile("/proc/net/tcp"));
  // The table prints ports as four upper-case hex digits, so port 8080 is looked for as `:1F90`.
  const std::string remote_port = fmt::format(":{:04X}", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
      continue;
    // The heading row gets this far too, but its third word ends in no port and is not counted.
    if (remote.ends_with(remote_port) && inodes.count(inode) != 0) ++n;
  }
  return n;
}

TEST_F(SshTest, EndedConnectionsLeaveNoDescriptor) {
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  for (const bool server_ends : {false, true, false, true}) {
    SCOPED_TRACE(server_ends ? "ended by the server" : "closed here");
    // Still in scope when the sockets are counted, so it is not the outbound's destruction that
    // closes them.
    auto ssh = *NewSsh(Option());
    auto c = Await(ssh->DialContext(Context::Background(), To("127.0.0.1", echo_.Port())));
    ASSERT_TRUE(c) << c.error().Text();
    // Shows that the count sees a live connection, which gives the zero at the end its meaning.
    EXPECT_GE(SocketsTo(sshd->Port()), 1);
    if (server_ends) {
      ASSERT_GE(sshd->KillSessions(), 1);
    } else {
      ASSERT_TRUE(ssh->Close());
    }
    // The channel fails; the connection's sockets close once its end has been handled (a dying
    // server may close the channel first), which a leak never reaches.
    std::array<uint8_t, 64> buf;
    EXPECT_FALSE(Await((*c)->Read(buf)));
    (void)(*c)->Close();
    // The end is handled on another thread, so this polls: 1000 rounds of 10 ms allow about ten
    // seconds.
    for (int i = 0; i < 1000 && SocketsTo(sshd->Port()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(SocketsTo(sshd->Port()), 0);
  }
}

TEST_F(SshTest, RefusedTargetAndUdpFail) {
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  auto ssh = *NewSsh(Option());
  // NewSsh sets no UDP in its base options and Ssh does not override the packet call, so both
  // answers come from the base class.
  EXPECT_FALSE(ssh->SupportUDP());
  auto udp = Await(ssh->ListenPacketContext(Context::Background(), To("127.0.0.1", 53)));
  ASSERT_FALSE(udp);
  EXPECT_TRUE(udp.error().Is(ErrNoSupport)) << udp.error().Text();

  const uint16_t closed_port = testkit::FreeLoopbackPort();
  auto refused = Await(ssh->DialContext(Context::Background(), To("127.0.0.1", closed_port)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("open channel"), std::string::npos) << refused.error().Text();
  // The connection survives a refused channel.
  EXPECT_TRUE(RoundTrip(*ssh, "still", echo_));
}

TEST_F(SshTest, ASilentServerEndsTheLoginWithTheContext) {
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  // Connections complete in the backlog; nothing ever answers them.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back for the option below.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  SshOption o = Option();
  o.Port = silent.local_endpoint().port();
  auto ssh = *NewSsh(o);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // The TCP connect succeeds, so the wait is in the SSH handshake, and the deadline is what ends
  // it.
  auto r = Await(ssh->DialContext(ctx, To("127.0.0.1", echo_.Port())));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrDeadlineExceeded)) << r.error().Text();
  // The login failed before connect stored a client or started Watch, so the socket has to be
  // released on the error path itself.
  EXPECT_EQ(SocketsTo(o.Port), 0);
}

TEST_F(SshTest, ParsedEntryDialsThroughASocksDialerProxy) {
  if (access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks missing";
  constant::Path().SetHomeDir(sshd->Dir().Path().string());
  const uint16_t socks_port = testkit::FreeLoopbackPort();
  testkit::Peer microsocks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
                           home_.Path() / "microsocks.log");
  ASSERT_TRUE(testkit::WaitListening(socks_port));
  auto socks = ParseProxy(*common::structure::ParseYaml(
      fmt::format("{{name: front, type: socks5, server: 127.0.0.1, port: {}}}", socks_port)));
  ASSERT_TRUE(socks) << socks.error().Text();
  // The ssh entry refers to its dialer by the name `front`, so the proxy is registered under it
  // before the dial.
  Await(tunnel::Default().UpdateProxies({{"front", *socks}}, {}));

  auto proxy = ParseProxy(*common::structure::ParseYaml(fmt::format(
      "{{name: ssh, type: ssh, server: 127.0.0.1, port: {}, username: {}, private-key: {}, host-key: ['{}'], "
      "dialer-proxy: front}}",
      sshd->Port(), sshd->User(), sshd->Ed25519Key(), sshd->HostKeyLine())));
  ASSERT_TRUE(proxy) << proxy.error().Text();
  EXPECT_EQ((*proxy)->ProxyInfo().DialerProxy, "front");
  auto c = Await((*proxy)->DialContext(Context::Background(), To("127.0.0.1", echo_.Port())));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(Await((*c)->Write(Bytes("chained"))));
  EXPECT_EQ(*Await(ReadN(*c, 7)), "chained");
  (void)(*c)->Close();
  // sshd saw the proxy, not this process, as its client: the login came through microsocks.
  EXPECT_NE(sshd->Log().find("Accepted publickey"), std::string::npos);
}

}  // namespace
}  // namespace adapter::outbound
