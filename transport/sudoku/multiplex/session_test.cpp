// The multiplexer against a peer that speaks raw frames over a TCP pair.
#include "transport/sudoku/multiplex/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sync/event.h"
#include "test/kit/co_assert.h"
#include "test/kit/log_capture.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/sudoku/kip_stream.h"
#include "transport/sudoku/multiplex/frame.h"

namespace transport::sudoku::multiplex {
namespace {

using common::net::ConnPtr;
using common::net::Task;

// The bytes of `s`, which must outlive their use.
std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Copies the bytes, so the result does not depend on `b`.
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Reads exactly one frame, leaving the connection at the next header. It checks neither type nor
// length, so the tests see what the session really sent.
Task<common::Result<Frame>> ReadFrame(common::net::Conn& c) {
  std::array<uint8_t, kFrameHeaderSize> h{};
  if (auto r = co_await ReadFull(c, h); !r) co_return std::unexpected(r.error());
  Frame f;
  f.type = h[0];
  f.id = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
  const uint32_t len = (uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
  f.payload.resize(len);
  if (auto r = co_await ReadFull(c, f.payload); !r) co_return std::unexpected(r.error());
  co_return f;
}

// `length` goes into the header as given and need not match the payload, which lets a test
// announce more bytes than it sends.
Task<common::Result<size_t>> WriteFrame(common::net::Conn& c, uint8_t type, uint32_t id,
                                        std::span<const uint8_t> payload, uint32_t length) {
  auto h = EncodeFrameHeader(type, id, length);
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  co_return co_await c.Write(out);
}

Task<common::Result<size_t>> WriteFrame(common::net::Conn& c, uint8_t type, uint32_t id,
                                        std::span<const uint8_t> payload = {}) {
  co_return co_await WriteFrame(c, type, id, payload, static_cast<uint32_t>(payload.size()));
}

// Reads a stream to its end: the bytes and the error that ended it.
struct Drained {
  std::string data;
  std::optional<common::Error> err;
};
// Returns only once a read fails, so a stream that stays open keeps the task waiting. `c` is held
// by reference and must outlive the task.
Task<Drained> Drain(common::net::Conn& c) {
  std::string got;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) co_return Drained{got, n.error()};
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A task started in the background at the next suspension, and joined later.
template <typename T>
struct Started {
  // Shared with the background task, which can then finish even if this object is gone. The
  // optional lets T do without a default constructor.
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  std::shared_ptr<common::sync::Event> done = std::make_shared<common::sync::Event>();
};

template <typename T>
Task<void> RunInto(Task<T> t, std::shared_ptr<std::optional<T>> r, std::shared_ptr<common::sync::Event> d) {
  // The result is stored before the event is set, so a woken Join finds it filled.
  r->emplace(co_await std::move(t));
  d->Set();
}

template <typename T>
Started<T> Start(Task<T> t, const boost::asio::any_io_executor& ex) {
  Started<T> s;
  boost::asio::co_spawn(ex, RunInto(std::move(t), s.result, s.done), boost::asio::detached);
  return s;
}

// Moves the result out, so a task can be joined once.
template <typename T>
Task<T> Join(Started<T> s) {
  (void)co_await s.done->Wait();
  co_return std::move(**s.result);
}

struct Fixture {
  // Declared first and so destroyed last, after the connections and the session that run on it.
  boost::asio::io_context io;
  ConnPtr peer;  // the raw side
  std::shared_ptr<Session> session;

  explicit Fixture(bool server) {
    // One end goes to the session; the test drives the other with raw frames.
    auto [a, b] = testkit::ConnPair(io);
    peer = b;
    session = server ? *Session::NewServerSession(a, io.get_executor())
                     : *Session::NewClientSession(a, io.get_executor());
  }
  ~Fixture() {
    // Both ends are closed first, then the context is restarted and polled so that tasks left
    // waiting, such as the read loop with its reference to the session, get a chance to finish.
    session->Close();
    (void)peer->Close();
    io.restart();
    io.poll();
  }
  template <typename T>
  T Run(Task<T> t) {
    return testkit::RunTask(io, std::move(t));
  }
};

TEST(SudokuMux, ClientIdsCountFromOneAndWritesSplitAt32KiB) {
  Fixture f(false);
  // The closure is a temporary that lives to the end of this statement, so its captures are valid
  // while Run drives the task. A task kept for later would refer to a dead closure.
  f.Run([&]() -> Task<void> {
    auto s1 = co_await f.session->OpenStream(Text("first"));
    CO_ASSERT_TRUE(s1);
    const std::span<const uint8_t> none;
    auto s2 = co_await f.session->OpenStream(none);
    CO_ASSERT_TRUE(s2);
    // Opens are answered by nobody: OpenStream returned before the peer had read a byte.
    auto o1 = co_await ReadFrame(*f.peer);
    auto o2 = co_await ReadFrame(*f.peer);
    CO_ASSERT_TRUE(o1 && o2);
    EXPECT_EQ(o1->type, kFrameOpen);
    EXPECT_EQ(o1->id, 1u);
    EXPECT_EQ(Str(o1->payload), "first");
    EXPECT_EQ(o2->id, 2u);
    EXPECT_TRUE(o2->payload.empty());

    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    auto w = co_await (*s2)->Write(data);
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, data.size());
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    // Counts bytes, not frames, so the loop does not presume how the write was split.
    while (joined.size() < data.size()) {
      auto d = co_await ReadFrame(*f.peer);
      CO_ASSERT_TRUE(d);
      EXPECT_EQ(d->type, kFrameData);
      EXPECT_EQ(d->id, 2u);
      sizes.push_back(d->payload.size());
      joined.insert(joined.end(), d->payload.begin(), d->payload.end());
    }
    // Three full frames hold 98304 bytes, which leaves 1696 of the 100000.
    EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
    EXPECT_TRUE(joined == data);
    // An empty write reports zero bytes and sends no frame.
    auto empty = co_await (*s2)->Write(none);
    EXPECT_TRUE(empty && *empty == 0);
  }());
}

// Each bad open is answered with a reset carrying the reason and a close for the same id.
TEST(SudokuMux, RefusedOpensAreResetAndClosed) {
  struct Case {
    bool server;
    uint32_t id;
    const char* reason;
  };
  // A server refuses id 0 and an id already in use; a client refuses an open whatever its id.
  for (auto [server, id, reason] : {Case{true, 0, "invalid stream id"}, Case{false, 5, "unexpected open"},
                                    Case{true, 7, "stream already exists"}}) {
    Fixture f(server);
    f.Run([&]() -> Task<void> {
      // The duplicate case needs a first open with the same id. That one is queued for accept and
      // gets no answer, so the first frame back belongs to the second open.
      if (std::string_view(reason) == "stream already exists") {
        CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameOpen, id, Text("a")));
      }
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameOpen, id, Text("b")));
      auto r = co_await ReadFrame(*f.peer);
      auto c = co_await ReadFrame(*f.peer);
      CO_ASSERT_TRUE(r && c);
      EXPECT_EQ(r->type, kFrameReset) << reason;
      EXPECT_EQ(r->id, id);
      EXPECT_EQ(Str(r->payload), reason);
      EXPECT_EQ(c->type, kFrameClose);
      EXPECT_EQ(c->id, id);
      EXPECT_TRUE(c->payload.empty());
      // A refused open costs only that id; the session goes on.
      EXPECT_FALSE(f.session->IsClosed());
    }());
  }
}

