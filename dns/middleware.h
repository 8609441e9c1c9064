// The DNS handler chain: hosts table, fake-IP pool, recording of answered addresses, then the resolver.
// A handler that answers does not call the rest. Handlers never change a message they did not make.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"
#include "context/dns.h"
#include "dns/chain_resolver.h"
#include "dns/enhancer.h"
#include "lib/dns/msg.h"

namespace dns {

template <typename T>
using Task = boost::asio::awaitable<T>;

// The query has at least one question; only the first is looked at. The query and the handler outlive
// the call.
using handler =
    std::function<Task<common::Result<lib::dns::Msg>>(context::DNSContext& ctx, const lib::dns::Msg& r)>;
using middleware = std::function<handler(handler next)>;

// The first middleware of the list runs first.
handler compose(const std::vector<middleware>& middlewares, handler inner);

middleware withHosts(std::shared_ptr<Mapping> mapping);
middleware withFakeIP(component::fakeip::SkipperPtr skipper, component::fakeip::PoolPtr pool4,
                      component::fakeip::PoolPtr pool6, int ttl);
middleware withMapping(std::shared_ptr<Mapping> mapping);
handler withResolver(ChainResolverPtr resolver);

// hosts (when the enhancer uses them) -> fake-IP (fake-ip mode) -> mapping (not normal) -> resolver.
handler newHandler(ChainResolverPtr resolver, const ResolverEnhancerPtr& enhancer);

// The chain's answer where it needs no waiting: a fresh cached answer that the chain's handlers would
// pass on as the resolver gave it; nothing where the chain must run. The query has a question.
using CachedHandler = std::function<std::optional<lib::dns::Msg>(const lib::dns::Msg& r)>;
// Null in fake-ip mode, whose handler makes every address answer itself.
CachedHandler NewCachedHandler(ChainResolverPtr resolver, const ResolverEnhancerPtr& enhancer);

// TTL of the records the hosts handler makes.
inline constexpr uint32_t HostsTTL = 10;

}  // namespace dns
