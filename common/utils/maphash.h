// A seeded 64-bit hash of texts for choosing workers and hash-ring positions: equal texts hash equally
// within one run, differently across runs.
#pragma once

#include <cstdint>
#include <string_view>

namespace common::utils {

// SipHash-2-4 of `text` keyed with the process-wide seed.
uint64_t MapHash(std::string_view text);

// The process-wide seed: random, never 0, drawn once on first use.
uint64_t MapHashSeed();

// SipHash-2-4 with the 128-bit key (k0, k1).
uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace common::utils
