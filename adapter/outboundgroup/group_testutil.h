// Members and providers for group tests: outbounds whose dial results and speed a test scripts, and a
// provider whose list, version and health check a test drives.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "adapter/outbound/outbound_testutil.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/sync/event.h"
#include "constant/provider_iface.h"

namespace adapter::grouptest {

using common::Context;
using common::Result;
using common::net::Task;
namespace ob = adapter::outbound;

// Dials succeed with a pipe to an HTTP server answering 204, or fail with `error` when it is set.
class ScriptedOutbound final : public ob::Base {
 public:
  ScriptedOutbound(std::string name, constant::AdapterType type, bool udp = true)
      : Base(Opt(std::move(name), type, udp)) {}
  static ob::BaseOption Opt(std::string name, constant::AdapterType type, bool udp) {
    ob::BaseOption o;
    o.Name = std::move(name);
    o.Type = type;
    o.UDP = udp;
    return o;
  }
  void Fail(std::string error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  void Succeed() {
    std::lock_guard lock(mu_);
    error_.reset();
  }
  // Each dial waits this long first (to let concurrent tests overlap). Atomic: a test changes it
  // while dials run on the engine's threads.
  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
  std::atomic<int> dials{0};
  std::atomic<int> active{0};
  std::atomic<int>* shared_active = nullptr;  // counts across outbounds when set
  std::atomic<int>* shared_max = nullptr;

  // Fails with the scripted error when one is set; else the base's "no support".
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr m) override {
    std::optional<std::string> err;
    {
      std::lock_guard lock(mu_);
      err = error_;
    }
    if (err) co_return common::Fail(*err);
    co_return co_await Base::ListenPacketContext(std::move(ctx), std::move(m));
  }

  Task<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr) override {
    dials.fetch_add(1);
    std::optional<std::string> err;
    {
      std::lock_guard lock(mu_);
      err = error_;
    }
    if (shared_active) {
      const int now = shared_active->fetch_add(1) + 1;
      int prev = shared_max->load();
      while (now > prev && !shared_max->compare_exchange_weak(prev, now)) {
      }
    }
    if (const auto wait = delay.load(); wait.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, wait);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (shared_active) shared_active->fetch_sub(1);
    if (err) co_return common::Fail(*err);
    auto [a, z] = common::net::Pipe();
    common::Spawn(Serve(z));
    co_return ob::NewConn(a, *this);
  }

 private:
  static Task<void> Serve(common::net::ConnPtr c) {
    for (;;) {
      auto req = co_await adapter::testutil::ReadUntil(c, "\r\n\r\n");
      if (!req) break;
      static constexpr char kRes[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      if (!co_await c->Write(adapter::testutil::Bytes(kRes))) break;
    }
    (void)c->Close();
  }
  std::mutex mu_;
  std::optional<std::string> error_;
};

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

// A clock that moves only when told.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  std::function<std::chrono::steady_clock::time_point()> Fn() const {
    auto p = ns;
    return [p] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(p->load())); };
  }
  void Advance(std::chrono::milliseconds d) const { ns->fetch_add(std::chrono::nanoseconds(d).count()); }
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
