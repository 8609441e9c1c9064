// The source of file and HTTP rule sets: the resource fetcher over a file or HTTP vehicle.
#pragma once

#include <chrono>
#include <memory>

#include "inner/resource/fetcher.h"
#include "rules/provider/provider.h"

namespace rules::provider {

// Sources that load through `vehicle`, refreshing every `interval` (<= 0: HTTP sources refresh only on
// Update; file sources follow the file). `clock` null: the system clock.
RuleSourceFactory FetcherSourceFactory(inner::resource::VehiclePtr vehicle, std::chrono::nanoseconds interval,
                                       std::shared_ptr<inner::resource::Clock> clock = nullptr);

}  // namespace rules::provider
