// The AEAD format's byte-level pieces, without I/O: one direction's chunks, and whole datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/nonce_counter.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace transport::shadowsocks::shadowaead {

inline constexpr size_t kPayloadSizeMask = 0x3FFF;  // 16383
inline constexpr size_t kMaxPacketSize = 64 * 1024;

// The chunks of one direction under its session key; every seal and open moves the nonce on.
class ChunkCodec {
 public:
  explicit ChunkCodec(lib::crypto::AeadPtr aead);
  size_t TagSize() const { return aead_->TagSize(); }
  // Bytes of a sealed length.
  size_t HeaderSize() const { return 2 + TagSize(); }

  // Seals the `n` payload bytes that sit at buf[HeaderSize()...] (n at most 16383) and the length in
  // front of them; returns the frame's size. An empty chunk is the sealed length alone.
  common::Result<size_t> Seal(std::span<uint8_t> buf, size_t n);
  // Opens a sealed length in place: the payload size (its top two bits ignored), or ErrZeroChunk.
  common::Result<size_t> OpenLength(std::span<uint8_t> head);
  // Opens payload + tag bytes in place.
  common::Result<void> OpenPayload(std::span<uint8_t> body);

 private:
  lib::crypto::AeadPtr aead_;
  lib::crypto::NonceCounter nonce_;
};

// Seals `plain` into `dst` with a fresh salt; returns the packet, a prefix of `dst`. `plain` may
// sit right after the salt's room in `dst`.
common::Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plain,
                                        const Cipher& cipher);
// Opens `pkt` into `dst` (which may be pkt after its salt); returns the plaintext, a prefix of dst.
common::Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt,
                                          const Cipher& cipher);

}  // namespace transport::shadowsocks::shadowaead
