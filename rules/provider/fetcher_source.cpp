/*
 * Adapts the resource fetcher to the RuleSource interface, with a strategy as the fetched value.
 * The parse callback turns loaded bytes into a strategy, the update callback hands that strategy
 * on, and the remaining calls forward to the one fetcher. FetcherSourceFactory fixes the vehicle,
 * interval and clock early, while the name and callbacks come later from whoever calls the
 * factory.
 */
#include "rules/provider/fetcher_source.h"

#include <string>
#include <utility>

namespace rules::provider {

namespace {

using inner::resource::Fetcher;

class FetcherSource final : public RuleSource {
 public:
  FetcherSource(const std::string& name, std::chrono::nanoseconds interval,
                inner::resource::VehiclePtr vehicle, ContentParser parse, ContentUpdate update,
                std::shared_ptr<inner::resource::Clock> clock)
      : fetcher_(
            name, interval, std::move(vehicle), std::move(parse),
            [update = std::move(update)](const StrategyPtr& s) { update(s); }, std::move(clock)) {}

  Task<Result<void>> Initial() override {
    // The coroutine reaches the fetcher through this, so the source must stay alive until the task
    // ends. Any value in a successful result is dropped, and only the outcome is passed on.
    auto r = co_await fetcher_.Initial();
    if (!r) co_return common::Fail(r.error());
    co_return Result<void>{};
  }
  Task<Result<void>> Update() override {
    auto r = co_await fetcher_.Update();
    if (!r) co_return common::Fail(r.error());
    co_return Result<void>{};
  }
  void Close() override { (void)fetcher_.Close(); }
  std::string Name() const override { return fetcher_.Name(); }
  std::chrono::system_clock::time_point UpdatedAt() const override { return fetcher_.UpdatedAt(); }
  constant::VehicleType VehicleType() const override { return fetcher_.VehicleType(); }
  std::string Path() const override { return fetcher_.Vehicle()->Path(); }
  Result<void> SideUpdate(std::span<const uint8_t> content) override {
    auto r = fetcher_.SideUpdate(content);
    if (!r) return common::Fail(r.error());
    return {};
  }

 private:
  Fetcher<StrategyPtr> fetcher_;
};

}  // namespace

RuleSourceFactory FetcherSourceFactory(inner::resource::VehiclePtr vehicle, std::chrono::nanoseconds interval,
                                       std::shared_ptr<inner::resource::Clock> clock) {
  return
      [vehicle = std::move(vehicle), interval, clock = std::move(clock)](
          const std::string& name, ContentParser parse, ContentUpdate update) -> std::unique_ptr<RuleSource> {
        // The vehicle and clock are copied, not moved, so the factory can be called again; sources
        // made by the same factory share both.
        return std::make_unique<FetcherSource>(name, interval, vehicle, std::move(parse), std::move(update),
                                               clock);
      };
}

}  // namespace rules::provider
