#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/format.h"
#include "log/subscription_asio.h"

namespace logging {
namespace {

// Captures printed lines in a temporary file for the test's lifetime.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) { previous_ = SetOutputFd(fileno(file_)); }
  ~CapturedOutput() {
    SetOutputFd(previous_);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(file_);
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fileno(file_), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
  int previous_;
};

class LevelGuard {
 public:
  LevelGuard() : saved_(Level()) {}
  ~LevelGuard() { SetLevel(saved_); }

 private:
  LogLevel saved_;
};

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

constexpr std::timespec kTime{1700000000, 5};  // 2023-11-14T22:13:20.000000005Z

TEST(LogFormatTest, TimeHasNineDigitsAndZone) {
  {
    TimeZone tz("UTC0");
    EXPECT_EQ(FormatTime(kTime), "2023-11-14T22:13:20.000000005Z");
  }
  {
    TimeZone tz("IST-5:30");
    EXPECT_EQ(FormatTime(kTime), "2023-11-15T03:43:20.000000005+05:30");
  }
  {
    TimeZone tz("EST5");
    EXPECT_EQ(FormatTime(kTime), "2023-11-14T17:13:20.000000005-05:00");
  }
}

TEST(LogFormatTest, PlainLineQuotesValuesThatNeedIt) {
  TimeZone tz("UTC0");
  const std::string prefix = "time=\"2023-11-14T22:13:20.000000005Z\" level=";
  struct Case {
    LogLevel level;
    std::string message;
    std::string tail;
  } cases[] = {
      {LogLevel::Info, "hello world", "info msg=\"hello world\""},
      {LogLevel::Warning, "a-Z.0/9@^_+", "warning msg=a-Z.0/9@^_+"},
      {LogLevel::Error, "say \"hi\"", "error msg=\"say \\\"hi\\\"\""},
      {LogLevel::Debug, "tab\there\nnl\\", "debug msg=\"tab\\there\\nnl\\\\\""},
      {LogLevel::Info, "a:b", "info msg=\"a:b\""},
      {LogLevel::Info, "bell\x07", "info msg=\"bell\\a\""},
      {LogLevel::Info, std::string("nul\0x", 5), "info msg=\"nul\\x00x\""},
      {LogLevel::Info, "bad\xff", "info msg=\"bad\\xff\""},
      {LogLevel::Info, "caf\xc3\xa9", "info msg=\"caf\xc3\xa9\""},
      {LogLevel::Info, "", "info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.message, kTime, false), prefix + c.tail + "\n") << c.message;
  }
}

TEST(LogFormatTest, ColoredLine) {
  TimeZone tz("UTC0");
  const std::string time = "[2023-11-14T22:13:20.000000005Z] ";
  EXPECT_EQ(FormatLine(LogLevel::Info, "hi", kTime, true),
            "\x1b[36mINFO\x1b[0m" + time + "hi" + std::string(42, ' ') + " \n");
  EXPECT_EQ(FormatLine(LogLevel::Error, "x", kTime, true).substr(0, 13), "\x1b[31mERRO\x1b[0m");
  EXPECT_EQ(FormatLine(LogLevel::Warning, "x", kTime, true).substr(0, 13), "\x1b[33mWARN\x1b[0m");
  EXPECT_EQ(FormatLine(LogLevel::Debug, "x", kTime, true).substr(0, 13), "\x1b[37mDEBU\x1b[0m");
  // Padding counts characters: "é" is one.
  std::string line = FormatLine(LogLevel::Info, "\xc3\xa9", kTime, true);
  EXPECT_EQ(line.substr(line.size() - 45), std::string(43, ' ') + " \n");
  std::string long_msg(50, 'm');
  EXPECT_EQ(FormatLine(LogLevel::Info, long_msg, kTime, true),
            "\x1b[36mINFO\x1b[0m" + time + long_msg + " \n");
}

TEST(LogFormatTest, ColourSwitch) {
  struct Case {
    const char* force;
    const char* clicolor;
    bool colored;
  } cases[] = {
      {nullptr, nullptr, false}, {"1", nullptr, true},  {"", nullptr, true},
      {"0", nullptr, false},     {nullptr, "0", false}, {"1", "0", true},
  };
  for (const auto& c : cases) {
    c.force ? setenv("CLICOLOR_FORCE", c.force, 1) : unsetenv("CLICOLOR_FORCE");
    c.clicolor ? setenv("CLICOLOR", c.clicolor, 1) : unsetenv("CLICOLOR");
    EXPECT_EQ(ColoredFromEnvironment(), c.colored)
        << (c.force ? c.force : "-") << " " << (c.clicolor ? c.clicolor : "-");
  }
  unsetenv("CLICOLOR_FORCE");
  unsetenv("CLICOLOR");
}

TEST(LogLevelTest, TextForms) {
  EXPECT_EQ(ParseLevel("WARNING"), LogLevel::Warning);
  EXPECT_EQ(ParseLevel("Silent"), LogLevel::Silent);
  EXPECT_EQ(ParseLevel("debug"), LogLevel::Debug);
  EXPECT_EQ(ParseLevel("warn"), std::nullopt);
  EXPECT_EQ(ParseLevel(""), std::nullopt);
  EXPECT_EQ(LevelString(LogLevel::Error), "error");
  EXPECT_EQ(LevelString(static_cast<LogLevel>(9)), "unknown");
  EXPECT_EQ(LevelString(static_cast<LogLevel>(-1)), "unknown");
}

TEST(LogEventTest, Json) {
  nlohmann::json j = Event{LogLevel::Info, "started \"x\""};
  EXPECT_EQ(j.dump(), R"({"LogLevel":"info","Payload":"started \"x\""})");
  nlohmann::ordered_json o = Event{LogLevel::Error, "e"};
  EXPECT_EQ(o.dump(), R"({"LogLevel":"error","Payload":"e"})");
  EXPECT_EQ((Event{LogLevel::Warning, ""}.Type()), "warning");
}

TEST(LoggerTest, PublishesBeforeTheLevelFilter) {
  LevelGuard guard;
  CapturedOutput out;
  auto sub = Subscribe();
  ASSERT_TRUE(sub.has_value());

  SetLevel(LogLevel::Warning);
  Infoln("quiet {}", 1);
  Warnln("loud {}%", 2);
  SetLevel(LogLevel::Silent);
  Errorln("silenced");

  std::vector<std::string> got;
  while (auto ev = (*sub)->TryNext()) got.push_back(std::string(ev->Type()) + ":" + ev->Payload);
  UnSubscribe(*sub);
  EXPECT_EQ(got, (std::vector<std::string>{"info:quiet 1", "warning:loud 2%", "error:silenced"}));

  std::string text = out.Text();
  EXPECT_EQ(text.find("quiet"), std::string::npos);
  EXPECT_EQ(text.find("silenced"), std::string::npos);
  EXPECT_NE(text.find(" level=warning msg=\"loud 2%\"\n"), std::string::npos) << text;
}

struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace logging

template <>
struct fmt::formatter<logging::Counted> : fmt::formatter<int> {
  auto format(const logging::Counted& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<int>::format(*c.formatted, ctx);
  }
};

namespace logging {
namespace {

// A line below the level with nobody subscribed is not even formatted; a subscriber still gets it.
TEST(LoggerTest, FormatsNothingNobodyWants) {
  LevelGuard guard;
  CapturedOutput out;
  SetLevel(LogLevel::Warning);
  int formatted = 0;
  ASSERT_FALSE(Stream().HasSubscribers());
  Debugln("{}", Counted{&formatted});
  Infoln("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  auto sub = Subscribe();
  ASSERT_TRUE(sub.has_value());
  Debugln("n={}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  auto ev = (*sub)->TryNext();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Payload, "n=1");
  UnSubscribe(*sub);
  EXPECT_FALSE(Stream().HasSubscribers());
  Warnln("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 2);
}

// A subscription with a level takes only the lines it asked for, and lines that no subscriber or
// output takes are not formatted: a fixed level, and the printed level as it changes.
TEST(LoggerTest, SubscriptionsTakeTheirLevelsOnly) {
  LevelGuard guard;
  CapturedOutput out;
  SetLevel(LogLevel::Info);
  int formatted = 0;
  auto warnings = *Subscribe(LevelFilter::AtLeast(LogLevel::Warning));
  auto printed = *Subscribe(LevelFilter::Printed());
  Debugln("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_FALSE(Wanted(LogLevel::Debug));
  Infoln("i");
  Warnln("w");
  SetLevel(LogLevel::Error);
  EXPECT_TRUE(Wanted(LogLevel::Warning));
  Warnln("w2");
  SetLevel(LogLevel::Debug);
  Debugln("d");
  auto drain = [](const Subscription& sub) {
    std::vector<std::string> got;
    while (auto ev = sub->TryNext()) got.push_back(ev->Payload);
    return got;
  };
  EXPECT_EQ(drain(warnings), (std::vector<std::string>{"w", "w2"}));
  EXPECT_EQ(drain(printed), (std::vector<std::string>{"i", "w", "d"}));
  UnSubscribe(warnings);
  UnSubscribe(printed);
}

TEST(LoggerTest, LinesFromManyThreadsStayWhole) {
  LevelGuard guard;
  SetLevel(LogLevel::Debug);
  CapturedOutput out;
  std::vector<std::thread> threads;
  const std::string payload(3000, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Debugln("t{} {} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(out.Text());
  const std::regex line_re("time=\"[^\"]+\" level=debug msg=\"t[0-9] [0-9]+ x{3000}\"");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, line_re)) << line.substr(0, 120);
  }
  EXPECT_EQ(count, 400);
}

TEST(LibraryLoggerTest, JoinsOperandsAndKeepsPercent) {
  EXPECT_EQ(detail::JoinOperands("a", 1, 2, "b", 3, std::string("c")), "a1 2b3c");
  EXPECT_EQ(detail::JoinOperands(1.5, true), "1.5 true");

  LevelGuard guard;
  SetLevel(LogLevel::Silent);
  auto sub = Subscribe();
  ASSERT_TRUE(sub.has_value());
  libraryLogger.Info("100% ", "{} done");
  libraryInfoToDebugLogger.Info("mux");
  libraryInfoToDebugLogger.WarnContext(nullptr, "w");
  libraryLogger.Trace("t");
  std::vector<std::string> got;
  while (auto ev = (*sub)->TryNext()) got.push_back(std::string(ev->Type()) + ":" + ev->Payload);
  UnSubscribe(*sub);
  EXPECT_EQ(got, (std::vector<std::string>{"info:100% {} done", "debug:mux", "warning:w", "debug:t"}));
}

TEST(ObservableTest, UnsubscribedReaderSeesQueuedEventsThenEnd) {
  Observable stream;
  auto sub = stream.Subscribe();
  ASSERT_TRUE(sub.has_value());
  stream.Publish({LogLevel::Info, "one"});
  stream.Publish({LogLevel::Error, "two"});
  stream.UnSubscribe(*sub);
  stream.Publish({LogLevel::Info, "after"});
  EXPECT_EQ((*sub)->Next()->Payload, "one");
  EXPECT_EQ((*sub)->Next()->Payload, "two");
  EXPECT_EQ((*sub)->Next(), std::nullopt);
  EXPECT_TRUE((*sub)->Done());
  stream.UnSubscribe(*sub);  // twice is harmless
  stream.UnSubscribe(nullptr);

  Observable other;
  auto foreign = other.Subscribe();
  stream.UnSubscribe(*foreign);  // not this stream's: ignored
  EXPECT_FALSE((*foreign)->Done());
}

TEST(ObservableTest, EverySubscriberGetsEveryEventInOrder) {
  Observable stream;
  auto a = stream.Subscribe();
  auto b = stream.Subscribe();
  std::vector<std::string> got;
  std::thread reader([&] {
    while (auto ev = (*a)->Next()) got.push_back(ev->Payload);
  });
  for (int i = 0; i < 1000; ++i) {
    stream.Publish({LogLevel::Info, std::to_string(i)});
    ASSERT_EQ((*b)->Next()->Payload, std::to_string(i));
  }
  stream.Close();
  reader.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_TRUE((*b)->Done());
}

// Runs `fn` on a thread of its own and tells whether it finished within `bound`. A thread that did not
// is left behind with what it holds, so a publication that blocks fails the test instead of hanging it.
template <typename F>
bool FinishesWithin(std::chrono::seconds bound, F fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, fn = std::move(fn)]() mutable {
    fn();
    done->set_value();
  }).detach();
  return finished.wait_for(bound) == std::future_status::ready;
}

constexpr std::chrono::seconds kBound{30};

std::vector<std::string> Drain(const Subscription& sub) {
  std::vector<std::string> got;
  while (auto ev = sub->Next()) got.push_back(ev->Payload);
  return got;
}

// A queue left full by a reader that has stopped holds up no publication, and unsubscribing it does
// not wait for one.
TEST(ObservableTest, PublishNeverWaitsForAFullQueue) {
  auto stream = std::make_shared<Observable>(std::chrono::hours(1));
  auto full = *stream->Subscribe();
  const std::size_t n = Subscriber::kCapacity + 1000;
  ASSERT_TRUE(FinishesWithin(kBound, [stream, n] {
    for (std::size_t i = 0; i < n; ++i) stream->Publish({LogLevel::Info, std::to_string(i)});
  }));
  stream->UnSubscribe(full);
  auto got = Drain(full);
  ASSERT_EQ(got.size(), n);  // a burst within bounds loses nothing
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

// The issue the non-waiting delivery mends: a reader on the same (single) pool thread as a task that
// logs a burst. A waiting delivery would block the only thread, so the reader could never drain.
TEST(ObservableTest, ReaderOnTheLoggingThreadSeesTheWholeBurst) {
  namespace asio = boost::asio;
  Observable stream;
  auto sub = *stream.Subscribe();
  asio::io_context io;
  std::vector<std::string> got;
  // log sits below common: its tests spawn with Asio itself, not common::Spawn.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto ev = co_await NextEvent(sub)) got.push_back(ev->Payload);
      },
      asio::detached);
  const int n = 3 * static_cast<int>(Subscriber::kCapacity);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) stream.Publish({LogLevel::Info, std::to_string(i)});
        co_return;
      },
      asio::detached);
  io.poll();
  stream.UnSubscribe(sub);
  io.run();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

// Stalls are measured on the stream's clock: the first publication that finds a queue full starts it,
// any event the reader takes stops it, and a publication 2 s after the start drops the subscriber.
TEST(ObservableTest, StoppedReaderIsDroppedByALaterPublication) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{};
  Observable stream(2000ms, [&] { return now; });
  auto dead = *stream.Subscribe();
  auto slow = *stream.Subscribe();
  auto live = *stream.Subscribe();
  int published = 0;
  auto publish = [&] {
    stream.Publish({LogLevel::Info, std::to_string(published++)});
    ASSERT_EQ(live->Next()->Payload, std::to_string(published - 1));
  };
  for (std::size_t i = 0; i < Subscriber::kCapacity; ++i) publish();
  publish();  // both full: the stall clock starts
  now += 1500ms;
  ASSERT_TRUE(slow->TryNext());  // slow reads: its clock stops
  publish();                     // and starts again here for it
  now += 499ms;
  publish();
  EXPECT_FALSE(dead->Done());
  now += 1ms;
  publish();  // 2 s since dead's clock started: dropped, this event not queued
  now += 1000ms;
  publish();  // 1.5 s since slow's clock started again
  EXPECT_FALSE(slow->Done());
  EXPECT_FALSE(live->Done());

