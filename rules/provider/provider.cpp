/*
 * Implements two kinds of provider over a base that answers Count and Match from an atomically
 * held strategy. RuleSetProvider gives its source two callbacks: a parser that fills a new
 * strategy, and an update that installs it and then announces the provider. InlineProvider builds
 * its strategy once, in the constructor. New must finish before a RuleSetProvider is used, because
 * loading, update time and vehicle type all come from the source it attaches.
 */
#include "rules/provider/provider.h"

#include <nlohmann/json.hpp>

#include "common/utils/callback.h"
#include "constant/adapters.h"
#include "rules/provider/parse.h"
#include "tunnel/tunnel.h"

namespace rules::provider {

constant::ProviderTunnel& ProviderView(constant::ProviderTunnel* view) {
  return view != nullptr ? *view : tunnel::Default();
}

// The loaded pointer keeps the strategy alive for the whole call even if Install replaces it
// meanwhile. A null strategy counts as 0 rules.
int BaseProvider::Count() const {
  auto s = strategy_.load();
  return s ? s->Count() : 0;
}

bool BaseProvider::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  auto s = strategy_.load();
  return s && s->Match(metadata, helper);
}

RuleSetProvider::RuleSetProvider(std::string name, constant::RuleBehavior behavior,
                                 constant::RuleFormat format, StrategyPtr initial,
                                 constant::ProviderTunnel* view)
    : BaseProvider(behavior, std::move(initial)), name_(std::move(name)), format_(format), view_(view) {}

std::shared_ptr<RuleSetProvider> RuleSetProvider::New(std::string name, constant::RuleBehavior behavior,
                                                      constant::RuleFormat format,
                                                      const std::vector<std::string>& payload,
                                                      constant::ParseRuleFunc parse,
                                                      const RuleSourceFactory& source,
                                                      constant::ProviderTunnel* view) {
  StrategyPtr initial = NewStrategy(behavior, parse);
  if (!payload.empty()) RulesParseInline(payload, *initial);
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<RuleSetProvider> p(new RuleSetProvider(name, behavior, format, std::move(initial), view));

  // Each load fills a new strategy, because the installed one may be in use by a concurrent Match.
  ContentParser parser = [behavior, format, parse](std::span<const uint8_t> content) {
    return RulesParse(content, NewStrategy(behavior, parse), format);
  };
  // The provider owns the source, and the source is given this callback; a strong pointer here
  // could form a cycle that keeps both alive forever.
  std::weak_ptr<RuleSetProvider> weak = p;
  ContentUpdate update = [weak](StrategyPtr strategy) {
    auto self = weak.lock();
    if (!self) return;
    // Installed before the announcement, so a listener that queries the provider sees the new
    // rules.
    self->Install(std::move(strategy));
    ProviderView(self->view_).RuleUpdateCallback().Emit(self);
  };
  p->source_ = source(p->name_, std::move(parser), std::move(update));
  return p;
}

RuleSetProvider::~RuleSetProvider() { Close(); }

void RuleSetProvider::Close() {
  // The exchange lets one caller through, also when the destructor follows an explicit Close. The
  // null test covers a provider destroyed before New attached its source.
  if (!closed_.exchange(true) && source_) source_->Close();
}

// The coroutine keeps only `this`, so the caller must hold the provider until the task completes.
Task<Result<void>> RuleSetProvider::Initial() { co_return co_await source_->Initial(); }

Task<Result<void>> RuleSetProvider::Update() { co_return co_await source_->Update(); }

nlohmann::ordered_json RuleSetProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = constant::String(Behavior());
  j["format"] = constant::String(format_);
  j["name"] = Name();
  j["ruleCount"] = Count();
  j["type"] = constant::String(Type());
  j["vehicleType"] = constant::String(VehicleType());
  j["updatedAt"] = constant::FormatRFC3339Nano(UpdatedAt());
  return j;
}

InlineProvider::InlineProvider(std::string name, constant::RuleBehavior behavior,
                               std::vector<std::string> payload, constant::ParseRuleFunc parse)
    : BaseProvider(behavior, nullptr),
      name_(std::move(name)),
      payload_(std::move(payload)),
      updated_at_(std::chrono::system_clock::now().time_since_epoch().count()) {
  StrategyPtr strategy = NewStrategy(behavior, std::move(parse));
  // Uses the member because the parameter `payload` has been moved from by now.
  RulesParseInline(payload_, *strategy);
  Install(std::move(strategy));
}

Task<Result<void>> InlineProvider::Initial() { co_return Result<void>{}; }

Task<Result<void>> InlineProvider::Update() {
  // Raw clock ticks fit in an atomic, so Update can write while UpdatedAt reads, without a mutex.
  updated_at_.store(std::chrono::system_clock::now().time_since_epoch().count());
  co_return Result<void>{};
}

std::chrono::system_clock::time_point InlineProvider::UpdatedAt() const {
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(updated_at_.load()));
}

nlohmann::ordered_json InlineProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["behavior"] = constant::String(Behavior());
  j["format"] = "";
  j["name"] = name_;
  j["ruleCount"] = Count();
  j["type"] = constant::String(Type());
  j["vehicleType"] = constant::String(VehicleType());
  j["updatedAt"] = constant::FormatRFC3339Nano(UpdatedAt());
  // Lists the entries as configured, refused ones included, so there can be more of them than
  // ruleCount says.
  if (!payload_.empty()) j["payload"] = payload_;
  return j;
}

std::shared_ptr<constant::RuleProvider> NewInlineProvider(std::string name, constant::RuleBehavior behavior,
                                                          std::vector<std::string> payload,
                                                          constant::ParseRuleFunc parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), std::move(parse));
}

}  // namespace rules::provider
