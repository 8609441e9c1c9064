// The health check every proxy provider owns: URL tests of the provider's proxies, periodic (skipped
// while nobody uses a lazy provider) and on demand, for the provider's own test URL and every URL the
// groups using the provider registered, at most 10 tests at once. Whole runs are single-flight, and a
// run finished less than a second ago answers further requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/singledo/singledo.h"
#include "common/utils/ranges.h"
#include "constant/interfaces.h"

namespace adapter::provider {

using common::Context;
using common::Result;
using common::net::Task;
using Clock = std::chrono::steady_clock;
using StatusRanges = common::utils::IntRanges<uint16_t>;

class TaskGroup;

inline constexpr int64_t kMaxConcurrentTests = 10;

// The periodic signal of the health check; ticks missed while a run is under way are dropped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Returns at the next tick, or with the context's error when it ends first.
  virtual Task<Result<void>> Wait(Context ctx) = 0;
};
using TickerFactory = std::function<std::unique_ptr<Ticker>(Clock::duration period)>;

// Time as the health check sees it; tests replace both.
struct HealthCheckClock {
  common::SteadyClock now;
  TickerFactory ticker;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms,
              unsigned interval_s, bool lazy, StatusRanges expected, HealthCheckClock clock);
  ~HealthCheck();

  bool Auto() const;
  // The periodic task: one run at once, then one per tick until close.
  Task<void> process();
  // One run; returns at once when one finished less than a second ago, waits for one under way.
  Task<void> check();
  void touch();
  void registerHealthCheckTask(std::string url, const StatusRanges& expected, std::string filter,
                               unsigned interval_s);
  void setProxies(std::vector<constant::ProxyPtr> proxies);
  void close();

  const std::string& url() const { return url_; }
  const StatusRanges& expectedStatus() const { return expected_status_; }
  Clock::duration interval() const;

 private:
  struct extraOption {
    StatusRanges expectedStatus;
    std::set<std::string> filters;
  };

  Task<Result<bool>> run();
  Task<void> execute(TaskGroup& group, std::string url, std::string id, extraOption option,
                     std::vector<constant::ProxyPtr> proxies);
  static Task<void> testOne(std::shared_ptr<HealthCheck> self, constant::ProxyPtr proxy, std::string url,
                            std::string id, std::shared_ptr<const StatusRanges> expected);
  Clock::time_point now() const;

  Context ctx_;
  common::CancelFunc ctx_cancel_;
  std::string url_;
  std::map<std::string, extraOption> extra_;
  mutable std::mutex mu_;  // extra_, interval_, proxies_
  std::vector<constant::ProxyPtr> proxies_;
  Clock::duration interval_;
  bool lazy_;
  StatusRanges expected_status_;
  std::atomic<int64_t> last_touch_;
  HealthCheckClock clock_;
  common::singledo::Single<bool> single_do_;
  Clock::duration timeout_;
};

// An empty url means no own test: no period and no expected status; a timeout of 0 means 5000 ms.
std::shared_ptr<HealthCheck> NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                                            uint32_t timeout_ms, unsigned interval_s, bool lazy,
                                            StatusRanges expected, HealthCheckClock clock = {});

}  // namespace adapter::provider
