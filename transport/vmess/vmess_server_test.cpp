// The VMess server service against the engine's own client over loopback sockets.
#include "transport/vmess/vmess_server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>

#include "test/kit/clock.h"
#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/socks5/stream.h"
#include "transport/vmess/vmess_client.h"

namespace transport::vmess {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using testkit::Bytes;

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kOther = "0e2b1b8a-7c39-4f5c-9d2e-3a4b5c6d7e8f";

// The pointer is taken by value so that the coroutine holds the connection while it is suspended.
// A stream that ends before `n` bytes is an error, not a short string.
Task<Result<std::string>> ReadExactly(ConnPtr c, size_t n) {
  std::string s(n, '\0');
  const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(s.data()), n);
  auto r = co_await socks5::ReadFull(*c, into);
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

std::unique_ptr<Server> MakeServer(const testkit::ManualSystemClock& clock, int alter_id,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto s = std::make_unique<Server>(ServerOptions{.now = clock.Fn(), .handshake_timeout = timeout});
  // The user under test is second in the list, so a lookup that wrongly settled on the first entry
  // would show up as "alice". She has alter id 0 in every server made here, which leaves her
  // without the legacy header.
  EXPECT_TRUE(s->SetUsers({"alice", "bob"}, {kOther, kUuid}, {0, alter_id}));
  return s;
}

// Each security, both header forms and every option through client and server, both directions,
// across the chunk limit and up to the end of stream.
TEST(VmessServer, EngineClientTable) {
  // The alter id selects the header form the client sends: 0 gives the AEAD header, a higher one
  // the legacy header.
  struct Case {
    const char* security;
    int alter_id;
    bool padding;
    bool auth_length;
  } cases[] = {
      {"aes-128-gcm", 0, false, false},
      {"aes-128-gcm", 0, true, true},
      {"chacha20-poly1305", 0, true, false},
      {"chacha20-poly1305", 0, false, true},
      {"aes-128-cfb", 0, false, false},
      {"none", 0, false, false},
      {"zero", 0, false, false},
      {"auto", 4, false, false},
      {"aes-128-cfb", 4, false, false},
      {"chacha20-poly1305", 4, true, true},
      {"none", 1, false, false},
      {"zero", 2, false, false},
  };
  testkit::ManualSystemClock clock;
  std::string big(150000, 'x');  // more than one sealed write of the server
  // Every seventh byte varies, such as 'h' at 7 and 'c' at 28, and the pattern repeats after 182
  // bytes. Lost, doubled or swapped chunks therefore change the text unless they shift it by a
  // multiple of that.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " alterId " + std::to_string(c.alter_id) +
                 (c.padding ? " padding" : "") + (c.auth_length ? " auth-length" : ""));
    // The alter id belongs to the server's user list, so each case needs a server of its own.
    auto server = MakeServer(clock, c.alter_id);
    auto client =
        Client::Make(kUuid, c.security, c.alter_id,
                     {.global_padding = c.padding, .authenticated_length = c.auth_length, .now = clock.Fn()});
    ASSERT_TRUE(client);
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      const auto dst = common::net::Socksaddr::FromFqdn("example.com", 443);
      auto conn = (*client)->DialEarlyConn(a, kCommandTCP, dst);
      CO_ASSERT_TRUE(conn);
      // Both ends run in one coroutine, so the client has to write first; Accept would otherwise
      // wait for a header that nobody is sending.
      auto w = co_await (*conn)->Write(Bytes("hello"));
      CO_ASSERT_TRUE(w);
      auto accepted = co_await server->Accept(b);
      // The assertion below ends the coroutine, so the error text is recorded before it.
      if (!accepted) ADD_FAILURE() << accepted.error().Text();
      CO_ASSERT_TRUE(accepted);
      EXPECT_EQ(accepted->user, "bob");
      EXPECT_EQ(accepted->request.command, kCommandTCP);
      EXPECT_EQ(accepted->request.dst, dst);
      auto got = co_await ReadExactly(accepted->conn, 5);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(*got, "hello");
      // The client reads only after this write has returned, so the sealed 150000 bytes must fit
      // into the socket buffers. A much larger text could stall the test here.
      w = co_await accepted->conn->Write(Bytes(big));
      CO_ASSERT_TRUE(w);
      auto back = co_await ReadExactly(*conn, big.size());
      CO_ASSERT_TRUE(back);
      // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
      EXPECT_TRUE(*back == big);
      w = co_await (*conn)->Write(Bytes(big));
      CO_ASSERT_TRUE(w);
      got = co_await ReadExactly(accepted->conn, big.size());
      CO_ASSERT_TRUE(got);
      EXPECT_TRUE(*got == big);
      // "zero" goes without the chunk stream, so it has no end chunk to look for.
      if (std::string(c.security) != "zero") {
        // The end chunk reads as the end of the stream.
        auto end = co_await (*conn)->CloseWrite();
        CO_ASSERT_TRUE(end);
        uint8_t one[1];
        auto eof = co_await accepted->conn->Read(one);
        EXPECT_TRUE(common::IsError(eof, common::errors::ErrEOF));
      }
      (void)(*conn)->Close();
      (void)accepted->conn->Close();
    });
  }
}

