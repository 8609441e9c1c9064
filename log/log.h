// The engine's logger. Every message becomes an Event that is published to the process-wide event
// stream (whatever the level), then printed on standard output when its level is at or above the
// current level.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace logging {

enum class LogLevel : int {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Silent = 4,
};

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string_view LevelString(LogLevel level);
inline std::string_view String(LogLevel level) { return LevelString(level); }

// Reads a level from its text form without regard to case ("WARNING" gives Warning; "warn" is no
// level). Callers that need an error report ErrInvalidLogLevel on nullopt.
std::optional<LogLevel> ParseLevel(std::string_view text);

inline constexpr std::string_view ErrInvalidLogLevel = "invalid log-level";
inline constexpr std::string_view ErrObservableClosed = "observable is closed";

// The JSON form of a level is its text form. Reading a text that names no level throws the JSON
// library's other_error with ErrInvalidLogLevel, as the library's own readers do.
template <typename BasicJsonType>
void to_json(BasicJsonType& j, LogLevel level) {
  j = std::string(LevelString(level));
}
template <typename BasicJsonType>
void from_json(const BasicJsonType& j, LogLevel& level) {
  auto parsed = ParseLevel(j.template get<std::string>());
  if (!parsed) throw BasicJsonType::other_error::create(501, std::string(ErrInvalidLogLevel), &j);
  level = *parsed;
}

// The current level; "info" at start. Read without a lock by every logging call.
LogLevel Level();
void SetLevel(LogLevel level);

// One published log message.
struct Event {
  logging::LogLevel LogLevel = logging::LogLevel::Info;
  std::string Payload;

  std::string_view Type() const { return LevelString(LogLevel); }
};

// {"LogLevel": "<level text>", "Payload": "<message>"}
void to_json(nlohmann::json& j, const Event& e);
void to_json(nlohmann::ordered_json& j, const Event& e);

// One subscription: a queue of events, read in publication order until it is closed.
class Subscriber {
 public:
  // Events a reader may fall behind before its stall clock starts.
  static constexpr std::size_t kCapacity = 200;
  // Room beyond kCapacity for a burst that a reading subscriber has not caught up with yet, and the
  // most payload bytes a queue holds; a subscriber whose queue would pass either bound is dropped.
  static constexpr std::size_t kBurstCapacity = 4096;
  static constexpr std::size_t kBurstBytes = std::size_t{4} << 20;

  Subscriber();
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Blocks until an event is queued or the queue is closed; nullopt once it is closed and drained.
  std::optional<Event> Next();
  // Like Next but gives up after `timeout`; `*closed` (when given) tells a closed queue from a time-out.
  std::optional<Event> NextFor(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // Returns at once: an event when one is queued.
  std::optional<Event> TryNext();
  // True once the queue is closed and every queued event has been taken.
  bool Done() const;

  // For asynchronous readers: when an event is queued or the queue is closed, returns false and `fn`
  // is not kept; otherwise `fn` is kept and called once, from the publishing or closing thread with
  // no lock held, as soon as either happens. A later call replaces a pending `fn`.
  bool NotifyWhenReady(std::move_only_function<void()> fn);

 private:
  friend class Observable;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using Subscription = std::shared_ptr<Subscriber>;

// Which events a subscription receives: those at or above a fixed level (Debug: every event), or with
// kPrinted those at or above the current level when each is published (what standard output shows).
struct LevelFilter {
  static constexpr int kPrinted = -1;
  int min = static_cast<int>(LogLevel::Debug);

  static LevelFilter AtLeast(LogLevel level) { return {static_cast<int>(level)}; }
  static LevelFilter Printed() { return {kPrinted}; }
};

// An event stream. Publication is synchronous and ordered, and never waits for a reader: Publish
// returns once the event is in every subscriber's queue. A subscriber whose queue is full and whose
// reader has taken nothing for `stall_timeout` is taken to have stopped reading; it is removed by the
// next publication and its queue closed (its reader sees the end after the events already queued).
// So is one that fell a whole burst behind (Subscriber::kBurstCapacity, kBurstBytes). Subscribers that keep
// up see every event in order.
class Observable {
 public:
  static constexpr std::chrono::milliseconds kDefaultStallTimeout{2000};

  // `now` replaces the monotonic clock that measures stalls (tests).
  explicit Observable(std::chrono::milliseconds stall_timeout = kDefaultStallTimeout,
                      std::function<std::chrono::steady_clock::time_point()> now = {});
  ~Observable();
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  void Publish(Event event);
  // Fails with ErrObservableClosed after Close.
  std::expected<Subscription, std::string> Subscribe(LevelFilter filter = {});
  // Removes the subscriber and closes its queue; never waits for a publication. Unknown or empty
  // subscriptions are ignored.
  void UnSubscribe(const Subscription& sub);
  // Ends the stream: every subscriber's queue is closed and later subscriptions fail.
  void Close();
  // Whether anyone listens; a hint read without the lock (a subscription racing with it may miss
  // the line being decided on).
  bool HasSubscribers() const;
  // Whether some subscriber takes an event at `level`; a hint read without the lock, like
  // HasSubscribers.
  bool Wants(LogLevel level) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide stream.
Observable& Stream();
inline std::expected<Subscription, std::string> Subscribe(LevelFilter filter = {}) {
  return Stream().Subscribe(filter);
}
inline void UnSubscribe(const Subscription& sub) { Stream().UnSubscribe(sub); }

// Publishes `message` at `level`, then prints it when `level` is at or above Level().
void Log(LogLevel level, std::string message);

// Whether a line at `level` goes anywhere: printed, or taken by a subscriber. The line helpers below
// format nothing when it does not.
inline bool Wanted(LogLevel level) {
  return static_cast<int>(level) >= static_cast<int>(Level()) || Stream().Wants(level);
}

template <typename... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::Debug)) return;
  Log(LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::Info)) return;
  Log(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::Warning)) return;
  Log(LogLevel::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::Error)) return;
  Log(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
}

