/*
 * Runs a background coroutine that measures the clock offset against an NTP server, stores it
 * process-wide and can also set the system clock. ReCreateNTPService stops the current Service
 * under ntp_mu and may spawn a new one. The loop holds its own reference, so a stopped service can
 * finish after it has been replaced. Each round runs update and then sleeps until a deadline or a
 * cancel.
 */
#include "inner/ntp/service.h"

#include <fmt/chrono.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "common/context_asio.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "inner/proxydialer/proxydialer.h"
#include "log/log.h"
#include "ntp/client.h"
#include "ntp/offset.h"

namespace inner::ntp {

namespace {

using SysClock = std::chrono::system_clock;

// The longest interval a timer is armed for; larger settings wait this long.
constexpr std::chrono::hours kLongestInterval{24 * 365};
// Tries per round; the first answer ends the round's exchanges.
constexpr int kExchanges = 3;

common::Result<void> RealSetSystemTime(SysClock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Splits the nanoseconds since the epoch: 1'500'000'000 becomes 1 s and 500'000'000 ns.
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return common::Fail(common::FromErrorCode(errno));
  return {};
}

std::mutex setter_mu;
SystemTimeSetter setter;

common::Result<void> SetSystemTime(SysClock::time_point t) {
  SystemTimeSetter s;
  {
    // The setter is copied under the lock and called after it is released, so a slow setter, or
    // one that replaces itself, cannot block on setter_mu.
    std::lock_guard l(setter_mu);
    s = setter;
  }
  return s ? s(t) : RealSetSystemTime(t);
}

std::string LocalTimeText(SysClock::time_point t) {
  const time_t secs = SysClock::to_time_t(t);
  tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return buf;
}

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::string server, std::shared_ptr<constant::Dialer> dialer, std::chrono::nanoseconds interval,
          bool sync)
      : server_(std::move(server)), dialer_(std::move(dialer)), interval_(interval), sync_(sync) {
    std::tie(ctx_, cancel_) = common::Context::WithCancel(common::Context::Background());
  }

  void Start() {
    logging::Infoln("NTP service start, sync system time is {}", sync_);
    // shared_from_this needs an existing shared_ptr owner, so this cannot move into the
    // constructor.
    common::Spawn(loopUpdate(shared_from_this()));
  }

  void Stop() {
    logging::Infoln("NTP service stop");
    // Only signals the loop and returns at once; the loop takes back the offset itself, some time
    // later.
    cancel_();
  }

 private:
  // Static with `self` by value: the coroutine frame keeps the Service alive until the loop ends.
  static common::net::Task<void> loopUpdate(std::shared_ptr<Service> self) {
    auto next = std::chrono::steady_clock::now();
    while (true) {
      if (auto r = co_await self->update(); !r) logging::Warnln("Sync time failed: {}", r.error().Text());
      // Counted from the last planned time, not from now, so the time update takes does not
      // lengthen the period. With a 60 s interval and a 3 s update the wait is 57 s; if the update
      // overran the interval, the next round starts at once.
      next += self->interval_;
      auto [tick, stop_tick] = common::Context::WithDeadline(self->ctx_, next);
      (void)co_await common::Wait(tick);
      stop_tick();
      // The wait ends alike for a tick and for a stop; only the service's own context tells them
      // apart.
      if (self->ctx_.Done()) break;
    }
    // Only an offset this service stored is taken back: a newer service may already have set its own.
    if (self->stored_) ::ntp::ResetOffsetIf(*self->stored_);
  }

  common::net::Task<common::Result<void>> update() {
    common::Result<::ntp::Response> resp = common::Fail("no exchange");
    for (int i = 0; i < kExchanges; ++i) {
      resp = co_await ::ntp::Query(ctx_, *dialer_, server_);
      if (resp) break;
      // A stop in the middle of a query counts as success, so that the loop does not log a failed
      // sync for it.
      if (ctx_.Done()) co_return common::Result<void>{};
    }
    if (!resp) co_return common::Fail(resp.error());

    const std::chrono::nanoseconds offset = resp->ClockOffset;
    // A positive offset means the server is ahead. The other branch negates it, so the logged
    // duration has no minus sign.
    if (offset > std::chrono::nanoseconds::zero()) {
      logging::Infoln("System clock is behind NTP time by {}", FormatDuration(offset));
    } else if (offset < std::chrono::nanoseconds::zero()) {
      logging::Infoln("System clock is ahead of NTP time by {}", FormatDuration(-offset));
    }
    ::ntp::SetOffset(offset);
    stored_ = offset;

    if (sync_) {
      if (auto w = SetSystemTime(resp->Time); !w) {
        logging::Errorln("Write time to system: {}", w.error().Text());
        // After one failed write later rounds still store the offset but no longer touch the
        // system clock, so the error is logged once.
        sync_ = false;
      } else {
        logging::Infoln("Sync system time success: {}", LocalTimeText(resp->Time));
      }
    }
    co_return common::Result<void>{};
  }