// The largest length, 262144, passes and one more fails. Both failures end the whole session,
// since after a bad header the reader takes no more input.
TEST(SudokuMux, FrameLengthLimitAndUnknownTypes) {
  struct Case {
    uint8_t type;
    uint32_t length;
    const char* error;  // nullptr: the frame is taken
  };
  for (auto [type, length, error] :
       {Case{kFrameData, kMaxFramePayload, nullptr},
        Case{kFrameData, kMaxFramePayload + 1, "invalid mux frame length: 262145"},
        Case{9, 0, "unknown mux frame type: 9"}}) {
    Fixture f(true);
    f.Run([&]() -> Task<void> {
      // A stream is opened and accepted first, so that there is a read through which the session's
      // error can show.
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameOpen, 1, Text("x")));
      auto a = co_await f.session->AcceptStream();
      CO_ASSERT_TRUE(a);
      // For the oversized length no payload is sent: the header alone must be enough for the
      // refusal.
      const std::vector<uint8_t> payload(error && length > kMaxFramePayload ? 0 : length, 0x5A);
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, type, 1, payload, length));
      if (!error) {
        std::vector<uint8_t> got(length);
        // The frame is larger than one 65536-byte connection read, so the reader has to put it
        // together from several.
        CO_ASSERT_TRUE(co_await ReadFull(*a->conn, got));
        EXPECT_TRUE(got == payload);
        co_return;
      }
      // The stream ends with the session's own error text, passed on by CloseWithError.
      auto [data, err] = co_await Drain(*a->conn);
      EXPECT_EQ(err->Text(), error);
      EXPECT_TRUE(f.session->IsClosed());
      // The error is kept, so an accept that starts after the end reports it too.
      auto again = co_await f.session->AcceptStream();
      CO_ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), error);
    }());
  }
}

