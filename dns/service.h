// The process-wide DNS service: the handler chain behind the Service interface that the DNS relay, the
// DNS outbound and the local DNS server answer through.
#pragma once

#include <memory>
#include <optional>

#include "common/error.h"
#include "component/resolver/resolver.h"
#include "dns/middleware.h"

namespace dns {

// "at least one question is required"
extern const common::Error ErrServeWithoutQuestion;

class Service final : public component::resolver::Service {
 public:
  explicit Service(handler h, CachedHandler cached = nullptr)
      : handler_(std::make_shared<const handler>(std::move(h))), cached_(std::move(cached)) {}
  Task<common::Result<lib::dns::Msg>> ServeMsg(common::Context ctx, lib::dns::Msg m) override;
  std::optional<lib::dns::Msg> ServeCachedMsg(const lib::dns::Msg& m) override;

 private:
  std::shared_ptr<const handler> handler_;
  const CachedHandler cached_;
};

std::shared_ptr<Service> NewService(ChainResolverPtr resolver, const ResolverEnhancerPtr& enhancer);

}  // namespace dns
