// XHTTP settings, request forms, the server's request routing, the upload queue and the reuse
// manager (on a clock the test moves).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "test/kit/clock.h"
#include "test/kit/co_assert.h"
#include "test/kit/run.h"
#include "test/kit/tcp_pair.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/reuse.h"
#include "transport/xhttp/server_codec.h"
#include "transport/xhttp/upload_queue.h"

namespace transport::xhttp {
namespace {

namespace asio = boost::asio;
using common::net::Task;

TEST(XhttpConfig, Ranges) {
  struct Case {
    // `def` stands in for an empty `text`, as in the case that yields 100-1000.
    std::string text, def;
    // No value means the parse must fail with exactly `err`.
    std::optional<Range> want;
    std::string err;
  } cases[] = {
      {"5", "", Range{5, 5}, ""},
      {"  10 - 20 ", "", Range{10, 20}, ""},
      {"", "100-1000", Range{100, 1000}, ""},
      {"0-10", "", Range{0, 10}, ""},
      {"20-10", "", std::nullopt, "invalid range: 20-10"},
      {"1-2-3", "", std::nullopt, "invalid range: 1-2-3"},
      {"-5", "", std::nullopt, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"x", "", std::nullopt, "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text, c.def);
    // The ASSERT forms stop the test before a missing value or error is read.
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->Min, c.want->Min);
      EXPECT_EQ(r->Max, c.want->Max);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  Config cfg;
  // A lone "0" has a maximum of 0 and is refused, while "0-10" further down passes, because the
  // upper end is what must be positive.
  cfg.ScMaxEachPostBytes = "0";
  auto m = cfg.GetNormalizedScMaxEachPostBytes();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "invalid sc-max-each-post-bytes: must be greater than zero");
  cfg.ScMaxEachPostBytes = "0-10";
  EXPECT_TRUE(cfg.GetNormalizedScMaxEachPostBytes());
  cfg.XPaddingBytes = "a";
  // The parse error is expected to carry the name of the setting in front, so a user can tell
  // which one is wrong.
  EXPECT_EQ(cfg.RandomPadding().error().Text(),
            "invalid x-padding-bytes: strconv.Atoi: parsing \"a\": invalid syntax");
  // A chunk size drawn as 0 is the range's maximum.
  for (int i = 0; i < 50; ++i) EXPECT_GE(DrawChunkSize(Range{0, 3}), 1u);
  // Even a range with no positive value yields 1, so a chunk is never empty.
  EXPECT_EQ(DrawChunkSize(Range{0, 0}), 1u);
  EXPECT_EQ(DrawChunkSize(Range{0, 7}) <= 7, true);
}

TEST(XhttpConfig, RequestForms) {
  Config cfg;
  cfg.Host = "example.test";
  cfg.Path = "/a/b";
  // A single number is a fixed range, which makes the random padding predictable: exactly three X
  // in the Referer.
  cfg.XPaddingBytes = "3";
  // The lower-case name checks that a configured header replaces the default User-Agent whatever
  // its case.
  cfg.Headers = {{"user-agent", "custom"}};
  component::http::Request req;
  req.url = cfg.BaseURL();
  ASSERT_TRUE(cfg.FillPacketRequest(req, "s", 7, "body"));
  // The session and then the sequence number are appended to the base path, the same two parts
  // RouteRequest takes as a packet upload.
  EXPECT_EQ(req.url, "https://example.test/a/b/s/7");
  EXPECT_EQ(*req.header.Get("Referer"), "https://example.test/a/b/?x_padding=XXX");
  EXPECT_EQ(*req.header.Get("User-Agent"), "custom");
  EXPECT_EQ(*req.header.Get("Accept"), "*/*");
  EXPECT_EQ(*req.header.Get("Pragma"), "no-cache");
  EXPECT_EQ(*req.header.Get("Content-Length"), "4");
  EXPECT_FALSE(req.header.Has("Content-Type"));

  Config plain;
  plain.Host = "h";
  // With zero padding there is nothing to carry, so the Referer must be left out altogether.
  plain.XPaddingBytes = "0";
  component::http::Request up;
  up.url = plain.BaseURL();
  ASSERT_TRUE(plain.FillStreamRequest(up, "s", true));
  EXPECT_EQ(up.url, "https://h/s");
  EXPECT_FALSE(up.header.Has("Referer"));
  EXPECT_EQ(*up.header.Get("Content-Type"), "application/grpc");
  EXPECT_EQ(*up.header.Get("User-Agent"), "Mozilla/5.0");
  plain.NoGRPCHeader = true;
  component::http::Request down;
  down.url = plain.BaseURL();
  ASSERT_TRUE(plain.FillDownloadRequest(down, "s"));
  EXPECT_FALSE(down.header.Has("Content-Type"));
  Config with_path;
  // A bare word gains both slashes; RouteRequest needs the closing one so that the rest of the
  // path starts with the session.
  with_path.Path = "xhttp";
  EXPECT_EQ(with_path.NormalizedPath(), "/xhttp/");
  auto id = newSessionID();
  // The id has to be a plain path part: 32 lower-case hex digits, with no slash that would split
  // it.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Checks each kind against the modes that allow it. The query case is refused for its mode: once
// "?x_padding=XX" is cut, a GET with one part remains, which stream-one does not take.
TEST(XhttpServer, Routing) {
  struct Case {
    const char* method;
    const char* path;
    const char* mode;
    bool fallback;
    RequestKind kind;
    // Empty unless a kind with a session matched; unmatched paths must not leak their parts into
    // the route.
    const char* session;
  } cases[] = {
      {"POST", "/x/", "", false, RequestKind::kStreamOne, ""},
      {"POST", "/x/", "stream-up", false, RequestKind::kStreamOne, ""},
      {"POST", "/x/", "packet-up", false, RequestKind::kNotFound, ""},
      {"GET", "/x/sid", "auto", false, RequestKind::kDownload, "sid"},
      {"GET", "/x/sid?x_padding=XX", "stream-one", false, RequestKind::kNotFound, ""},
      {"POST", "/x/sid", "", false, RequestKind::kStreamUp, "sid"},
      {"POST", "/x/sid/3", "packet-up", false, RequestKind::kPacketUp, "sid"},
      {"POST", "/x//sid//3/", "", false, RequestKind::kPacketUp, "sid"},
      {"POST", "/x/a/b/c", "", false, RequestKind::kNotFound, ""},
      {"GET", "/other", "", false, RequestKind::kNotFound, ""},
      {"GET", "/other", "", true, RequestKind::kFallback, ""},
  };
  for (const auto& c : cases) {
    auto r = RouteRequest(c.method, c.path, "/x/", c.mode, c.fallback);
    EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.path << " " << c.mode;
    EXPECT_EQ(r.session, c.session) << c.path;
  }
  // The largest 64-bit value parses, and the list below includes the number one above it, which
  // must overflow to an error.
  EXPECT_EQ(*ParseSeq("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"abc", "", "-1", "18446744073709551616", "1x"}) {
    auto s = ParseSeq(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), "invalid xhttp seq");
  }
  // The port is dropped from one side and the case folded on the other, so both reduce to
  // "example.test".
  EXPECT_TRUE(HostMatches("example.test:443", "EXAMPLE.test"));
  EXPECT_TRUE(HostMatches("[::1]:443", "[::1]"));
  EXPECT_FALSE(HostMatches("a.test", "b.test"));
}

TEST(XhttpUploadQueue, OrderWindowAndCap) {
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The cap is 16 bytes so that a few short payloads can fill it exactly.
    UploadQueue q(16);
    auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    CO_ASSERT_TRUE(q.Push(1, bytes("b")));
    CO_ASSERT_TRUE(q.Push(2, bytes("c")));
    // The reader waits for packet 0.
    auto read = [&q]() -> Task<common::Result<std::string>> {
      // Eight bytes is more than any payload read here, so each read shows that Read returns one
      // packet at a time and does not join neighbours.
      std::string out(8, '\0');
      const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(out.data()), out.size());
      auto r = co_await q.Read(into);
      if (!r) co_return common::Fail(r.error());
      out.resize(*r);
      co_return out;
    };
    // Run as a separate task because packet 0 is missing and the read must stay pending while this
    // coroutine goes on to push it.
    auto first = asio::co_spawn(ex, read(), asio::use_future);
    co_await testkit::Sleep(std::chrono::milliseconds(2));
    EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    CO_ASSERT_TRUE(q.Push(0, bytes("a")));
    // Polls with a sleep, since a blocking get() could hold up the executor that has to finish the
    // read.
    while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      co_await testkit::Sleep(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(*first.get(), "a");
    EXPECT_EQ(*co_await read(), "b");
    EXPECT_EQ(*co_await read(), "c");
    // Below the next expected: dropped. At the window's edge: refused. Past the byte cap: refused.
    CO_ASSERT_TRUE(q.Push(1, bytes("late")));
    // Packets 0 to 2 are read, so 3 is expected; 67 - 3 = 64 equals the window and is refused.
    auto far = q.Push(3 + kUploadWindow, bytes("x"));
    CO_ASSERT_FALSE(far);
    EXPECT_EQ(far.error().Text(), "xhttp: packet seq out of window");
    // 66 - 3 = 63 is the last number inside the window. Its 4 bytes count towards the cap although
    // it is far from being readable.
    CO_ASSERT_TRUE(q.Push(2 + kUploadWindow, bytes("edge")));
    // 4 + 12 = 16 bytes meets the cap exactly, which is allowed; the single byte of packet 6 would
    // make 17.
    CO_ASSERT_TRUE(q.Push(5, std::vector<uint8_t>(12, 'y')));
    auto full = q.Push(6, bytes("z"));
    CO_ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Text(), "xhttp: upload queue full");
    // A payload replacing one of the same number counts once.
    CO_ASSERT_TRUE(q.Push(5, std::vector<uint8_t>(11, 'y')));
    // Closing drains what is in order, then ends.
    CO_ASSERT_TRUE(q.Push(3, bytes("d")));
    (void)q.Close();
    EXPECT_EQ(*co_await read(), "d");
    // Packets 5 and 66 are still held, but 4 never came and cannot come after Close, so the read
    // ends instead of waiting.
    auto end = co_await read();
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(common::errors::ErrEOF));
    auto after = q.Push(4, bytes("e"));
    CO_ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(common::errors::ErrClosedPipe));
  });
}

