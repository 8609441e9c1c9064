#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "log/format.h"

namespace logging {

namespace detail {
void WriteLine(std::string_view line);
}

namespace {

constexpr std::string_view kLevelNames[] = {"debug", "info", "warning", "error", "silent"};

std::atomic<int> current_level{static_cast<int>(LogLevel::Info)};

}  // namespace

std::string_view LevelString(LogLevel level) {
  int i = static_cast<int>(level);
  if (i < 0 || i >= static_cast<int>(std::size(kLevelNames))) return "unknown";
  return kLevelNames[i];
}

std::optional<LogLevel> ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

LogLevel Level() { return static_cast<LogLevel>(current_level.load(std::memory_order_relaxed)); }

void SetLevel(LogLevel level) { current_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{{"LogLevel", e.Type()}, {"Payload", e.Payload}};
}

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json{{"LogLevel", e.Type()}, {"Payload", e.Payload}};
}

// ---- Subscriber ----

struct Subscriber::Impl {
  const void* owner = nullptr;
  LevelFilter filter;
  mutable std::mutex mu;
  std::condition_variable readable;
  std::deque<Event> queue;
  std::size_t bytes = 0;  // payload bytes queued
  bool closed = false;
  // Set by the first delivery that found the queue full since the reader last took an event.
  std::optional<std::chrono::steady_clock::time_point> full_since;
  std::move_only_function<void()> waiter;

  enum class Push { Ok, Closed, Dropped };

  // Queues `ev` without waiting. A full queue takes the event into its burst room while the reader
  // is given `stall` to take one; a reader that took none in that time, or that let the burst room
  // or the byte bound fill, is dropped. A pending waiter is moved to `wake` for the caller to run once it
  // holds no lock.
  Push Deliver(const Event& ev, std::chrono::steady_clock::time_point now, std::chrono::milliseconds stall,
               std::move_only_function<void()>& wake) {
    {
      std::lock_guard lk(mu);
      if (closed) return Push::Closed;
      if (queue.size() >= kCapacity) {
        if (!full_since) {
          full_since = now;
        } else if (now - *full_since >= stall) {
          return Push::Dropped;
        }
        if (queue.size() >= kBurstCapacity) return Push::Dropped;
      }
      if (!queue.empty() && bytes + ev.Payload.size() > kBurstBytes) return Push::Dropped;
      queue.push_back(ev);
      bytes += ev.Payload.size();
      wake = std::exchange(waiter, nullptr);
    }
    readable.notify_one();
    return Push::Ok;
  }

  [[nodiscard]] std::move_only_function<void()> Close() {
    std::move_only_function<void()> wake;
    {
      std::lock_guard lk(mu);
      if (closed) return nullptr;
      closed = true;
      wake = std::exchange(waiter, nullptr);
    }
    readable.notify_all();
    return wake;
  }

  std::optional<Event> PopLocked() {
    Event ev = std::move(queue.front());
    queue.pop_front();
    bytes -= ev.Payload.size();
    full_since.reset();
    return ev;
  }
};

Subscriber::Subscriber() : impl_(std::make_unique<Impl>()) {}
Subscriber::~Subscriber() = default;

std::optional<Event> Subscriber::Next() {
  std::unique_lock lk(impl_->mu);
  impl_->readable.wait(lk, [&] { return impl_->closed || !impl_->queue.empty(); });
  if (impl_->queue.empty()) return std::nullopt;
  return impl_->PopLocked();
}

std::optional<Event> Subscriber::NextFor(std::chrono::milliseconds timeout, bool* closed) {
  std::unique_lock lk(impl_->mu);
  impl_->readable.wait_for(lk, timeout, [&] { return impl_->closed || !impl_->queue.empty(); });
  if (closed) *closed = impl_->closed && impl_->queue.empty();
  if (impl_->queue.empty()) return std::nullopt;
  return impl_->PopLocked();
}

std::optional<Event> Subscriber::TryNext() {
  std::unique_lock lk(impl_->mu);
  if (impl_->queue.empty()) return std::nullopt;
  return impl_->PopLocked();
}

bool Subscriber::Done() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed && impl_->queue.empty();
}

bool Subscriber::NotifyWhenReady(std::move_only_function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed || !impl_->queue.empty()) return false;
  impl_->waiter = std::move(fn);
  return true;
}

// ---- Observable ----

struct Observable::Impl {
  std::chrono::milliseconds stall_timeout;
  std::function<std::chrono::steady_clock::time_point()> now;
  // `mux` orders publications and guards the subscriber set. The set holds weak references so that a
  // subscription its reader has dropped goes away by itself.
  std::mutex mux;
  static constexpr int kNoLevel = static_cast<int>(LogLevel::Silent) + 1;

  std::vector<std::weak_ptr<Subscriber>> listener;
  // listener.size(), the lowest fixed level asked for and whether some subscriber follows the printed
  // level, readable without `mux`; kept by Counted.
  std::atomic<size_t> count{0};
  std::atomic<int> min_fixed{kNoLevel};
  std::atomic<bool> follows{false};
  bool done = false;

