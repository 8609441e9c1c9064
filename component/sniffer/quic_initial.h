// The client side of a QUIC Initial packet (versions 1 and draft 29): header protection removed and
// the payload opened with the keys derived from the destination connection ID, then the frames walked
// for CRYPTO data; and the reassembly of that CRYPTO stream. Pure functions over bytes, no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "common/buf/allocator.h"
#include "common/error.h"

namespace component::sniffer {

// Both the CRYPTO stream and the per-datagram scratch are bounded by this.
inline constexpr size_t kQuicBufferSize = 16384;

inline constexpr uint32_t kQuicVersion1 = 0x00000001;
inline constexpr uint32_t kQuicVersionDraft29 = 0xff00001d;

enum class QuicPacket {
  kNotInitial,  // a long-header packet of another type: nothing to do
  kStopped,     // the CRYPTO callback asked to stop
  kDone,        // every frame of the Initial packet walked
};

// Called for each CRYPTO frame (offset, data) in packet order; returns false to stop the walk, which
// then ends successfully. Offset + data length never exceeds kQuicBufferSize.
using CryptoSink = std::function<common::Result<bool>(uint64_t offset, std::span<const uint8_t> data)>;

// Fails with ErrNotQUIC, ErrNotQUICInitial, the decryption failure, common::errors::ErrUnexpectedEOF for a
// frame that runs past the plaintext and ErrShortBuffer for CRYPTO data beyond kQuicBufferSize.
common::Result<QuicPacket> ReadQuicInitial(std::span<const uint8_t> datagram, const CryptoSink& sink);

// The CRYPTO stream at its offsets, in one pooled buffer taken on first use.
class CryptoStream {
 public:
  CryptoStream() = default;
  ~CryptoStream() { Release(); }
  CryptoStream(const CryptoStream&) = delete;
  CryptoStream& operator=(const CryptoStream&) = delete;

  // Copies `data` to `offset`; offset + size must not exceed kQuicBufferSize.
  void Add(uint64_t offset, std::span<const uint8_t> data);
  // True when the data received covers [0, length) without a hole and its first bytes announce a
  // handshake message of exactly that length.
  bool Complete() const;
  std::span<const uint8_t> Data() const { return {buffer_.data, buffer_.size}; }
  const std::vector<std::pair<uint64_t, uint64_t>>& Ranges() const { return ranges_; }
  // Returns the buffer to the pool and forgets every range.
  void Release();

 private:
  common::buf::Block buffer_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // merged, sorted, end exclusive
};

}  // namespace component::sniffer
