/*
 * Keeps one resource current: content is read through a vehicle, compared by digest with what was
 * last accepted, parsed, stored and handed to the update callback. Initial prefers the file on
 * disk and falls back to a pull, then starts a file watcher or a periodic pull loop, depending on
 * the vehicle type. Pulled, pushed and on-disk content all pass through LoadBuf, which decides
 * under loadBufMutex whether to accept it. Close cancels the shared context to end the waits and
 * sets a flag that makes LoadBuf refuse further content.
 */
#include "inner/resource/fetcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <mutex>

#include "common/context_asio.h"
#include "common/runtime.h"
#include "common/utils/hash.h"
#include "component/fswatch/watched.h"
#include "component/fswatch/watcher.h"
#include "component/slowdown/backoff.h"
#include "log/log.h"

namespace inner::resource {

namespace asio = boost::asio;
using common::utils::HashType;

namespace {

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  // Returns true when the time has passed and false when the context ended. A wait of zero or less
  // returns at once, which the pull loop relies on for overdue content.
  Task<bool> Sleep(common::Context ctx, nanoseconds d) override {
    using namespace asio::experimental::awaitable_operators;
    if (ctx.Done()) co_return false;
    if (d.count() <= 0) co_return true;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(d);
    // as_tuple delivers a cancelled timer as a value instead of an exception.
    auto fired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto ended = common::Wait(ctx);
    // Whichever finishes first cancels the other, and index 0 is the timer. The extra Done check
    // lets cancellation win when both happen together.
    auto r = co_await (std::move(fired) || std::move(ended));
    co_return r.index() == 0 && !ctx.Done();
  }
};

std::string_view View(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// As nanoseconds this is 7e18, below the signed 64-bit limit of about 9.22e18.
constexpr time_t kLatestMtime = 7'000'000'000;  // in the year 2191

bool StatMtime(const std::string& path, TimePoint& mtime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Kept well inside the clock's range (a file may claim any time), so ages cannot overflow.
  const time_t sec = std::clamp<time_t>(st.st_mtim.tv_sec, 0, kLatestMtime);
  mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

// The file's mtime carries the last update time over to the next start, where Initial reads it.
// The time is split into seconds and a remainder: 1700000000250000000 ns becomes 1700000000 s and
// 250000000 ns. A failure here is ignored.
void Touch(const std::string& path, TimePoint now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec times[2] = {ts, ts};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<SystemClockImpl>();
  return clock;
}

namespace detail {

struct FetcherCore::State {
  common::Context ctx = common::Context::Background();
  common::CancelFunc ctxCancel = [] {};
  nanoseconds interval{0};
  Parser parser;
  OnUpdate onUpdate;
  std::shared_ptr<Clock> clock;
  component::slowdown::Backoff backoff;

  // loadBufMutex: acceptance, hash and updatedAt. Recursive so that an update callback may Close.
  mutable std::recursive_mutex loadBufMutex;
  // Digest of the last accepted content; it changes only after parsing and any file write have
  // succeeded.
  HashType hash;
  TimePoint updatedAt{};
  // Needed beside updatedAt because a file dated at the epoch gives the same value as a time that
  // was never set.
  bool everUpdated = false;
  // Atomic because StartPullLoop reads it under watcherMu, while Close writes it under
  // loadBufMutex.
  std::atomic<bool> closed{false};

  std::mutex watcherMu;
  std::unique_ptr<component::fswatch::Watcher> watcher;
  std::atomic<uint64_t> watchGeneration{0};  // events seen
  std::atomic<bool> watchPending{false};     // a task waits for the quiet time
};

std::shared_ptr<FetcherCore> FetcherCore::New(std::string name, nanoseconds interval, VehiclePtr vehicle,
                                              Parser parser, OnUpdate onUpdate,
                                              std::shared_ptr<Clock> clock) {
  auto self = std::shared_ptr<FetcherCore>(new FetcherCore());
  self->name_ = std::move(name);
  self->vehicle_ = std::move(vehicle);
  self->state_ = std::make_unique<State>();
  State& s = *self->state_;
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  s.ctx = ctx;
  s.ctxCancel = cancel;
  s.interval = interval;
  s.parser = std::move(parser);
  s.onUpdate = std::move(onUpdate);
  s.clock = clock ? std::move(clock) : SystemClock();
  s.backoff.Factor = 2;
  s.backoff.Jitter = false;
  // The lower bound must not exceed the interval: a 5 s interval gives 5 s for both bounds, a
  // one-hour interval gives 10 s and one hour.
  s.backoff.Min = std::min<nanoseconds>(interval, std::chrono::seconds(10));
  s.backoff.Max = interval;
  return self;
}

// The pull loop holds a share of this object, so while it runs the destructor cannot; an explicit
// Close is what ends the loop.
FetcherCore::~FetcherCore() { Close(); }

TimePoint FetcherCore::UpdatedAt() const {
  std::lock_guard lock(state_->loadBufMutex);
  return state_->updatedAt;
}

// Failed attempts since the back-off was last reset by content that parsed or was unchanged.
uint64_t FetcherCore::Failures() const { return static_cast<uint64_t>(state_->backoff.Attempt()); }

namespace {

// loadBuf: accepts `content` unless its digest is the accepted one.
Result<FetcherCore::Loaded> LoadBuf(FetcherCore::State& s, constant::Vehicle& vehicle,
                                    std::span<const uint8_t> content, const HashType& digest,
                                    bool updateFile) {
  // Held through parsing, writing and the callback, so two updates cannot interleave and leave
  // file, hash and callback out of step.
  std::lock_guard lock(s.loadBufMutex);
  // Checked under the lock that Close takes to set it, so no content is accepted once Close has
  // returned.
  if (s.closed) return common::Fail(common::errors::ErrCanceled);
  TimePoint now = s.clock->Now();
  // Unchanged content skips the parser and callback but still counts as an update: the times are
  // refreshed and earlier failures forgotten.
  if (digest == s.hash) {
    if (updateFile) Touch(vehicle.Path(), now);
    s.updatedAt = now;
    s.everUpdated = true;
    s.backoff.Reset();
    return FetcherCore::Loaded{nullptr, true};
  }
  // No bytes at all (a 304 answered for a digest accepted and replaced meanwhile).
  if (content.empty() && digest != common::utils::MakeHash({})) return FetcherCore::Loaded{nullptr, true};
  auto value = s.parser(content);
  if (!value) {
    // The old hash stays, so the same bad content is parsed again next time instead of passing as
    // unchanged.
    s.backoff.AddAttempt();
    return common::Fail(value.error());
  }
  s.backoff.Reset();
  if (updateFile) {
    // Comes before the hash is stored: after a failed write, the same content is tried again.
    if (auto w = vehicle.Write(content); !w) return common::Fail(w.error());
  }
  s.updatedAt = now;
  s.everUpdated = true;
  s.hash = digest;
  // Runs with the lock held and the new state in place, and before the value is moved into the
  // result.
  if (s.onUpdate) s.onUpdate(*value);
  return FetcherCore::Loaded{std::move(*value), false};
}

Task<void> UpdateWithLog(std::shared_ptr<FetcherCore> self, const common::Context& ctx) {
  auto r = co_await self->Update();
  // Stays silent after Close, so a shutdown is not logged as a pull error.
  if (ctx.Done()) co_return;
  if (!r) {
    logging::Warnln("[Provider] {} pull error: {}", self->Name(), r.error().Text());
  } else if (r->same) {
    logging::Debugln("[Provider] {}'s content doesn't change", self->Name());
  } else {
    logging::Infoln("[Provider] {}'s content update", self->Name());
  }
}

// After failures, takes the shorter of back-off and normal wait: a 20 s back-off beats a one-hour
// wait, but 90 s left beats a 2 min back-off.
nanoseconds BackedOff(const component::slowdown::Backoff& b, nanoseconds wait) {
  double attempt = b.Attempt();
  if (attempt > 0) {
    nanoseconds d = b.ForAttempt(attempt);
    if (d < wait) return d;
  }
  return wait;
}

}  // namespace

Task<Result<FetcherCore::Loaded>> FetcherCore::Update() {
  auto self = shared_from_this();
  State& s = *state_;
  HashType hash;
  {
    // The lock is released before the read, so a slow transfer blocks nobody; LoadBuf compares the
    // digest again afterwards.
    std::lock_guard lock(s.loadBufMutex);
    hash = s.hash;
  }
  auto read = co_await vehicle_->Read(s.ctx, hash);
  if (!read) {
    s.backoff.AddAttempt();
    co_return common::Fail(read.error());
  }
  // A File vehicle's content came from that very path, so it is not written back, which would also
  // wake the watcher.
  co_return LoadBuf(s, *vehicle_, read->first, read->second, vehicle_->Type() != constant::VehicleType::File);
}

Result<FetcherCore::Loaded> FetcherCore::SideUpdate(std::span<const uint8_t> content) {
  return LoadBuf(*state_, *vehicle_, content, common::utils::MakeHash(View(content)), true);
}

namespace {

Task<void> PullLoop(std::shared_ptr<FetcherCore> self, FetcherCore::State& s, bool force) {
  const common::Context ctx = s.ctx;
  nanoseconds first;
  {
    std::lock_guard lock(s.loadBufMutex);
    // Never updated: unbounded age, so the first wait is 0 or less.
    nanoseconds age = s.everUpdated ? std::chrono::duration_cast<nanoseconds>(s.clock->Now() - s.updatedAt)
                                    : nanoseconds::max();
    // With a 60 min interval, an age of 20 min leaves 40, and an age of 90 gives -30, meaning no
    // wait. An mtime in the future gives a negative age and a full interval.
    first = age <= nanoseconds::zero() ? s.interval : std::min(s.interval, s.interval - age);
  }
  if (force) {
    logging::Warnln("[Provider] {} not updated for a long time, force refresh", self->Name());
    co_await UpdateWithLog(self, ctx);
  }
  nanoseconds wait = BackedOff(s.backoff, first);
  for (;;) {
    bool fired = co_await s.clock->Sleep(ctx, wait);
    if (!fired) co_return;
    co_await UpdateWithLog(self, ctx);
    if (ctx.Done()) co_return;
    wait = BackedOff(s.backoff, s.interval);
  }
}

// Reads the file once no event has come for kWatchQuietTime; one such task per fetcher at a time.
Task<void> AfterQuiet(std::shared_ptr<FetcherCore> self, FetcherCore::State& s) {
  const common::Context ctx = s.ctx;
  for (;;) {
    // If the counter moves during the wait, another full wait follows: 5 before and 7 after means
    // again, 7 and 7 means read.
    uint64_t seen = s.watchGeneration.load();
    bool fired = co_await s.clock->Sleep(ctx, kWatchQuietTime);
    if (!fired) co_return;
    if (s.watchGeneration.load() == seen) break;
  }
  // Events from here on start a task of their own; this read sees their writes or that task does.
  s.watchPending.store(false);
  co_await UpdateWithLog(self, ctx);
}

// File vehicles are watched and ignore both interval and `force`; others are polled, and an
// interval of 0 means no polling.
Result<void> StartPullLoop(const std::shared_ptr<FetcherCore>& self, FetcherCore::State& s, bool force) {
  if (self->Vehicle()->Type() == constant::VehicleType::File) {
    // The watcher belongs to the state, so a strong pointer in its callback would keep the fetcher
    // alive forever. `state` is used only after lock() succeeds, which keeps it valid.
    std::weak_ptr<FetcherCore> weak = self;
    FetcherCore::State* state = &s;
    auto watcher =
        component::fswatch::Watcher::New({self->Vehicle()->Path()}, [weak, state](const std::string&) {
          auto core = weak.lock();
          if (!core) return;
          state->watchGeneration.fetch_add(1);
          // exchange returns the old value, so only the first event of a burst starts a task.
          if (!state->watchPending.exchange(true)) common::Spawn(AfterQuiet(core, *state));
        });
    if (!watcher) return common::Fail(watcher.error());
    std::lock_guard lock(s.watcherMu);
    // Close sets the flag before taking watcherMu, so either it finds the watcher stored here, or
    // this check sees the flag and the local watcher is dropped.
    if (s.closed) return {};
    s.watcher = std::move(*watcher);
    return {};
  }
  if (s.interval.count() > 0) common::Spawn(PullLoop(self, s, force));
  return {};
}

}  // namespace

Task<Result<FetcherCore::Value>> FetcherCore::Initial() {
  auto self = shared_from_this();
  State& s = *state_;
  const std::string path = vehicle_->Path();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    TimePoint mtime{};
    bool have_mtime = StatMtime(path, mtime);
    auto content = component::fswatch::ReadFile(path);
    std::optional<Value> value;
    if (content) {
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content->data()), content->size());
      // Passes false because the file is itself the source; touching it would erase the age needed
      // below.
      auto loaded = LoadBuf(s, *vehicle_, bytes, common::utils::MakeHash(*content), false);
      if (loaded) value = loaded->value;
    }
    if (have_mtime) {
      std::lock_guard lock(s.loadBufMutex);
      // Replaces the current time that LoadBuf recorded, so the age counts from the file's last
      // update and not from this start.
      s.updatedAt = mtime;
      s.everUpdated = true;
    }
    if (value) {
      // With a 24 h interval, a file 25 h old is served at once and refreshed in the background.
      bool force = s.clock->Now() - mtime > s.interval;
      if (auto started = StartPullLoop(self, s, force); !started) co_return common::Fail(started.error());
      co_return *value;
    }
  }
  auto updated = co_await Update();
  // Started before the result is checked, so a failed first pull is reported to the caller and
  // still retried later.
  if (auto started = StartPullLoop(self, s, false); !started) co_return common::Fail(started.error());
  if (!updated) co_return common::Fail(updated.error());
  co_return updated->value;
}

// Cancelling first wakes the sleeping tasks; taking loadBufMutex then waits for an update running
// on another thread. A second call, such as the destructor's, finds no watcher left.
void FetcherCore::Close() {
  State& s = *state_;
  s.ctxCancel();
  {
    std::lock_guard lock(s.loadBufMutex);
    s.closed = true;
  }
  std::unique_ptr<component::fswatch::Watcher> watcher;
  {
    std::lock_guard lock(s.watcherMu);
    // Moved out so that watcherMu is not held while the watcher shuts down.
    watcher = std::move(s.watcher);
  }
  if (watcher) watcher->Close();
}

}  // namespace detail
}  // namespace inner::resource
