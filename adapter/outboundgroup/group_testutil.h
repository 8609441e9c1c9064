// Members and providers for group tests: outbounds whose dial results and speed a test scripts, and a
// provider whose list, version and health check a test drives.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound_testutil.h"
#include "adapter/outbound/scripted_testutil.h"
#include "common/sync/event.h"
#include "constant/provider_iface.h"
#include "test/kit/clock.h"

namespace adapter::grouptest {

using common::Context;
using common::Result;
using common::net::Task;
namespace ob = adapter::outbound;

using adapter::testutil::ScriptedOutbound;

struct Member {
  std::shared_ptr<ScriptedOutbound> out;
  std::shared_ptr<adapter::Proxy> proxy;
};

inline Member NewMember(std::string name, constant::AdapterType type = constant::AdapterType::Socks5,
                        bool udp = true) {
  auto out = std::make_shared<ScriptedOutbound>(std::move(name), type, udp);
  return {out, NewProxy(out)};
}

// Records a URL test for `url` that leaves the member alive or dead for it.
inline void SetAlive(const Member& m, const std::string& url, bool alive) {
  if (alive) {
    m.out->Succeed();
  } else {
    m.out->Fail("scripted failure");
  }
  const common::utils::IntRanges<uint16_t> any;
  (void)adapter::testutil::Await(m.proxy->URLTest(Context::Background(), url, any));
  m.out->Succeed();
}

class ScriptedProvider final : public constant::ProxyProvider {
 public:
  explicit ScriptedProvider(std::string name, constant::VehicleType vt = constant::VehicleType::File)
      : name_(std::move(name)), vt_(vt) {}
  void SetProxies(std::vector<constant::ProxyPtr> list, bool bump = true) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(list);
    if (bump) ++version_;
  }
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::ProviderType Type() const override { return constant::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::VehicleType VehicleType() const override { return vt_; }
  int Count() const override { return static_cast<int>(Proxies().size()); }
  Task<void> HealthCheck() override {
    checks.fetch_add(1);
    if (gate) co_await gate->Wait();
  }
  std::string HealthCheckURL() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override {
    std::lock_guard lock(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string, const common::utils::IntRanges<uint16_t>&, std::string,
                               unsigned) override {}
  void Touch() override { touches.fetch_add(1); }
  uint32_t Version() const override {
    std::lock_guard lock(mu_);
    return version_;
  }

  std::atomic<int> checks{0};
  std::atomic<int> touches{0};
  std::shared_ptr<common::sync::Event> gate;  // a health check waits for it when set

 private:
  std::string name_;
  constant::VehicleType vt_;
  mutable std::mutex mu_;
  std::vector<constant::ProxyPtr> proxies_;
  uint32_t version_ = 0;
};

// A clock that moves only when told, from one second past the steady clock's epoch.
struct ManualClock : testkit::ManualClock<> {
  ManualClock() : testkit::ManualClock<>(time_point(std::chrono::seconds(1))) {}
};

// Polls `cond` for up to 10 s; for outcomes that come from tasks of their own.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

}  // namespace adapter::grouptest
