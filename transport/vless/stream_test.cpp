// The VLESS client and server streams against each other over loopback TCP, and each against raw
// bytes on the other end.
#include "transport/socks5/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "test/kit/co_assert.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/vless/client.h"
#include "transport/vless/server.h"

namespace transport::vless {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Task;
using testkit::Bytes;
using testkit::ReadText;
using testkit::Str;
using testkit::WriteText;

// Has no data pointer at all, so writes of it also check that nothing is copied from a null
// address.
const std::span<const uint8_t> kEmpty;

// Waits until all `n` bytes are in, however TCP splits them, and fails if the stream ends early.
// The pointer is taken by value to keep the connection alive during the read.
Task<Result<std::string>> ReadExactly(ConnPtr c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await socks5::ReadFull(*c, {reinterpret_cast<uint8_t*>(s.data()), n});
  if (!r) co_return common::Fail(r.error());
  co_return s;
}

// The result is dereferenced unchecked, so `host` and `port` must form an address that can be
// encoded.
DstAddr Dst(std::string_view host, uint16_t port, bool udp = false) {
  return *DstAddrOf(common::net::Socksaddr::Parse(host, port), udp);
}

// What the service handed over, one stream or flow per request.
class Recorder final : public Handler {
 public:
  // Returns at once but keeps the stream, so a test can go on using it after the service's
  // coroutine has ended.
  Task<Result<void>> NewConnection(common::Context, ConnPtr conn, Metadata metadata) override {
    conn_ = std::move(conn);
    metadata_ = std::move(metadata);
    co_return Result<void>{};
  }
  void NewError(common::Context, const common::Error&) override {}
  Task<Result<void>> NewPacketConnection(common::Context, PacketConnPtr pc, Metadata metadata) override {
    packet_ = std::move(pc);
    metadata_ = std::move(metadata);
    co_return Result<void>{};
  }

  ConnPtr conn_;
  PacketConnPtr packet_;
  Metadata metadata_;
};

const std::string kAliceText = "alice";  // not a UUID: mapped to its version-5 UUID
const std::string kBobId = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Served {
  Result<void> result;
  Recorder handler;
};

// Runs the service over the server end of `raw` once the client has written `request`.
Task<std::shared_ptr<Served>> Serve(Service& service, Recorder& handler, ConnPtr server) {
  auto out = std::make_shared<Served>();
  Metadata md;
  md.Protocol = "vless";
  auto ctx = common::Context::Background();
  out->result = co_await service.NewConnection(std::move(ctx), server, std::move(md));
  // Copies the handler's shared pointers, so the result refers to the same streams as the handler
  // itself.
  out->handler = handler;
  co_return out;
}

class VlessStream : public ::testing::Test {
 protected:
  VlessStream() : service_(handler_) {
    // Each user stands for one case: alice has no flow, bob has Vision, and eve has a flow that
    // the service does not know.
    const std::vector<std::string> names = {"alice", "bob", "eve"};
    const std::vector<std::string> ids = {kAliceText, kBobId, "eve-id"};
    const std::vector<std::string> flows = {"", std::string(XRV), "xtls-other"};
    service_.UpdateUsers(names, ids, flows);
  }
  // Must be declared before service_, which is constructed with a reference to it and keeps that
  // reference.
  Recorder handler_;
  Service service_;
};

TEST_F(VlessStream, TcpBetweenClientAndService) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto client = NewClient(kAliceText);
    auto conn = newConn(a, *client, Dst("example.com", 80));
    CO_ASSERT_TRUE(conn);
    // The request travels with this first write, so it has to come before Serve, which would
    // otherwise wait for a header that nobody sends.
    auto w = co_await WriteText(*conn, "hello");
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, 5u);
    auto served = co_await Serve(service_, handler_, b);
    CO_ASSERT_TRUE(served->result);
    const Metadata& md = served->handler.metadata_;
    EXPECT_EQ(md.User, "alice");
    EXPECT_EQ(md.Destination.String(), "example.com:80");
    EXPECT_EQ(md.Protocol, "vless");
    ConnPtr s = served->handler.conn_;
    CO_ASSERT_TRUE(s);
    auto got = co_await ReadExactly(s, 5);
    EXPECT_EQ(*got, "hello");

    auto* vc = dynamic_cast<Conn*>(conn->get());
    EXPECT_FALSE(vc->NeedHandshake());
    // The client has sent its request but not yet read the response, so its reader cannot be
    // bypassed. The server's writer is in the same position until its first write carries the
    // response.
    EXPECT_FALSE(vc->ReaderReplaceable());
    EXPECT_FALSE(s->WriterReplaceable());
    (void)co_await WriteText(s, "world");
    EXPECT_TRUE(s->WriterReplaceable());
    // Exactly "world" comes back, which shows that the client removed the two response bytes in
    // front of it.
    auto back = co_await ReadExactly(*conn, 5);
    EXPECT_EQ(*back, "world");
    EXPECT_TRUE(vc->ReaderReplaceable());
    // Later writes go straight through.
    (void)co_await WriteText(*conn, "again");
    auto again = co_await ReadExactly(s, 5);
    EXPECT_EQ(*again, "again");
  });
}

