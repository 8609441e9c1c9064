// The select group: every connection goes through the member the user chose, the first member until
// a choice is made; liveness and dial failures play no part.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outboundgroup/group_option.h"
#include "adapter/outboundgroup/groupbase.h"
#include "common/clock.h"

namespace adapter::outboundgroup {

extern const common::Error ErrProxyNotExist;  // "proxy not exist"

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(const GroupCommonOption& option, std::vector<ProxyProviderPtr> providers,
           common::SteadyClock now = {});

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx,
                                                            constant::MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<std::string> MarshalJSON() const override;

  std::string Now() const override;
  Task<Result<void>> Set(std::string name) override;
  void ForceSet(const std::string& name) override;

 private:
  ProxyPtr selectedProxy(bool touch) const;

  bool disable_udp_;
  mutable std::mutex mu_;  // selected_
  std::string selected_;
  std::string test_url_;
};

std::shared_ptr<Selector> NewSelector(const GroupCommonOption& option,
                                      std::vector<ProxyProviderPtr> providers);

}  // namespace adapter::outboundgroup
