// Drives the AEAD format's readers with arbitrary bytes. The first byte picks the cipher and the
// mode: the rest is read as a datagram and as a stream (salt, then chunks, opened until the first
// failure), or, in the round-trip mode, cut into chunks that are sealed and opened again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/shadowsocks/shadowaead/codec.h"

using namespace transport::shadowsocks::shadowaead;

namespace {

const Cipher& Pick(uint8_t b) {
  static const std::vector<uint8_t> k16(16, 0x11), k32(32, 0x22);
  static const CipherPtr gcm = *AESGCM(k16), chacha = *Chacha20Poly1305(k32),
                         xchacha = *XChacha20Poly1305(k32);
  switch (b % 3) {
    case 0:
      return *gcm;
    case 1:
      return *chacha;
    default:
      return *xchacha;
  }
}

void ReadAsWire(const Cipher& c, std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.size());
  if (auto plain = Unpack(out, in, c); plain && plain->size() + c.SaltSize() + 16 != in.size()) std::abort();

  if (in.size() < c.SaltSize()) return;
  ChunkCodec codec(std::move(*c.Decrypter(in.first(c.SaltSize()))));
  size_t pos = c.SaltSize();
  std::vector<uint8_t> buf(kPayloadSizeMask + 2 * 16 + 2);
  while (in.size() - pos >= codec.HeaderSize()) {
    std::memcpy(buf.data(), in.data() + pos, codec.HeaderSize());
    pos += codec.HeaderSize();
    auto n = codec.OpenLength(std::span(buf).first(codec.HeaderSize()));
    if (!n) return;
    if (*n == 0 || *n > kPayloadSizeMask) std::abort();
    const size_t body = *n + codec.TagSize();
    if (in.size() - pos < body) return;
    std::memcpy(buf.data(), in.data() + pos, body);
    pos += body;
    if (!codec.OpenPayload(std::span(buf).first(body))) return;
  }
}

void RoundTrip(const Cipher& c, std::span<const uint8_t> in) {
  const std::vector<uint8_t> salt(c.SaltSize(), 7);
  ChunkCodec seal(std::move(*c.Encrypter(salt))), open(std::move(*c.Decrypter(salt)));
  std::vector<uint8_t> frame(kPayloadSizeMask + 2 * 16 + 2);
  size_t pos = 0;
  while (pos < in.size()) {
    // A length byte, then that many kilobytes-ish of payload (zero makes an empty chunk).
    const size_t want = std::min<size_t>(in[pos++] * 67, kPayloadSizeMask);
    const size_t n = std::min(want, in.size() - pos);
    std::memcpy(frame.data() + seal.HeaderSize(), in.data() + pos, n);
    auto size = seal.Seal(frame, n);
    if (!size || *size != (n ? seal.HeaderSize() + n + seal.TagSize() : seal.HeaderSize())) std::abort();
    auto len = open.OpenLength(std::span(frame).first(open.HeaderSize()));
    if (n == 0) {
      if (len || !len.error().Is(ErrZeroChunk)) std::abort();
      continue;
    }
    if (!len || *len != n) std::abort();
    auto body = std::span(frame).subspan(open.HeaderSize(), n + open.TagSize());
    if (!open.OpenPayload(body) || std::memcmp(body.data(), in.data() + pos, n) != 0) std::abort();
    pos += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Cipher& c = Pick(data[0] >> 1);
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    RoundTrip(c, in);
  } else {
    ReadAsWire(c, in);
  }
  return 0;
}
