// Rule-set providers. A provider keeps its current strategy as one atomically replaced value: every
// Match, Count or Strategy call reads it once and uses that one, so loads never block matching and a
// failed load leaves the previous content in place.
//
// A file or HTTP provider (RuleSetProvider) takes its content from a RuleSource, which loads bytes,
// hands them to the provider's parser and passes each parsed strategy to the provider's update
// callback. The inline provider holds the entries of the configuration.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "constant/provider_iface.h"
#include "rules/provider/strategy.h"

namespace rules::provider {

using common::Result;
using common::net::Task;

// Turns loaded content into a filled strategy of the provider's behaviour and format.
using ContentParser = std::function<Result<StrategyPtr>(std::span<const uint8_t> content)>;
// Installs a strategy the parser made.
using ContentUpdate = std::function<void(StrategyPtr)>;

// Where a file or HTTP provider's content comes from; it serialises its loads.
class RuleSource {
 public:
  virtual ~RuleSource() = default;
  // The first load (the local copy when there is one, else the source), then the refresh.
  virtual Task<Result<void>> Initial() = 0;
  // Loads from the source now.
  virtual Task<Result<void>> Update() = 0;
  // Stops refreshing; idempotent.
  virtual void Close() = 0;
  virtual std::string Name() const = 0;
  // The time of the last successful load.
  virtual std::chrono::system_clock::time_point UpdatedAt() const = 0;
  virtual constant::VehicleType VehicleType() const = 0;
  // The file the content is kept in; empty when there is none.
  virtual std::string Path() const { return {}; }
  // Content handed in from outside, loaded as if read from the source and written to its file.
  virtual Result<void> SideUpdate(std::span<const uint8_t> content) {
    (void)content;
    return common::Fail("the source takes no content from outside");
  }
};
// Makes the source of the named provider, given its parser and update callback; never null.
using RuleSourceFactory =
    std::function<std::unique_ptr<RuleSource>(const std::string& name, ContentParser, ContentUpdate)>;

// The provider view of the dispatcher: where rule updates are announced; the process-wide dispatcher
// when null.
constant::ProviderTunnel& ProviderView(constant::ProviderTunnel* view);

class BaseProvider : public constant::RuleProvider {
 public:
  BaseProvider(constant::RuleBehavior behavior, StrategyPtr strategy)
      : behavior_(behavior), strategy_(std::move(strategy)) {}

  constant::RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  constant::ProviderType Type() const override { return constant::ProviderType::Rule; }
  // The current strategy: a const RuleStrategy (an IpcidrStrategy offers ToIpCidr).
  std::shared_ptr<const void> Strategy() const override { return CurrentStrategy(); }
  std::shared_ptr<const RuleStrategy> CurrentStrategy() const { return strategy_.load(); }

 protected:
  void Install(StrategyPtr strategy) { strategy_.store(std::move(strategy)); }

 private:
  const constant::RuleBehavior behavior_;
  std::atomic<std::shared_ptr<const RuleStrategy>> strategy_;
};

// A file or HTTP rule set.
class RuleSetProvider final : public BaseProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  // Starts with the payload's entries (nothing when it is empty) until the first load.
  static std::shared_ptr<RuleSetProvider> New(std::string name, constant::RuleBehavior behavior,
                                              constant::RuleFormat format,
                                              const std::vector<std::string>& payload,
                                              constant::ParseRuleFunc parse, const RuleSourceFactory& source,
                                              constant::ProviderTunnel* view = nullptr);
  // Closes the source when Close was not called.
  ~RuleSetProvider() override;

  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override;
  std::string Name() const override { return name_; }
  constant::VehicleType VehicleType() const override { return source_->VehicleType(); }
  std::chrono::system_clock::time_point UpdatedAt() const { return source_->UpdatedAt(); }
  std::string Path() const { return source_->Path(); }
  // Parses `content`, writes it to the provider's file and installs it unless it is the current one.
  Result<void> SideUpdate(std::span<const uint8_t> content) { return source_->SideUpdate(content); }
  constant::RuleFormat Format() const { return format_; }
  void Close();

  nlohmann::ordered_json MarshalJSON() const;

 private:
  RuleSetProvider(std::string name, constant::RuleBehavior behavior, constant::RuleFormat format,
                  StrategyPtr initial, constant::ProviderTunnel* view);

  const std::string name_;
  const constant::RuleFormat format_;
  constant::ProviderTunnel* const view_;
  std::unique_ptr<RuleSource> source_;
  std::atomic<bool> closed_{false};
};

// Entries written in the configuration; they never change, only the update time does.
class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, constant::RuleBehavior behavior, std::vector<std::string> payload,
                 constant::ParseRuleFunc parse);

  Task<Result<void>> Initial() override;
  // Sets the update time to now.
  Task<Result<void>> Update() override;
  std::string Name() const override { return name_; }
  constant::VehicleType VehicleType() const override { return constant::VehicleType::Inline; }
  std::chrono::system_clock::time_point UpdatedAt() const;
  const std::vector<std::string>& Payload() const { return payload_; }

  nlohmann::ordered_json MarshalJSON() const;

 private:
  const std::string name_;
  const std::vector<std::string> payload_;
  std::atomic<std::chrono::system_clock::rep> updated_at_;
};

std::shared_ptr<constant::RuleProvider> NewInlineProvider(std::string name, constant::RuleBehavior behavior,
                                                          std::vector<std::string> payload,
                                                          constant::ParseRuleFunc parse);

}  // namespace rules::provider
