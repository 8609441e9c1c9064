// The url-test group: connections go through the fastest live member for the group's test URL, kept
// until it dies, leaves or is slower than the best by more than the tolerance; the choice is
// recomputed at most once every 10 seconds. A member the user fixed is used while it is alive.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/groupbase.h"
#include "common/clock.h"

namespace adapter::outboundgroup {

inline constexpr std::chrono::seconds kFastChoiceLife{10};

class URLTest;
using URLTestOption = std::function<void(URLTest&)>;
URLTestOption urlTestWithTolerance(uint16_t tolerance);

class URLTest final : public GroupBase, public SelectAble {
 public:
  URLTest(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
          std::vector<URLTestOption> options = {}, common::SteadyClock now = {});

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx,
                                                            constant::MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<std::string> MarshalJSON() const override;
  // The group delay test always measures the group's own test URL.
  std::string delayTestURL(const std::string&) const override { return test_url_; }

  std::string Now() const override;
  Task<Result<void>> Set(std::string name) override;
  void ForceSet(const std::string& name) override;
  // Drops the stored choice around the group base's failure-triggered check.
  Task<void> healthCheck() override;

  uint16_t tolerance = 0;

 private:
  ProxyPtr fast(bool touch) const;
  ProxyPtr compute(bool touch) const;
  void resetChoice() const;
  Clock::time_point clockNow() const { return now_ ? now_() : Clock::now(); }

  std::string test_url_;
  std::string expected_status_;
  bool disable_udp_;
  common::SteadyClock now_;
  mutable std::mutex mu_;  // selected_, fast_node_, the stored choice
  mutable std::string selected_;
  mutable ProxyPtr fast_node_;
  mutable ProxyPtr choice_;
  mutable Clock::time_point choice_time_;
};

std::shared_ptr<URLTest> NewURLTest(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
                                    std::vector<URLTestOption> options = {});

}  // namespace adapter::outboundgroup
