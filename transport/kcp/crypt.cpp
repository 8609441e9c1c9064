#include "transport/kcp/crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <cstring>

#include "lib/crypto/block.h"

namespace transport::kcp {

const common::Error ErrBadCrypt = common::Error::Sentinel("kcp: bad crypt key");
const common::Error ErrCryptUnsupported = common::Error::Sentinel("kcp: crypt not supported");

namespace {

// kcptun peers run TEA with fewer rounds than the cipher's own 64.
constexpr int kTeaRounds = 16;

// The initial vector every block-cipher crypt of kcptun peers starts from.
constexpr std::array<uint8_t, 16> kInitialVector = {167, 115, 79,  156, 18,  172, 27,  1,
                                                    164, 21,  242, 193, 252, 120, 230, 107};

std::vector<uint8_t> Pbkdf2(std::span<const uint8_t> pass, std::string_view salt, int iterations, size_t n) {
  std::vector<uint8_t> out(n);
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass.data()), static_cast<int>(pass.size()),
                         reinterpret_cast<const uint8_t*>(salt.data()), static_cast<int>(salt.size()),
                         iterations, static_cast<int>(n), out.data());
  return out;
}

class NoneCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

class XorCrypt final : public BlockCrypt {
 public:
  explicit XorCrypt(std::span<const uint8_t> key) : table_(Pbkdf2(key, "sH3CIVoF#rWLtJo6", 32, 1500)) {}
  void Encrypt(std::span<uint8_t> p) override { Apply(p); }
  void Decrypt(std::span<uint8_t> p) override { Apply(p); }

 private:
  void Apply(std::span<uint8_t> p) {
    for (size_t i = 0; i < p.size(); ++i) p[i] ^= table_[i % table_.size()];
  }
  std::vector<uint8_t> table_;
};

// Salsa20 keyed with all 32 bytes; the first 8 bytes of the nonce are its nonce and stay clear.
class Salsa20Crypt final : public BlockCrypt {
 public:
  explicit Salsa20Crypt(std::span<const uint8_t> key) { std::memcpy(key_.data(), key.data(), key_.size()); }
  void Encrypt(std::span<uint8_t> p) override { Apply(p); }
  void Decrypt(std::span<uint8_t> p) override { Apply(p); }

 private:
  void Apply(std::span<uint8_t> p) {
    if (p.size() <= 8) return;
    crypto_stream_salsa20_xor(p.data() + 8, p.data() + 8, p.size() - 8, p.data(), key_.data());
  }
  std::array<uint8_t, 32> key_{};
};

// A block cipher in CFB mode over the whole datagram from the fixed initial vector.
class CfbCrypt final : public BlockCrypt {
 public:
  CfbCrypt(const EVP_CIPHER* cipher, std::span<const uint8_t> key)
      : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(enc_.get(), cipher, nullptr, key.data(), kInitialVector.data());
    EVP_DecryptInit_ex(dec_.get(), cipher, nullptr, key.data(), kInitialVector.data());
  }
  void Encrypt(std::span<uint8_t> p) override { Run(enc_.get(), p); }
  void Decrypt(std::span<uint8_t> p) override { Run(dec_.get(), p); }

 private:
  static void Run(EVP_CIPHER_CTX* ctx, std::span<uint8_t> p) {
    // Restart from the initial vector; the key schedule stays.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kInitialVector.data(), -1);
    int n = 0;
    EVP_CipherUpdate(ctx, p.data(), &n, p.data(), static_cast<int>(p.size()));
  }
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> enc_, dec_;
};

// CFB of one of lib/crypto's block ciphers over the whole datagram, from the initial vector's first
// block-size bytes; a short last block takes the front of its keystream block.
class BlockCfbCrypt final : public BlockCrypt {
 public:
  explicit BlockCfbCrypt(lib::crypto::BlockPtr block) : block_(std::move(block)), n_(block_->BlockSize()) {}
  void Encrypt(std::span<uint8_t> p) override {
    uint8_t ks[16];
    block_->Encrypt(kInitialVector.data(), ks);
    for (size_t off = 0; off < p.size(); off += n_) {
      const size_t len = std::min(n_, p.size() - off);
      for (size_t i = 0; i < len; ++i) p[off + i] ^= ks[i];
      if (len == n_) block_->Encrypt(p.data() + off, ks);
    }
  }
  void Decrypt(std::span<uint8_t> p) override {
    uint8_t ks[16], next[16];
    block_->Encrypt(kInitialVector.data(), ks);
    for (size_t off = 0; off < p.size(); off += n_) {
      const size_t len = std::min(n_, p.size() - off);
      if (len < n_) {
        for (size_t i = 0; i < len; ++i) p[off + i] ^= ks[i];
        break;
      }
      block_->Encrypt(p.data() + off, next);
      for (size_t i = 0; i < n_; ++i) p[off + i] ^= ks[i];
      std::memcpy(ks, next, n_);
    }
  }

