#include "dns/service.h"

namespace dns {

using common::Result;
using lib::dns::Msg;

const common::Error ErrServeWithoutQuestion = common::Error::Sentinel("at least one question is required");

Task<Result<Msg>> Service::ServeMsg(common::Context ctx, Msg m) {
  if (m.question.empty()) co_return common::Fail(ErrServeWithoutQuestion);
  // The chain stays whole even if the service is swapped meanwhile; shared, as a copy allocates.
  std::shared_ptr<const handler> h = handler_;
  context::DNSContext dctx(std::move(ctx));
  co_return co_await (*h)(dctx, m);
}

std::optional<Msg> Service::ServeCachedMsg(const Msg& m) {
  if (m.question.empty() || !cached_) return std::nullopt;
  return cached_(m);
}

std::shared_ptr<Service> NewService(ChainResolverPtr resolver, const ResolverEnhancerPtr& enhancer) {
  auto cached = NewCachedHandler(resolver, enhancer);
  return std::make_shared<Service>(newHandler(std::move(resolver), enhancer), std::move(cached));
}

}  // namespace dns
