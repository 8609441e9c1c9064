// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D): the encoding matrix is a
// Vandermonde matrix times the inverse of its top square, so data shards pass unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace transport::kcp {

extern const common::Error ErrBadShards;  // "kcp: bad fec shards"

class ReedSolomon {
 public:
  // data >= 1, parity >= 1, data + parity <= 256.
  static common::Result<ReedSolomon> New(int data, int parity);

  int data_shards() const { return data_; }
  int parity_shards() const { return parity_; }

  // All shards of one length; parity[i] receives parity shard i.
  void Encode(std::span<const std::span<const uint8_t>> data,
              std::span<const std::span<uint8_t>> parity) const;
  // shards has data + parity entries of one length; present[i] marks the ones received. Rebuilds the
  // missing data shards in place; fails with fewer than data shards present.
  common::Result<void> Reconstruct(std::span<const std::span<uint8_t>> shards,
                                   std::span<const bool> present) const;

 private:
  ReedSolomon(int data, int parity) : data_(data), parity_(parity) {}
  int data_, parity_;
  std::vector<uint8_t> matrix_;  // (data + parity) x data, row-major
};

}  // namespace transport::kcp
