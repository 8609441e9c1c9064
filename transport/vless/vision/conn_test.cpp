// The Vision stream over a fake outer layer on a loopback TCP pair: which carriers it accepts, the
// switch to the raw stream with the layer's read-ahead stores first, the end of padding for traffic
// that is not TLS, and the frames of empty writes.
#include "transport/vless/vision/conn.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/net/conn_wrappers.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/vless/encryption/common_conn.h"
#include "transport/vless/vision/frame_testutil.h"
#include "transport/vless/vision/layer.h"

namespace transport::vless::vision {
namespace {

namespace asio = boost::asio;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;
using testkit::Bytes;
using testkit::Str;

const UserID kUser = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// An outer layer whose stores the test fills; it reads and writes the socket itself.
class FakeLayer final : public common::net::ForwardingConn, public OuterLayer {
 public:
  explicit FakeLayer(ConnPtr socket) : ForwardingStream(std::move(socket)) {}
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  common::net::ConnPtr NetConn() const override { return conn_; }
  std::optional<TlsState> Tls() const override { return tls; }
  Result<ReadAhead> TakeReadAhead() override {
    if (refuse) return common::Fail(*refuse);
    ++takeovers;
    return std::exchange(stores, {});
  }
  Task<Result<void>> Flush() override {
    ++flushes;
    co_return Result<void>{};
  }

  std::optional<TlsState> tls = TlsState{.handshake_complete = true, .version = 0x0304};
  ReadAhead stores;
  std::optional<common::Error> refuse;
  int takeovers = 0;
  int flushes = 0;
};

// An opaque wrapper: the walk from the carrier cannot look below it.
class Opaque final : public common::net::ForwardingConn {
 public:
  explicit Opaque(ConnPtr c) : ForwardingStream(std::move(c)) {}
  bool ReaderReplaceable() const override { return false; }
};

struct Ends {
  std::shared_ptr<FakeLayer> layer_a, layer_b;
  std::shared_ptr<Conn> a, b;
};

Ends MakeEnds(asio::io_context& io) {
  auto [x, y] = testkit::ConnPair(io);
  Ends e;
  e.layer_a = std::make_shared<FakeLayer>(x);
  e.layer_b = std::make_shared<FakeLayer>(y);
  e.a = *NewConn(e.layer_a, e.layer_a, kUser);
  e.b = *NewConn(e.layer_b, e.layer_b, kUser);
  return e;
}

Task<Result<std::string>> ReadAtLeast(common::net::Conn& c, size_t n) {
  std::string got;
  uint8_t buf[4096];
  while (got.size() < n) {
    auto r = co_await c.Read(buf);
    if (!r) co_return common::Fail(r.error());
    got += Str(std::span(buf, *r));
  }
  co_return got;
}

Task<Result<std::string>> ReadExactly(common::net::Conn& c, size_t n) {
  std::string got(n, '\0');
  for (size_t have = 0; have < n;) {
    auto r = co_await c.Read(std::span(reinterpret_cast<uint8_t*>(got.data()) + have, n - have));
    if (!r) co_return common::Fail(r.error());
    have += *r;
  }
  co_return got;
}

TEST(VisionConn, CarriersItSeesThrough) {
  asio::io_context io;
  auto [x, y] = testkit::ConnPair(io);
  auto layer = std::make_shared<FakeLayer>(x);
  const std::string no_layer = R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)";
  struct Case {
    const char* name;
    std::optional<OuterLayer::TlsState> tls;
    ConnPtr carrier;
    std::string error;  // empty: accepted
  };
  const OuterLayer::TlsState tls13{true, 0x0304};
  for (const Case& c : {
           Case{"TLS 1.3", tls13, layer, ""},
           Case{"an encryption layer needs no check", std::nullopt, layer, ""},
           Case{"below a wrapper whose reads may be bypassed", tls13,
                std::make_shared<common::net::ForwardingConn>(layer), ""},
           Case{"TLS 1.2", OuterLayer::TlsState{true, 0x0303}, layer,
                "XTLS Vision based on TLS 1.3 outer connection"},
           Case{"handshake not complete", OuterLayer::TlsState{false, 0}, layer,
                "XTLS Vision based on TLS 1.3 outer connection"},
           Case{"a plain socket", tls13, x, no_layer},
           Case{"below an opaque wrapper", tls13, std::make_shared<Opaque>(layer), no_layer},
       }) {
    SCOPED_TRACE(c.name);
    layer->tls = c.tls;
    auto v = NewConn(c.carrier, c.carrier, kUser);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ((*v)->Upstream(), c.carrier.get());
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.error);
    }
  }
}

