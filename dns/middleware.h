// The DNS handler chain: hosts table, fake-IP pool, recording of answered addresses, then the resolver.
// A handler that answers does not call the rest. Handlers never change a message they did not make.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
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

// The query has at least one question; only the first is looked at. The query outlives the call.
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

// TTL of the records the hosts handler makes.
inline constexpr uint32_t HostsTTL = 10;

}  // namespace dns