// Data before a close or a reset is delivered first; then the stream ends as the peer said.
TEST(SudokuMux, CloseAndResetEndReadsAfterTheData) {
  struct Case {
    uint8_t type;
    const char* payload;
    const char* error;
  };
  // Blanks around the reset text are trimmed while the space inside "bad target" stays. Text of
  // blanks alone falls back to "reset".
  for (auto [type, payload, error] :
       {Case{kFrameClose, "", "EOF"}, Case{kFrameReset, " \t\n bad target \r\n", "bad target"},
        Case{kFrameReset, " \n", "reset"}}) {
    Fixture f(true);
    f.Run([&]() -> Task<void> {
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameOpen, 3, Text("t")));
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameData, 3, Text("hello ")));
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameData, 3, Text("world")));
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, type, 3, Text(payload)));
      // The stream is accepted after its last frame was written. Even if the reset has already
      // taken it out of the table, the accept queue still holds it with its data.
      auto a = co_await f.session->AcceptStream();
      CO_ASSERT_TRUE(a);
      EXPECT_EQ(Str(a->payload), "t");
      // The two payloads come from separate reads, and Drain joins them.
      auto [data, err] = co_await Drain(*a->conn);
      EXPECT_EQ(data, "hello world");
      EXPECT_EQ(err->Text(), error);
      if (type == kFrameClose) {
        // The peer only closed its side: this side still writes, then closes its own.
        CO_ASSERT_TRUE(co_await a->conn->Write(Text("answer")));
        CO_ASSERT_TRUE(co_await a->conn->CloseWrite());
        auto d = co_await ReadFrame(*f.peer);
        auto c = co_await ReadFrame(*f.peer);
        CO_ASSERT_TRUE(d && c);
        EXPECT_EQ(Str(d->payload), "answer");
        EXPECT_EQ(c->type, kFrameClose);
      } else {
        // A reset ends writes as well as reads, with the same error.
        auto w = co_await a->conn->Write(Text("late"));
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(w.error().Text(), error);
      }
    }());
  }
}

// The carrier ending mid-frame ends the session: a blocked read, a pending accept and a later write
// all see the same error.
TEST(SudokuMux, APeerThatStopsMidFrameEndsEverything) {
  Fixture f(true);
  f.Run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameOpen, 1, Text("x")));
    auto a = co_await f.session->AcceptStream();
    CO_ASSERT_TRUE(a);
    auto ex = co_await boost::asio::this_coro::executor;
    // Both tasks are waiting by the time the connection ends: one on the stream's data, the other
    // on the accept queue.
    auto read = Start(Drain(*a->conn), ex);
    auto accept = Start(f.session->AcceptStream(), ex);
    // A data header promising 100 bytes, 10 of them, then the end.
    const std::vector<uint8_t> part(10, 1);
    // The reader has the header and 10 bytes and still wants 90, so the end that follows falls
    // inside a frame.
    CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameData, 1, part, 100));
    CO_ASSERT_TRUE(co_await f.peer->CloseWrite());
    auto [data, err] = co_await Join(std::move(read));
    // The 10 bytes never reach the stream, because only whole frames are handed out.
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(err->Is(common::errors::ErrUnexpectedEOF)) << err->Text();
    auto acc = co_await Join(std::move(accept));
    CO_ASSERT_FALSE(acc);
    EXPECT_TRUE(acc.error().Is(common::errors::ErrUnexpectedEOF));
    // The write fails before anything is sent, with the error the session stored when it ended.
    auto w = co_await a->conn->Write(Text("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(common::errors::ErrUnexpectedEOF));
    const std::span<const uint8_t> none;
    auto open = co_await f.session->OpenStream(none);
    EXPECT_FALSE(open);
  }());
}

