/*
 * Runs URL tests over a list of proxies, on request or on every tick of a period. process() loops
 * on a Ticker and calls check(), which passes through single_do_ into run(); run() copies the
 * shared lists under mu_, and execute() then queues one testOne() per matching proxy and URL in a
 * common TaskGroup. Registrations add URLs and can supply a missing period. process() reads that
 * period once, so a registration has to come before it to start the loop. Each test's context
 * derives from ctx_, so one cancel reaches them all.
 */
#include "adapter/provider/healthcheck.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "adapter/provider/pattern.h"
#include "adapter/provider/task_group.h"
#include "common/context_asio.h"
#include "common/runtime.h"
#include "common/utils/uuid.h"
#include "log/log.h"

namespace adapter::provider {

namespace {

namespace asio = boost::asio;

// A sentinel that has to be compared before any subtraction: a positive clock value minus the
// int64_t minimum overflows.
constexpr int64_t kNeverTouched = std::numeric_limits<int64_t>::min();
constexpr uint32_t kDefaultTimeoutMs = 5000;

// For " m0 " the first kept index is 1 and the last is 2, so two characters are copied. Text made
// only of whitespace leaves early, because npos cannot be used as an offset.
std::string Trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// as_tuple hands the error code back as a value instead of throwing, so a cancelled wait becomes a
// failed Result.
Task<Result<void>> TimerWait(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Fail("timer canceled");
  co_return Result<void>{};
}

// Ticks at start + k * period; a tick due while nobody waited is dropped.
class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}
  Task<Result<void>> Wait(Context ctx) override {
    // Catches up with the schedule without replaying it. With a period of 10 and next_ at 10, a
    // call at 35 moves next_ to 30, which is already past and fires at once; the tick after that
    // is due at 40. A zero period would never leave this loop, which is why process() returns
    // before building a ticker for it.
    const auto now = Clock::now();
    while (next_ + period_ <= now) next_ += period_;
    asio::steady_timer timer(co_await asio::this_coro::executor, next_);
    // Advanced from the planned time and not from the wake-up time, so late wake-ups do not add up
    // to drift.
    next_ += period_;
    // The wait refers to the timer by reference, so the timer has to stay in this coroutine's
    // frame until the await below is done.
    auto op = TimerWait(timer);
    auto r = co_await common::WithContext<void>(ctx, std::move(op));
    co_return r;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// Takes the pointer by value, so the spawned coroutine's own frame keeps the object alive.
Task<void> RunCheck(std::shared_ptr<HealthCheck> hc) { co_await hc->check(); }

}  // namespace

// The initializers test url_ and read clock_.now, not the parameters, which have been moved from
// by then. This depends on the declaration order in the class: url_ before interval_ and
// expected_status_, clock_ before single_do_.
HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms,
                         unsigned interval_s, bool lazy, StatusRanges expected, HealthCheckClock clock)
    : ctx_(Context::Background()),
      url_(std::move(url)),
      proxies_(std::move(proxies)),
      interval_(url_.empty() ? Clock::duration::zero() : std::chrono::seconds(interval_s)),
      lazy_(lazy),
      expected_status_(url_.empty() ? StatusRanges{} : std::move(expected)),
      last_touch_(kNeverTouched),
      clock_(std::move(clock)),
      single_do_(std::chrono::seconds(1), clock_.now),
      timeout_(std::chrono::milliseconds(timeout_ms == 0 ? kDefaultTimeoutMs : timeout_ms)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  ctx_cancel_ = cancel;
}

HealthCheck::~HealthCheck() { ctx_cancel_(); }

Clock::time_point HealthCheck::now() const { return clock_.now ? clock_.now() : Clock::now(); }

bool HealthCheck::Auto() const { return interval() != Clock::duration::zero(); }

Clock::duration HealthCheck::interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

// Stores a raw count in Clock::duration units, the same unit and clock that process() subtracts
// with.
void HealthCheck::touch() { last_touch_.store(now().time_since_epoch().count()); }

// A run already under way keeps its own copy of the old list; the next run sees the new one.
void HealthCheck::setProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lock(mu_);
  proxies_ = std::move(proxies);
}

// This is what ends process(): the loop holds a shared_ptr to the object, so the destructor cannot
// run while it is still waiting.
void HealthCheck::close() { ctx_cancel_(); }

