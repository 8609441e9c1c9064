// Keeps one provider's content current: loads the local copy first and falls back to the vehicle,
// recognises unchanged content by its MD5 (and, over HTTP, by the stored entity tag), refreshes HTTP
// content on a timer that backs off after failures, and follows a local file with a watcher.
//
// Acceptance (parse, cache-file write, update callback) of one fetcher never overlaps; vehicle reads
// run outside that lock. After Close no update callback starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "constant/provider.h"
#include "constant/provider_iface.h"

namespace inner::resource {

using common::Result;
using common::net::Task;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;
using VehiclePtr = std::shared_ptr<constant::Vehicle>;

// Time and waits of the refresh task, replaceable in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits `d` (not at all when d <= 0); false when `ctx` ended first.
  virtual Task<bool> Sleep(common::Context ctx, nanoseconds d) = 0;
};
std::shared_ptr<Clock> SystemClock();

// How long a watched file must stay quiet before it is read again.
inline constexpr nanoseconds kWatchQuietTime = std::chrono::milliseconds(100);

namespace detail {

// The fetcher without its value type: values travel as shared_ptr<void> made by the typed wrapper.
class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using Value = std::shared_ptr<void>;
  using Parser = std::function<Result<Value>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const Value&)>;
  struct Loaded {
    Value value;  // null when unchanged
    bool same = false;
  };

  static std::shared_ptr<FetcherCore> New(std::string name, nanoseconds interval, VehiclePtr vehicle,
                                          Parser parser, OnUpdate onUpdate, std::shared_ptr<Clock> clock);
  ~FetcherCore();

  Task<Result<Value>> Initial();
  Task<Result<Loaded>> Update();
  Result<Loaded> SideUpdate(std::span<const uint8_t> content);
  void Close();

  const std::string& Name() const { return name_; }
  const VehiclePtr& Vehicle() const { return vehicle_; }
  TimePoint UpdatedAt() const;
  // Consecutive failures counted by the back-off.
  uint64_t Failures() const;

  struct State;

 private:
  FetcherCore() = default;
  std::string name_;
  VehiclePtr vehicle_;
  std::unique_ptr<State> state_;
};

}  // namespace detail

template <typename V>
struct UpdateResult {
  V value{};  // empty when unchanged
  bool same = false;
};

template <typename V>
class Fetcher {
 public:
  using Parser = std::function<Result<V>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const V&)>;

  // Nothing runs until Initial. The back-off grows by 2 from min(interval, 10 s) to interval.
  Fetcher(std::string name, nanoseconds interval, VehiclePtr vehicle, Parser parser, OnUpdate onUpdate,
          std::shared_ptr<Clock> clock = nullptr)
      : core_(detail::FetcherCore::New(
            std::move(name), interval, std::move(vehicle),
            [parser = std::move(parser)](std::span<const uint8_t> b) -> Result<detail::FetcherCore::Value> {
              auto v = parser(b);
              if (!v) return common::Fail(v.error());
              return std::static_pointer_cast<void>(std::make_shared<V>(std::move(*v)));
            },
            MakeOnUpdate(std::move(onUpdate)), std::move(clock))) {}
  ~Fetcher() { Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The first load, once: the local copy when it parses, else a read through the vehicle. Starts the
  // watcher or the refresh task even when that read fails, so the provider recovers on its own.
  Task<Result<V>> Initial() {
    auto r = co_await core_->Initial();
    if (!r) co_return common::Fail(r.error());
    co_return Take(*r);
  }
  // One read through the vehicle.
  Task<Result<UpdateResult<V>>> Update() {
    auto r = co_await core_->Update();
    if (!r) co_return common::Fail(r.error());
    co_return UpdateResult<V>{Take(r->value), r->same};
  }
  // Content handed in from outside, accepted as if it had been read (and written to the file).
  Result<UpdateResult<V>> SideUpdate(std::span<const uint8_t> content) {
    auto r = core_->SideUpdate(content);
    if (!r) return common::Fail(r.error());
    return UpdateResult<V>{Take(r->value), r->same};
  }
  // Ends the refresh task and any read in flight and closes the watcher. Always succeeds.
  Result<void> Close() {
    core_->Close();
    return {};
  }

  std::string Name() const { return core_->Name(); }
  constant::VehicleType VehicleType() const { return core_->Vehicle()->Type(); }
  TimePoint UpdatedAt() const { return core_->UpdatedAt(); }
  VehiclePtr Vehicle() const { return core_->Vehicle(); }
  uint64_t Failures() const { return core_->Failures(); }

 private:
  static V Take(const detail::FetcherCore::Value& v) {
    if (!v) return V{};
    return std::move(*static_cast<V*>(v.get()));
  }
  static detail::FetcherCore::OnUpdate MakeOnUpdate(OnUpdate f) {
    if (!f) return {};
    return [f = std::move(f)](const detail::FetcherCore::Value& v) { f(*static_cast<const V*>(v.get())); };
  }

  std::shared_ptr<detail::FetcherCore> core_;
};

template <typename V>
std::unique_ptr<Fetcher<V>> NewFetcher(std::string name, nanoseconds interval, VehiclePtr vehicle,
                                       typename Fetcher<V>::Parser parser,
                                       typename Fetcher<V>::OnUpdate onUpdate = {},
                                       std::shared_ptr<Clock> clock = nullptr) {
  return std::make_unique<Fetcher<V>>(std::move(name), interval, std::move(vehicle), std::move(parser),
                                      std::move(onUpdate), std::move(clock));
}

}  // namespace inner::resource
