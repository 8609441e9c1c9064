/*
 * Exercises the look-ahead connection over a connected stream pair: one end is a plain TCP peer
 * that sends, the other is wrapped and peeked, read or drained. The tests follow bytes from the
 * socket into the 4096-byte look-ahead and out again, checking that they leave in order, exactly
 * once, and that errors arrive together with what is held. Each test runs its tasks one after
 * another on the fixture's own io_context. The last part runs the shared connection contract over
 * a wrapped end.
 */
#include "common/net/bufio.h"

#include <gtest/gtest.h>

#include "common/buf/buffer.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::Bytes;
using testkit::RunTask;
using testkit::Str;

// The io_context is declared first, so it is destroyed last and outlives both connections that use
// it.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<TcpConn> peer;
  BufferedConnPtr conn;
  Fixture() {
    auto [a, b] = testkit::ConnPair(io);
    peer = a;
    conn = NewBufferedConn(b);
  }
  template <typename T>
  T Run(Task<T> t) {
    return RunTask(io, std::move(t));
  }
  // Returns once the write is complete, while no reader is running, so the text has to fit in the
  // socket buffers. A failed assertion here leaves only this function, not the calling test.
  void Send(std::string_view s) { ASSERT_TRUE(Run(peer->Write(Bytes(s)))); }
};

TEST(BufferedConn, PeekDoesNotConsume) {
  Fixture f;
  f.Send("0123456789");
  EXPECT_FALSE(f.conn->Peeked());
  auto p = f.Run(f.conn->Peek(5));
  ASSERT_FALSE(p.err) << p.err->Text();
  EXPECT_EQ(Str(p.data), "01234");
  EXPECT_TRUE(f.conn->Peeked());
  // At least five, not exactly: a fill takes whatever the socket has ready, so all ten bytes may
  // already be held.
  EXPECT_GE(f.conn->Buffered(), 5u);
  EXPECT_FALSE(f.conn->ReaderReplaceable());
  // Peek again, then ReadByte and Read see the same bytes first.
  EXPECT_EQ(Str(f.Run(f.conn->Peek(2)).data), "01");
  EXPECT_EQ(*f.Run(f.conn->ReadByte()), '0');
  EXPECT_TRUE(f.conn->UnreadByte());
  // One step back is allowed per byte read. The first call spent it, so a second one without a
  // read in between is refused.
  EXPECT_TRUE(f.conn->UnreadByte().error().Is(bufio::ErrInvalidUnreadByte));
  uint8_t buf[3];
  EXPECT_EQ(*f.Run(f.conn->Read(buf)), 3u);
  EXPECT_EQ(Str(buf), "012");
  // The unread '0' came out again as part of "012", so this drops '3' and '4' and the next byte is
  // '5'.
  EXPECT_EQ(*f.Run(f.conn->Discard(2)), 2u);
  EXPECT_EQ(*f.Run(f.conn->ReadByte()), '5');
  f.conn->ResetPeeked();
  EXPECT_FALSE(f.conn->Peeked());
  // Same object, bytes and flag when wrapped again.
  EXPECT_EQ(NewBufferedConn(f.conn).get(), f.conn.get());
  // Ten bytes were sent and six are consumed: three by Read, two by Discard and one by ReadByte.
  EXPECT_EQ(f.conn->Buffered(), 4u);
}

TEST(BufferedConn, PeekLimitsAndErrors) {
  Fixture f;
  f.Send("abc");
  auto neg = f.Run(f.conn->Peek(-1));
  ASSERT_TRUE(neg.err);
  EXPECT_TRUE(neg.err->Is(bufio::ErrNegativeCount));
  ASSERT_FALSE(f.Run(f.conn->Peek(3)).err);
  // Beyond the look-ahead: what is held, with buffer-full, at once.
  auto full = f.Run(f.conn->Peek(4097));
  // 4097 can never fit in the look-ahead, so waiting for more input would be pointless and the
  // call must not block.
  ASSERT_TRUE(full.err);
  EXPECT_TRUE(full.err->Is(bufio::ErrBufferFull));
  EXPECT_EQ(Str(full.data), "abc");
  std::string big(5000, 'x');
  f.Send(big);
  // Exactly the capacity is still a valid request: the 3 held bytes plus 4093 of the 5000 fill the
  // look-ahead, and 907 stay in the socket.
  auto all = f.Run(f.conn->Peek(4096));
  ASSERT_FALSE(all.err);
  EXPECT_EQ(f.conn->Buffered(), 4096u);
  // The peer ends: a peek for more than is left returns the rest with EOF.
  uint8_t sink[4096];
  EXPECT_EQ(*f.Run(f.conn->Read(sink)), 4096u);
  ASSERT_TRUE(f.peer->Close());
  // 4000 is below the capacity but above the 907 bytes left, so the peek keeps filling until it
  // meets the end of the stream instead of failing with buffer-full.
  auto rest = f.Run(f.conn->Peek(4000));
  ASSERT_TRUE(rest.err);
  EXPECT_TRUE(rest.err->Is(errors::ErrEOF));
  EXPECT_EQ(rest.data.size(), 5003u - 4096u);
}

