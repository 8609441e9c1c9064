// BLAKE3: the plain hash, the keyed hash and key derivation, each with output of any length.
// Portable 32-bit word code, one chunk at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace lib::crypto {

inline constexpr size_t kBlake3KeySize = 32;
inline constexpr size_t kBlake3OutSize = 32;

class Blake3 {
 public:
  Blake3();  // plain hash
  static Blake3 Keyed(std::span<const uint8_t, kBlake3KeySize> key);
  static Blake3 DeriveKey(std::string_view context);

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  ~Blake3();  // wipes the key and everything derived from it

  void Update(std::span<const uint8_t> data);
  // Writes out.size() bytes of output; the state stays usable for more Update calls.
  void Finalize(std::span<uint8_t> out) const;

 private:
  using Words = std::array<uint32_t, 8>;
  // At most 2^54 chunks fit a 64-bit byte count: one stacked value per level.
  static constexpr size_t kMaxDepth = 54;

  Blake3(const Words& key, uint32_t flags);
  void ResetChunk();
  void PushChunk(const Words& cv, uint64_t total_chunks);

  Words key_;
  uint32_t flags_;
  // The chunk being filled: its chaining value, block buffer and position.
  Words chunk_cv_;
  uint64_t chunk_counter_ = 0;
  std::array<uint8_t, 64> block_{};
  uint8_t block_len_ = 0;
  uint8_t blocks_done_ = 0;
  // Chaining values of complete subtrees, the largest first.
  std::array<Words, kMaxDepth> stack_{};
  uint8_t stack_len_ = 0;
};

std::array<uint8_t, kBlake3OutSize> Blake3Hash(std::span<const uint8_t> data);
void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out);
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace lib::crypto