  auto got = Drain(dead);
  EXPECT_EQ(got.size(), Subscriber::kCapacity + 3);
  EXPECT_EQ(got.back(), std::to_string(Subscriber::kCapacity + 2));
  stream.UnSubscribe(slow);
  EXPECT_EQ(Drain(slow).size(), static_cast<std::size_t>(published) - 1);
}

// Before its stall time, a reader that falls a whole burst behind (in events or in bytes) is dropped
// instead of holding the burst.
TEST(ObservableTest, BurstRoomIsBounded) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t kept;
  } cases[] = {
      {"events", 10, Subscriber::kBurstCapacity},
      {"bytes", Subscriber::kBurstBytes / 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<Observable>(std::chrono::hours(1));
    auto behind = *stream->Subscribe();
    ASSERT_TRUE(FinishesWithin(kBound, [stream, c] {
      for (std::size_t i = 0; i <= c.kept; ++i)
        stream->Publish({LogLevel::Info, std::string(c.payload, 'x')});
    }));
    EXPECT_EQ(Drain(behind).size(), c.kept);
  }
}

TEST(ObservableTest, DroppedSubscriptionIsForgotten) {
  auto stream = std::make_shared<Observable>(std::chrono::hours(1));
  { auto gone = stream->Subscribe(); }
  // Would block for an hour if the dropped queue were still served by a waiting delivery.
  EXPECT_TRUE(FinishesWithin(kBound, [stream] {
    for (std::size_t i = 0; i <= Subscriber::kCapacity; ++i) stream->Publish({LogLevel::Info, "x"});
  }));
}