// Opens beyond the accept queue's 256 wait their turn; none is lost and data sent before the accept
// is kept.
TEST(SudokuMux, OpensBeyondTheAcceptQueueAreKept) {
  Fixture f(true);
  constexpr uint32_t kOpens = 300;
  f.Run([&]() -> Task<void> {
    // Everything is written before the first accept, so opens, data and closes must all be held by
    // the session meanwhile.
    for (uint32_t id = 1; id <= kOpens; ++id) {
      const std::string name = std::to_string(id);
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameOpen, id, Text(name)));
      const std::string data = "data " + name;
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameData, id, Text(data)));
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameClose, id));
    }
    for (uint32_t id = 1; id <= kOpens; ++id) {
      // Accepts come in the order of the opens, which is why the id can be predicted here.
      auto a = co_await f.session->AcceptStream();
      CO_ASSERT_TRUE(a);
      EXPECT_EQ(Str(a->payload), std::to_string(id));
      // Reaches the end through the peer's close. Dropping `a` at the end of the pass closes this
      // side as well.
      auto [data, err] = co_await Drain(*a->conn);
      EXPECT_EQ(data, "data " + std::to_string(id));
    }
  }());
}

// A peer that sends past a stream's 4 MiB queue has that stream reset, with a warning; the session
// and its other streams go on.
TEST(SudokuMux, AStreamPastItsReceiveQueueIsReset) {
  // Set up before the session exists, so that its warning is caught.
  testkit::LogCapture log;
  Fixture f(true);
  f.Run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameOpen, 1, Text("big")));
    CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameOpen, 2, Text("small")));
    const std::vector<uint8_t> chunk(kMaxDataFrame, 0x33);
    // The bound is inclusive, which makes 129 frames: 128 fill the 4194304 bytes exactly and the
    // last one overflows. Neither stream has been accepted yet, so nothing drains the queue.
    for (size_t sent = 0; sent <= kMaxStreamQueue; sent += chunk.size()) {
      CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameData, 1, chunk));
    }
    // Sent after the overflow, to show that the read loop carries on with the next stream.
    CO_ASSERT_TRUE(co_await WriteFrame(*f.peer, kFrameData, 2, Text("fine")));
    // The reset and its close are the first frames the session sends here, as opens that succeed
    // get no answer.
    auto r = co_await ReadFrame(*f.peer);
    auto c = co_await ReadFrame(*f.peer);
    CO_ASSERT_TRUE(r && c);
    EXPECT_EQ(r->type, kFrameReset);
    EXPECT_EQ(r->id, 1u);
    EXPECT_EQ(Str(r->payload), "mux stream receive queue full");
    EXPECT_EQ(c->type, kFrameClose);
    // The reset took the stream out of the table but not out of the accept queue, so it is still
    // handed out first.
    auto big = co_await f.session->AcceptStream();
    auto small = co_await f.session->AcceptStream();
    CO_ASSERT_TRUE(big && small);
    auto [data, err] = co_await Drain(*big->conn);
    // The refused frame is missing as a whole, and all that was queued before it can still be
    // read.
    EXPECT_EQ(data.size(), kMaxStreamQueue);
    EXPECT_EQ(err->Text(), "mux stream receive queue full");
    std::vector<uint8_t> fine(4);
    CO_ASSERT_TRUE(co_await ReadFull(*small->conn, fine));
    EXPECT_EQ(Str(fine), "fine");
    EXPECT_FALSE(f.session->IsClosed());
  }());
  EXPECT_EQ(log.Count("receive queue, reset"), 1u);
}

