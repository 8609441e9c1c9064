#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "test/kit/conn_contract.h"
#include "transport/vless/encryption/common_conn.h"
#include "transport/vless/encryption/encryption_testutil.h"
#include "transport/vless/encryption/hello.h"
#include "transport/vless/encryption/instance.h"

namespace transport::vless::encryption {
namespace {

using namespace testutil;
using common::Fail;
using namespace boost::asio::experimental::awaitable_operators;

struct Outcome {
  Result<std::shared_ptr<CommonConn>> client = Fail("not run");
  Result<std::shared_ptr<CommonConn>> server = Fail("not run");
  Result<void> client_io = Fail("not run");
  Result<void> server_io = Fail("not run");
  std::shared_ptr<RecordingConn> client_wire, server_wire;
};

Task<Result<void>> ClientSide(std::shared_ptr<ClientInstance> inst, std::shared_ptr<RecordingConn> wire,
                              size_t up, Result<std::shared_ptr<CommonConn>>* out) {
  *out = co_await inst->Handshake(wire);
  if (!*out) {
    (void)wire->Close();
    co_return Fail(out->error());
  }
  auto c = **out;
  if (up == 0) co_return Result<void>{};
  const auto data = Pattern(up);
  auto w = co_await c->Write(data);
  if (!w) co_return Fail(w.error());
  std::vector<uint8_t> back(up);
  auto r = co_await ReadFull(*c, back);
  if (!r) co_return r;
  if (back != data) co_return Fail("echo differs");
  co_return Result<void>{};
}

Task<Result<void>> ServerSide(std::shared_ptr<ServerInstance> inst, std::shared_ptr<RecordingConn> wire,
                              size_t up, Result<std::shared_ptr<CommonConn>>* out) {
  *out = co_await inst->Handshake(wire);
  if (!*out) {
    (void)wire->Close();  // as the listener drops it
    co_return Fail(out->error());
  }
  auto c = **out;
  if (up == 0) co_return Result<void>{};
  std::vector<uint8_t> in(up);
  auto r = co_await ReadFull(*c, in);
  if (!r) co_return r;
  auto w = co_await c->Write(in);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

class EncryptionHandshake : public ::testing::Test {
 protected:
  std::shared_ptr<ClientInstance> Client(const std::string& mode, const std::string& rtt,
                                         const std::vector<KeyPair>& keys, const std::string& padding = "") {
    auto c = NewClient(Text(mode, rtt, keys, false, padding));
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  std::shared_ptr<ServerInstance> Server(const std::string& mode, const std::string& life,
                                         const std::vector<KeyPair>& keys, const std::string& padding = "") {
    auto s = NewServer(Text(mode, life, keys, true, padding), purge_io_.get_executor());
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }

  // One connection over loopback TCP: both handshakes, then `up` bytes echoed by the server.
  Outcome Connect(std::shared_ptr<ClientInstance> c, std::shared_ptr<ServerInstance> s, size_t up) {
    auto [a, b] = testkit::ConnPair(io_);
    Outcome o;
    o.client_wire = std::make_shared<RecordingConn>(a);
    o.server_wire = std::make_shared<RecordingConn>(b);
    auto [ci, si] = RunBoth(io_, ClientSide(c, o.client_wire, up, &o.client),
                            ServerSide(s, o.server_wire, up, &o.server));
    o.client_io = ci;
    o.server_io = si;
    return o;
  }

  // Sends raw bytes to a server handshake and returns its outcome.
  Result<std::shared_ptr<CommonConn>> ServerGets(std::shared_ptr<ServerInstance> s,
                                                 std::vector<uint8_t> bytes,
                                                 std::vector<uint8_t>* sink = nullptr) {
    auto [a, b] = testkit::ConnPair(io_);
    auto send = [](ConnPtr a, std::vector<uint8_t> bytes) -> Task<Result<size_t>> {
      auto w = co_await a->Write(bytes);
      (void)co_await a->CloseWrite();
      co_return w;
    };
    auto serve = [](std::shared_ptr<ServerInstance> s, ConnPtr b,
                    std::vector<uint8_t>* sink) -> Task<Result<std::shared_ptr<CommonConn>>> {
      auto r = co_await s->Handshake(b, sink);
      (void)b->Close();
      co_return r;
    };
    auto [w, r] = RunBoth(io_, send(a, std::move(bytes)), serve(s, b, sink));
    (void)a->Close();
    EXPECT_TRUE(w);
    return r;
  }

  boost::asio::io_context purge_io_;  // never run: no purge timer keeps a test waiting
  boost::asio::io_context io_;
};

TEST_F(EncryptionHandshake, FullHandshakeEchoesInEveryModeAndHopChain) {
  const auto x1 = X25519Key(), x2 = X25519Key(), m1 = MlKemKey();
  struct Case {
    const char* mode;
    std::vector<KeyPair> keys;
  };
  const Case cases[] = {
      {"native", {x1}}, {"xorpub", {x1}},     {"random", {x1}},         {"native", {m1}},
      {"random", {m1}}, {"xorpub", {x1, m1}}, {"random", {m1, x1, x2}}, {"native", {x2, x1}},
  };
  for (const auto& c : cases) {
    auto o = Connect(Client(c.mode, "1rtt", c.keys), Server(c.mode, "0", c.keys), 300 * 1024 + 7);
    ASSERT_TRUE(o.client) << c.mode << " " << c.keys.size() << ": " << o.client.error().Text();
    ASSERT_TRUE(o.server) << c.mode << " " << c.keys.size() << ": " << o.server.error().Text();
    EXPECT_TRUE(o.client_io) << o.client_io.error().Text();
    EXPECT_TRUE(o.server_io) << o.server_io.error().Text();
  }
}

Task<Result<void>> Pump(std::shared_ptr<CommonConn> c, size_t n, uint8_t seed) {
  const auto data = Pattern(n, seed);
  for (size_t off = 0; off < n;) {
    const size_t step = std::min<size_t>(n - off, 3000 + off % 70000);
    auto w = co_await c->Write(std::span(data).subspan(off, step));
    if (!w) co_return Fail(w.error());
    off += step;
  }
  co_return Result<void>{};
}

Task<Result<void>> Drain(std::shared_ptr<CommonConn> c, size_t n, uint8_t seed) {
  const auto want = Pattern(n, seed);
  std::vector<uint8_t> got(n);
  auto r = co_await ReadFull(*c, got);
  if (!r) co_return r;
  if (got != want) co_return Fail("stream differs");
  co_return Result<void>{};
}

// One end of a full-duplex run: its handshake, then writing `n` bytes while reading the peer's `n`.
template <typename Handshake>
Task<Result<void>> Duplex(Handshake handshake, size_t n, uint8_t out_seed, uint8_t in_seed) {
  auto c = co_await std::move(handshake);
  if (!c) co_return Fail(c.error());
  auto pump = Pump(*c, n, out_seed);
  auto drain = Drain(*c, n, in_seed);
  auto [w, r] = co_await (std::move(pump) && std::move(drain));
  if (!w) co_return w;
  co_return r;
}

TEST_F(EncryptionHandshake, BothDirectionsAtOnce) {
  // Both ends write 8 MiB in uneven pieces while they read the other's: reads and writes of each
  // stream run at the same time, through the header masks, after a full handshake and with a ticket.
  const auto x = X25519Key(), m = MlKemKey();
  auto client = Client("random", "0rtt", {x, m});
  auto server = Server("random", "300-600", {x, m});
  constexpr size_t kBytes = 8 << 20;
  for (int round = 0; round < 2; ++round) {
    auto [a, b] = testkit::ConnPair(io_);
    auto [c, s] =
        RunBoth(io_, Duplex(client->Handshake(a), kBytes, 1, 2), Duplex(server->Handshake(b), kBytes, 2, 1));
    EXPECT_TRUE(c) << round << ": " << c.error().Text();
    EXPECT_TRUE(s) << round << ": " << s.error().Text();
  }
  EXPECT_TRUE(ClientInstancePeer::HasTicket(*client));
}

TEST_F(EncryptionHandshake, HelloAndRecordSizes) {
  const auto x = X25519Key(), m = MlKemKey();
  // Fixed padding of 100 bytes in one segment, then 100 + 50 in two segments with a 5 ms pause.
  struct Case {
    std::vector<KeyPair> keys;
    std::string padding;
    std::vector<size_t> client_hello;
    std::vector<size_t> server_hello;
  };
  const Case cases[] = {
      {{x}, "100-100-100", {1266 + 32 + 100}, {1168 + 100}},
      {{m}, "100-100-100", {1266 + 1088 + 100}, {1168 + 100}},
      {{x, m}, "100-100-100.100-5-5.100-50-50", {1266 + 1152 + 100, 50}, {1168 + 100, 50}},
  };
  for (const auto& c : cases) {
    auto o = Connect(Client("native", "0rtt", c.keys, c.padding), Server("native", "600s", c.keys, c.padding),
                     1000);
    ASSERT_TRUE(o.client_io) << o.client_io.error().Text();
    auto cw = o.client_wire->Writes();
    auto sw = o.server_wire->Writes();
    // Hello segments, then the padding the client still owes (none here beyond its hello), then one
    // record of 1000 bytes each way.
    ASSERT_EQ(cw.size(), c.client_hello.size() + 1);
    for (size_t i = 0; i < c.client_hello.size(); ++i) EXPECT_EQ(cw[i].size(), c.client_hello[i]);
    EXPECT_EQ(cw.back().size(), 5u + 1000 + 16);
    ASSERT_EQ(sw.size(), c.server_hello.size() + 1);
    for (size_t i = 0; i < c.server_hello.size(); ++i) EXPECT_EQ(sw[i].size(), c.server_hello[i]);
    EXPECT_EQ(sw.back().size(), 5u + 1000 + 16);
  }

  // The built-in shape: 1298 + T bytes for one X25519 key, T from 111 to 1110 + 3332.
  for (int i = 0; i < 5; ++i) {
    auto o = Connect(Client("native", "1rtt", {x}), Server("native", "0", {x}), 0);
    ASSERT_TRUE(o.server) << o.server.error().Text();
    const size_t hello = o.client_wire->BytesWritten();
    EXPECT_GE(hello, 1298u + 111);
    EXPECT_LE(hello, 1298u + 1110 + 3332);
    const size_t server_hello = o.server_wire->BytesWritten();
    EXPECT_GE(server_hello, 1168u + 111);
    EXPECT_LE(server_hello, 1168u + 1110 + 3332);
  }
}

TEST_F(EncryptionHandshake, ZeroRTTTicketsReplayAndNewHandshake) {
  const auto x = X25519Key();
  for (const char* mode : {"native", "random"}) {
    auto client = Client(mode, "0rtt", {x});
    auto server = Server(mode, "600s", {x});
    auto first = Connect(client, server, 1000);
    ASSERT_TRUE(first.client_io) << first.client_io.error().Text();
    EXPECT_TRUE(ClientInstancePeer::HasTicket(*client));

    EXPECT_FALSE((*first.client)->NeedHandshake());

    // With the ticket: the hello (66 + 32 bytes) goes out in one write with the first record, and the
    // server's 16-byte random in front of its first record.
    auto second = Connect(client, server, 1000);
    EXPECT_FALSE((*second.client)->NeedHandshake());  // the hello went out with the first write
    ASSERT_TRUE(second.client_io) << mode << ": " << second.client_io.error().Text();
    auto cw = second.client_wire->Writes();
    ASSERT_EQ(cw.size(), 1u);
    EXPECT_EQ(cw[0].size(), 66u + 32 + 5 + 1000 + 16);
    auto sw = second.server_wire->Writes();
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].size(), 16u + 5 + 1000 + 16);

    // The same ticket with a new hop secret is fine; the same bytes again are a replay.
    auto third = Connect(client, server, 10);
    EXPECT_TRUE(third.client_io) << third.client_io.error().Text();
    {
      auto [a, b] = testkit::ConnPair(io_);
      auto pending = testkit::RunTask(io_, client->Handshake(a));
      ASSERT_TRUE(pending);
      EXPECT_TRUE((*pending)->NeedHandshake());  // nothing sent yet
    }
    auto replay = ServerGets(server, cw[0]);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().Text(), "replay detected");

    // Another server with the same keys does not know the ticket: it answers with random bytes and
    // the client learns on its first read that a new handshake is needed.
    auto other = Server(mode, "600s", {x});
    auto stale = Connect(client, other, 10);
    ASSERT_FALSE(stale.server);
    EXPECT_EQ(stale.server.error().Text(), "expired ticket");
    ASSERT_FALSE(stale.client_io);
    EXPECT_EQ(stale.client_io.error().Text(), "new handshake needed") << mode;
    EXPECT_FALSE(ClientInstancePeer::HasTicket(*client));
    auto reply = stale.server_wire->Writes();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_GE(reply[0].size(), 1279u);
    EXPECT_LE(reply[0].size(), 2278u);
    EXPECT_FALSE(IsValidHeader(std::span<const uint8_t, 5>(reply[0].data(), 5)));
    EXPECT_FALSE(IsValidHeader(std::span<const uint8_t, 5>(reply[0].data() + 16, 5)));

    // So the next connection makes a full handshake, and gets a ticket of the new server.
    auto fresh = Connect(client, other, 10);
    EXPECT_TRUE(fresh.client_io) << fresh.client_io.error().Text();
    EXPECT_GT(fresh.client_wire->Writes().size(), 1u);
    EXPECT_TRUE(ClientInstancePeer::HasTicket(*client));
  }
}

TEST_F(EncryptionHandshake, ZeroRTTOffOnTheServer) {
  const auto x = X25519Key();
  auto client = Client("native", "0rtt", {x});
  auto off = Server("native", "0", {x});
  // Tickets of a server without 0-RTT have lifetime 0: the client keeps none.
  auto o = Connect(client, off, 10);
  ASSERT_TRUE(o.client_io) << o.client_io.error().Text();
  EXPECT_FALSE(ClientInstancePeer::HasTicket(*client));
  // A ticket from elsewhere is refused.
  ASSERT_TRUE(Connect(client, Server("native", "600", {x}), 10).client_io);
  ASSERT_TRUE(ClientInstancePeer::HasTicket(*client));
  auto refused = Connect(client, off, 10);
  ASSERT_FALSE(refused.server);
  EXPECT_EQ(refused.server.error().Text(), "0-RTT is not allowed");
  // The server ended the stream before any record: the client gives the ticket up, so the next
  // connection makes a full handshake instead of failing the same way until the ticket expires.
  EXPECT_FALSE(refused.client_io);
  EXPECT_FALSE(ClientInstancePeer::HasTicket(*client));
  EXPECT_TRUE(Connect(client, off, 10).client_io);
}

TEST_F(EncryptionHandshake, ServerFollowsTheClientsCipher) {
  const auto x = X25519Key();
  for (bool aes : {true, false}) {
    auto client = Client("random", "0rtt", {x});
    ClientInstancePeer::SetUseAES(*client, aes);
    auto server = Server("random", "600", {x});
    for (int round = 0; round < 2; ++round) {  // full, then with the ticket
      auto o = Connect(client, server, 20000);
      ASSERT_TRUE(o.client_io) << o.client_io.error().Text();
      EXPECT_EQ((*o.server)->UsesAES(), aes);
      EXPECT_EQ((*o.client)->UsesAES(), aes);
    }
  }
}

TEST_F(EncryptionHandshake, ServerRefusesBadHellos) {
  const auto x1 = X25519Key(), x2 = X25519Key(), x3 = X25519Key();
  auto server = Server("native", "600", {x1});
  auto keys = NewClient(Text("native", "1rtt", {x1}, false)).value()->Keys();

  // A hello that holds only the length field: 1231 is too short, 1232 is read on.
  auto hello = [&](uint16_t length, bool high_bit) {
    std::vector<uint8_t> h(16 + 32 + 18);
    std::span<uint8_t, 16> iv(h.data(), 16);
    FillRandom(iv);
    auto secret = BuildRelays(keys, kXorNative, iv, std::span(h).subspan(16, 32)).value();
    if (high_bit) h[16 + 31] |= 0x80;
    auto hs = HandshakeAEAD(iv, secret, true).value();
    EXPECT_TRUE(SealLength(hs, length, std::span(h).subspan(48)));
    return h;
  };
  std::vector<uint8_t> sink = {9};
  auto r = ServerGets(server, hello(1231, false), &sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "too short length");
  EXPECT_TRUE(sink.empty());  // the length was authenticated
  r = ServerGets(server, hello(1232, false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrEOF)) << r.error().Text();  // waits for the 1232 bytes

  r = ServerGets(server, hello(1232, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the highest bit of the last byte of the peer-sent X25519 public key is not 0");

  // Bytes that are no hello stay in the sink for whoever takes the connection over.
  const auto junk = Pattern(16 + 32 + 18);
  sink.clear();
  r = ServerGets(server, junk, &sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cipher: message authentication failed");
  EXPECT_EQ(sink, junk);
  // A stranger that stops early: what it sent is there all the same.
  sink.clear();
  r = ServerGets(server, Pattern(20), &sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::errors::ErrUnexpectedEOF)) << r.error().Text();
  EXPECT_EQ(sink, Pattern(20));

  // A client whose second hop is not the server's.
  auto two = Server("native", "0", {x1, x2});
  auto o = Connect(Client("native", "1rtt", {x1, x3}), two, 10);
  ASSERT_FALSE(o.server);
  EXPECT_EQ(o.server.error().Text().rfind("unexpected hash32: [", 0), 0u) << o.server.error().Text();

  // Wrong key altogether: the length field does not open. (Native mode: with masks, the server's
  // unmasking of a stranger's key would trip the high-bit check half of the time first.)
  auto wrong = Connect(Client("native", "1rtt", {x2}), Server("native", "0", {x1}), 10);
  ASSERT_FALSE(wrong.server);
  EXPECT_EQ(wrong.server.error().Text(), "cipher: message authentication failed");
}

TEST_F(EncryptionHandshake, ManyConnectionsShareTheInstancesAcrossThreads) {
  // Connections on four threads at once: full handshakes store tickets while others use them.
  const auto x = X25519Key();
  auto client = Client("xorpub", "0rtt", {x}, "100-40-60");
  auto server = Server("xorpub", "600", {x}, "100-40-60");
  testkit::TaskPool pool(4);
  std::vector<std::future<Result<void>>> done;
  std::vector<Result<std::shared_ptr<CommonConn>>> conns(64, Fail("not run"));
  for (size_t i = 0; i < 32; ++i) {
    auto [a, b] = testkit::ConnPair(pool.Executor());
    done.push_back(pool.Spawn(ClientSide(client, std::make_shared<RecordingConn>(a), 5000, &conns[2 * i])));
    done.push_back(
        pool.Spawn(ServerSide(server, std::make_shared<RecordingConn>(b), 5000, &conns[2 * i + 1])));
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().Text();
  }
  EXPECT_TRUE(ClientInstancePeer::HasTicket(*client));
}

TEST_F(EncryptionHandshake, UninitializedInstances) {
  auto c = std::make_shared<ClientInstance>();
  auto s = std::make_shared<ServerInstance>(purge_io_.get_executor());
  auto [a, b] = testkit::ConnPair(io_);
  auto cr = testkit::RunTask(io_, c->Handshake(a));
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().Text(), "uninitialized");
  auto sr = testkit::RunTask(io_, s->Handshake(b));
  ASSERT_FALSE(sr);
  EXPECT_EQ(sr.error().Text(), "uninitialized");
}

// The stream contract, for both ends of a full handshake over loopback TCP.
struct EncryptedPair : testkit::SocketTraits {
  static testkit::StreamPair Make(const boost::asio::any_io_executor& ex) {
    static boost::asio::io_context never_run;
    static const auto x = X25519Key();
    static const auto client = NewClient(Text("random", "1rtt", {x}, false)).value();
    static const auto server = NewServer(Text("random", "0", {x}, true), never_run.get_executor()).value();
    auto [a, b] = testkit::ConnPair(ex);
    auto c = boost::asio::co_spawn(ex, client->Handshake(a), boost::asio::use_future);
    auto s = boost::asio::co_spawn(ex, server->Handshake(b), boost::asio::use_future);
    return {c.get().value(), s.get().value()};
  }
};
using EncryptedTypes = ::testing::Types<EncryptedPair>;
}  // namespace
}  // namespace transport::vless::encryption

namespace testkit {
INSTANTIATE_TYPED_TEST_SUITE_P(VlessEncryption, ConnContract, transport::vless::encryption::EncryptedTypes);
}  // namespace testkit
namespace transport::vless::encryption {
namespace {}  // namespace
}  // namespace transport::vless::encryption