TEST_F(VlessStream, ClientWireBytes) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, peer] = testkit::ConnPair(ex);
    auto client = NewClient(kBobId);
    // An IPv4 destination gives the request a fixed length, which the byte count below relies on.
    auto conn = *newConn(a, *client, Dst("1.2.3.4", 443));
    EXPECT_TRUE(conn->NeedHandshake());
    EXPECT_EQ(conn->Upstream(), a.get());
    // An empty first write sends the header alone.
    auto w = co_await conn->Write(kEmpty);
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, 0u);
    EXPECT_FALSE(conn->NeedHandshake());
    // The 26 bytes are 1 for the version, 16 for the UUID, 1 for the add-ons length, 1 for the
    // command, 2 for the port, 1 for the address type and 4 for the address.
    auto header = co_await ReadExactly(peer, 26);
    CO_ASSERT_TRUE(header);
    // From offset 17: no add-ons, command 1 for TCP, port 0x01BB = 443, address type 1, then
    // 1.2.3.4. The explicit length keeps the zero byte in the string.
    EXPECT_EQ(header->substr(17, 9), std::string("\x00\x01\x01\xBB\x01\x01\x02\x03\x04", 9));
    // Add-ons of the response are skipped; the next byte is data.
    const std::string response(
        "\x00\x03"
        "abcD",
        6);
    (void)co_await WriteText(peer, response);
    // The response announces 3 bytes of add-ons, "abc", so of the 6 bytes sent just the last is
    // data, although 16 were asked for.
    auto first = co_await ReadText(conn, 16);
    EXPECT_EQ(*first, "D");
  });
}

TEST_F(VlessStream, ResponseErrors) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, peer] = testkit::ConnPair(ex);
    auto conn = *newConn(a, *NewClient(kBobId), Dst("1.2.3.4", 443));
    const std::string bad("\x01\x00", 2);
    (void)co_await WriteText(peer, bad);
    // The client reads here without having written, so the response check does not depend on the
    // request having gone out.
    auto r = co_await ReadText(conn, 4);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unexpected response version");
    // A refused response must not count as a finished one, or a caller could go on to read the
    // carrier directly.
    EXPECT_FALSE(conn->ReaderReplaceable());

    // A response cut short by the carrier's end is an error, not data.
    auto [c, peer2] = testkit::ConnPair(ex);
    auto conn2 = *newConn(c, *NewClient(kBobId), Dst("1.2.3.4", 443));
    // Announces 5 bytes of add-ons but carries 2. The literal is split because a hex escape takes
    // in the hex digits that follow it, so "ab" would otherwise become part of the escape.
    const std::string cut(
        "\x00\x05"
        "ab",
        4);
    (void)co_await WriteText(peer2, cut);
    (void)peer2->Close();
    auto r2 = co_await ReadText(conn2, 4);
    EXPECT_FALSE(r2);
  });
}

TEST_F(VlessStream, VisionFlowNeedsItsFactory) {
  // Building a client stream needs no input or output, so the sockets need an executor but no
  // running loop.
  asio::io_context io;  // never run
  ConnPtr a = testkit::ConnPair(io).first;
  auto vision = NewClient(kBobId, Addons{.Flow = std::string(XRV)});
  // Without a factory the Vision flow is refused when the stream is built, before any byte is
  // sent.
  EXPECT_FALSE(newConn(a, *vision, Dst("1.2.3.4", 443)).has_value());
  bool built = false;
  VisionFactory factory = [&](ConnPtr vless, ConnPtr carrier,
                              const common::utils::UUID& id) -> Result<ConnPtr> {
    built = true;
    // The factory must receive the raw carrier itself, next to the VLESS stream built over it.
    EXPECT_EQ(carrier, a);
    EXPECT_EQ(id, vision->uuid);
    return vless;
  };
  EXPECT_TRUE(newConn(a, *vision, Dst("1.2.3.4", 443), factory));
  EXPECT_TRUE(built);
  // Anything but the exact flow name is no Vision.
  built = false;
  auto other = NewClient(kBobId, Addons{.Flow = "xtls-qvzt-vision-udp443"});
  auto c = newConn(a, *other, Dst("1.2.3.4", 443), factory);
  ASSERT_TRUE(c);
  EXPECT_FALSE(built);
  // The cast shows that the plain VLESS stream came back.
  EXPECT_NE(dynamic_cast<Conn*>(c->get()), nullptr);
}

