// The stream-cipher datagram form, without I/O: the IV, then the payload XORed with its keystream.
#pragma once

#include <span>

#include "common/error.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace transport::shadowsocks::shadowstream {

inline constexpr size_t kMaxPacketSize = 64 * 1024;

// Encrypts `plain` into `dst` behind a fresh IV; returns the packet, a prefix of `dst`.
common::Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plain,
                                        const Cipher& cipher);
// Decrypts `pkt` in place; returns the plaintext, the part of `pkt` after the IV.
common::Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& cipher);

}  // namespace transport::shadowsocks::shadowstream
