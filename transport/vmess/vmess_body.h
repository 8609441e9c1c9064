// The VMess data section: chunk framing with optional length masks and global padding, sealed by
// AES-128-GCM, ChaCha20-Poly1305, a CFB stream with a checksum, or sent plain. Pure byte work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "lib/crypto/aead.h"
#include "transport/vmess/vmess_header.h"

namespace transport::vmess {

// SHAKE128 read as a stream of bytes.
class Shake128 {
 public:
  explicit Shake128(std::span<const uint8_t> seed);
  void Read(std::span<uint8_t> out);
  uint16_t NextUint16();

 private:
  void Permute();
  std::array<uint64_t, 25> state_{};
  std::array<uint8_t, 168> block_{};
  size_t pos_ = 168;
};

// AES-128-CFB over a stream, one direction.
class Cfb {
 public:
  Cfb(const Key16& key, const Key16& iv, bool encrypt);
  ~Cfb();
  Cfb(const Cfb&) = delete;
  Cfb& operator=(const Cfb&) = delete;
  void Apply(std::span<uint8_t> data);

 private:
  void* ctx_;
};

// The most plaintext one chunk carries.
inline constexpr size_t kMaxChunkData = 8192 - 16 - 64;

// The authenticated length (option 0x10, AEAD securities only): the 2-byte length sealed by the body's
// AEAD under Kdf16(body key, "auth_len"), with the chunk's own nonce; it is not masked.
inline constexpr size_t kSealedLengthSize = 18;

struct BodyParams {
  Security security = Security::kAes128Gcm;
  uint8_t option = 0;
  Key16 key{};
  Key16 iv{};
};

// The writing end of one direction.
class BodyWriter {
 public:
  // `cfb` continues a stream that the legacy response header began.
  static common::Result<std::unique_ptr<BodyWriter>> Make(const BodyParams& p, RandFn rand,
                                                          std::unique_ptr<Cfb> cfb = nullptr);
  // Appends the chunks of `data` (split at kMaxChunkData) to `out`. With zero security the data as is.
  void Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // The empty chunk that ends the stream (nothing with zero security).
  void SealEnd(std::vector<uint8_t>& out);

 private:
  BodyWriter() = default;
  void SealChunk(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  BodyParams p_;
  RandFn rand_;
  lib::crypto::AeadPtr aead_;
  lib::crypto::AeadPtr length_aead_;
  std::unique_ptr<Cfb> cfb_;
  std::unique_ptr<Shake128> mask_;
  uint16_t count_ = 0;
};

// The reading end of one direction: the caller reads LengthSize() bytes, passes them to ChunkSize,
// reads that many and opens them.
class BodyReader {
 public:
  // `cfb` continues a stream that the legacy response header began.
  static common::Result<std::unique_ptr<BodyReader>> Make(const BodyParams& p, std::unique_ptr<Cfb> cfb);
  bool Framed() const { return framed_; }
  // 2, or 18 for a sealed (authenticated) length.
  size_t LengthSize() const { return length_aead_ ? kSealedLengthSize : 2; }
  // The size of the chunk after its length field (decrypts the field in place).
  common::Result<size_t> ChunkSize(std::span<uint8_t> length);
  // The plaintext of the chunk, in place; empty for the chunk that ends the stream.
  common::Result<std::span<uint8_t>> Open(std::span<uint8_t> chunk);

 private:
  BodyReader() = default;
  BodyParams p_;
  bool framed_ = true;
  lib::crypto::AeadPtr aead_;
  lib::crypto::AeadPtr length_aead_;
  std::unique_ptr<Cfb> cfb_;
  std::unique_ptr<Shake128> mask_;
  uint16_t count_ = 0;
  size_t padding_ = 0;
};

extern const common::Error ErrBadChunk;  // "vmess: bad chunk"

}  // namespace transport::vmess