// A read takes every chunk already held, up to its buffer; the end of the stream met behind them is
// the next read's.
TEST(VmessServer, ReadJoinsHeldChunks) {
  testkit::ManualSystemClock clock;
  auto server = MakeServer(clock, 0);
  auto client = *Client::Make(kUuid, "aes-128-gcm", 0, {.now = clock.Fn()});
  // The data fills two chunks and all but 100 bytes of a third. A read that handed out one chunk
  // at a time would return kMaxChunkData bytes and fail the size check below.
  const std::string data(3 * kMaxChunkData - 100, 'd');
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto conn = client->DialEarlyConn(a, kCommandTCP, common::net::Socksaddr::Parse("10.0.0.1", 80));
    CO_ASSERT_TRUE(conn);
    auto w = co_await (*conn)->Write(Bytes(data));
    CO_ASSERT_TRUE(w);
    // The end chunk is sent before Accept runs, so the server can find it right behind the data
    // while it is still joining chunks.
    auto end = co_await (*conn)->CloseWrite();
    CO_ASSERT_TRUE(end);
    auto accepted = co_await server->Accept(b);
    CO_ASSERT_TRUE(accepted);
    // The buffer is larger than the data, so the read has to stop because of the end chunk and not
    // for lack of room.
    std::vector<uint8_t> buf(64 * 1024);
    auto n = co_await accepted->conn->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, data.size());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), data);
    // The first read kept the end in read_err_ because it had data to return; this one has nothing
    // pending and reports it.
    auto eof = co_await accepted->conn->Read(buf);
    EXPECT_TRUE(common::IsError(eof, common::errors::ErrEOF));
    (void)(*conn)->Close();
    (void)accepted->conn->Close();
  });
}

// UDP and mux requests decode with their command; a UDP chunk is one datagram.
TEST(VmessServer, Commands) {
  testkit::ManualSystemClock clock;
  auto server = MakeServer(clock, 0);
  auto client = *Client::Make(kUuid, "aes-128-gcm", 0, {.now = clock.Fn()});
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (uint8_t command : {kCommandUDP, kCommandMux}) {
      auto [a, b] = testkit::ConnPair(ex);
      // The mux case passes this destination too, but its instruction carries none, so the server
      // must come out with an invalid address.
      const auto dst = common::net::Socksaddr::Parse("::1", 53);
      auto conn = client->DialEarlyConn(a, command, dst);
      CO_ASSERT_TRUE(conn);
      auto w = co_await (*conn)->Write(Bytes("datagram one"));
      CO_ASSERT_TRUE(w);
      auto accepted = co_await server->Accept(b);
      CO_ASSERT_TRUE(accepted);
      EXPECT_EQ(accepted->request.command, command);
      if (command == kCommandUDP) {
        EXPECT_EQ(accepted->request.dst, dst);
      } else {
        EXPECT_FALSE(accepted->request.dst.IsValid());
      }
      // ReadChunk is not part of the Conn interface. The cast holds because Accept puts a
      // ServerConn into each result it returns.
      auto chunk = co_await static_cast<ServerConn*>(accepted->conn.get())->ReadChunk();
      CO_ASSERT_TRUE(chunk);
      EXPECT_EQ(testkit::Str(*chunk), "datagram one");
    }
  });
}

