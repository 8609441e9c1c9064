// One port served from every loop: a listening socket per loop (SO_REUSEPORT), so that the kernel
// spreads new connections over the loops and each connection lives on the loop that accepted it.
#pragma once

#include <functional>
#include <vector>

#include "common/net/listener.h"

namespace common::net {

// Joins the shards (shard k accepting on loop k) into one listener. Its Accept, for a consumer that
// accepts in one place, takes connections from every shard; accept loops that run per loop use
// Shards() instead. Close closes every shard.
ListenerPtr NewShardedListener(std::vector<ListenerPtr> shards);

// Runs `accept_loop` for each shard of `ln` on the shard's loop, or for `ln` itself on the calling
// loop when it has no shards, and returns once every run has ended.
Task<void> AcceptOnEach(ListenerPtr ln, std::function<Task<void>(ListenerPtr)> accept_loop);

// `ln` with `wrap` applied to each of its shards, or to `ln` itself when it has none.
ListenerPtr WrapShards(const ListenerPtr& ln, const std::function<ListenerPtr(ListenerPtr)>& wrap);

}  // namespace common::net