  void Counted() {
    int lowest = kNoLevel;
    bool printed = false;
    for (const auto& w : listener) {
      Subscription s = w.lock();
      if (!s) continue;
      const int min = s->impl_->filter.min;
      if (min == LevelFilter::kPrinted) {
        printed = true;
      } else {
        lowest = std::min(lowest, min);
      }
    }
    count.store(listener.size(), std::memory_order_relaxed);
    min_fixed.store(lowest, std::memory_order_relaxed);
    follows.store(printed, std::memory_order_relaxed);
  }
};

namespace {

bool Takes(const LevelFilter& f, LogLevel level) {
  const int min = f.min == LevelFilter::kPrinted ? static_cast<int>(Level()) : f.min;
  return static_cast<int>(level) >= min;
}

}  // namespace

Observable::Observable(std::chrono::milliseconds stall_timeout,
                       std::function<std::chrono::steady_clock::time_point()> now)
    : impl_(std::make_unique<Impl>()) {
  impl_->stall_timeout = stall_timeout;
  impl_->now = std::move(now);
}

Observable::~Observable() { Close(); }

namespace {

void RunAll(std::vector<std::move_only_function<void()>>& fns) {
  for (auto& fn : fns) {
    if (fn) fn();
  }
}

}  // namespace

void Observable::Publish(Event event) {
  std::vector<std::move_only_function<void()>> wakes;
  {
    std::lock_guard lk(impl_->mux);
    if (impl_->done) return;
    const auto now = impl_->now ? impl_->now() : std::chrono::steady_clock::now();
    std::erase_if(impl_->listener, [&](const std::weak_ptr<Subscriber>& w) {
      Subscription s = w.lock();
      if (!s) return true;
      if (!Takes(s->impl_->filter, event.LogLevel)) return false;
      std::move_only_function<void()> wake;
      auto pushed = s->impl_->Deliver(event, now, impl_->stall_timeout, wake);
      if (pushed == Subscriber::Impl::Push::Dropped) wake = s->impl_->Close();
      if (wake) wakes.push_back(std::move(wake));
      return pushed != Subscriber::Impl::Push::Ok;
    });
    impl_->Counted();
  }
  RunAll(wakes);
}

std::expected<Subscription, std::string> Observable::Subscribe(LevelFilter filter) {
  auto sub = std::make_shared<Subscriber>();
  sub->impl_->owner = this;
  sub->impl_->filter = filter;
  std::lock_guard lk(impl_->mux);
  if (impl_->done) return std::unexpected(std::string(ErrObservableClosed));
  impl_->listener.push_back(sub);
  impl_->Counted();
  return sub;
}

void Observable::UnSubscribe(const Subscription& sub) {
  if (!sub || sub->impl_->owner != this) return;
  // The set entry is dropped now when `mux` is free, else by the next publication, which finds the
  // queue closed; either way this never waits on a publication.
  auto wake = sub->impl_->Close();
  if (std::unique_lock lk(impl_->mux, std::try_to_lock); lk.owns_lock()) {
    std::erase_if(impl_->listener, [&](const std::weak_ptr<Subscriber>& w) {
      Subscription s = w.lock();
      return !s || s == sub;
    });
    impl_->Counted();
  }
  if (wake) wake();
}

void Observable::Close() {
  std::vector<std::move_only_function<void()>> wakes;
  {
    std::lock_guard lk(impl_->mux);
    if (impl_->done) return;
    impl_->done = true;
    for (auto& w : impl_->listener) {
      if (Subscription s = w.lock()) wakes.push_back(s->impl_->Close());
    }
    impl_->listener.clear();
    impl_->Counted();
  }
  RunAll(wakes);
}

bool Observable::HasSubscribers() const { return impl_->count.load(std::memory_order_relaxed) > 0; }

bool Observable::Wants(LogLevel level) const {
  const int l = static_cast<int>(level);
  if (l >= impl_->min_fixed.load(std::memory_order_relaxed)) return true;
  return impl_->follows.load(std::memory_order_relaxed) && l >= static_cast<int>(Level());
}

Observable& Stream() {
  // Never destroyed: tasks may log while the process exits.
  static Observable* stream = new Observable();
  return *stream;
}

namespace {

std::mutex& PrintMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

bool Colored() {
  static const bool colored = ColoredFromEnvironment();
  return colored;
}

// Set while this thread publishes, so that a message logged from a subscriber's wake-up function is
// printed but not published again (which could wake it again, without end).
thread_local bool publishing = false;

}  // namespace

void Log(LogLevel level, std::string message) {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  bool print = static_cast<int>(level) >= static_cast<int>(Level());
  std::string line;
  if (print) line = FormatLine(level, message, ts, Colored());
  if (!publishing && Stream().Wants(level)) {
    publishing = true;
    Stream().Publish(Event{level, std::move(message)});
    publishing = false;
  }
  if (print) {
    std::lock_guard lk(PrintMutex());
    detail::WriteLine(line);
  }
}

}  // namespace logging