// A refused request: the error, and not one byte back before the server closes.
struct Refusal {
  const char* name;
  std::string uuid;
  int alter_id;
  // Added to the server's time to give the client's clock, so a positive value means a client that
  // runs ahead.
  std::chrono::seconds client_skew;
  // Sends the same header bytes twice; the first round must be accepted and the second refused.
  bool replay;
  const common::Error* want;
};

TEST(VmessServer, RefusedRequestsGetNoByte) {
  // A time outside the window shows differently in the two forms. The AEAD header still identifies
  // its user and gives ErrTimeWindow, while a legacy auth of an old time matches nobody and gives
  // ErrInvalidUser.
  const Refusal cases[] = {
      {"unknown user", "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", 0, std::chrono::seconds(0), false,
       &ErrInvalidUser},
      {"unknown legacy user", "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", 4, std::chrono::seconds(0), false,
       &ErrInvalidUser},
      {"clock ahead", kUuid, 0, std::chrono::seconds(121), false, &ErrTimeWindow},
      {"clock behind", kUuid, 0, std::chrono::seconds(-121), false, &ErrTimeWindow},
      {"legacy clock behind", kUuid, 4, std::chrono::seconds(-200), false, &ErrInvalidUser},
      {"replayed auth id", kUuid, 0, std::chrono::seconds(0), true, &ErrReplayed},
      {"replayed legacy request", kUuid, 4, std::chrono::seconds(0), true, &ErrReplayed},
      // An AEAD-only user does not answer to the legacy header.
      {"legacy header to AEAD user", kOther, 4, std::chrono::seconds(0), false, &ErrInvalidUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ManualSystemClock clock;
    // With alter id 4, kUuid is known under both header forms, so its refusals come from the time
    // or the replay and not from a missing user.
    auto server = MakeServer(clock, 4);
    testkit::ManualSystemClock client_clock(clock.Now() + c.client_skew);
    auto client = *Client::Make(c.uuid, "aes-128-gcm", c.alter_id, {.now = client_clock.Fn()});
    // Prepare yields the header bytes without a connection. They are made once, outside the loop,
    // so both rounds of a replay case send the identical auth id and body IV.
    auto prepared = client->Prepare(kCommandTCP, common::net::Socksaddr::Parse("10.0.0.1", 80));
    ASSERT_TRUE(prepared);
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int round = 0; round < (c.replay ? 2 : 1); ++round) {
        auto [a, b] = testkit::ConnPair(ex);
        auto w = co_await a->Write(prepared->header);
        CO_ASSERT_TRUE(w);
        auto accepted = co_await server->Accept(b);
        if (c.replay && round == 0) {
          CO_ASSERT_TRUE(accepted);
          continue;
        }
        // The error is touched only when there is one, since an accepted result has none to print.
        EXPECT_TRUE(common::IsError(accepted, *c.want)) << (accepted ? "accepted" : accepted.error().Text());
        (void)b->Close();
        // The close meets unread request bytes, so the client may see a reset rather than the end.
        uint8_t one[1];
        // The read has to fail, whichever way the connection ends; a single byte from the server
        // would make it succeed.
        auto rd = co_await a->Read(one);
        EXPECT_FALSE(rd) << "read " << *rd << " bytes";
      }
    });
  }
}