TEST(BufferedConn, PeekHonoursReadDeadlineAndRecovers) {
  Fixture f;
  ASSERT_TRUE(f.conn->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
  auto p = f.Run(f.conn->Peek(1));
  ASSERT_TRUE(p.err);
  EXPECT_TRUE(p.err->Timeout());
  // The flag records that a peek was tried, even though it returned nothing.
  EXPECT_TRUE(f.conn->Peeked());
  // The zero time point clears the deadline. With the expired one still set, the next peek would
  // time out again. The peek after this also shows that the earlier timeout was not kept as a
  // lasting error.
  ASSERT_TRUE(f.conn->SetReadDeadline({}));
  f.Send("z");
  auto again = f.Run(f.conn->Peek(1));
  ASSERT_FALSE(again.err) << again.err->Text();
  EXPECT_EQ(Str(again.data), "z");
}

TEST(BufferedConn, AppendDataRespectsCapacity) {
  Fixture f;
  std::vector<uint8_t> held(4000, 1);
  ASSERT_TRUE(f.conn->AppendData(held));
  // 4000 + 100 is 4100, over the 4096 limit, and the refusal must not store a part of the data.
  EXPECT_FALSE(f.conn->AppendData(std::vector<uint8_t>(100, 2)));
  EXPECT_EQ(f.conn->Buffered(), 4000u);
  // 4 bytes consumed: 3996 held, and the 100 fit after the held bytes move to the front.
  EXPECT_EQ(*f.Run(f.conn->Discard(4)), 4u);
  EXPECT_TRUE(f.conn->AppendData(std::vector<uint8_t>(100, 2)));
  EXPECT_EQ(f.conn->Buffered(), 4096u);
  f.Send("after");
  std::vector<uint8_t> out(4096);
  // The destination is as large as the held data, so this read is served from the look-ahead and
  // "after" is left for the next one.
  EXPECT_EQ(*f.Run(f.conn->Read(out)), 4096u);
  // Index 3995 is the last of the 3996 older bytes; the appended ones start right behind it.
  EXPECT_EQ(out[3995], 1);
  EXPECT_EQ(out[3996], 2);
  uint8_t tail[8];
  auto n = f.Run(f.conn->Read(tail));
  EXPECT_EQ(Str(std::span(tail, *n)), "after");
}

TEST(BufferedConn, ReadCachedHandsOverAndReleases) {
  Fixture f;
  f.Send("1234567");
  ASSERT_FALSE(f.Run(f.conn->Peek(7)).err);
  auto cached = f.conn->ReadCached();
  ASSERT_TRUE(cached);
  EXPECT_EQ(Str(cached->Bytes()), "1234567");
  EXPECT_FALSE(cached->Managed());
  EXPECT_EQ(f.conn->Buffered(), 0u);
  EXPECT_TRUE(f.conn->ReaderReplaceable());
  // Finding nothing held, this second call is the one that drops the look-ahead. Later reads go
  // straight to the socket, as "next" shows.
  EXPECT_FALSE(f.conn->ReadCached());
  EXPECT_EQ(f.conn->Reader(), nullptr);
  f.Send("next");
  uint8_t buf[8];
  auto n = f.Run(f.conn->Read(buf));
  EXPECT_EQ(Str(std::span(buf, *n)), "next");
}

TEST(BufferedConn, ReadBufferDrainsLookAheadFirst) {
  Fixture f;
  f.Send("head");
  ASSERT_FALSE(f.Run(f.conn->Peek(4)).err);
  auto b = buf::Buffer::New(64);
  // The buffer has room for 64 bytes, yet the call returns with the 4 held ones instead of waiting
  // for more from the peer.
  ASSERT_TRUE(f.Run(f.conn->ReadBuffer(b)));
  EXPECT_EQ(Str(b.Bytes()), "head");
  f.Send("body");
  ASSERT_TRUE(f.Run(f.conn->ReadBuffer(b)));
  EXPECT_EQ(Str(b.Bytes()), "headbody");
}

TEST(BufferedConn, WarpConnWithBioReader) {
  Fixture f;
  ConnPtr inner = f.conn->Inner();
  // Neither a null reader nor one without held bytes is a reason to wrap, so the caller gets its
  // own pointer back.
  EXPECT_EQ(WarpConnWithBioReader(inner, nullptr).get(), inner.get());
  auto empty = std::make_shared<BufReader>(inner.get());
  EXPECT_EQ(WarpConnWithBioReader(inner, empty).get(), inner.get());

  auto reader = std::make_shared<BufReader>(inner.get());
  ASSERT_TRUE(reader->AppendData(Bytes("GET ")));
  auto wrapped = std::dynamic_pointer_cast<BufferedConn>(WarpConnWithBioReader(inner, reader));
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->Peeked());
  EXPECT_EQ(wrapped->Reader(), reader.get());
  // Wrapping again with the reader the connection already uses must not stack a second layer over
  // the same bytes.
  EXPECT_EQ(WarpConnWithBioReader(wrapped, reader).get(), wrapped.get());
}

}  // namespace
}  // namespace common::net

namespace testkit {
namespace {

// Wraps only the first end, so the contract tests meet the look-ahead on one side and a plain
// connection on the other.
struct Buffered {
  static StreamPair Pair(common::net::ConnPtr a, common::net::ConnPtr b) {
    return {common::net::NewBufferedConn(std::move(a)), b};
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Buffered, ConnContract, ::testing::Types<OverTcpPair<Buffered>>);

}  // namespace
}  // namespace testkit