 private:
  lib::crypto::BlockPtr block_;
  size_t n_;
};

uint32_t Crc(std::span<const uint8_t> b) {
  boost::crc_32_type crc;
  crc.process_bytes(b.data(), b.size());
  return crc.checksum();
}

using BlockMake = common::Result<lib::crypto::BlockPtr> (*)(std::span<const uint8_t>);

// The crypts on a lib/crypto block cipher, each with the key bytes it takes.
BlockMake BlockMaker(std::string_view name) {
  if (name == "tea")
    return [](std::span<const uint8_t> k) { return lib::crypto::NewTea(k.first(16), kTeaRounds); };
  if (name == "xtea") return [](std::span<const uint8_t> k) { return lib::crypto::NewXtea(k.first(16)); };
  if (name == "cast5") return [](std::span<const uint8_t> k) { return lib::crypto::NewCast5(k.first(16)); };
  if (name == "twofish") return [](std::span<const uint8_t> k) { return lib::crypto::NewTwofish(k); };
  if (name == "blowfish") return [](std::span<const uint8_t> k) { return lib::crypto::NewBlowfish(k); };
  return nullptr;
}

common::Error Unsupported(std::string_view name) {
  return common::Wrapf(ErrCryptUnsupported, "{}: {}", ErrCryptUnsupported.Text(), name);
}

}  // namespace

std::vector<uint8_t> DeriveKey(std::string_view phrase) {
  return Pbkdf2({reinterpret_cast<const uint8_t*>(phrase.data()), phrase.size()}, "kcp-go", 4096, 32);
}

common::Result<std::unique_ptr<BlockCrypt>> NewBlockCrypt(std::string_view name, std::span<const uint8_t> key,
                                                          std::string* effective) {
  if (key.size() != 32) return std::unexpected(ErrBadCrypt);
  if (sodium_init() < 0) return std::unexpected(ErrBadCrypt);
  auto set = [&](std::string_view n) {
    if (effective) *effective = n;
  };
  std::unique_ptr<BlockCrypt> c;
  if (name == "null") {
    set(name);
  } else if (name == "none") {
    c = std::make_unique<NoneCrypt>();
    set(name);
  } else if (name == "xor") {
    c = std::make_unique<XorCrypt>(key);
    set(name);
  } else if (name == "salsa20") {
    c = std::make_unique<Salsa20Crypt>(key);
    set(name);
  } else if (name == "aes-128") {
    c = std::make_unique<CfbCrypt>(EVP_aes_128_cfb128(), key.first(16));
    set(name);
  } else if (name == "aes-192") {
    c = std::make_unique<CfbCrypt>(EVP_aes_192_cfb128(), key.first(24));
    set(name);
  } else if (name == "3des") {
    c = std::make_unique<CfbCrypt>(EVP_des_ede3_cfb64(), key.first(24));
    set(name);
  } else if (auto make = BlockMaker(name)) {
    auto block = make(key);
    // Only CAST5 can fail here, where OpenSSL's legacy provider is missing.
    if (!block) return std::unexpected(Unsupported(name));
    c = std::make_unique<BlockCfbCrypt>(std::move(*block));
    set(name);
  } else if (name == "aes-128-gcm") {
    // Not built: no peer at hand frames it (Debian's kcptun runs the name as AES-256), and AES in
    // its place would only fail later on the wire against a peer that does.
    return std::unexpected(Unsupported(name));
  } else {
    c = std::make_unique<CfbCrypt>(EVP_aes_256_cfb128(), key);
    set("aes");
  }
  return c;
}

void SealPacket(BlockCrypt& crypt, std::span<uint8_t> packet) {
  RAND_bytes(packet.data(), kNonceSize);
  const uint32_t crc = Crc(packet.subspan(kCryptHeaderSize));
  for (size_t i = 0; i < 4; ++i) packet[kNonceSize + i] = static_cast<uint8_t>(crc >> (8 * i));
  crypt.Encrypt(packet);
}

bool OpenPacket(BlockCrypt& crypt, std::span<uint8_t> packet) {
  if (packet.size() < kCryptHeaderSize) return false;
  crypt.Decrypt(packet);
  const uint32_t crc = packet[16] | packet[17] << 8 | packet[18] << 16 | uint32_t{packet[19]} << 24;
  return crc == Crc(packet.subspan(kCryptHeaderSize));
}

}  // namespace transport::kcp