TEST_F(VlessStream, ServiceRefusals) {
  const common::utils::UUID bob = *common::utils::ParseUUID(kBobId);
  const common::utils::UUID alice = common::utils::UUIDMap(kAliceText);
  const common::utils::UUID eve = common::utils::UUIDMap("eve-id");
  // Written with capitals, while the expected error has them in lower case: the message prints the
  // parsed UUID, not the text it came from.
  const common::utils::UUID stranger = *common::utils::ParseUUID("00000000-0000-4000-8000-0000000000AB");
  auto req = [](const common::utils::UUID& id, std::string flow, DstAddr dst, uint8_t command = 0) {
    std::vector<uint8_t> addons;
    if (!flow.empty()) addons = EncodeAddons({.Flow = flow});
    std::vector<uint8_t> out;
    EncodeRequest(out, id, addons, dst, {});
    // The command follows the version, the UUID, the add-ons length byte and the add-ons, so its
    // offset is 1 + 16 + 1 = 18 plus their size. Overwriting it there yields a command that the
    // encoder was not asked for.
    if (command) out[18 + addons.size()] = command;
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    bool with_vision;
    std::string error;  // empty: served
  };
  // The cases follow the order of the service's checks: version, user, flow, Vision, command.
  // Three bytes suffice for the first, as the version is refused before more input is needed.
  // "vision over udp" has a builder because the command is checked only after the Vision stream
  // has been built.
  const Case cases[] = {
      {"version", {1, 0, 0}, false, "unknown version: 1"},
      {"stranger", req(stranger, "", Dst("1.2.3.4", 80)), false,
       "unknown UUID: 00000000-0000-4000-8000-0000000000ab"},
      {"flow where none is set", req(alice, std::string(XRV), Dst("1.2.3.4", 80)), true,
       "flow mismatch: expected none, but got xtls-qvzt-vision"},
      {"other user flow", req(eve, "xtls-other", Dst("1.2.3.4", 80)), true, "unknown flow: xtls-other"},
      {"vision without a builder", req(bob, std::string(XRV), Dst("1.2.3.4", 80)), false,
       "initialize vision: the vision flow is not available"},
      {"vision over udp", req(bob, std::string(XRV), Dst("1.2.3.4", 53, true)), true,
       "xtls-qvzt-vision flow does not support UDP"},
      {"command 4", req(alice, "", Dst("1.2.3.4", 80), 4), false, "unknown command: 4"},
      {"vision user without flow", req(bob, "", Dst("1.2.3.4", 80)), false, ""},
      {"vision user with vision", req(bob, std::string(XRV), Dst("1.2.3.4", 80)), true, ""},
  };
  for (const auto& c : cases) {
    Recorder handler;
    bool vision_built = false;
    VisionFactory vision = [&](ConnPtr s, ConnPtr, const common::utils::UUID&) -> Result<ConnPtr> {
      vision_built = true;
      return s;
    };
    // An empty factory makes the service refuse Vision even to a user who has it configured.
    Service service(handler, c.with_vision ? vision : VisionFactory{});
    const std::vector<std::string> names = {"alice", "bob", "eve"};
    const std::vector<std::string> ids = {kAliceText, kBobId, "eve-id"};
    const std::vector<std::string> flows = {"", std::string(XRV), "xtls-other"};
    service.UpdateUsers(names, ids, flows);
    auto r = testkit::RunCo([&]() -> Task<Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      (void)co_await a->Write(c.request);
      auto background = common::Context::Background();
      Metadata md;
      co_return co_await service.NewConnection(std::move(background), b, std::move(md));
    });
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_TRUE(handler.conn_) << c.name;
      // Both cases that are served log in as bob, so one name fits them.
      EXPECT_EQ(handler.metadata_.User, "bob") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      // A refusal must leave the handler untouched, since the caller still has to close the
      // connection.
      EXPECT_FALSE(handler.conn_ || handler.packet_) << c.name;
    }
    if (std::string_view(c.name) == "vision user with vision") {
      EXPECT_TRUE(vision_built);
    }
  }
}

