// Edwards25519 points as texts of 32 bytes: a lenient decoder that accepts any y below 2^255 (values of
// the field prime or more are reduced) and the canonical encoder, plus the public point of a scalar.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace lib::crypto {

using Ed25519Encoding = std::array<uint8_t, 32>;

// The canonical encoding of the point that `encoded` names: y reduced modulo 2^255 - 19, the sign bit
// the parity of x. Empty when no x satisfies the curve equation for that y, or the length is not 32.
std::optional<Ed25519Encoding> CanonicalizeEd25519Point(std::span<const uint8_t> encoded);

// The encoding of scalar x base point. The scalar is 32 bytes little-endian and must be below the group
// order.
common::Result<Ed25519Encoding> Ed25519PublicFromScalar(std::span<const uint8_t> scalar);

// (r + k) mod the group order, for two canonical scalars; fails on a scalar at or above the order.
common::Result<std::array<uint8_t, 32>> Ed25519ScalarAdd(std::span<const uint8_t> r,
                                                         std::span<const uint8_t> k);

// True when the 32-byte little-endian number is below the group order.
bool Ed25519ScalarCanonical(std::span<const uint8_t> scalar);

}  // namespace lib::crypto
