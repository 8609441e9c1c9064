// The fallback group: every connection goes through the first member alive for the group's test
// URL, or through the member the user fixed while it stays alive. Dial failures feed the failure
// accounting of the group base.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/groupbase.h"
#include "common/clock.h"

namespace adapter::outboundgroup {

// The limit of the URL test that Set runs on a dead member.
inline constexpr std::chrono::seconds kSetTestTimeout{5};

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
           common::SteadyClock now = {});

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx,
                                                            constant::MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<std::string> MarshalJSON() const override;

  std::string Now() const override;
  // Fixes the member; a dead one is tested (up to 5 s) before Set returns.
  Task<Result<void>> Set(std::string name) override;
  void ForceSet(const std::string& name) override;

 private:
  ProxyPtr findAliveProxy(bool touch) const;

  bool disable_udp_;
  std::string test_url_;
  mutable std::mutex mu_;  // selected_
  mutable std::string selected_;
  std::string expected_status_;
};

std::shared_ptr<Fallback> NewFallback(const GroupCommonOption& option,
                                      std::vector<ProxyProviderPtr> providers);

}  // namespace adapter::outboundgroup
