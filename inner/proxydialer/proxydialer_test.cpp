/*
 * Exercises the dialers against in-memory pipes, a loopback UDP socket and small fakes, so no
 * outside network is needed. RunTask drives each coroutine to its end, and a read that must run
 * beside a write is spawned first. The pipe proxy passes the far pipe ends and the metadata it
 * received back through shared vectors, where the tests inspect them. Other fakes replace the
 * inner dialer to force failures or record arguments.
 */
#include "inner/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include "common/net/pipe.h"
#include "common/net/udp_conn.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace inner::proxydialer {
namespace {

using tunnel::testutil::ChainConn;
using tunnel::testutil::FakeProxy;
using tunnel::testutil::RunTask;

// A view without a copy: the text must outlive its use, as string literals do.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each dial appends one entry to both vectors, so index 0 in each belongs to the first dial. The
// lambda shares ownership of the vectors, which keeps them valid as long as the proxy can be
// dialed.
std::shared_ptr<FakeProxy> PipeProxy(std::string name,
                                     std::shared_ptr<std::vector<common::net::ConnPtr>> peers,
                                     std::shared_ptr<std::vector<constant::MetadataPtr>> seen) {
  auto p = std::make_shared<FakeProxy>(name);
  p->dial = [peers, seen, name](Context, constant::MetadataPtr m) -> Task<Result<constant::ConnPtr>> {
    seen->push_back(m);
    auto [a, b] = common::net::Pipe();
    peers->push_back(b);
    co_return std::make_shared<ChainConn>(a, name);
  };
  return p;
}

TEST(ProxyDialer, TrackedButCountsIntoNoTotal) {
  // Declared before the dialer, which keeps a raw pointer to it, so it is destroyed after the
  // dialer.
  tunnel::statistic::Manager manager;
  auto peers = std::make_shared<std::vector<common::net::ConnPtr>>();
  auto seen = std::make_shared<std::vector<constant::MetadataPtr>>();
  auto d = New(PipeProxy("p", peers, seen), true, &manager);
  auto c = RunTask(d->DialContext(Context::Background(), "tcp", "example.com:443"));
  ASSERT_TRUE(c);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0]->Type, constant::Type::Inner);
  EXPECT_EQ((*seen)[0]->Host, "example.com");
  EXPECT_EQ((*seen)[0]->DstPort, 443);
  // Takes the pipe end as a parameter rather than a capture, so the coroutine frame owns it.
  auto reader = [](common::net::ConnPtr p) -> Task<void> {
    std::array<uint8_t, 8> b;
    (void)co_await p->Read(b);
  };
  // Started before the write, so the three bytes have a reader at the far end.
  common::Spawn(reader((*peers)[0]));
  ASSERT_TRUE(RunTask((*c)->Write(Bytes("abc"))));
  auto snap = manager.Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  // The connection's own counter moves while the manager's total below does not.
  EXPECT_EQ(snap.Connections[0]->Info().UploadTotal.load(), 3);
  EXPECT_EQ(manager.Total(), (std::pair<int64_t, int64_t>{0, 0}));
  (void)(*c)->Close();
  EXPECT_TRUE(manager.Snapshot().Connections.empty());
  // The fake proxy accepts every dial, so this failure can only come from parsing an address that
  // has no port.
  EXPECT_FALSE(RunTask(d->DialContext(Context::Background(), "tcp", "no-port")));
}