// A writes an inner TLS 1.3 ServerHello, then application data: its first such record announces
// the switch and everything after goes raw. B hands out the frames' content, then what its outer
// layer had read ahead, then the raw bytes.
Task<void> SwitchToRaw(Ends e) {
  const std::string plain = "[plain]", raw = "[raw]";
  e.layer_b->stores.plaintext.assign(plain.begin(), plain.end());
  e.layer_b->stores.raw.assign(raw.begin(), raw.end());
  const auto hello = testutil::ServerHello({});
  const auto record = testutil::ApplicationData(3);
  EXPECT_TRUE(co_await e.a->Write(hello));
  EXPECT_TRUE(e.a->WriterPossiblyReplaceable());
  EXPECT_TRUE(co_await e.a->Write(record));
  EXPECT_FALSE(e.a->WriterPossiblyReplaceable());
  EXPECT_TRUE(e.a->WriterReplaceable());
  EXPECT_EQ(e.layer_a->flushes, 1);
  EXPECT_EQ(e.a->Upstream(), e.layer_a->NetConn().get());
  EXPECT_TRUE(co_await e.a->Write(Bytes("raw after")));

  auto got = co_await ReadAtLeast(*e.b, hello.size() + record.size());
  EXPECT_EQ(got.value_or(""), Str(hello) + Str(record));
  EXPECT_TRUE(e.b->ReaderPossiblyReplaceable());
  uint8_t one[1];
  auto first = co_await e.b->Read(one);
  EXPECT_EQ(first.value_or(0), 1u);
  EXPECT_EQ(one[0], '[');
  EXPECT_EQ(e.layer_b->takeovers, 1);
  // A relay may go below the stream only once the held bytes are handed on.
  EXPECT_FALSE(e.b->ReaderReplaceable());
  EXPECT_EQ(Str(e.b->TakeCached()), "plain][raw]");
  EXPECT_TRUE(e.b->ReaderReplaceable());
  auto rest = co_await ReadAtLeast(*e.b, 9);
  EXPECT_EQ(rest.value_or(""), "raw after");
  EXPECT_FALSE(e.b->ReaderPossiblyReplaceable());
  EXPECT_EQ(e.b->Upstream(), e.layer_b->NetConn().get());
}

TEST(VisionConn, SwitchesToTheRawStreamAfterTheStores) {
  asio::io_context io;
  testkit::RunTask(io, SwitchToRaw(MakeEnds(io)));
}

// A refused takeover (a read of the layer still in flight) fails the read instead of losing bytes.
Task<void> RefusedTakeover(Ends e) {
  e.layer_b->refuse = common::Error("tls: takeover while a read is in flight");
  const auto hello = testutil::ServerHello({});
  const auto record = testutil::ApplicationData(3);
  EXPECT_TRUE(co_await e.a->Write(hello));
  EXPECT_TRUE(co_await e.a->Write(record));
  auto got = co_await ReadAtLeast(*e.b, hello.size() + record.size());
  EXPECT_TRUE(got);
  uint8_t buf[16];
  auto r = co_await e.b->Read(buf);
  EXPECT_TRUE(!r && r.error().Text() == "tls: takeover while a read is in flight");
}

TEST(VisionConn, RefusedTakeoverFailsTheRead) {
  asio::io_context io;
  testkit::RunTask(io, RefusedTakeover(MakeEnds(io)));
}

// Traffic that is not TLS: the chunks of both directions count together, and once no ServerHello
// can come any more the writer ends the padding (command 1); later writes go plain.
Task<void> PlainTrafficEndsPadding(Ends e) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(co_await e.a->Write(Bytes("ping")));
    EXPECT_EQ((co_await ReadAtLeast(*e.b, 4)).value_or(""), "ping");
    EXPECT_TRUE(co_await e.b->Write(Bytes("pong")));
    EXPECT_EQ((co_await ReadAtLeast(*e.a, 4)).value_or(""), "pong");
  }
  // A has inspected 6 chunks: its next write leaves one to go, so it is the last padded one.
  EXPECT_TRUE(e.a->WriterPossiblyReplaceable());
  EXPECT_TRUE(co_await e.a->Write(Bytes("last")));
  EXPECT_FALSE(e.a->WriterPossiblyReplaceable());
  EXPECT_FALSE(e.a->WriterReplaceable());
  EXPECT_TRUE(co_await e.a->Write(Bytes("plain")));
  EXPECT_EQ((co_await ReadAtLeast(*e.b, 9)).value_or(""), "lastplain");
  EXPECT_FALSE(e.b->ReaderPossiblyReplaceable());
  EXPECT_FALSE(e.b->ReaderReplaceable());
  EXPECT_EQ(e.layer_b->takeovers, 0);
}