// Once a reader is attached, a second reader and a numbered packet are both refused with the same
// error, and the first reader stays in place.
TEST(XhttpUploadQueue, OneStreamReader) {
  UploadQueue q(1 << 20);
  testkit::RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = testkit::ConnPair(ex);
    CO_ASSERT_TRUE(q.PushReader(pair.first));
    auto again = q.PushReader(pair.first);
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "uploadQueue.reader already exists");
    auto packet = q.Push(0, {1});
    CO_ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().Text(), "uploadQueue.reader already exists");
    (void)q.Close();
  });
}

struct FakeTransport : component::http::Transport, component::http::TransportCloser {
  // Counts closes, so a test can tell a transport that is still open from one closed once or
  // twice.
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  void CloseTransport() override { ++*closes; }
};

// Keeps each transport the manager asks for, so all.size() is the number of connections opened.
// Maker captures `this`, so a Made must outlive the manager that uses it; each block below
// declares it first for that reason.
struct Made {
  std::vector<std::shared_ptr<FakeTransport>> all;
  TransportMaker Maker() {
    return [this] {
      all.push_back(std::make_shared<FakeTransport>());
      return all.back();
    };
  }
};

TEST(XhttpReuse, Limits) {
  testkit::ManualClock<> clock;
  {
    // Every range 0: one entry shared without limit.
    Made made;
    ReuseConfig rc;
    auto m = ReuseManager::New(&rc, made.Maker(), clock.Fn());
    ASSERT_TRUE(m && *m);
    // Holding all five hand-outs keeps them in use together, so sharing one entry cannot be
    // explained by earlier releases.
    std::vector<std::unique_ptr<ReuseTransport>> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::move(*(*m)->GetTransport()));
    EXPECT_EQ(made.all.size(), 1u);
  }
  {
    // One connection of concurrency one: a second hand-out fails until the first is released.
    Made made;
    ReuseConfig rc{.MaxConcurrency = "1", .MaxConnections = "1"};
    auto m = *ReuseManager::New(&rc, made.Maker(), clock.Fn());
    auto first = m->GetTransport();
    ASSERT_TRUE(first);
    auto second = m->GetTransport();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "manager: no available connection");
    (*first)->Close();
    (*first)->Close();  // twice releases once
    auto third = m->GetTransport();
    ASSERT_TRUE(third);
    // The freed connection itself is handed out again, not a new one made in its place.
    EXPECT_EQ(&(*third)->Get(), made.all[0].get());
  }
  {
    // Two requests per transport: closed when both are released.
    Made made;
    ReuseConfig rc{.HMaxRequestTimes = "2"};
    auto m = *ReuseManager::New(&rc, made.Maker(), clock.Fn());
    // a and b use up both requests of the first transport, so c needs a second even though the
    // first is still open.
    auto a = std::move(*m->GetTransport());
    auto b = std::move(*m->GetTransport());
    EXPECT_EQ(made.all.size(), 1u);
    auto c = std::move(*m->GetTransport());
    EXPECT_EQ(made.all.size(), 2u);
    a->Close();
    // b still uses the transport, so spending its request limit must not close it yet.
    EXPECT_EQ(*made.all[0]->closes, 0);
    b->Close();
    EXPECT_EQ(*made.all[0]->closes, 1);
  }
  {
    // One reusable second: in use, the entry is handed out again; idle and old, it is retired by
    // the release or by the next hand-out's clean-up.
    Made made;
    ReuseConfig rc{.HMaxReusableSecs = "1"};
    auto m = *ReuseManager::New(&rc, made.Maker(), clock.Fn());
    auto a = std::move(*m->GetTransport());
    // Two seconds is past the one-second limit, but a still holds the entry, so b shares it.
    clock.Advance(std::chrono::seconds(2));
    auto b = std::move(*m->GetTransport());
    EXPECT_EQ(made.all.size(), 1u);
    a->Close();
    EXPECT_EQ(*made.all[0]->closes, 0);
    b->Close();
    EXPECT_EQ(*made.all[0]->closes, 1);
    // The old entry went with b's release, so c opens a second transport and the manager tracks
    // just that one.
    auto c = std::move(*m->GetTransport());
    EXPECT_EQ(made.all.size(), 2u);
    EXPECT_EQ(m->Entries(), 1u);
  }
  {
    // Reuse times: one hand-out after the first, then a new entry.
    Made made;
    ReuseConfig rc{.CMaxReuseTimes = "1"};
    auto m = *ReuseManager::New(&rc, made.Maker(), clock.Fn());
    // a is the first use, b the one permitted reuse, and c finds the entry spent.
    auto a = std::move(*m->GetTransport());
    auto b = std::move(*m->GetTransport());
    auto c = std::move(*m->GetTransport());
    EXPECT_EQ(made.all.size(), 2u);
  }
  // No settings is not an error: the result succeeds and holds a null manager.
  auto none = ReuseManager::New(nullptr, {}, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ReuseConfig bad{.MaxConcurrency = "x"};
  auto err = ReuseManager::New(&bad, {}, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "invalid max-concurrency: strconv.Atoi: parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace transport::xhttp