  const std::string server_;
  const std::shared_ptr<constant::Dialer> dialer_;
  const std::chrono::nanoseconds interval_;
  common::Context ctx_ = common::Context::Background();
  common::CancelFunc cancel_;
  bool sync_;  // read and written by the loop's task only after the start
  std::optional<std::chrono::nanoseconds> stored_;
};

// Guards `current` and `interval_unit`.
std::mutex ntp_mu;
std::shared_ptr<Service> current;
std::chrono::nanoseconds interval_unit = std::chrono::minutes(1);

}  // namespace

void ReCreateNTPService(const std::string& server, int interval, const std::string& dialerProxy,
                        bool syncSystemTime) {
  std::lock_guard lock(ntp_mu);
  if (current) current->Stop();
  if (server.empty() || interval <= 0) return;
  std::shared_ptr<constant::Dialer> dialer;
  if (dialerProxy.empty()) {
    dialer = component::dialer::NewDialer({});
  } else {
    // An unknown name does not fail here; it shows up as a failed update in each round.
    dialer = inner::proxydialer::NewByName(dialerProxy);
  }
  // Dividing first keeps the product below from overflowing. With a one-minute unit `most` is
  // 525'600, and an interval at or above that becomes 365 days. The unit must be above zero.
  const int64_t most = std::chrono::nanoseconds(kLongestInterval) / interval_unit;
  const std::chrono::nanoseconds period =
      interval >= most ? std::chrono::nanoseconds(kLongestInterval) : interval_unit * interval;
  current = std::make_shared<Service>(server, std::move(dialer), period, syncSystemTime);
  current->Start();
}

void SetIntervalUnit(std::chrono::nanoseconds unit) {
  // The unit is read when a service is created, so a running one keeps its period.
  std::lock_guard lock(ntp_mu);
  interval_unit = unit;
}

void SetSystemTimeSetter(SystemTimeSetter s) {
  std::lock_guard l(setter_mu);
  setter = std::move(s);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  std::string sign = v < 0 ? "-" : "";
  // Adding 1 before negating keeps the lowest int64 value from overflowing: -3 gives -(-2) + 1 =
  // 3.
  uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  // A value below one unit prints as a decimal of it, trailing zeros dropped.
  auto fraction = [](uint64_t value, uint64_t unit) {
    std::string s = std::to_string(value / unit);
    uint64_t rest = value % unit;
    if (rest == 0) return s;
    std::string digits;
    // Takes one decimal digit per step. For 3'250'000'000 with unit 1'000'000'000 the rest is
    // 250'000'000, which yields 2, 5 and seven zeros; after trimming the text is "3.25".
    for (uint64_t p = unit / 10; p > 0; p /= 10) {
      digits.push_back(static_cast<char>('0' + rest / p));
      rest %= p;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return s + "." + digits;
  };
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + fraction(u, 1'000) + "µs";
  if (u < 1'000'000'000) return sign + fraction(u, 1'000'000) + "ms";
  // From one second up, minutes are split off first: 3661 s leaves 1 s and 61 minutes, printed
  // "1h1m1s". Once there are hours the minutes are printed even when zero, so one hour reads
  // "1h0m0s".
  const uint64_t secs_ns = u % 60'000'000'000ULL;
  const uint64_t mins = u / 60'000'000'000ULL;
  std::string out = sign;
  if (mins >= 60)
    out += std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m";
  else if (mins > 0)
    out += std::to_string(mins) + "m";
  return out + fraction(secs_ns, 1'000'000'000) + "s";
}

}  // namespace inner::ntp