// Within the window on either side the request passes.
TEST(VmessServer, SkewInsideWindow) {
  // These lie just inside the limits that the refusal table probes from outside with 121 seconds,
  // once for a slow client clock and once for a fast one.
  for (int skew : {-119, 119}) {
    testkit::ManualSystemClock clock;
    auto server = MakeServer(clock, 0);
    testkit::ManualSystemClock client_clock(clock.Now() + std::chrono::seconds(skew));
    auto client = *Client::Make(kUuid, "aes-128-gcm", 0, {.now = client_clock.Fn()});
    testkit::RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      auto conn = client->DialEarlyConn(a, kCommandTCP, common::net::Socksaddr::Parse("10.0.0.1", 80));
      CO_ASSERT_TRUE(conn);
      auto w = co_await (*conn)->Write(Bytes("x"));
      CO_ASSERT_TRUE(w);
      auto accepted = co_await server->Accept(b);
      EXPECT_TRUE(accepted) << skew;
    });
  }
}

// A client that stops inside its request is dropped at the handshake time-out.
TEST(VmessServer, HandshakeTimeout) {
  testkit::ManualSystemClock clock;
  // The handshake deadline runs on the steady clock, not on the manual one, so the test really
  // waits these 50 ms.
  auto server = MakeServer(clock, 0, std::chrono::milliseconds(50));
  auto client = *Client::Make(kUuid, "aes-128-gcm", 0, {.now = clock.Fn()});
  auto prepared = client->Prepare(kCommandTCP, common::net::Socksaddr::Parse("10.0.0.1", 80));
  ASSERT_TRUE(prepared);
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    // 20 bytes are the whole 16-byte auth id and 4 more, so Accept matches the user and stalls in
    // its second read. `a` stays open, which makes the failure a time-out and not an end of
    // stream.
    auto w = co_await a->Write(std::span(prepared->header).first(20));
    CO_ASSERT_TRUE(w);
    auto accepted = co_await server->Accept(b);
    CO_ASSERT_FALSE(accepted);
    EXPECT_TRUE(accepted.error().Timeout()) << accepted.error().Text();
  });
}

TEST(VmessServer, Users) {
  Server server({});
  EXPECT_EQ(server.SetUsers({"a"}, {"not a uuid"}, {0}).error().Text(), "vmess: invalid uuid: not a uuid");
  // Two names against one UUID and one alter id: parallel lists of unequal length are refused.
  EXPECT_FALSE(server.SetUsers({"a", "b"}, {kUuid}, {0}));
  // An alter id is a count, so a negative one is refused.
  EXPECT_FALSE(server.SetUsers({"a"}, {kUuid}, {-1}));
  // Two users of one name are kept as given.
  EXPECT_TRUE(server.SetUsers({"a", "a"}, {kUuid, kOther}, {0, 2}));
}

// Malformed instruction sections: each is refused, none reads past its input.
TEST(VmessServer, DecodeInstructionErrors) {
  Request r;
  r.option = kOptChunkStream;
  r.dst = common::net::Socksaddr::FromFqdn("a.example", 80);
  const auto good = *EncodeInstruction(r, {});
  // The untouched section must decode first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(DecodeInstruction(good));
  // Offsets into the section: version 0, body IV from 1, body key from 17, response byte 33,
  // option 34, security 35, command 37, port 38, address type 40, name length 41 and the name from
  // 42. Offset 45 is thus the 'x' of "a.example", and changing it leaves a valid name that no
  // longer fits the checksum.
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"version", 0, 2},       {"security", 35, 0x02},  {"command", 37, 0x04},
      {"address type", 40, 9}, {"empty domain", 41, 0}, {"checksum", 45, 'b'},
  };
  for (const auto& c : cases) {
    auto bad = good;
    bad[c.at] = c.value;
    EXPECT_TRUE(common::IsError(DecodeInstruction(bad), ErrBadRequest)) << c.name;
  }
  // One byte short cuts into the checksum at the end of the section.
  EXPECT_FALSE(DecodeInstruction(std::span(good).first(good.size() - 1)));
  auto unchunked = r;
  // AES-128-GCM seals its body chunk by chunk, so a request that names it without the chunk stream
  // option is refused even though the section is well formed.
  unchunked.option = 0;
  unchunked.security = Security::kAes128Gcm;
  EXPECT_FALSE(DecodeInstruction(*EncodeInstruction(unchunked, {})));
}

}  // namespace
}  // namespace transport::vmess