TEST_F(VlessStream, UsersReplacedInOrder) {
  Recorder handler;
  Service service(handler);
  // The UUID of entry 0 is taken over by entry 1, and the flow of entry 1 is replaced by that of
  // entry 2, as both are named "second". This leaves two UUIDs, one name and no flow.
  const std::vector<std::string> names = {"first", "second", "second"};
  const std::vector<std::string> ids = {kBobId, kBobId, kAliceText};
  const std::vector<std::string> flows = {"", std::string(XRV), ""};
  service.UpdateUsers(names, ids, flows);
  // Each call opens a fresh socket pair against the same table, and the handler keeps what the
  // last accepted call gave it.
  auto serve = [&](const std::string& id, std::string flow) {
    return testkit::RunCo([&]() -> Task<Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = testkit::ConnPair(ex);
      std::vector<uint8_t> addons;
      if (!flow.empty()) addons = EncodeAddons({.Flow = flow});
      std::vector<uint8_t> out;
      EncodeRequest(out, common::utils::UUIDMap(id), addons, Dst("1.2.3.4", 80), {});
      (void)co_await a->Write(out);
      auto background = common::Context::Background();
      Metadata md;
      co_return co_await service.NewConnection(std::move(background), b, std::move(md));
    });
  };
  // The later name wins for the shared UUID; the later flow (none) applies to both of its UUIDs.
  EXPECT_TRUE(serve(kBobId, ""));
  // "first" no longer has a UUID that leads to it.
  EXPECT_EQ(handler.metadata_.User, "second");
  auto r = serve(kAliceText, std::string(XRV));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "flow mismatch: expected none, but got xtls-qvzt-vision");
}

TEST_F(VlessStream, Udp) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    auto conn = *newConn(a, *NewClient(kAliceText), Dst("1.2.3.4", 53, true));
    auto pc = std::make_shared<PacketConn>(conn, common::net::Socksaddr::Parse("1.2.3.4", 53));
    const common::net::Socksaddr any = common::net::Socksaddr::Parse("9.9.9.9", 9);
    // Too large: refused before anything is written, so the request still goes with "ping".
    std::vector<uint8_t> huge(65536, 1);
    auto big = co_await pc->WriteTo(huge, any);
    CO_ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().Is(ErrPacketTooLarge));
    // The refused packet must not have used up the request header, which the service needs in
    // front of "ping".
    EXPECT_TRUE(conn->NeedHandshake());
    auto w = co_await pc->WriteTo(Bytes("ping"), any);
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, 4u);
    auto served = co_await Serve(service_, handler_, b);
    CO_ASSERT_TRUE(served->result);
    PacketConnPtr spc = served->handler.packet_;
    CO_ASSERT_TRUE(spc);
    std::vector<uint8_t> buf(64);
    auto got = co_await spc->ReadFrom(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(Str(std::span(buf).first(got->n)), "ping");
    EXPECT_EQ(got->from.String(), "1.2.3.4:53");

    // Server to client: the response bytes precede the first packet; an empty packet; a packet too
    // long for the slice is skipped, keeping the next one whole.
    (void)co_await spc->WriteTo(Bytes("pong"), any);
    (void)co_await spc->WriteTo(kEmpty, any);
    (void)co_await spc->WriteTo(Bytes("twenty bytes, really"), any);
    (void)co_await spc->WriteTo(Bytes("end"), any);
    // "pong" arrives without the response bytes, which the client has to strip before it reads the
    // first packet length.
    auto r1 = co_await pc->ReadFrom(buf);
    CO_ASSERT_TRUE(r1);
    EXPECT_EQ(Str(std::span(buf).first(r1->n)), "pong");
    EXPECT_EQ(r1->from.String(), "1.2.3.4:53");
    auto r2 = co_await pc->ReadFrom(buf);
    CO_ASSERT_TRUE(r2);
    // An empty packet is a successful read of 0 bytes, not the end of the stream.
    EXPECT_EQ(r2->n, 0u);
    // The packet has 20 bytes and the slice 10. All 20 are dropped, so the next read starts at the
    // length of "end".
    auto r3 = co_await pc->ReadFrom(std::span(buf).first(10));
    CO_ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().Is(common::errors::ErrShortBuffer));
    auto r4 = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(r4);
    EXPECT_EQ(Str(r4->data), "end");
    EXPECT_EQ(r4->from.String(), "1.2.3.4:53");
    // `data` lies in a pooled block, so it must be compared before this call.
    r4->release();

    // The server's zero-copy read takes packets up to 16384 bytes; a longer one is skipped.
    std::vector<uint8_t> large(20000, 'x');
    (void)co_await pc->WriteTo(large, any);
    (void)co_await pc->WriteTo(Bytes("after"), any);
    // 20000 bytes exceed the default buffer of 16384, so the packet is dropped in nine pieces of
    // 2048 bytes and one of 1568 before the error is returned.
    auto s1 = co_await spc->WaitReadFrom();
    CO_ASSERT_FALSE(s1);
    EXPECT_TRUE(s1.error().Is(common::errors::ErrShortBuffer));
    auto s2 = co_await spc->WaitReadFrom();
    CO_ASSERT_TRUE(s2);
    EXPECT_EQ(Str(s2->data), "after");
    // Unlike the client's result above, this one is tested first, because `release` may be empty.
    if (s2->release) s2->release();
  });
}