TEST(VisionConn, PlainTrafficEndsPaddingAfterTheCount) {
  asio::io_context io;
  testkit::RunTask(io, PlainTrafficEndsPadding(MakeEnds(io)));
}

// An empty write while padding sends a frame with no content and long padding; only the first
// frame carries the user id.
Task<void> EmptyWrites(Ends e) {
  EXPECT_TRUE(e.a->NeedHandshake());
  const std::span<const uint8_t> none;
  EXPECT_EQ((co_await e.a->Write(none)).value_or(1), 0u);
  EXPECT_FALSE(e.a->NeedHandshake());
  EXPECT_TRUE(co_await e.a->Write(none));
  auto socket = e.layer_b->NetConn();
  for (bool first : {true, false}) {
    const size_t header = first ? kFirstHeaderLen : kHeaderLen;
    auto read = co_await ReadExactly(*socket, header);
    EXPECT_TRUE(read);
    if (!read) co_return;
    const std::string h = *read;
    if (first) {
      EXPECT_EQ(h.substr(0, kUUIDLen), Str(kUser));
    }
    const auto* p = reinterpret_cast<const uint8_t*>(h.data() + header - kHeaderLen);
    EXPECT_EQ(p[0], kCommandPaddingContinue);
    EXPECT_EQ(p[1] << 8 | p[2], 0);
    const size_t padding = p[3] << 8 | p[4];
    EXPECT_GE(padding, 900u);
    EXPECT_LT(padding, 1400u);
    auto skipped = co_await ReadExactly(*socket, padding);
    EXPECT_EQ(skipped.value_or(""), std::string(padding, '\0'));
  }
}

TEST(VisionConn, EmptyWritesSendPaddedFrames) {
  asio::io_context io;
  testkit::RunTask(io, EmptyWrites(MakeEnds(io)));
}

// Over the VLESS encryption stream: no TLS check, and after the switch the records it had read
// ahead come first, then the raw stream.
Task<void> OverEncryption(ConnPtr x, ConnPtr y) {
  const std::vector<uint8_t> key(96, 7), context(16, 3);
  auto stream = [&](ConnPtr carrier) {
    encryption::CommonConn::Setup s;
    s.conn = std::move(carrier);
    s.united_key = key;
    s.aead = *encryption::AEAD::New(context, key, true);
    s.peer_aead = *encryption::AEAD::New(context, key, true);
    return encryption::CommonConn::New(std::move(s));
  };
  auto ea = stream(x);
  auto eb = stream(y);
  auto a = NewConn(ea, ea, kUser);
  auto b = NewConn(eb, eb, kUser);
  EXPECT_TRUE(a && b);
  if (!a || !b) co_return;
  const auto hello = testutil::ServerHello({});
  const auto record = testutil::ApplicationData(3);
  EXPECT_TRUE(co_await (*a)->Write(hello));
  EXPECT_TRUE(co_await (*a)->Write(record));
  EXPECT_TRUE((*a)->WriterReplaceable());
  EXPECT_EQ((*a)->Upstream(), x.get());
  EXPECT_TRUE(co_await (*a)->Write(Bytes("raw after")));
  auto got = co_await ReadAtLeast(**b, hello.size() + record.size() + 9);
  EXPECT_EQ(got.value_or(""), Str(hello) + Str(record) + "raw after");
  EXPECT_TRUE((*b)->ReaderReplaceable());
  EXPECT_EQ((*b)->Upstream(), y.get());
}

TEST(VisionConn, OverTheEncryptionStream) {
  asio::io_context io;
  auto [x, y] = testkit::ConnPair(io);
  testkit::RunTask(io, OverEncryption(x, y));
}

// The stream contract, both ends padding over fake layers on a TCP pair.
struct OverFakeLayers {
  static testkit::StreamPair Pair(ConnPtr a, ConnPtr b) {
    auto la = std::make_shared<FakeLayer>(std::move(a));
    auto lb = std::make_shared<FakeLayer>(std::move(b));
    return {*NewConn(la, la, kUser), *NewConn(lb, lb, kUser)};
  }
};

}  // namespace
}  // namespace transport::vless::vision

namespace testkit {
INSTANTIATE_TYPED_TEST_SUITE_P(Vision, ConnContract,
                               ::testing::Types<OverTcpPair<transport::vless::vision::OverFakeLayers>>);
}  // namespace testkit
