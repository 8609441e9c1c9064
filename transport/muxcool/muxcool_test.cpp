/*
 * Checks the Mux.Cool codec byte by byte, then the client and the server end over connected pairs.
 * The test body runs on its own thread and blocks on futures, while Serve, the handlers and the
 * client's reads and writes run as coroutines on a pool. Server tests mostly write hand-made
 * frames on one end and read the replies back through FrameReader, so both the wire form and what
 * the handlers saw are compared. Results shared with handlers are guarded by a mutex, and a
 * counter or promise tells the test when they are complete. The last part runs the general
 * connection contract over a client and server pair.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <ostream>

#include "common/sync/event.h"
#include "test/kit/clock.h"
#include "test/kit/conn_contract.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/muxcool/codec.h"
#include "transport/muxcool/mux.h"
#include "transport/muxcool/server.h"
#include "transport/socks5/stream.h"

namespace transport::muxcool {
namespace {

using common::net::ConnPtr;
using common::net::Socksaddr;
using Bytes = std::vector<uint8_t>;

// Runs a task on a strand of its own and blocks the calling thread for its result. Another thread
// has to drive the executor, so this is for the test body and not for code inside a coroutine.
template <typename T>
T Await(const boost::asio::any_io_executor& ex, common::net::Task<T> t) {
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(t), boost::asio::use_future).get();
}

// Gives exactly n bytes or an error, never a shorter result. The pointer is taken by value so that
// the connection lasts as long as the coroutine.
common::net::Task<common::Result<Bytes>> ReadN(ConnPtr c, size_t n) {
  Bytes b(n);
  auto r = co_await socks5::ReadFull(*c, b);
  if (!r) co_return common::Fail(r.error());
  co_return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A handler set for TCP sub-connections alone; the packet handler stays unset.
Handler Streams(StreamHandler h) {
  Handler out;
  out.stream = std::move(h);
  return out;
}

// A frame as the client sees it.
struct Got {
  uint16_t id = 0;
  uint8_t status = 0;
  std::optional<Socksaddr> addr;
  std::string data;
  bool operator==(const Got&) const = default;
};

// Lets a failed comparison print the frame readably, with a dash for a missing address. The status
// is cast to int because a uint8_t would be printed as a character.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.id << " " << int(g.status) << " " << (g.addr ? g.addr->String() : "-") << " '"
            << g.data << "'}";
}

// Reads the server's frames off the client's end.
struct FrameReader {
  ConnPtr conn;
  // Bytes received but not yet returned as frames. One read can bring several frames, so a test
  // has to keep using the same reader or it loses those already taken off the connection.
  Bytes in;
  common::net::Task<common::Result<Got>> Next() {
    for (;;) {
      // Decoding comes before reading: the next frame may already be here in full, and waiting for
      // more bytes could then block for good.
      auto f = DecodeFrame(in);
      if (!f) co_return common::Fail(f.error());
      if (*f) {
        // The decoded data is a view into the buffer, so the frame is copied into a Got before the
        // erase below moves the bytes.
        Got g{(*f)->head.id, (*f)->head.status, (*f)->target, testkit::Str((*f)->data)};
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>((*f)->size));
        co_return g;
      }
      Bytes b(4096);
      auto n = co_await conn->Read(b);
      if (!n) co_return common::Fail(n.error());
      in.insert(in.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  // The next `n` frames, by sub-connection in arrival order.
  std::map<uint16_t, std::vector<Got>> Take(const boost::asio::any_io_executor& ex, size_t n) {
    // Grouped by ID because handlers run side by side and their replies may interleave in any
    // order; only the order within one sub-connection can be compared.
    std::map<uint16_t, std::vector<Got>> out;
    for (size_t i = 0; i < n; ++i) {
      auto g = Await(ex, Next());
      if (!g) {
        // A failed read is reported and ends the loop, so the caller gets fewer frames and its own
        // comparison fails too.
        ADD_FAILURE() << g.error().Text();
        break;
      }
      out[g->id].push_back(*g);
    }
    return out;
  }
};

// Exact bytes for each address type, then the same bytes decoded again. The metadata length is 4
// for ID, status and option, 4 for network, port and type, and then the address: 4 more give 0x0C
// for IPv4, 16 give 0x18 for IPv6, and a length byte with four letters gives 0x0D for "a.io".
TEST(MuxCoolCodec, NewFrames) {
  struct Case {
    const char* host;
    uint16_t port;
    uint8_t network;
    Bytes want;
  } cases[] = {
      {"127.0.0.1", 0, kNetworkTCP, {0x00, 0x0C, 0, 0, 1, 0, 1, 0, 0, 1, 0x7F, 0, 0, 1}},
      {"::ffff:127.0.0.1", 0, kNetworkTCP, {0x00, 0x0C, 0, 0, 1, 0, 1, 0, 0, 1, 0x7F, 0, 0, 1}},
      {"::1", 443, kNetworkUDP, {0x00, 0x18, 0, 0, 1, 0, 2, 0x01, 0xBB, 3, 0, 0, 0,
                                 0,    0,    0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 1}},
      {"a.io", 80, kNetworkTCP, {0x00, 0x0D, 0, 0, 1, 0, 1, 0, 80, 2, 4, 'a', '.', 'i', 'o'}},
  };
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_TRUE(AppendNew(out, 0, c.network, Socksaddr::Parse(c.host, c.port)));
    EXPECT_EQ(out, c.want) << c.host;
    auto f = DecodeFrame(out);
    ASSERT_TRUE(f && *f) << c.host;
    EXPECT_EQ((*f)->size, out.size());
    EXPECT_EQ((*f)->network, c.network);
    Socksaddr want = Socksaddr::Parse(c.host, c.port);
    // The IPv4-mapped case comes back as plain IPv4, so the expected address has to be unmapped in
    // the same way.
    if (want.IsIP()) want.addr = want.addr.Unmap();
    EXPECT_EQ((*f)->target, want);
  }
  Bytes out;
  // A name's length travels in one byte, so 255 is the longest and 256 is refused. The buffer
  // staying empty shows that nothing was appended before the refusal.
  EXPECT_FALSE(AppendNew(out, 0, kNetworkTCP, Socksaddr::FromFqdn(std::string(256, 'a'), 1)));
  EXPECT_TRUE(out.empty());
}

// Separates the three outcomes: a whole frame, too few bytes so far, and an error that more bytes
// cannot cure. The sizes show where the next frame would start: the first case has a stray 9
// behind it that is not counted, and the UDP case takes 2 + 12 of head and metadata, 2 of data
// length and 1 of data, 17 in all.
TEST(MuxCoolCodec, Decode) {
  struct Case {
    const char* name;
    Bytes in;
    enum { kFrame, kShort, kMetaLen, kBad } want;
    size_t size = 0;
    std::string data = {};
  } cases[] = {
      {"keep with data", {0, 4, 0, 1, 2, 1, 0, 2, 'h', 'i', 9}, Case::kFrame, 10, "hi"},
      {"keep-alive with data", {0, 4, 0, 0, 4, 1, 0, 1, 'z'}, Case::kFrame, 9, "z"},
      {"longer metadata is skipped", {0, 6, 0, 1, 3, 0, 0xAA, 0xBB}, Case::kFrame, 8},
      {"keep naming a UDP address",
       {0, 12, 0, 1, 2, 1, 2, 0, 53, 1, 1, 2, 3, 4, 0, 1, 'q'},
       Case::kFrame,
       17,
       "q"},
      {"head cut short", {0, 4, 0, 1, 2}, Case::kShort},
      {"data cut short", {0, 4, 0, 1, 2, 1, 0, 3, 'a'}, Case::kShort},
      {"metadata of 513", {0x02, 0x01, 0, 0, 2, 0}, Case::kMetaLen},
      {"metadata of 3", {0, 3, 0, 0, 2, 0}, Case::kMetaLen},
      {"New with an unknown address type", {0, 8, 0, 0, 1, 0, 1, 0, 0, 9}, Case::kBad},
      {"New with a cut address", {0, 9, 0, 0, 1, 0, 1, 0, 0, 1, 127}, Case::kBad},
      {"New with an empty name", {0, 9, 0, 0, 1, 0, 1, 0, 0, 2, 0}, Case::kBad},
      {"keep with a cut UDP address", {0, 7, 0, 1, 2, 0, 2, 0, 53}, Case::kBad},
  };
  for (const Case& c : cases) {
    auto f = DecodeFrame(c.in);
    switch (c.want) {
      case Case::kFrame:
        ASSERT_TRUE(f && *f) << c.name;
        EXPECT_EQ((*f)->size, c.size) << c.name;
        EXPECT_EQ(testkit::Str((*f)->data), c.data) << c.name;
        break;
      case Case::kShort:
        // Success without a frame: the caller should read on, not give up.
        ASSERT_TRUE(f) << c.name;
        EXPECT_FALSE(*f) << c.name;
        break;
      case Case::kMetaLen:
        ASSERT_FALSE(f) << c.name;
        EXPECT_TRUE(f.error().Is(ErrInvalidMetaLen)) << c.name;
        EXPECT_EQ(f.error().Text(), "invalid metalen");
        break;
      case Case::kBad:
        ASSERT_FALSE(f) << c.name;
        EXPECT_TRUE(f.error().Is(ErrBadFrame)) << c.name;
        break;
    }
  }
}

// The metadata is 13 bytes: ID, status and option take 4, network, port and type another 4, and
// the name 1 + 4. The data block follows with its own length.
TEST(MuxCoolCodec, DatagramFrames) {
  const Socksaddr to = Socksaddr::Parse("a.io", 80);
  Bytes out;
  ASSERT_TRUE(AppendDatagram(out, 3, &to, testkit::Bytes("hi")));
  EXPECT_EQ(out, (Bytes{0, 13, 0, 3, 2, 1, 2, 0, 80, 2, 4, 'a', '.', 'i', 'o', 0, 2, 'h', 'i'}));
  auto f = DecodeFrame(out);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->target, to);
  EXPECT_EQ((*f)->network, kNetworkUDP);
  // Without an address it is a plain Keep frame.
  Bytes plain, keep;
  ASSERT_TRUE(AppendDatagram(plain, 3, nullptr, testkit::Bytes("hi")));
  AppendKeep(keep, 3, testkit::Bytes("hi"));
  EXPECT_EQ(plain, keep);
  // One byte more than the 16-bit length can tell. The same buffer goes through all three refusals
  // and must still be empty at the end.
  Bytes big(kMaxFrameData + 1), none;
  EXPECT_FALSE(AppendDatagram(none, 3, &to, big));
  EXPECT_FALSE(AppendDatagram(none, 3, nullptr, big));
  const Socksaddr long_name = Socksaddr::FromFqdn(std::string(256, 'a'), 1);
  EXPECT_FALSE(AppendDatagram(none, 3, &long_name, testkit::Bytes("hi")));
  EXPECT_TRUE(none.empty());
}

// A client sub-connection with the raw other end of its stream. The pool is declared first so that
// it is destroyed last: the client's destructor may still start its closing task on the pool's
// executor.
struct ClientOverTcp {
  testkit::TaskPool pool;
  ConnPtr mux, peer;
  ClientOverTcp() {
    auto [a, b] = testkit::ConnPair(pool.Executor());
    mux = *NewMux(a, 0, 0, "127.0.0.1", "tcp", pool.Executor());
    peer = b;
  }
  // A failed read becomes an empty result, which then fails the caller's comparison with the
  // expected bytes.
  Bytes Read(size_t n) { return Await(pool.Executor(), ReadN(peer, n)).value_or(Bytes{}); }
};

TEST(MuxCoolClient, WritesFrames) {
  ClientOverTcp t;
  auto w = Await(t.pool.Executor(), testkit::WriteText(t.mux, "abc"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 3u);
  // The New frame of 14 bytes and the Keep frame of 11 in one go; the reported count is still 3,
  // since framing is not part of what the caller wrote. The second write brings only its own 11
  // bytes, 8 of head and 3 of data.
  const Bytes first = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00,
                       0x01, 0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03, 0x61, 0x62, 0x63};
  EXPECT_EQ(t.Read(first.size()), first);
  ASSERT_TRUE(Await(t.pool.Executor(), testkit::WriteText(t.mux, "def")));
  EXPECT_EQ(t.Read(11), (Bytes{0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03, 'd', 'e', 'f'}));
  // A write beyond one frame's data is split.
  Bytes big(70000, 'x');
  ASSERT_TRUE(Await(t.pool.Executor(), t.mux->Write(big)));
  // Two frames, each with 8 bytes before its data: 65535 bytes and the remaining 4465, whose
  // length is written as 0x11 0x71.
  Bytes got = t.Read(8 + 65535 + 8 + (70000 - 65535));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), (Bytes{0, 4, 0, 0, 2, 1, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(got.begin() + 8 + 65535, got.begin() + 8 + 65535 + 8),
            (Bytes{0, 4, 0, 0, 2, 1, (70000 - 65535) >> 8, (70000 - 65535) & 0xFF}));
  // Close sends End and then closes the stream.
  ASSERT_TRUE(t.mux->Close());
  EXPECT_EQ(t.Read(6), (Bytes{0x00, 0x04, 0x00, 0x00, 0x03, 0x00}));
  // Close returns before End is sent, but the read of End has waited for it. The end of stream
  // after it shows that nothing follows and that the stream was closed.
  auto end = Await(t.pool.Executor(), testkit::ReadText(t.peer, 1));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(common::errors::ErrEOF)) << end.error().Text();
}

// The first three frames hold nothing for the reader and must be passed over without a zero-length
// read. The data-less Keep after the digits is passed over as well, and then the metadata length
// of 513, one above the limit, makes the read fail.
TEST(MuxCoolClient, ReadsDataFramesOnly) {
  ClientOverTcp t;
  const Bytes wire = Cat({
      {0x00, 0x04, 0x00, 0x00, 0x04, 0x00},                        // keep-alive
      {0x00, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 'z', 'z'},  // keep-alive with data
      {0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0xAA, 0xBB},            // longer metadata, no data
      {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'},
      {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x0A, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'},
      {0x00, 0x04, 0x00, 0x00, 0x02, 0x00},  // data-less Keep
      {0x02, 0x01, 0x00, 0x00, 0x02, 0x01},  // metadata of 513
  });
  ASSERT_TRUE(Await(t.pool.Executor(), t.peer->Write(wire)));
  auto read = [&](size_t n) { return Await(t.pool.Executor(), testkit::ReadText(t.mux, n)); };
  // Asks for 16 but gets 5: a read stops at the end of a frame, although the next frame has
  // already been sent. The ten digits then come as 4, 4 and 2, the rest being kept between calls.
  EXPECT_EQ(read(16).value_or("(failed)"), "hello");
  EXPECT_EQ(read(4).value_or("(failed)"), "0123");
  EXPECT_EQ(read(4).value_or("(failed)"), "4567");
  EXPECT_EQ(read(4).value_or("(failed)"), "89");
  auto bad = read(4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid metalen");
}

// A client sub-connection against the server end: the handler sees the destination and echoes.
TEST(MuxCoolServer, EchoThroughClient) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  std::promise<Destination> seen;
  auto echo = [&seen](ConnPtr s, Destination d) -> common::net::Task<void> {
    // A promise can be set once, so a second sub-connection reaching this handler would throw.
    seen.set_value(d);
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      auto w = co_await s->Write(std::span(buf.data(), *n));
      if (!w) break;
    }
    (void)s->Close();
  };
  auto served = pool.Spawn(Serve(b, Streams(echo), ex));
  auto mux = *NewMux(a, 0, 0, "127.0.0.1", "tcp", ex);
  Bytes data(300000);
  // The pattern repeats only after 256 bytes, so lost or swapped pieces change the result where a
  // constant fill would hide them.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  // The write runs beside the read. Waiting for it first could stall: the echo would fill the way
  // back, stop reading, and so hold up the write.
  auto w = pool.Spawn(mux->Write(data));
  auto back = Await(ex, ReadN(mux, data.size()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
  EXPECT_TRUE(w.get());
  Destination d = seen.get_future().get();
  EXPECT_EQ(d.network, kNetworkTCP);
  EXPECT_EQ(d.target, Socksaddr::Parse("127.0.0.1", 0));
  // Closed only after everything is back and the write is done, so that the closing takes the path
  // that sends End.
  ASSERT_TRUE(mux->Close());
  // The session ends with the stream (cleanly, or reset by the echo of the End).
  (void)served.get();
}

// Raw frames for several sub-connections: each gets its own destination and data; End ends one; data
// for an unknown ID is answered with End; a New for an ID in use replaces it.
TEST(MuxCoolServer, SubConnections) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  // Handlers for different sub-connections may finish at the same time on different pool threads,
  // so the shared list needs a lock.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // target, everything read until the end
  std::atomic<int> ended{0};
  auto collect = [&](ConnPtr s, Destination d) -> common::net::Task<void> {
    std::string all;
    for (;;) {
      auto r = co_await testkit::ReadText(s, 64);
      if (!r) break;
      all += *r;
    }
    {
      std::lock_guard l(mu);
      got.emplace_back(d.target.String(), all);
    }
    // Counted after the result is stored, so a count of 3 means that all three entries are in the
    // list.
    ended.fetch_add(1);
  };
  auto served = pool.Spawn(Serve(b, Streams(collect), ex));
  Bytes wire;
  // ID 1 gets "a" with its New frame and "c" after frames for ID 2 have come between. ID 2 first
  // belongs to the IPv6 target and reads "b"; its second New ends that one and starts another,
  // which reads "d". ID 7 was never opened.
  ASSERT_TRUE(AppendNew(wire, 1, kNetworkTCP, Socksaddr::Parse("one.example", 1), testkit::Bytes("a")));
  ASSERT_TRUE(AppendNew(wire, 2, kNetworkTCP, Socksaddr::Parse("2001:db8::2", 2)));
  AppendKeep(wire, 2, testkit::Bytes("b"));
  AppendKeep(wire, 1, testkit::Bytes("c"));
  AppendEnd(wire, 1);
  AppendKeep(wire, 7, testkit::Bytes("lost"));
  ASSERT_TRUE(AppendNew(wire, 2, kNetworkTCP, Socksaddr::Parse("three.example", 3)));
  AppendKeep(wire, 2, testkit::Bytes("d"));
  AppendEnd(wire, 2);
  ASSERT_TRUE(Await(ex, a->Write(wire)));
  // The answer to the unknown ID.
  EXPECT_EQ(Await(ex, ReadN(a, 6)).value_or(Bytes{}), (Bytes{0, 4, 0, 7, 3, 0}));
  ASSERT_TRUE(testkit::Eventually([&] { return ended.load() == 3; }));
  {
    std::lock_guard l(mu);
    // The order in which handlers finish is not fixed. After sorting, the bracketed IPv6 target
    // comes before the names.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"[2001:db8::2]:2", "b"}, {"one.example:1", "ac"}, {"three.example:3", "d"}}));
  }
  (void)a->Close();
  (void)served.get();
}

// A New that replaces a sub-connection: the old one closing later sends no End for the ID, which its
// successor now holds.
TEST(MuxCoolServer, ReplacedSubConnectionLeavesItsSuccessor) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  std::promise<void> old_closed;
  std::atomic<int> opened{0};
  auto handler = [&](ConnPtr s, Destination) -> common::net::Task<void> {
    // The handler that starts first plays the old sub-connection, and the next one its successor.
    if (opened.fetch_add(1) == 0) {
      auto r = co_await testkit::ReadText(s, 16);  // ends when the New replaces it
      EXPECT_FALSE(r);
      (void)s->Close();
      // Set after the Close above, so the test goes on only when the old end has had its chance to
      // send something.
      old_closed.set_value();
      co_return;
    }
    auto r = co_await testkit::ReadText(s, 16);
    if (r) (void)co_await testkit::WriteText(s, *r);
  };
  auto served = pool.Spawn(Serve(b, Streams(handler), ex));
  Bytes wire;
  ASSERT_TRUE(AppendNew(wire, 5, kNetworkTCP, Socksaddr::Parse("old.example", 1)));
  ASSERT_TRUE(AppendNew(wire, 5, kNetworkTCP, Socksaddr::Parse("new.example", 1)));
  ASSERT_TRUE(Await(ex, a->Write(wire)));
  // The ping must not leave earlier, or its echo could overtake an End caused by the old
  // sub-connection and the test would miss it.
  old_closed.get_future().get();
  wire.clear();
  AppendKeep(wire, 5, testkit::Bytes("ping"));
  ASSERT_TRUE(Await(ex, a->Write(wire)));
  FrameReader r{a, {}};
  auto first = Await(ex, r.Next());
  ASSERT_TRUE(first);
  // The first frame from the server is the echo. An End for ID 5 from the old sub-connection would
  // have been read in its place.
  EXPECT_EQ(*first, (Got{5, kStatusKeep, std::nullopt, "ping"}));
  (void)a->Close();
  (void)served.get();
}

// A UDP sub-connection's handler: records every datagram and how its reads ended, echoing each
// datagram to where it came from.
struct Echoes {
  // Guards both maps below, which handlers of several sub-connections fill.
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> got;  // target: (from, data)
  std::map<std::string, std::string> ends;                                      // target: read error
  std::atomic<int> ended{0};

  // The handler keeps a pointer to this object, so tests wait on ended before it goes away.
  PacketHandler Handler() {
    return [this](common::net::PacketConnPtr pc, Destination d) -> common::net::Task<void> {
      EXPECT_EQ(d.network, kNetworkUDP);
      // The target serves as the key, so sub-connections in one test need different targets to
      // keep their records apart.
      const std::string target = d.target.String();
      Bytes buf(2048);
      for (;;) {
        auto r = co_await pc->ReadFrom(buf);
        if (!r) {
          // The reason is stored before ended is raised, so whoever has seen the count can rely on
          // the entry.
          std::lock_guard l(mu);
          ends[target] = r.error().Text();
          break;
        }
        // A view into the buffer that the next read overwrites; the record takes a copy, and the
        // reply is awaited before the loop reads again.
        const std::span<const uint8_t> data(buf.data(), r->n);
        {
          std::lock_guard l(mu);
          got[target].emplace_back(r->from.String(), testkit::Str(data));
        }
        // A missing reply shows in what the client reads; the last may race the session's end.
        auto w = co_await pc->WriteTo(data, r->from);
        (void)w;
      }
      (void)pc->Close();
      ended.fetch_add(1);
    };
  }
};

// Raw frames for several UDP sub-connections beside a TCP one: datagrams with and without their own
// address, replies in the form the client used, End, a frame with a bad address ending only its own
// sub-connection, and a data-less Keep delivering nothing.
TEST(MuxCoolServer, UdpSubConnections) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  Echoes echoes;
  std::promise<std::string> tcp_got;
  Handler h;
  h.packet = echoes.Handler();
  h.stream = [&tcp_got](ConnPtr s, Destination d) -> common::net::Task<void> {
    std::string all = d.target.String() + " ";
    for (;;) {
      auto r = co_await testkit::ReadText(s, 64);
      if (!r) break;
      all += *r;
    }
    (void)s->Close();
    tcp_got.set_value(all);
  };
  auto served = pool.Spawn(Serve(b, h, ex));
  FrameReader reader{a, {}};
  const Socksaddr dns = Socksaddr::Parse("1.1.1.1", 53), two = Socksaddr::Parse("2.2.2.2", 7),
                  six = Socksaddr::Parse("2001:db8::1", 8);

  Bytes wire;
  // No address beyond the target: these datagrams count as coming from the target itself, and
  // their replies carry no address. Those on ID 2 name two different addresses, one of them IPv6,
  // and each reply names its own.
  ASSERT_TRUE(AppendNew(wire, 1, kNetworkUDP, dns, testkit::Bytes("a")));
  ASSERT_TRUE(AppendNew(wire, 2, kNetworkUDP, Socksaddr::Parse("a.example", 5)));
  AppendKeep(wire, 1, testkit::Bytes("b"));
  ASSERT_TRUE(AppendDatagram(wire, 2, &two, testkit::Bytes("c")));
  ASSERT_TRUE(AppendDatagram(wire, 2, &six, testkit::Bytes("d")));
  ASSERT_TRUE(AppendNew(wire, 4, kNetworkTCP, Socksaddr::Parse("one.example", 1), testkit::Bytes("x")));
  ASSERT_TRUE(Await(ex, a->Write(wire)));
  // Four echoes, two for each UDP sub-connection. The TCP handler only collects, so no frame for
  // ID 4 is among them.
  auto replies = reader.Take(ex, 4);
  EXPECT_EQ(replies[1],
            (std::vector<Got>{{1, kStatusKeep, std::nullopt, "a"}, {1, kStatusKeep, std::nullopt, "b"}}));
  EXPECT_EQ(replies[2], (std::vector<Got>{{2, kStatusKeep, two, "c"}, {2, kStatusKeep, six, "d"}}));

  wire.clear();
  // Sub-connection 1: a UDP network byte with an unknown address type.
  const Bytes bad = {0, 9, 0, 1, kStatusKeep, kOptData, kNetworkUDP, 0, 53, 9, 0, 0, 1, 'e'};
  // Type 9 is unknown, but the lengths are sound: 9 bytes of metadata, then one byte of data. The
  // next frame can therefore still be found, which is why only this sub-connection has to end.
  wire.insert(wire.end(), bad.begin(), bad.end());
  wire.insert(wire.end(), {0, 4, 0, 2, kStatusKeep, 0});  // no data: nothing delivered
  AppendEnd(wire, 2);
  AppendKeep(wire, 4, testkit::Bytes("y"));
  AppendEnd(wire, 4);
  ASSERT_TRUE(Await(ex, a->Write(wire)));
  // One End for each of the three, whether it ended by the bad address or by the client's own End.
  // They come from separate handlers, so they are compared by ID and not in order.
  auto ends = reader.Take(ex, 3);
  EXPECT_EQ(ends[1], (std::vector<Got>{{1, kStatusEnd, std::nullopt, ""}}));
  EXPECT_EQ(ends[2], (std::vector<Got>{{2, kStatusEnd, std::nullopt, ""}}));
  EXPECT_EQ(ends[4], (std::vector<Got>{{4, kStatusEnd, std::nullopt, ""}}));
  // The TCP sub-connection has kept "x" and gained "y", untouched by the bad frame sent in
  // between.
  EXPECT_EQ(tcp_got.get_future().get(), "one.example:1 xy");

  // The session goes on.
  wire.clear();
  ASSERT_TRUE(AppendNew(wire, 6, kNetworkUDP, two, testkit::Bytes("z")));
  ASSERT_TRUE(Await(ex, a->Write(wire)));
  auto later = reader.Take(ex, 1);
  EXPECT_EQ(later[6], (std::vector<Got>{{6, kStatusKeep, std::nullopt, "z"}}));
  // Only the first two UDP handlers are done at this point; the one for ID 6 still waits for
  // datagrams. It ends with the session, which brings the count to 3 further down.
  ASSERT_TRUE(testkit::Eventually([&] { return echoes.ended.load() == 2; }));
  (void)a->Close();
  // A client that closes the stream between two frames ends the session without an error.
  EXPECT_TRUE(served.get());
  ASSERT_TRUE(testkit::Eventually([&] { return echoes.ended.load() == 3; }));
  std::lock_guard l(echoes.mu);
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(echoes.got["1.1.1.1:53"], (Seen{{"1.1.1.1:53", "a"}, {"1.1.1.1:53", "b"}}));
  EXPECT_EQ(echoes.got["a.example:5"], (Seen{{"2.2.2.2:7", "c"}, {"[2001:db8::1]:8", "d"}}));
  // The read error tells the causes apart: the malformed address gives the bad-frame error, the
  // client's End a plain end of stream.
  EXPECT_EQ(echoes.ends["1.1.1.1:53"], ErrBadFrame.Text());
  EXPECT_EQ(echoes.ends["a.example:5"], common::errors::ErrEOF.Text());
  EXPECT_EQ(echoes.got["2.2.2.2:7"], (Seen{{"2.2.2.2:7", "z"}}));
}

// The caps: sub-connections beyond MaxStreams are refused with End, datagrams beyond a slow reader's
// queue are dropped, and a datagram larger than a 16 KiB read buffer still arrives whole.
TEST(MuxCoolServer, UdpLimits) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  // Holds back the handler for port 53 so that its queue fills while nothing is read from it.
  common::sync::Event go;
  std::promise<std::vector<size_t>> sizes;
  Handler h;
  h.packet = [&](common::net::PacketConnPtr pc, Destination d) -> common::net::Task<void> {
    if (d.target.port == 53) {
      auto waited = co_await go.Wait();
      EXPECT_TRUE(waited);
    }
    std::vector<size_t> seen;
    for (;;) {
      auto r = co_await pc->WaitReadFrom();
      if (!r) break;
      // The size is noted before release, after which the packet's data must no longer be used.
      seen.push_back(r->data.size());
      r->release();
    }
    // Sub-connection 2 uses the same handler, so the port check keeps the promise from being set
    // twice.
    if (d.target.port == 53) sizes.set_value(seen);
  };
  // Set although it is not expected to run: the TCP sub-connection is then refused for the cap and
  // not for want of a handler.
  h.stream = [](ConnPtr, Destination) -> common::net::Task<void> { co_return; };
  ServerOptions o;
  o.MaxStreams = 2;
  o.MaxQueuedDatagrams = 2;
  auto served = pool.Spawn(Serve(b, h, ex, o));
  Bytes wire;
  // Four datagrams meet a queue for two. The 40000 bytes and the datagram of size 2 find room,
  // while those of 3 and 4 come when it is full.
  ASSERT_TRUE(AppendNew(wire, 1, kNetworkUDP, Socksaddr::Parse("1.1.1.1", 53), Bytes(40000, 'a')));
  for (size_t n : {2, 3, 4}) AppendKeep(wire, 1, Bytes(n, 'b'));
  // Fills the second of the two places, so the New after it is one too many. UDP and TCP
  // sub-connections count against the same cap.
  ASSERT_TRUE(AppendNew(wire, 2, kNetworkUDP, Socksaddr::Parse("1.1.1.1", 54)));
  ASSERT_TRUE(AppendNew(wire, 3, kNetworkTCP, Socksaddr::Parse("1.1.1.1", 55)));
  // Ends the read loop of the held handler, which would otherwise wait for more and never report
  // its sizes.
  AppendEnd(wire, 1);
  ASSERT_TRUE(Await(ex, a->Write(wire)));
  FrameReader reader{a, {}};
  // The refusal answers a frame sent after all four datagrams, so once it is here they have been
  // queued or dropped and the handler can be let go. Setting the event earlier would let it empty
  // the queue in between.
  auto refused = Await(ex, reader.Next());
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Got{3, kStatusEnd, std::nullopt, ""}));
  go.Set();
  EXPECT_EQ(sizes.get_future().get(), (std::vector<size_t>{40000, 2}));
  (void)a->Close();
  (void)served.get();
}

// A UDP sub-connection ends after the idle time without a datagram either way, on the session's
// clock: each datagram and each reply starts the time again; a datagram after it is dropped, and the
// sub-connection's read fails with a time-out and the client gets End.
TEST(MuxCoolServer, IdleUdpSubConnectionEnds) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  // Time moves only when the test says so, which makes the timeout exact without any real waiting.
  testkit::ManualClock<> clock;
  Echoes echoes;
  Handler h;
  h.packet = echoes.Handler();
  ServerOptions o;
  o.clock = clock.Fn();
  auto served = pool.Spawn(Serve(b, h, ex, o));
  FrameReader reader{a, {}};
  Bytes wire;
  ASSERT_TRUE(AppendNew(wire, 1, kNetworkUDP, Socksaddr::Parse("1.1.1.1", 53), testkit::Bytes("a")));
  ASSERT_TRUE(Await(ex, a->Write(wire)));
  EXPECT_EQ(reader.Take(ex, 1)[1], (std::vector<Got>{{1, kStatusKeep, std::nullopt, "a"}}));
  for (const char* data : {"b", "c"}) {
    // Each step stays one second short of the timeout, but together they pass it: with a timeout
    // of 10 seconds, 9 and 9 make 18. The sub-connection lives through the second step only if the
    // traffic after the first restarted its time.
    clock.Advance(o.udp_idle_timeout - std::chrono::seconds(1));
    wire.clear();
    AppendKeep(wire, 1, testkit::Bytes(data));
    ASSERT_TRUE(Await(ex, a->Write(wire)));
    // Waiting for the echo makes sure the datagram was handled at the current clock time before
    // the clock moves again.
    EXPECT_EQ(reader.Take(ex, 1)[1], (std::vector<Got>{{1, kStatusKeep, std::nullopt, data}}));
  }
  // Now the full timeout passes with nothing sent, so the next datagram must bring End and no
  // echo.
  clock.Advance(o.udp_idle_timeout);
  wire.clear();
  AppendKeep(wire, 1, testkit::Bytes("late"));
  ASSERT_TRUE(Await(ex, a->Write(wire)));
  EXPECT_EQ(reader.Take(ex, 1)[1], (std::vector<Got>{{1, kStatusEnd, std::nullopt, ""}}));
  ASSERT_TRUE(testkit::Eventually([&] { return echoes.ended.load() == 1; }));
  // A read that finds the idle time over before "late" comes ends the sub-connection first; "late"
  // then meets an unknown ID and is answered with a second End.
  ASSERT_TRUE(Await(ex, a->CloseWrite()));
  for (;;) {
    auto more = Await(ex, reader.Next());
    // The loop ends when the server's side is closed. Until then nothing but the possible second
    // End may come, and above all no echo of "late".
    if (!more) break;
    EXPECT_EQ(*more, (Got{1, kStatusEnd, std::nullopt, ""}));
  }
  (void)a->Close();
  auto end = served.get();
  EXPECT_TRUE(end) << end.error().Text();
  std::lock_guard l(echoes.mu);
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(echoes.got["1.1.1.1:53"], (Seen{{"1.1.1.1:53", "a"}, {"1.1.1.1:53", "b"}, {"1.1.1.1:53", "c"}}));
  // The handler learns of the idle end as a timeout, unlike the end of stream after a client's
  // End.
  EXPECT_EQ(echoes.ends["1.1.1.1:53"], common::errors::ErrTimeout.Text());
}

// 0x0201 is 513, above the limit of 512. With a length that cannot be used there is no telling
// where the next frame starts, so the whole session fails and not just one sub-connection.
TEST(MuxCoolServer, BadFrameEndsTheSession) {
  testkit::TaskPool pool;
  auto ex = pool.Executor();
  auto [a, b] = testkit::ConnPair(ex);
  auto ignore = [](ConnPtr, Destination) -> common::net::Task<void> { co_return; };
  auto served = pool.Spawn(Serve(b, Streams(ignore), ex));
  ASSERT_TRUE(Await(ex, a->Write(Bytes{0x02, 0x01, 0, 0, 2, 0})));
  auto r = served.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidMetaLen));
}

// The server's stream, closing the whole connection with it: the client's one sub-connection ends
// with the connection, not with an End frame.
class ClosingPeer final : public common::net::Conn {
 public:
  // Reads, writes and deadlines go to the sub-connection's stream; the outer connection is held
  // only for Close.
  ClosingPeer(ConnPtr stream, ConnPtr conn) : stream_(std::move(stream)), conn_(std::move(conn)) {}
  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> b) override { return stream_->Read(b); }
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> b) override {
    return stream_->Write(b);
  }
  common::Result<void> Close() override {
    (void)stream_->Close();
    // Closed after the stream, and it is this result that the caller gets.
    return conn_->Close();
  }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  common::Result<void> SetDeadline(common::net::Deadline t) override { return stream_->SetDeadline(t); }
  common::Result<void> SetReadDeadline(common::net::Deadline t) override {
    return stream_->SetReadDeadline(t);
  }
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override {
    return stream_->SetWriteDeadline(t);
  }

 private:
  ConnPtr stream_, conn_;
};

// The client sub-connection as the stream under test, the server's stream as its peer.
struct ClientAndServerStream {
  // The client sub-connection has no way to end only its sending side: its Close ends both.
  static constexpr bool kHalfClose = false;
  // The error that a write on the client gives after Close.
  static bool IsClosed(const common::Error& e) { return e.Is(common::errors::ErrClosed); }
  static testkit::StreamPair Make(const boost::asio::any_io_executor& ex) {
    auto [a, b] = testkit::FixedBufferConnPair(ex);
    // Shared with the handler, which the detached session may hold on to after Make has returned;
    // a promise on the stack would be gone by then.
    auto accepted = std::make_shared<std::promise<ConnPtr>>();
    auto keep = [accepted](ConnPtr s, Destination) -> common::net::Task<void> {
      // Handing the pointer over keeps the server's stream alive after the handler returns at
      // once.
      accepted->set_value(s);
      co_return;
    };
    // Detached because the session runs as long as the pair is in use, and its result is of no
    // interest here.
    boost::asio::co_spawn(ex, Serve(b, Streams(keep), ex), boost::asio::detached);
    auto mux = *NewMux(a, 0, 0, "127.0.0.1", "tcp", ex);
    // An empty write sends the open frame, so the server's stream exists before the first data.
    (void)Await(ex, mux->Write({}));
    // Blocks until the handler has been given the stream. Without the empty write above no New
    // frame would have left, and this would wait forever.
    return {mux, std::make_shared<ClosingPeer>(accepted->get_future().get(), b)};
  }
};

}  // namespace
}  // namespace transport::muxcool

namespace testkit {
using MuxCoolTypes = ::testing::Types<transport::muxcool::ClientAndServerStream>;
// Has to stand in the namespace of the contract suite, because the macro refers to names that the
// suite's registration made there.
INSTANTIATE_TYPED_TEST_SUITE_P(MuxCool, ConnContract, MuxCoolTypes);
}  // namespace testkit