TEST_F(VlessStream, ServerResponseBytes) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = testkit::ConnPair(ex);
    // Must be owned by a shared_ptr, because Write calls shared_from_this.
    auto s = std::make_shared<ServerConn>(b);
    EXPECT_EQ(s->FrontHeadroom(), 2u);
    EXPECT_TRUE(s->ReaderReplaceable());
    EXPECT_TRUE(s->NeedAdditionalReadDeadline());
    // A write of nothing sends just the response.
    (void)co_await s->Write(kEmpty);
    // Drops from 2 to 0 once the response is out, so later buffers need no front room for it.
    EXPECT_EQ(s->FrontHeadroom(), 0u);
    auto first = co_await ReadExactly(a, 2);
    EXPECT_EQ(*first, std::string("\x00\x00", 2));

    // WriteBuffer places the response in the buffer's front room.
    auto [c, d] = testkit::ConnPair(ex);
    auto s2 = std::make_shared<ServerConn>(d);
    common::buf::Buffer buffer = common::buf::Buffer::New(64);
    // Leaves exactly the two bytes in front that the response needs, so WriteBuffer takes the
    // in-place path and not the copying one.
    buffer.Resize(2, 0);
    buffer.Write(Bytes("data"));
    auto w = co_await s2->WriteBuffer(buffer);
    CO_ASSERT_TRUE(w);
    // The test still owns the buffer after WriteBuffer and has to give it back.
    buffer.Release();
    auto wire = co_await ReadExactly(c, 6);
    EXPECT_EQ(*wire, std::string("\x00\x00"
                                 "data",
                                 6));
  });
}

}  // namespace
}  // namespace transport::vless

namespace testkit {
namespace {

// The client over one end of a socket pair; the server stream over the other once the header (sent
// alone by an empty first write) has been read.
struct OverVless : SocketTraits {
  // Reads the request without checking the user, so the contract runs against the bare ServerConn
  // and needs no Service or user table.
  static common::net::Task<common::Result<common::net::ConnPtr>> Accept(common::net::ConnPtr client,
                                                                        common::net::ConnPtr server) {
    const std::span<const uint8_t> none;
    // The header goes out alone, so no payload of the contract tests is mixed up with the
    // handshake. The response is still pending and travels with the server's first write.
    auto w = co_await client->Write(none);
    if (!w) co_return common::Fail(w.error());
    auto req = co_await transport::vless::ReadRequest(*server);
    if (!req) co_return common::Fail(req.error());
    co_return std::make_shared<transport::vless::ServerConn>(server);
  }
  static StreamPair Make(const boost::asio::any_io_executor& ex) {
    using namespace transport::vless;
    auto [a, b] = ConnPair(ex);
    auto conn = *newConn(a, *NewClient("contract"), *DstAddrOf(common::net::Socksaddr::Parse("1.2.3.4", 80)));
    // get() blocks this thread until Accept is done, so `ex` must be run by another thread. Accept
    // writes the header before it reads it, so one coroutine can serve both ends.
    auto peer = boost::asio::co_spawn(ex, Accept(conn, b), boost::asio::use_future).get();
    return {conn, *peer};
  }
};

// Puts the client and server streams through the shared connection contract, with the client as
// the first end of each pair.
INSTANTIATE_TYPED_TEST_SUITE_P(Vless, ConnContract, ::testing::Types<OverVless>);

}  // namespace
}  // namespace testkit