TEST(ObservableTest, ClosedStreamRefusesSubscribers) {
  Observable stream;
  auto sub = stream.Subscribe();
  stream.Close();
  EXPECT_TRUE((*sub)->Done());
  auto again = stream.Subscribe();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "observable is closed");
}

TEST(ObservableTest, NotifyWhenReady) {
  Observable stream;
  auto sub = stream.Subscribe();
  int calls = 0;
  EXPECT_TRUE((*sub)->NotifyWhenReady([&] { ++calls; }));
  stream.Publish({LogLevel::Info, "x"});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE((*sub)->NotifyWhenReady([&] { ++calls; }));  // an event is waiting
  (*sub)->TryNext();
  EXPECT_TRUE((*sub)->NotifyWhenReady([&] { ++calls; }));
  stream.UnSubscribe(*sub);
  EXPECT_EQ(calls, 2);
}

TEST(ObservableTest, CoroutineReaderWakesForEventsAndForTheEnd) {
  namespace asio = boost::asio;
  Observable stream;
  auto sub = stream.Subscribe();
  asio::io_context io;
  std::vector<std::string> got;
  std::atomic<std::size_t> count{0};
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto ev = co_await NextEvent(*sub)) {
          got.push_back(ev->Payload);
          ++count;
        }
        ended = true;
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 50; ++i) {
    stream.Publish({LogLevel::Info, std::to_string(i)});
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let it wait, too
  }
  // Mostly the reader has drained the queue and waits when the subscription ends; either way it sees
  // every event, then the end.
  for (int spin = 0; spin < 5000 && count.load() < 50; ++spin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stream.UnSubscribe(*sub);
  runner.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

}  // namespace
}  // namespace logging