namespace detail {

template <typename T>
constexpr bool kIsText = std::is_convertible_v<const std::decay_t<T>&, std::string_view>;

// Joins operands like a plain print: a space between two operands only when neither is text.
template <typename... Args>
std::string JoinOperands(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto add = [&]<typename T>(const T& a) {
    constexpr bool text = kIsText<T>;
    if (!first && !text && !prev_text) out.push_back(' ');
    if constexpr (text) {
      out.append(std::string_view(a));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", a);
    }
    prev_text = text;
    first = false;
  };
  (add(args), ...);
  return out;
}

}  // namespace detail

// The logging face handed to protocol libraries. The text is logged unchanged (no formatting of its
// own), so a "%" in it stays as it is. `info_level` is where Info goes.
template <LogLevel info_level>
struct LibraryLoggerT {
  template <typename... Args>
  void Trace(const Args&... args) const {
    if (Wanted(LogLevel::Debug)) Log(LogLevel::Debug, detail::JoinOperands(args...));
  }
  template <typename... Args>
  void Debug(const Args&... args) const {
    if (Wanted(LogLevel::Debug)) Log(LogLevel::Debug, detail::JoinOperands(args...));
  }
  template <typename... Args>
  void Info(const Args&... args) const {
    if (Wanted(info_level)) Log(info_level, detail::JoinOperands(args...));
  }
  template <typename... Args>
  void Warn(const Args&... args) const {
    if (Wanted(LogLevel::Warning)) Log(LogLevel::Warning, detail::JoinOperands(args...));
  }
  template <typename... Args>
  void Error(const Args&... args) const {
    if (Wanted(LogLevel::Error)) Log(LogLevel::Error, detail::JoinOperands(args...));
  }

  // The same with a context argument, which is ignored.
  template <typename Ctx, typename... Args>
  void TraceContext(const Ctx&, const Args&... args) const {
    Trace(args...);
  }
  template <typename Ctx, typename... Args>
  void DebugContext(const Ctx&, const Args&... args) const {
    Debug(args...);
  }
  template <typename Ctx, typename... Args>
  void InfoContext(const Ctx&, const Args&... args) const {
    Info(args...);
  }
  template <typename Ctx, typename... Args>
  void WarnContext(const Ctx&, const Args&... args) const {
    Warn(args...);
  }
  template <typename Ctx, typename... Args>
  void ErrorContext(const Ctx&, const Args&... args) const {
    Error(args...);
  }
};

using LibraryLogger = LibraryLoggerT<LogLevel::Info>;
using LibraryInfoToDebugLogger = LibraryLoggerT<LogLevel::Debug>;

inline constexpr LibraryLogger libraryLogger{};
inline constexpr LibraryInfoToDebugLogger libraryInfoToDebugLogger{};

}  // namespace logging
