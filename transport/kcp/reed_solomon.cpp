/*
 * Builds field arithmetic on log and exp tables, and matrix inversion and row products on top of
 * that. New derives the encoding matrix once; Encode multiplies the data shards by its lower rows,
 * and Reconstruct inverts the rows of the surviving shards to get the lost data back. The matrix
 * is not changed after New.
 */
#include "transport/kcp/reed_solomon.h"

#include <array>

namespace transport::kcp {

const common::Error ErrBadShards = common::Error::Sentinel("kcp: bad fec shards");

namespace {

// exp[i] is 2 to the power i and log is its inverse. log[0] has no meaning, so zero operands must
// be handled before a lookup. exp runs past 255 so that the sum of two logs, at most 508, needs no
// modulo.
struct Tables {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Tables() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

uint8_t Mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  // Adding logs multiplies: 2 times 0x80 has logs 1 and 7, and exp[8] is 0x1d.
  return T().exp[T().log[a] + T().log[b]];
}

// a must not be zero. For a = 1 the index is 255, which the repeated part of exp maps back to 1.
uint8_t Inv(uint8_t a) { return T().exp[255 - T().log[a]]; }

uint8_t Pow(uint8_t a, int n) {
  // Tested before a == 0 so that 0 to the power 0 is 1, which makes the first Vandermonde row 1,
  // 0, 0 and so on.
  if (n == 0) return 1;
  if (a == 0) return 0;
  return T().exp[(T().log[a] * n) % 255];
}

// Inverts the n x n matrix m in place by Gauss-Jordan elimination; false when singular.
bool Invert(std::vector<uint8_t>& m, int n) {
  // r starts as the identity and gets the same row operations as m, so it holds the inverse once m
  // is reduced to the identity.
  std::vector<uint8_t> r(static_cast<size_t>(n * n), 0);
  for (int i = 0; i < n; ++i) r[i * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    while (p < n && m[p * n + c] == 0) ++p;
    if (p == n) return false;
    if (p != c) {
      for (int k = 0; k < n; ++k) {
        std::swap(m[p * n + k], m[c * n + k]);
        std::swap(r[p * n + k], r[c * n + k]);
      }
    }
    const uint8_t inv = Inv(m[c * n + c]);
    for (int k = 0; k < n; ++k) {
      m[c * n + k] = Mul(m[c * n + k], inv);
      r[c * n + k] = Mul(r[c * n + k], inv);
    }
    for (int row = 0; row < n; ++row) {
      if (row == c || m[row * n + c] == 0) continue;
      // Copied first, because the loop clears this cell at k = c while later columns still need
      // the factor.
      const uint8_t f = m[row * n + c];
      for (int k = 0; k < n; ++k) {
        m[row * n + k] ^= Mul(f, m[c * n + k]);
        r[row * n + k] ^= Mul(f, r[c * n + k]);
      }
    }
  }
  m = std::move(r);
  return true;
}

// out is cleared first, so it must not overlap an input, and each input used needs at least
// out.size() bytes.
void MulRow(std::span<const uint8_t> coef, std::span<const std::span<const uint8_t>> in,
            std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  for (size_t j = 0; j < coef.size(); ++j) {
    const uint8_t c = coef[j];
    if (c == 0) continue;
    const auto& src = in[j];
    for (size_t b = 0; b < out.size(); ++b) out[b] ^= Mul(c, src[b]);
  }
}

}  // namespace

common::Result<ReedSolomon> ReedSolomon::New(int data, int parity) {
  // Row numbers serve as field elements, and a byte has only 256 distinct ones.
  if (data < 1 || parity < 1 || data + parity > 256) return std::unexpected(ErrBadShards);
  ReedSolomon rs(data, parity);
  const int total = data + parity;
  std::vector<uint8_t> vm(static_cast<size_t>(total * data));
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) vm[r * data + c] = Pow(static_cast<uint8_t>(r), c);
  std::vector<uint8_t> top(vm.begin(), vm.begin() + data * data);
  if (!Invert(top, data)) return std::unexpected(ErrBadShards);
  rs.matrix_.assign(static_cast<size_t>(total * data), 0);
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data; ++c) {
      uint8_t v = 0;
      for (int k = 0; k < data; ++k) v ^= Mul(vm[r * data + k], top[k * data + c]);
      rs.matrix_[r * data + c] = v;
    }
  return rs;
}

void ReedSolomon::Encode(std::span<const std::span<const uint8_t>> data,
                         std::span<const std::span<uint8_t>> parity) const {
  for (int i = 0; i < parity_; ++i) {
    MulRow(std::span(matrix_).subspan(static_cast<size_t>((data_ + i) * data_), static_cast<size_t>(data_)),
           data, parity[i]);
  }
}

common::Result<void> ReedSolomon::Reconstruct(std::span<const std::span<uint8_t>> shards,
                                              std::span<const bool> present) const {
  const int total = data_ + parity_;
  if (static_cast<int>(shards.size()) != total || static_cast<int>(present.size()) != total)
    return std::unexpected(ErrBadShards);
  bool missing = false;
  for (int i = 0; i < data_; ++i) missing |= !present[i];
  if (!missing) return {};
  std::vector<int> rows;
  // Takes the first data_ survivors: with 4+2 shards and 1 and 3 lost, rows 0, 2, 4 and 5.
  for (int i = 0; i < total && static_cast<int>(rows.size()) < data_; ++i)
    if (present[i]) rows.push_back(i);
  if (static_cast<int>(rows.size()) < data_) return std::unexpected(ErrBadShards);
  const size_t len = shards[rows[0]].size();
  for (int r : rows)
    if (shards[r].size() != len) return std::unexpected(ErrBadShards);
  std::vector<uint8_t> sub(static_cast<size_t>(data_ * data_));
  for (int i = 0; i < data_; ++i)
    for (int c = 0; c < data_; ++c) sub[i * data_ + c] = matrix_[rows[i] * data_ + c];
  // sub turned data into survivors; inverted, its row i turns the survivors into data shard i.
  if (!Invert(sub, data_)) return std::unexpected(ErrBadShards);
  std::vector<std::span<const uint8_t>> in;
  for (int r : rows) in.emplace_back(shards[r]);
  for (int i = 0; i < data_; ++i) {
    if (present[i]) continue;
    if (shards[i].size() != len) return std::unexpected(ErrBadShards);
    MulRow(std::span(sub).subspan(static_cast<size_t>(i * data_), static_cast<size_t>(data_)), in, shards[i]);
  }
  return {};
}

}  // namespace transport::kcp
