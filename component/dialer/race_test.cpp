#include "component/dialer/race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "test/kit/fake_conn.h"

namespace component::dialer {
namespace {

using common::IP;
using common::Result;

// A connection that only records whether it was closed, named by the address it was dialled to.
struct FakeConn : testkit::FakeConn {
  explicit FakeConn(std::string name) : name(std::move(name)) {}
  std::string name;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A scripted race: every dial and every tick waits for the test to release it, on a single-threaded
// io_context, so the order of events is exactly the script's.
class Script {
 public:
  explicit Script(asio::io_context& ioc) : ioc_(ioc) {}

  // The dial of `ip` completes with success or failure when Release(ip) is called.
  void Plan(const std::string& ip, bool ok) {
    gates_[ip] = std::make_shared<Channel>(ioc_, 1);
    ok_[ip] = ok;
  }
  void Release(const std::string& ip) { gates_.at(ip)->try_send(boost::system::error_code{}); }
  void Tick() {
    if (!tick_) tick_ = std::make_shared<Channel>(ioc_, 8);
    tick_->try_send(boost::system::error_code{});
  }

  DialOneFunc One() {
    return [this](IP ip) -> Task<Result<ConnPtr>> {
      std::string key = ip.String();
      dialed.push_back(key);
      auto gate = gates_.at(key);
      co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
      if (!ok_.at(key)) co_return common::Fail(common::Errorf("refused {}", key));
      auto c = std::make_shared<FakeConn>(key);
      conns[key] = c;
      co_return ConnPtr(c);
    };
  }
  DialListFunc Serial() {
    auto one = One();
    return [one](std::vector<IP> l) { return serialDialContext(one, std::move(l)); };
  }
  TickerFunc Ticker() {
    if (!tick_) tick_ = std::make_shared<Channel>(ioc_, 8);
    auto t = tick_;
    return [t](int) -> Task<void> { co_await t->async_receive(asio::as_tuple(asio::use_awaitable)); };
  }

  std::vector<std::string> dialed;
  std::map<std::string, std::shared_ptr<FakeConn>> conns;

