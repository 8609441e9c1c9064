/*
 * Checks the fetcher, both vehicles and SafeWrite against real servers and files. nginx serves the
 * ordinary HTTP cases, and a hand-written loopback server gives the endless and held-back replies.
 * The HTTP fetcher tests run the refresh task on a StepClock: a test waits until the task has
 * asked for its next wait and then releases it, so hours of back-off take no real time. The file
 * tests use real time and poll with a deadline. Parser and update callback record into a Recorder,
 * which is how a test tells parsed content from accepted content.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/runtime.h"
#include "component/http/http_testutil.h"
#include "component/profile/cachefile/cachefile.h"
#include "inner/resource/clock_testutil.h"
#include "inner/resource/fetcher.h"
#include "inner/resource/vehicle.h"
#include "test/kit/run.h"
#include "tunnel/tunnel_testutil.h"

namespace inner::resource {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using component::profile::cachefile::CacheFile;
using testutil::StepClock;
using tunnel::testutil::RunTask;
using Str = std::string;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TimePoint Mtime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void SetMtime(const std::string& path, TimePoint t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{s, 0}, {s, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Text content; "bad..." does not parse. Counts parses and accepted values.
struct Recorder {
  // Guards both lists, since parser and callback can run on other threads than the test body.
  std::mutex mu;
  std::vector<std::string> parsed, accepted;
  Fetcher<Str>::Parser Parser() {
    // Captures the Recorder by pointer, so it has to outlive the fetcher; the tests declare it
    // first.
    return [this](std::span<const uint8_t> b) -> common::Result<Str> {
      std::string s(reinterpret_cast<const char*>(b.data()), b.size());
      std::lock_guard lock(mu);
      // Recorded before the check, so refused content counts as parsed but never as accepted.
      parsed.push_back(s);
      if (s.starts_with("bad")) return common::Fail("bad content");
      return s;
    };
  }
  Fetcher<Str>::OnUpdate OnUpdate() {
    return [this](const Str& v) {
      std::lock_guard lock(mu);
      accepted.push_back(v);
    };
  }
  std::vector<std::string> Accepted() {
    std::lock_guard lock(mu);
    return accepted;
  }
  size_t Parsed() {
    std::lock_guard lock(mu);
    return parsed.size();
  }
};

struct HttpFetch : ::testing::Test {
  component::http::testutil::Nginx nginx;
  component::tls::testutil::TempDir dir;
  std::unique_ptr<CacheFile> cache;
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  Recorder rec;
  std::vector<int> statuses;
  std::mutex statuses_mu;
  // Numbers the cache files, so that two vehicles for one URL do not share a local copy.
  int files = 0;

  void SetUp() override {
    nginx.Write("www/a.txt", "alpha\n");
    nginx.Write("www/b.txt", "bravo\n");
    nginx.Write("www/big", std::string(100, 'x'));
    // /flaky answers 500 while flaky.txt is absent, so a test switches between success and failure
    // by writing or removing that file.
    ASSERT_TRUE(nginx.Start(R"(
server {
  listen 127.0.0.1:PORT;
  root DIR/www;
  location = /flaky { try_files /flaky.txt =500; }
})")) << nginx.peer->Output();
    cache = CacheFile::Open(dir.File("cache.db"));
    ASSERT_TRUE(cache->HasDB());
    // The switch is process-wide and one test turns it off; setting it here and in TearDown keeps
    // the tests independent of their order.
    SetETag(true);
  }
  void TearDown() override { SetETag(true); }

  std::shared_ptr<HTTPVehicle> Vehicle(const std::string& path, int64_t sizeLimit = 0) {
    auto v = NewHTTPVehicle(nginx.Url(path), dir.File("providers/") + std::to_string(++files), "", {}, 20s,
                            sizeLimit, cache.get());
    // Runs for each response before its status is judged, so 304 and error replies are listed too.
    v->SetInRead([this](const component::http::Response& r) {
      std::lock_guard lock(statuses_mu);
      statuses.push_back(r.status);
    });
    return v;
  }
  std::unique_ptr<Fetcher<Str>> Make(std::shared_ptr<HTTPVehicle> v, nanoseconds interval) {
    return NewFetcher<Str>("p", interval, std::move(v), rec.Parser(), rec.OnUpdate(), clock);
  }
  std::vector<int> Statuses() {
    std::lock_guard lock(statuses_mu);
    return statuses;
  }
};

TEST_F(HttpFetch, EntityTagGivesTheUnchangedPath) {
  auto v = Vehicle("/a.txt");
  auto f = Make(v, 0s);
  auto first = RunTask(f->Initial());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "alpha\n");
  EXPECT_EQ(ReadAll(v->Path()), "alpha\n");
  // The record ties the tag to the digest of the body it came with; the next read sends the tag
  // only if that digest is the one the fetcher holds.
  auto record = cache->GetETagWithHash(v->Url());
  EXPECT_EQ(record.Hash, common::utils::MakeHash("alpha\n"));
  EXPECT_FALSE(record.ETag.empty());

  clock->Advance(1h);
  auto again = RunTask(f->Update());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->same);
  // The second request carried the tag and got 304. The parse count stays at 1 because unchanged
  // content does not reach the parser.
  EXPECT_EQ(Statuses(), (std::vector<int>{200, 304}));
  EXPECT_EQ(rec.Parsed(), 1u);
  EXPECT_EQ(f->UpdatedAt(), clock->Now());
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(Mtime(v->Path())),
            std::chrono::floor<std::chrono::seconds>(clock->Now()));

  // Without entity tags: no If-None-Match, no record; the digest still tells the body is unchanged.
  SetETag(false);
  auto vb = Vehicle("/b.txt");
  auto fb = Make(vb, 0s);
  ASSERT_TRUE(RunTask(fb->Initial()));
  auto same = RunTask(fb->Update());
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_TRUE(same->same);
  // The last two are full downloads of /b.txt; the second is recognised by its digest alone, so
  // bravo is accepted once.
  EXPECT_EQ(Statuses(), (std::vector<int>{200, 304, 200, 200}));
  EXPECT_EQ(cache->GetETagWithHash(vb->Url()), component::profile::cachefile::EtagWithHash{});
  EXPECT_EQ(rec.Accepted(), (std::vector<std::string>{"alpha\n", "bravo\n"}));
}

TEST_F(HttpFetch, BodiesAndStatuses) {
  // A limit of 10 cuts the 100-byte body to 10 bytes and the read still succeeds; 0 sets no cut.
  // Error texts are the status number and the server's reason joined by a space.
  struct Case {
    std::string path;
    int64_t sizeLimit;
    std::string want;  // content, or the error text
    bool ok;
  } cases[] = {
      {"/big", 10, std::string(10, 'x'), true},
      {"/big", 0, std::string(100, 'x'), true},
      {"/missing", 0, "404 Not Found", false},
      {"/flaky", 0, "500 Internal Server Error", false},
  };
  for (const auto& c : cases) {
    auto v = Vehicle(c.path, c.sizeLimit);
    auto f = Make(v, 0s);
    auto r = RunTask(f->Initial());
    ASSERT_EQ(bool(r), c.ok) << c.path;
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.path;
    // A failed download is never stored.
    EXPECT_EQ(std::filesystem::exists(v->Path()), c.ok) << c.path;
    EXPECT_EQ(f->Failures(), c.ok ? 0u : 1u);
  }
  // A download whose content does not parse is not stored either, and the old file stays.
  nginx.Write("www/a.txt", "bad\n");
  auto v = Vehicle("/a.txt");
  ASSERT_TRUE(SafeWrite(v->Path(), Bytes("old\n")));
  // Two hours old against an interval of one hour: Initial serves the local copy and forces a
  // refresh, which downloads the content that does not parse.
  SetMtime(v->Path(), clock->Now() - 2h);
  auto f = Make(v, 1h);
  auto r = RunTask(f->Initial());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "old\n");
  clock->WaitFor(1);  // the forced refresh has run
  EXPECT_EQ(ReadAll(v->Path()), "old\n");
  EXPECT_EQ(f->Failures(), 1u);
}

TEST_F(HttpFetch, FailuresBackOffUntilTheServerRecovers) {
  struct Case {
    nanoseconds interval;
    // The back-off starts at min(interval, 10 s) and doubles with each failure: 10 s gives 20, 40
    // and 80 s, and success returns to 3600 s. With 5 s the start already equals the interval,
    // which caps the rest at 5 s.
    std::vector<nanoseconds> waits;  // after the first success, three failures, then a success
  } cases[] = {
      {3600s, {3600s, 20s, 40s, 80s, 3600s}},
      {5s, {5s, 5s, 5s, 5s, 5s}},
  };
  for (const auto& c : cases) {
    clock = std::make_shared<StepClock>();
    nginx.Write("www/flaky.txt", "one\n");
    auto v = Vehicle("/flaky");
    auto f = Make(v, c.interval);
    auto r = RunTask(f->Initial());
    ASSERT_TRUE(r) << r.error().Text();
    // The task is now in its first wait, so removing the file can only affect the refreshes
    // released below.
    clock->WaitFor(1);
    std::filesystem::remove(nginx.dir.File("www/flaky.txt"));
    for (size_t i = 1; i <= 3; ++i) {
      // One release allows one refresh. Waiting for the next recorded wait makes sure that refresh
      // has ended before the loop goes on.
      clock->ReleaseOne();
      clock->WaitFor(i + 1);
    }
    // Another size: nginx derives the tag from the modification second and the size.
    nginx.Write("www/flaky.txt", "second\n");
    clock->ReleaseOne();
    EXPECT_EQ(clock->WaitFor(5), c.waits);
    EXPECT_EQ(f->Failures(), 0u);
    EXPECT_EQ(rec.Accepted().back(), "second\n");
    f->Close();
  }
}

TEST_F(HttpFetch, InitialPrefersTheCacheFile) {
  struct Case {
    nanoseconds age;  // 0: a modification time in the year 3000
    // The interval less the file's age: 3600 - 100 = 3500 s, and 3600 - 7200 = -3600 s, which
    // means no wait at all. A time in the future counts as no age and gives the full interval.
    nanoseconds first_wait;
    size_t requests_before_it;
  } cases[] = {
      {0s, 3600s, 0},
      {100s, 3500s, 0},  // young: served from the file, refreshed when it reaches the interval
      {2h, -3600s, 1},   // old: one forced refresh, and the timed one at once after it
  };
  for (const auto& c : cases) {
    clock = std::make_shared<StepClock>();
    {
      std::lock_guard lock(statuses_mu);
      statuses.clear();
    }
    auto v = Vehicle("/a.txt");
    ASSERT_TRUE(SafeWrite(v->Path(), Bytes("cached\n")));
    if (c.age == 0s) {
      timespec far[2] = {{32'503'680'000, 0}, {32'503'680'000, 0}};
      ::utimensat(AT_FDCWD, v->Path().c_str(), far, 0);
    } else {
      SetMtime(v->Path(), clock->Now() - c.age);
    }
    auto f = Make(v, 1h);
    auto r = RunTask(f->Initial());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "cached\n");
    EXPECT_EQ(clock->WaitFor(1), std::vector<nanoseconds>{c.first_wait});
    EXPECT_EQ(Statuses().size(), c.requests_before_it);
    f->Close();
  }
}

// Polls `done` for up to five seconds.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A provider server on loopback with a thread of its own. "/endless" answers 200 with a body that
// never ends and counts the bytes it got out; "/hold" answers nothing until released and counts the
// connections it holds at once.
struct HostileServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<size_t> sent{0};
  std::atomic<int> open{0};
  std::atomic<int> most_open{0};
  std::atomic<bool> release{false};
  std::thread thread;

  HostileServer() {
    // Spawned before the thread starts, so that run() finds work and does not return at once.
    asio::co_spawn(io, Accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~HostileServer() {
    asio::post(io, [this] { io.stop(); });
    thread.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + path;
  }
  common::net::Task<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a held one does not stop the next from being
      // accepted.
      asio::co_spawn(io, Serve(std::make_shared<asio::ip::tcp::socket>(std::move(s))), asio::detached);
    }
  }
  common::net::Task<void> Serve(std::shared_ptr<asio::ip::tcp::socket> s) {
    std::string request;
    std::array<char, 4096> buf;
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      request.append(buf.data(), n);
    }
    if (request.starts_with("GET /endless ")) {
      // With neither a length nor chunks announced, the body lasts until the connection closes, so
      // the client cannot refuse it from the header.
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
      const std::string piece(64 << 10, 'x');
      for (;;) {
        auto [ec, n] = co_await asio::async_write(*s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        sent += n;
        out = piece;
      }
    }
    int now = ++open;
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // the stored value is at least as high as now.
    for (int seen = most_open; now > seen && !most_open.compare_exchange_weak(seen, now);) {
    }
    asio::steady_timer timer(io);
    while (!release) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Lowered before the reply goes out: the client frees its place after the reply, so the next
    // connection never overlaps this one in the count.
    --open;
    static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(*s, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
  }
};

// A body that never ends is given up once the request holds its limit, not after 256 MiB.
TEST(HttpVehicleLimits, EndlessBodyFailsAtTheDefaultLimit) {
  HostileServer srv;
  component::tls::testutil::TempDir dir;
  auto cache = CacheFile::Open(dir.File("cache.db"));
  auto v = NewHTTPVehicle(srv.Url("/endless"), dir.File("p"), "", {}, 20s, 0, cache.get());
  const HashType none;
  auto r = RunTask(v->Read(common::Context::Background(), none));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("too large"), std::string::npos) << r.error().Text();
  // The limit of 16 MiB and what the sockets' buffers took on top.
  EXPECT_LT(srv.sent.load(), size_t{32} << 20) << srv.sent.load();
}

// Reads beyond the cap wait for a place; every one completes.
TEST(HttpVehicleLimits, ReadsInFlightAreCapped) {
  HostileServer srv;
  component::tls::testutil::TempDir dir;
  auto cache = CacheFile::Open(dir.File("cache.db"));
  const HashType none;
  // Keeps the vehicles alive until the reads are done, as each coroutine runs on its vehicle's
  // members.
  std::vector<std::shared_ptr<HTTPVehicle>> vehicles;
  std::vector<std::future<Result<ReadResult>>> reads;
  for (int i = 0; i < 2 * kMaxFetchesInFlight; ++i) {
    vehicles.push_back(
        NewHTTPVehicle(srv.Url("/hold"), dir.File("p") + std::to_string(i), "", {}, 20s, 0, cache.get()));
    reads.push_back(asio::co_spawn(common::CurrentLoop().get_executor(),
                                   vehicles.back()->Read(common::Context::Background(), none),
                                   asio::use_future));
  }
  EXPECT_TRUE(testkit::Eventually([&] { return srv.open == kMaxFetchesInFlight; })) << srv.open;
  std::this_thread::sleep_for(100ms);  // time for reads past the cap to show up, were they let through
  EXPECT_EQ(srv.most_open.load(), kMaxFetchesInFlight);
  // Has to come before the futures are collected: held reads get no answer until then, and the
  // waiting ones get no place.
  srv.release = true;
  for (auto& f : reads) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(std::string(r->first.begin(), r->first.end()), "ok");
  }
}

TEST(FileFetch, WatchesTheFile) {
  component::tls::testutil::TempDir dir;
  const std::string path = dir.File("rules.txt");
  ASSERT_TRUE(SafeWrite(path, Bytes("v1\n")));
  Recorder rec;
  auto f = NewFetcher<Str>("file", 0s, NewFileVehicle(path), rec.Parser(), rec.OnUpdate());
  auto r = RunTask(f->Initial());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "v1\n");

  // Two rewrites in quick succession: one update, with the second content.
  std::ofstream(path, std::ios::trunc) << "v2\n";
  std::ofstream(path, std::ios::trunc) << "v3\n";
  ASSERT_TRUE(Eventually([&] { return rec.Accepted().size() == 2; }));
  // Three times the quiet time of 100 ms, so a separate update for v2 would have shown by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Accepted(), (std::vector<std::string>{"v1\n", "v3\n"}));
  EXPECT_EQ(rec.Parsed(), 2u);

  // Content handed in is written (by rename); the watcher then finds it unchanged.
  auto before = f->UpdatedAt();
  auto side = f->SideUpdate(Bytes("v4\n"));
  ASSERT_TRUE(side) << side.error().Text();
  EXPECT_FALSE(side->same);
  EXPECT_EQ(ReadAll(path), "v4\n");
  auto accepted = f->UpdatedAt();
  EXPECT_GT(accepted, before);
  // The watcher's own read of v4 moves the time once more without a parse. Waiting for it keeps
  // that read apart from the rewrite below.
  ASSERT_TRUE(Eventually([&] { return f->UpdatedAt() > accepted; }));
  EXPECT_EQ(rec.Accepted(), (std::vector<std::string>{"v1\n", "v3\n", "v4\n"}));
  EXPECT_EQ(rec.Parsed(), 3u);

  // A rewrite that does not parse keeps the value; the file is the user's and stays as written.
  std::ofstream(path, std::ios::trunc) << "bad\n";
  ASSERT_TRUE(Eventually([&] { return rec.Parsed() == 4; }));
  EXPECT_EQ(rec.Accepted().size(), 3u);
  EXPECT_EQ(f->Failures(), 1u);

  f->Close();
  std::ofstream(path, std::ios::trunc) << "v5\n";
  // Long enough for a watcher still running to read v5; the parse count of 4 shows that none did.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Parsed(), 4u);
}

TEST(FileFetch, MissingFileRecoversOnceCreated) {
  component::tls::testutil::TempDir dir;
  const std::string path = dir.File("later.txt");
  Recorder rec;
  auto f = NewFetcher<Str>("file", 0s, NewFileVehicle(path), rec.Parser(), rec.OnUpdate());
  EXPECT_FALSE(RunTask(f->Initial()));
  // Initial failed but left the watcher running; the file now appears by a rename into the folder,
  // not by a write to a known file.
  ASSERT_TRUE(SafeWrite(path, Bytes("now\n")));
  ASSERT_TRUE(Eventually([&] { return rec.Accepted().size() == 1; }));
  EXPECT_EQ(rec.Accepted()[0], "now\n");
}

TEST(SafeWrite, FailedWriteKeepsTheOldFile) {
  component::tls::testutil::TempDir dir;
  const std::string path = dir.File("deep/er/file.txt");
  ASSERT_TRUE(SafeWrite(path, Bytes("old\n")));
  EXPECT_EQ(ReadAll(path), "old\n");

  // The file system refuses more than 1000 bytes: the write fails, the old file and the folder stay as
  // they were.
  struct sigaction ignore {
  }, old_action{};
  // Going over the limit raises SIGXFSZ, which ends the process by default; once ignored, write
  // fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The first write can take 1000 of the 5000 bytes and the next one fails, so the temporary file
  // is partly written when SafeWrite gives up.
  auto r = SafeWrite(path, Bytes(std::string(5000, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_FALSE(r);
  EXPECT_EQ(ReadAll(path), "old\n");
  // A single entry means that the temporary file was removed.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.File("deep/er"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // A replaced file keeps its permissions.
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(SafeWrite(path, Bytes("new\n")));
  EXPECT_EQ(ReadAll(path), "new\n");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));

  // A parent that is a file.
  EXPECT_FALSE(SafeWrite(path + "/below", Bytes("x")));
}

}  // namespace
}  // namespace inner::resource