// Repeated registrations of a URL merge: filter patterns accumulate, while the expected status of
// the first one stays. The provider's own URL is turned away because run() already tests it.
void HealthCheck::registerHealthCheckTask(std::string url, const StatusRanges& expected, std::string filter,
                                          unsigned interval_s) {
  url = Trim(url);
  if (url.empty() || url == url_) {
    logging::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  std::lock_guard lock(mu_);
  // Only fills a missing period. Starting from zero, registrations with 10 and then 20 leave 10
  // seconds.
  if (interval_ == Clock::duration::zero()) interval_ = std::chrono::seconds(interval_s);
  auto [it, added] = extra_.try_emplace(url);
  if (added) it->second.expectedStatus = expected;
  // The patterns of a filter text: backtick-separated, trimmed, empty parts dropped.
  const std::string text = Trim(filter);
  // "m0 ` `" yields "m0", then a blank and an empty part, which are both dropped. The <= lets pos
  // equal the size after a trailing backtick, where substr still returns an empty view.
  for (size_t pos = 0; !text.empty() && pos <= text.size();) {
    size_t end = text.find('`', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = Trim(std::string_view(text).substr(pos, end - pos));
    if (!part.empty()) it->second.filters.insert(std::move(part));
    pos = end + 1;
  }
  if (!added) logging::Debugln("health check url: {} exists", url);
}

Task<void> HealthCheck::process() {
  auto self = shared_from_this();
  const Clock::duration period = interval();
  if (period == Clock::duration::zero()) co_return;
  std::unique_ptr<Ticker> ticker =
      clock_.ticker ? clock_.ticker(period) : std::make_unique<SteadyTicker>(period);
  // Spawned and not awaited, so the loop reaches its first Wait without delay. This first run also
  // bypasses the lazy test below.
  common::Spawn(RunCheck(self));
  for (;;) {
    auto tick = co_await ticker->Wait(ctx_);
    if (!tick) co_return;
    // A lazy check runs only if the last touch is less than one period old. With 60 seconds, a
    // tick 59 seconds after the touch runs and one at 60 is skipped.
    const int64_t touched = last_touch_.load();
    if (lazy_ &&
        (touched == kNeverTouched || now().time_since_epoch().count() - touched >=
                                         std::chrono::duration_cast<Clock::duration>(period).count())) {
      logging::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await check();
  }
}

Task<void> HealthCheck::check() {
  auto self = shared_from_this();
  {
    // An empty list returns before single_do_, so no run over nothing is remembered that would
    // answer a check made right after setProxies().
    std::lock_guard lock(mu_);
    if (proxies_.empty()) co_return;
  }
  auto fn = [self] { return self->run(); };
  (void)co_await single_do_.Do(fn);
}

Task<Result<bool>> HealthCheck::run() {
  auto self = shared_from_this();
  const std::string id = common::utils::NewUUIDV4().String();
  logging::Debugln("Start New Health Checking {{{}}}", id);
  std::vector<constant::ProxyPtr> proxies;
  std::map<std::string, extraOption> extra;
  {
    // Copying keeps the mutex from being held across a co_await, where the coroutine may resume on
    // another thread.
    std::lock_guard lock(mu_);
    proxies = proxies_;
    extra = extra_;
  }
  // One group serves all URLs, so the limit covers the whole run and not each URL separately.
  TaskGroup group(kMaxConcurrentTests);
  extraOption own{expected_status_, {}};
  co_await execute(group, url_, id, std::move(own), proxies);
  for (auto& [url, option] : extra) co_await execute(group, url, id, option, proxies);
  // execute() returns once its tests are queued, so without this wait the run would count as
  // finished while tests are still going.
  co_await group.Wait();
  logging::Debugln("Finish A Health Checking {{{}}}", id);
  co_return true;
}

Task<void> HealthCheck::execute(TaskGroup& group, std::string url, std::string id, extraOption option,
                                std::vector<constant::ProxyPtr> proxies) {
  url = Trim(url);
  if (url.empty()) {
    logging::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
    co_return;
  }
  std::optional<Pattern> filter;
  if (!option.filters.empty()) {
    std::string joined;
    // Patterns "m0" and "m2" become "m0|m2", so a name matching either one is tested. With no
    // patterns, every proxy is.
    for (const std::string& f : option.filters) {
      if (!joined.empty()) joined += '|';
      joined += f;
    }
    auto compiled = Pattern::Compile(joined);
    if (!compiled) {
      // Only possible when trimming changed a pattern; that URL is not tested this run.
      logging::Warnln("health check filter of {} refused: {}", url, compiled.error().Text());
      co_return;
    }
    filter = std::move(*compiled);
  }
  // Shared by the tests, which can outlive this coroutine's frame.
  auto expected = std::make_shared<const StatusRanges>(std::move(option.expectedStatus));
  for (const constant::ProxyPtr& proxy : proxies) {
    if (filter && !filter->Search(proxy->Name())) continue;
    Task<void> test = testOne(shared_from_this(), proxy, url, id, expected);
    if (!co_await group.Go(ctx_, std::move(test))) co_return;
  }
}

// Static, with self passed by value: a member coroutine would hold only a bare this pointer.
Task<void> HealthCheck::testOne(std::shared_ptr<HealthCheck> self, constant::ProxyPtr proxy, std::string url,
                                std::string id, std::shared_ptr<const StatusRanges> expected) {
  // Ends at timeout_ or when ctx_ is cancelled, whichever comes first.
  auto [ctx, cancel] = Context::WithTimeout(self->ctx_, self->timeout_);
  const std::string name = proxy->Name();
  logging::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", name, url, id);
  (void)co_await proxy->URLTest(ctx, url, *expected);
  logging::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", name, url,
                   proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id);
  cancel();
}

// Shared ownership is required, since process(), check() and run() call shared_from_this(), which
// throws on an object no shared_ptr owns.
std::shared_ptr<HealthCheck> NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                                            uint32_t timeout_ms, unsigned interval_s, bool lazy,
                                            StatusRanges expected, HealthCheckClock clock) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeout_ms, interval_s, lazy,
                                       std::move(expected), std::move(clock));
}

}  // namespace adapter::provider