 private:
  asio::io_context& ioc_;
  std::map<std::string, std::shared_ptr<Channel>> gates_;
  std::map<std::string, bool> ok_;
  std::shared_ptr<Channel> tick_;
};

std::vector<IP> Ips(std::initializer_list<const char*> texts) {
  std::vector<IP> out;
  for (auto t : texts) out.push_back(*IP::Parse(t));
  return out;
}

// Runs `steps` one after another, letting the io_context settle between them.
Result<ConnPtr> RunRace(asio::io_context& ioc, Task<Result<ConnPtr>> race,
                        std::vector<std::function<void()>> steps) {
  auto f = asio::co_spawn(ioc, std::move(race), asio::use_future);
  ioc.poll();
  for (auto& s : steps) {
    s();
    ioc.restart();
    ioc.poll();
  }
  ioc.restart();
  ioc.run_for(std::chrono::seconds(2));
  return f.get();
}

std::string NameOf(const Result<ConnPtr>& r) { return static_cast<FakeConn*>(r->get())->name; }

// Each step releases the dials it names (joined by "+", all before the race looks) or fires a tick.
TEST(DualStack, WinnerAndClosedLosers) {
  struct Case {
    const char* name;
    std::vector<const char*> ips;
    std::map<std::string, bool> ok;
    int prefer;
    std::vector<std::string> steps;
    std::string winner;
    std::vector<std::string> closed;
  } cases[] = {
      // IPv4 connects first, the preferred IPv6 before the tick: IPv6 is returned and IPv4 closed.
      {"preferred before tick",
       {"1.1.1.1", "2001:db8::1"},
       {{"1.1.1.1", true}, {"2001:db8::1", true}},
       6,
       {"1.1.1.1", "2001:db8::1"},
       "2001:db8::1",
       {"1.1.1.1"}},
      // The held IPv4 connection goes out at the tick; the late IPv6 winner closes its own.
      {"fallback at tick",
       {"1.1.1.1", "2001:db8::1"},
       {{"1.1.1.1", true}, {"2001:db8::1", true}},
       6,
       {"1.1.1.1", "tick", "2001:db8::1"},
       "1.1.1.1",
       {"2001:db8::1"}},
      // A lone non-primary racer: the queue closes right after it, no tick needed.
      {"single non-primary", {"2001:db8::1"}, {{"2001:db8::1", true}}, 4, {"2001:db8::1"}, "2001:db8::1", {}},
      {"single primary", {"1.1.1.1"}, {{"1.1.1.1", true}}, 0, {"1.1.1.1"}, "1.1.1.1", {}},
      // Both arrive together: the held non-primary one is closed for the primary.
      {"same batch",
       {"1.1.1.1", "2001:db8::1"},
       {{"1.1.1.1", true}, {"2001:db8::1", true}},
       6,
       {"1.1.1.1+2001:db8::1"},
       "2001:db8::1",
       {"1.1.1.1"}},
      // The preferred family failed: the held fallback goes out at once.
      {"primary failed",
       {"1.1.1.1", "2001:db8::1"},
       {{"1.1.1.1", true}, {"2001:db8::1", false}},
       6,
       {"1.1.1.1", "2001:db8::1"},
       "1.1.1.1",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    Script s(ioc);
    for (const auto& [ip, ok] : c.ok) s.Plan(ip, ok);
    std::vector<std::function<void()>> steps;
    for (const auto& step : c.steps) {
      steps.push_back([&s, step] {
        if (step == "tick") return s.Tick();
        for (size_t from = 0, plus = 0; from <= step.size(); from = plus + 1) {
          plus = std::min(step.find('+', from), step.size());
          s.Release(step.substr(from, plus - from));
        }
      });
    }
    std::vector<IP> ips;
    for (auto t : c.ips) ips.push_back(*IP::Parse(t));
    auto r = RunRace(ioc, dualStackDialContext(s.Serial(), ips, c.prefer, s.Ticker()), steps);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(NameOf(r), c.winner);
    for (const auto& [name, conn] : s.conns) {
      bool want_closed = std::find(c.closed.begin(), c.closed.end(), name) != c.closed.end();
      EXPECT_EQ(conn->Closed(), want_closed) << name;
    }
  }
}

TEST(DualStack, FailuresListPrimaryFirst) {
  asio::io_context ioc;
  Script s(ioc);
  s.Plan("1.1.1.1", false);
  s.Plan("2001:db8::1", false);
  auto r = RunRace(ioc, dualStackDialContext(s.Serial(), Ips({"1.1.1.1", "2001:db8::1"}), 6, s.Ticker()),
                   {[&] { s.Release("1.1.1.1"); }, [&] { s.Release("2001:db8::1"); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connect failed: refused 2001:db8::1\nconnect failed: refused 1.1.1.1");
  auto none = RunRace(ioc, dualStackDialContext(s.Serial(), {}, 0, s.Ticker()), {});
  EXPECT_TRUE(none.error().Is(ErrNoIPAddress));
}

TEST(DualStack, SingleFailingRacer) {
  asio::io_context ioc;
  Script s(ioc);
  s.Plan("1.1.1.1", false);
  auto r = RunRace(ioc, dualStackDialContext(s.Serial(), Ips({"1.1.1.1"}), 0, s.Ticker()),
                   {[&] { s.Release("1.1.1.1"); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connect failed: refused 1.1.1.1");
}

// A race whose caller gives up (cancellation) fails, and racers that connect afterwards close their
// own connections, as does a fallback that was held.
TEST(Races, CancelledRaceLosesNoConnection) {
  struct Case {
    const char* name;
    bool dual;
  } cases[] = {{"dual-stack", true}, {"parallel", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    Script s(ioc);
    s.Plan("1.1.1.1", true);
    s.Plan("2001:db8::1", true);
    auto ips = Ips({"1.1.1.1", "2001:db8::1"});
    asio::cancellation_signal cancel;
    auto race =
        c.dual ? dualStackDialContext(s.Serial(), ips, 6, s.Ticker()) : parallelDialContext(s.One(), ips);
    auto f =
        asio::co_spawn(ioc, std::move(race), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ioc.poll();
    s.Release("1.1.1.1");  // the fallback of the dual-stack race; the winner of the parallel one
    ioc.restart();
    ioc.poll();
    if (c.dual) {
      cancel.emit(asio::cancellation_type::terminal);
      ioc.restart();
      ioc.poll();
      auto r = f.get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(common::errors::ErrCanceled)) << r.error().Text();
      EXPECT_TRUE(s.conns["1.1.1.1"]->Closed());
    } else {
      auto r = f.get();
      ASSERT_TRUE(r);
      EXPECT_FALSE(s.conns["1.1.1.1"]->Closed());
    }
    s.Release("2001:db8::1");
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
    EXPECT_TRUE(s.conns["2001:db8::1"]->Closed());
  }
}

TEST(Parallel, FirstSuccessWinsOthersCloseThemselves) {
  asio::io_context ioc;
  Script s(ioc);
  s.Plan("1.1.1.1", true);
  s.Plan("1.1.1.2", false);
  s.Plan("1.1.1.3", true);
  auto r =
      RunRace(ioc, parallelDialContext(s.One(), Ips({"1.1.1.1", "1.1.1.2", "1.1.1.3"})),
              {[&] { s.Release("1.1.1.2"); }, [&] { s.Release("1.1.1.3"); }, [&] { s.Release("1.1.1.1"); }});
  ASSERT_TRUE(r);
  EXPECT_EQ(NameOf(r), "1.1.1.3");
  EXPECT_EQ(s.dialed.size(), 3u);  // all at once
  EXPECT_TRUE(s.conns["1.1.1.1"]->Closed());
}

TEST(ParallelAndSerial, FailuresJoined) {
  asio::io_context ioc;
  Script s(ioc);
  s.Plan("1.1.1.1", false);
  s.Plan("1.1.1.2", false);
  auto r = RunRace(ioc, parallelDialContext(s.One(), Ips({"1.1.1.1", "1.1.1.2"})),
                   {[&] { s.Release("1.1.1.2"); }, [&] { s.Release("1.1.1.1"); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused 1.1.1.2\nrefused 1.1.1.1");  // arrival order

  Script s2(ioc);
  s2.Plan("1.1.1.1", false);
  s2.Plan("1.1.1.2", true);
  auto r2 = RunRace(ioc, serialDialContext(s2.One(), Ips({"1.1.1.1", "1.1.1.2"})),
                    {[&] { s2.Release("1.1.1.1"); }, [&] { s2.Release("1.1.1.2"); }});
  ASSERT_TRUE(r2);
  EXPECT_EQ(NameOf(r2), "1.1.1.2");
}

TEST(JoinErrors, SingleJoinedStaysAsItIs) {
  common::Error joined = common::Error::Join({common::Error("a"), common::Error("b")});
  EXPECT_TRUE(JoinErrors({joined}).SameAs(joined));
  common::Error one("x");
  common::Error j = JoinErrors({one});
  EXPECT_EQ(j.Text(), "x");
  EXPECT_TRUE(j.Is(one));
}

}  // namespace
}  // namespace component::dialer
