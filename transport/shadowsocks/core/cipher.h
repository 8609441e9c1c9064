// The classic Shadowsocks cipher registry: a cipher name and a key or password give a cipher that
// wraps stream and packet connections. Names are matched in any case; the AEAD family, the stream
// family and the no-op "dummy" are known.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace transport::shadowsocks::core {

// Holds no per-connection state: one cipher serves every connection of its owner.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual common::net::PacketConnPtr PacketConn(common::net::PacketConnPtr pc) const = 0;
  virtual common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr cipher, std::vector<uint8_t> key)
      : cipher_(std::move(cipher)), key_(std::move(key)) {}
  common::net::PacketConnPtr PacketConn(common::net::PacketConnPtr pc) const override;
  common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const override;
  const shadowaead::CipherPtr& Aead() const { return cipher_; }
  // The effective key, given or derived.
  const std::vector<uint8_t>& Key() const { return key_; }

 private:
  shadowaead::CipherPtr cipher_;
  std::vector<uint8_t> key_;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr cipher, std::vector<uint8_t> key)
      : cipher_(std::move(cipher)), key_(std::move(key)) {}
  common::net::PacketConnPtr PacketConn(common::net::PacketConnPtr pc) const override;
  common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const override;
  const shadowstream::CipherPtr& Stream() const { return cipher_; }
  size_t IVSize() const { return cipher_->IVSize(); }
  const std::vector<uint8_t>& Key() const { return key_; }

 private:
  shadowstream::CipherPtr cipher_;
  std::vector<uint8_t> key_;
};

// Returns its arguments unchanged.
class DummyCipher final : public Cipher {
 public:
  common::net::PacketConnPtr PacketConn(common::net::PacketConnPtr pc) const override { return pc; }
  common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const override { return conn; }
};

extern const common::Error ErrCipherNotSupported;  // "cipher not supported"

// An empty key is derived from the password with Kdf; a given key must have the cipher's size.
common::Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key,
                                     std::string_view password);

// The classic password-to-key derivation: MD5 chained over the password, cut to `key_size`.
std::vector<uint8_t> Kdf(std::string_view password, size_t key_size);

}  // namespace transport::shadowsocks::core
