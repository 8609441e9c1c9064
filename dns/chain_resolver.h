// What the DNS handler chain asks of its innermost resolver; the engine's resolvers implement it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "common/context.h"
#include "common/error.h"
#include "lib/dns/msg.h"

namespace dns {

class ChainResolver {
 public:
  virtual ~ChainResolver() = default;
  // Whether AAAA questions are answered.
  virtual bool IPv6() const = 0;
  virtual boost::asio::awaitable<common::Result<lib::dns::Msg>> ExchangeContext(common::Context ctx,
                                                                                lib::dns::Msg m) = 0;
  // ExchangeContext's answer when a fresh one is held in memory; nothing when that would wait, refresh
  // or fail.
  virtual std::optional<lib::dns::Msg> CachedAnswer(const lib::dns::Msg&) { return std::nullopt; }
};
using ChainResolverPtr = std::shared_ptr<ChainResolver>;

}  // namespace dns
