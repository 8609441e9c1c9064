/*
 * Runs the stream readers over a connected pair, with real writes on one end and the code under
 * test on the other. The session cases send hand-built frames and check the resulting session or
 * error text. The datagram case runs writer and reader at the same time.
 */
#include "transport/sudoku/kip_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"

namespace transport::sudoku {
namespace {

// The server's reading of the bytes `wire` as a session message.
common::Result<ServerSession> Read(const std::vector<uint8_t>& wire) {
  boost::asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  // The coroutine takes its arguments by value and captures nothing, so they live in its own
  // frame. The write finishes before reading starts, which suits the short wires used here.
  auto task = [](common::net::ConnPtr w, common::net::ConnPtr r,
                 std::vector<uint8_t> bytes) -> common::net::Task<common::Result<ServerSession>> {
    auto sent = co_await w->Write(bytes);
    if (!sent) co_return std::unexpected(sent.error());
    (void)co_await w->CloseWrite();
    co_return co_await ReadServerSession(*r, "0011223344556677");
  };
  return testkit::RunTask(io, task(a, b, wire));
}

// Joins the frames back to back. Each result is dereferenced unchecked, so payloads must fit the
// 65,535-byte limit.
std::vector<uint8_t> Frames(std::initializer_list<std::pair<uint8_t, std::vector<uint8_t>>> frames) {
  std::vector<uint8_t> out;
  for (const auto& [type, payload] : frames) {
    auto f = *EncodeKIPMessage(type, payload);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(SudokuSessionMessage, Types) {
  auto target = *EncodeAddress("example.com:443");
  target.push_back(0xEE);  // bytes after the address are ignored
  // Two keep-alives come first, one with a payload and one without; both must be skipped whole for
  // the third frame to be found.
  auto tcp =
      Read(Frames({{kKIPTypeKeepAlive, {1, 2, 3}}, {kKIPTypeKeepAlive, {}}, {kKIPTypeOpenTCP, target}}));
  ASSERT_TRUE(tcp) << tcp.error().Text();
  EXPECT_EQ(tcp->Type, SessionType::kTCP);
  EXPECT_EQ(tcp->Target, "example.com:443");
  EXPECT_EQ(tcp->UserHash, "0011223344556677");

  // The payload byte 9 is ignored for this type.
  auto mux = Read(Frames({{kKIPTypeStartMux, {9}}}));
  ASSERT_TRUE(mux);
  EXPECT_EQ(mux->Type, SessionType::kMux);
  auto uot = Read(Frames({{kKIPTypeStartUoT, {}}}));
  ASSERT_TRUE(uot);
  EXPECT_EQ(uot->Type, SessionType::kUoT);

  EXPECT_EQ(Read(Frames({{33, {}}})).error().Text(), "unknown kip message: 33");
  EXPECT_EQ(Read(Frames({{kKIPTypeOpenTCP, {9, 1}}})).error().Text(),
            "decode target address failed: unknown address type: 9");
  // The frame is complete but the address inside it is not. Only the prefix is compared, which
  // leaves the wording of the cause open.
  auto cut = Read(Frames({{kKIPTypeOpenTCP, {3, 5, 'a'}}}));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Text().starts_with("decode target address failed: ")) << cut.error().Text();
  // A stream that ends inside a frame.
  auto frame = Frames({{kKIPTypeOpenTCP, target}});
  // The header still declares the full length, so the payload read gets some bytes and then meets
  // the end.
  frame.resize(frame.size() - 2);
  auto short_read = Read(frame);
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().Is(common::errors::ErrUnexpectedEOF)) << short_read.error().Text();
  // Type and length are valid and only the third magic byte is wrong.
  auto bad_magic = Read({'k', 'i', 'q', 16, 0, 0});
  ASSERT_FALSE(bad_magic);
  EXPECT_EQ(bad_magic.error().Text(), "kip protocol error: bad magic");
}

TEST(SudokuSessionMessage, Datagrams) {
  boost::asio::io_context io;
  auto [a, b] = testkit::ConnPair(io);
  auto writer = [](common::net::ConnPtr w) -> common::net::Task<void> {
    // One byte over what a two-byte length can hold. The reader below must receive the next
    // datagram first, which shows that the refused one left no bytes behind.
    auto refused = co_await WriteDatagram(*w, "h:1", std::vector<uint8_t>(65536));
    EXPECT_FALSE(refused);
    auto sent = co_await WriteDatagram(*w, "[2001:db8::2]:53", std::vector<uint8_t>(65535, 0x5A));
    EXPECT_TRUE(sent);
  };
  // Spawned beside the reader, because a datagram this large may not fit in the socket buffers
  // until someone reads.
  boost::asio::co_spawn(io, writer(a), boost::asio::detached);
  auto d = testkit::RunTask(io, ReadDatagram(*b));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->address, "[2001:db8::2]:53");
  EXPECT_EQ(d->payload, std::vector<uint8_t>(65535, 0x5A));
}

}  // namespace
}  // namespace transport::sudoku
