// The engine's kcptun client against its own server on loopback: slots in turn, re-dialling a slot
// whose session ended, expiry and the scavenger on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/net/udp_conn.h"
#include "test/kit/clock.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "transport/kcptun/client.h"
#include "transport/kcptun/server.h"

namespace transport::kcptun {
namespace {

using common::net::ConnPtr;
using common::net::Task;

Task<void> Echo(ConnPtr c) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    auto w = co_await c->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) break;
  }
  (void)c->Close();
}

Config Fast(int conn = 1) {
  Config c;
  c.Key = "test key";
  c.Mode = "fast3";
  c.Conn = conn;
  return c;
}

// An echoing server on a loopback socket, and a dial function towards it that keeps every socket it
// handed out.
class Fixture {
 public:
  explicit Fixture(Config config) {
    server_pc_ =
        common::net::UDPConn::Listen(pool.Executor(), common::AddrPort::Parse("127.0.0.1:0").value()).value();
    auto server = Server::NewServer(config).value();
    served_ = pool.Spawn(Serve(std::move(server), server_pc_));
  }
  ~Fixture() {
    (void)server_pc_->Close();
    served_.wait();
    for (auto& pc : sockets) (void)pc->Close();
  }

  DialFunc Dial() {
    return [this](common::Context) -> Task<common::Result<PacketDial>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto pc = common::net::UDPConn::Listen(ex, common::AddrPort::Parse("127.0.0.1:0").value());
      if (!pc) co_return common::Fail(pc.error());
      std::lock_guard l(mu);
      sockets.push_back(*pc);
      co_return PacketDial{*pc, server_pc_->LocalAddr().Endpoint()};
    };
  }
  size_t Dials() {
    std::lock_guard l(mu);
    return sockets.size();
  }

  // Opens a stream and checks it echoes.
  ConnPtr Open(Client& client, const std::string& text = "ping") {
    auto s = pool.Run(client.OpenStream(common::Context::Background(), Dial()));
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    EXPECT_TRUE(pool.Run(testkit::WriteText(*s, text)));
    EXPECT_EQ(pool.Run(testkit::contract::ReadExactly(*s, text.size())).value_or(""), text);
    return *s;
  }

  testkit::TaskPool pool;
  std::mutex mu;
  std::vector<std::shared_ptr<common::net::UDPConn>> sockets;

 private:
  static Task<common::Result<void>> Serve(std::unique_ptr<Server> s, common::net::PacketConnPtr pc) {
    co_return co_await s->Serve(std::move(pc), Echo);
  }
  std::shared_ptr<common::net::UDPConn> server_pc_;
  std::future<common::Result<void>> served_;
};

TEST(KcptunClient, SlotsInTurnAndRedialOfAnEndedSession) {
  Fixture f(Fast(3));
  auto client = Client::NewClient(Fast(3)).value();
  std::vector<ConnPtr> streams;
  for (int i = 0; i < 6; ++i) streams.push_back(f.Open(*client, "stream " + std::to_string(i)));
  // Streams 1 to 6 took slots 0, 1, 2, 0, 1, 2: three sessions, each local port used twice.
  EXPECT_EQ(f.Dials(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(streams[i]->LocalAddr(), streams[i + 3]->LocalAddr());
  EXPECT_NE(streams[0]->LocalAddr(), streams[1]->LocalAddr());

  // The first session's socket fails: its streams end, and slot 0 is dialled again on its turn.
  (void)f.sockets[0]->Close();
  std::vector<uint8_t> buf(8);
  EXPECT_FALSE(f.pool.Run(streams[0]->Read(buf)));
  auto again = f.Open(*client, "again");
  EXPECT_EQ(f.Dials(), 4u);
  // Slots 1 and 2 keep their sessions.
  f.Open(*client);
  f.Open(*client);
  EXPECT_EQ(f.Dials(), 4u);
  client->Close();
}

TEST(KcptunClient, ExpiredSessionServesItsStreamsUntilTheScavengerClosesIt) {
  Config config = Fast();
  config.AutoExpire = 30;
  config.ScavengeTTL = 10;
  Fixture f(config);
  testkit::ManualClock<std::chrono::steady_clock> clock;
  auto client = Client::NewClient(config, clock.Fn()).value();
  auto old_stream = f.Open(*client, "first");
  EXPECT_EQ(f.Dials(), 1u);

  clock.Advance(std::chrono::seconds(31));  // past the expiry: the next stream dials anew
  auto fresh = f.Open(*client, "second");
  EXPECT_EQ(f.Dials(), 2u);
  EXPECT_EQ(client->Scavenging(), 2u);

  clock.Advance(std::chrono::seconds(8));  // T + 39, before expiry + ttl
  client->Scavenge();
  EXPECT_EQ(client->Scavenging(), 2u);
  EXPECT_TRUE(f.pool.Run(testkit::WriteText(old_stream, "still")));
  EXPECT_EQ(f.pool.Run(testkit::contract::ReadExactly(old_stream, 5)).value_or(""), "still");

  clock.Advance(std::chrono::seconds(2));  // T + 41: the old session goes, the new one stays
  client->Scavenge();
  EXPECT_EQ(client->Scavenging(), 1u);
  std::vector<uint8_t> buf(8);
  EXPECT_FALSE(f.pool.Run(old_stream->Read(buf)));
  EXPECT_TRUE(f.pool.Run(testkit::WriteText(fresh, "alive")));
  EXPECT_EQ(f.pool.Run(testkit::contract::ReadExactly(fresh, 5)).value_or(""), "alive");

  // A session that ended by itself is dropped from the list without a close.
  (void)f.sockets[1]->Close();
  EXPECT_FALSE(f.pool.Run(fresh->Read(buf)));
  client->Scavenge();
  EXPECT_EQ(client->Scavenging(), 0u);
  client->Close();
}

TEST(KcptunClient, DialFailureLeavesTheSlotEmpty) {
  auto client = Client::NewClient(Fast()).value();
  testkit::TaskPool pool;
  int dials = 0;
  DialFunc failing = [&dials](common::Context) -> Task<common::Result<PacketDial>> {
    ++dials;
    co_return common::Fail("no route");
  };
  for (int i = 0; i < 2; ++i) {
    auto s = pool.Run(client->OpenStream(common::Context::Background(), failing));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "no route");
  }
  EXPECT_EQ(dials, 2);
}

TEST(KcptunClient, RefusesCryptNamesItDoesNotBuild) {
  Config c;
  c.Crypt = "aes-128-gcm";
  EXPECT_FALSE(Client::NewClient(c));
  c.Crypt = "sm4";  // unknown names run AES-256
  auto client = Client::NewClient(c);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->Settings().Crypt, "aes");
}

}  // namespace
}  // namespace transport::kcptun