// Close from another task wakes a blocked read; dropping the stream's last holder while a read is
// pending closes it and sends the close frame; deadlines change nothing.
TEST(SudokuMux, LocalCloseAndDropWhileReading) {
  Fixture f(false);
  f.Run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const std::span<const uint8_t> none;
    auto s = co_await f.session->OpenStream(none);
    CO_ASSERT_TRUE(s);
    // Already in the past: if it had any effect, the read below would fail at once instead of
    // blocking.
    EXPECT_TRUE((*s)->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    ConnPtr conn = *s;
    // Drain holds a plain reference, so `conn` has to live until the join.
    auto read = Start(Drain(*conn), ex);
    CO_ASSERT_TRUE(co_await ReadFrame(*f.peer));  // the open; the read is blocked by now
    // Still waiting, although the deadline has passed.
    EXPECT_FALSE(read.done->IsSet());
    EXPECT_TRUE(conn->Close());
    auto [data, err] = co_await Join(std::move(read));
    EXPECT_TRUE(err->Is(common::errors::ErrClosedPipe)) << err->Text();
    // The close frame is sent from a task of its own and arrives some time after Close returned.
    auto c = co_await ReadFrame(*f.peer);
    CO_ASSERT_TRUE(c);
    EXPECT_EQ(c->type, kFrameClose);
    EXPECT_EQ(c->id, 1u);

    auto s2 = co_await f.session->OpenStream(none);
    CO_ASSERT_TRUE(s2);
    std::vector<uint8_t> buf(16);
    // The read keeps its own reference to the stream but not to the connection object, which may
    // therefore go away below. `buf` must stay until the join.
    auto pending = Start((*s2)->Read(buf), ex);
    CO_ASSERT_TRUE(co_await ReadFrame(*f.peer));  // the open
    EXPECT_FALSE(pending.done->IsSet());
    // Drops the last holder. The destructor closes the stream, and that wakes the pending read.
    s2->reset();
    auto r = co_await Join(std::move(pending));
    EXPECT_FALSE(r);
    auto c2 = co_await ReadFrame(*f.peer);
    CO_ASSERT_TRUE(c2);
    EXPECT_EQ(c2->type, kFrameClose);
    EXPECT_EQ(c2->id, 2u);
  }());
}

TEST(SudokuMuxFrameReader, SplitFeedsGiveWholeFrames) {
  std::vector<uint8_t> wire;
  // Covers a short payload, an empty one, and one of 300 bytes, whose length needs two bytes. The
  // id of all ones checks each id byte.
  for (auto [type, id, text] :
       {std::tuple{kFrameOpen, 1u, std::string("abc")}, std::tuple{kFrameData, 1u, std::string()},
        std::tuple{kFrameReset, 0xFFFFFFFFu, std::string(300, 'r')}}) {
    auto h = EncodeFrameHeader(type, id, static_cast<uint32_t>(text.size()));
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), text.begin(), text.end());
  }
  // The wire is 330 bytes. Single bytes cut everywhere, 4 splits headers, 9 matches the header
  // size, and the last step feeds everything in one call.
  for (size_t step : {size_t{1}, size_t{4}, size_t{9}, wire.size()}) {
    FrameReader reader;
    std::vector<Frame> frames;
    for (size_t i = 0; i < wire.size(); i += step) {
      ASSERT_TRUE(reader.Feed(std::span(wire).subspan(i, std::min(step, wire.size() - i)), frames));
    }
    // The frames add up over the calls, since Feed appends to the vector it is given.
    ASSERT_EQ(frames.size(), 3u) << step;
    EXPECT_EQ(Str(frames[0].payload), "abc");
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_EQ(frames[2].id, 0xFFFFFFFFu);
    EXPECT_EQ(frames[2].payload.size(), 300u);
    // With no header byte held, a full header is wanted next.
    EXPECT_EQ(reader.Wanted(), kFrameHeaderSize);
  }
}

}  // namespace
}  // namespace transport::sudoku::multiplex