TEST(ProxyDialer, UdpNetworkWritesToTheAddress) {
  // Port 0 lets the system pick a free port, which is read back from the socket below.
  auto server = *common::net::UDPConn::Listen(common::CurrentLoop().get_executor(),
                                              common::AddrPort(common::IP::V4(127, 0, 0, 1), 0));
  const auto port = server->LocalAddr().ToAddrPort()->Port();
  tunnel::statistic::Manager manager;
  // Statistics are off, so the manager given here is not used.
  auto d = New(tunnel::testutil::NewDirect(), false, &manager);
  auto c = RunTask(d->DialContext(Context::Background(), "udp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(RunTask((*c)->Write(Bytes("ping"))));
  std::array<uint8_t, 16> buf;
  auto r = RunTask(server->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r->n), "ping");
  (void)(*c)->Close();
  (void)server->Close();
}

TEST(ProxyDialer, ByNameFollowsTheCurrentTable) {
  // The manager and tunnel are never deleted, so nothing that still refers to them after the test
  // body is left dangling.
  static auto* manager = new tunnel::statistic::Manager;
  tunnel::Options o;
  o.manager = manager;
  static auto* t = new tunnel::Tunnel(o);
  auto peers = std::make_shared<std::vector<common::net::ConnPtr>>();
  auto seen = std::make_shared<std::vector<constant::MetadataPtr>>();
  RunTask(t->UpdateProxies({{"p", PipeProxy("p", peers, seen)}}, {}));
  auto d = NewByName("p", t);
  auto c = RunTask(d->DialContext(Context::Background(), "tcp", "1.2.3.4:80"));
  ASSERT_TRUE(c);
  EXPECT_EQ(manager->Snapshot().Connections.size(), 1u);  // with statistics
  (void)(*c)->Close();
  // The same dialer, made while "p" existed, must now fail: this shows that the lookup happens per
  // call and not once at creation.
  RunTask(t->UpdateProxies({}, {}));
  auto gone = RunTask(d->DialContext(Context::Background(), "tcp", "1.2.3.4:80"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "proxyName[p] not found");
}

// `calls` rises on each attempt, successful or not, which lets a test tell whether the inner
// dialer was reached. `fail` governs DialContext; ListenPacket fails regardless.
class FailingDialer final : public constant::Dialer {
 public:
  bool fail = true;
  int calls = 0;
  Task<Result<common::net::ConnPtr>> DialContext(Context, std::string, std::string) override {
    ++calls;
    if (fail) co_return common::Fail(common::errors::ErrTimeout);
    co_return common::net::Pipe().first;
  }
  Task<Result<common::net::PacketConnPtr>> ListenPacket(Context, std::string, std::string,
                                                        common::AddrPort) override {
    ++calls;
    co_return common::Fail(common::errors::ErrTimeout);
  }
};

// After more than 10 failures every dial first waits the back-off: a context that has already ended
// then fails the dial without reaching the inner dialer; one success ends the waiting.
TEST(SlowDownDialer, WaitsAfterElevenFailures) {
  auto inner = std::make_shared<FailingDialer>();
  auto sd = component::slowdown::NewSlowDown();
  SlowDownDialer d(inner, sd);
  // A context that has already ended reveals a back-off wait without having to sit through it.
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Ten failures are not yet more than ten, so the eleventh dial also runs without waiting; the
  // twelfth is the first to wait.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(RunTask(d.DialContext(Context::Background(), "tcp", "a:1")));
  EXPECT_EQ(sd->ErrTimes(), 11);
  EXPECT_EQ(inner->calls, 11);
  auto r = RunTask(d.DialContext(done, "tcp", "a:1"));
  ASSERT_FALSE(r);
  // The inner dialer would have failed with ErrTimeout, so ErrCanceled shows that the wait ended
  // the dial.
  EXPECT_TRUE(r.error().Is(common::errors::ErrCanceled));
  EXPECT_EQ(inner->calls, 11);
  inner->fail = false;
  EXPECT_TRUE(RunTask(d.DialContext(Context::Background(), "tcp", "a:1")));  // waits one back-off first
  EXPECT_EQ(sd->ErrTimes(), 0);
  // The fake ignores its context, so this dial succeeds with an ended one as long as no wait comes
  // first.
  EXPECT_TRUE(RunTask(d.DialContext(done, "tcp", "a:1")));  // no wait any more
}

TEST(LibraryDialer, PassesTheDestinationText) {
  // Fails on purpose after storing its arguments: the tests look at what was passed and discard
  // the results.
  struct Recorder final : constant::Dialer {
    std::string address;
    common::AddrPort remote;
    Task<Result<common::net::ConnPtr>> DialContext(Context, std::string, std::string a) override {
      address = a;
      co_return common::Fail("recorded");
    }
    Task<Result<common::net::PacketConnPtr>> ListenPacket(Context, std::string, std::string,
                                                          common::AddrPort r) override {
      remote = r;
      co_return common::Fail("recorded");
    }
  };
  auto rec = std::make_shared<Recorder>();
  auto d = NewLibraryDialer(rec);
  (void)RunTask(
      d->DialContext(Context::Background(), "tcp", common::net::Socksaddr::Parse("2001:db8::1", 443)));
  // The brackets keep the port apart from the colons of the IPv6 address.
  EXPECT_EQ(rec->address, "[2001:db8::1]:443");
  (void)RunTask(d->DialContext(Context::Background(), "tcp", common::net::Socksaddr::FromFqdn("a.test", 80)));
  EXPECT_EQ(rec->address, "a.test:80");
  (void)RunTask(d->ListenPacket(Context::Background(), common::net::Socksaddr::Parse("10.0.0.1", 53)));
  // For packets the destination arrives as `remote`, not as text.
  EXPECT_EQ(rec->remote.Port(), 53);
}

}  // namespace
}  // namespace inner::proxydialer
